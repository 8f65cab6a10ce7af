// `package --publish-update` and `package --published-download` as the real binary in the simulated
// Mac, publishing a cut to the test store with the real curl over TLS on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <csignal>
#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "formats/json.hpp"
#include "packaging/settings.hpp"
#include "tests/support/release_store.hpp"
#include "tests/support/simulated_mac.hpp"
#include "tests/support/synthetic_cut.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos {
namespace {

namespace fs = std::filesystem;
namespace json = formats::json;
using testing::read_file;
using testing::ReleaseStore;
using testing::write_file;
using Lines = std::vector<std::string>;

// Non-recursive and sorted, so listings compare regardless of directory order.
std::vector<std::string> names_in(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The request line the store logs for an upload: each "/" becomes "%2F", so "a/b.dmg" gives "PUT
// /?pathname=a%2Fb.dmg".
std::string upload(const std::string& pathname) {
    std::string encoded;
    for (char c : pathname) encoded += c == '/' ? std::string("%2F") : std::string(1, c);
    return "PUT /?pathname=" + encoded;
}

class PublishUpdate : public ::testing::Test {
protected:
    // The cut directory comes from the binary's own answer, so the test writes the cut where
    // --publish-update will look for it.
    void SetUp() override {
        VESK_REQUIRE_SIMULATED_MAC();
        ASSERT_TRUE(store_.ready());
        environment_ = mac_.environment();
        environment_.emplace_back("CURL_HOME", store_.curl_home());
        environment_.emplace_back("BLOB_READ_WRITE_TOKEN", std::string(ReleaseStore::STORE_TOKEN));
        const testing::RunResult target = mac_.run_package({"--target-directory"}, environment_, mac_.work());
        ASSERT_EQ(target.status, 0) << target.describe();
        // The output ends in one newline, which substr drops: "/t\n" gives
        // "/t/macos/release/update".
        cut_.directory = target.standard_output.substr(0, target.standard_output.size() - 1) + "/macos/release/update";
        ASSERT_TRUE(cut_.write());
        // Pauses return at once; each is still counted.
        write_file(mac_.root() + "/sleep/fast", "");
    }

    testing::RunResult publish() const { return mac_.run_package({"--publish-update"}, environment_, mac_.work()); }
    testing::RunResult download() const {
        return mac_.run_package({"--published-download"}, environment_, mac_.work());
    }
    // Counts logged pauses without clearing the log, so the count covers every run since SetUp.
    std::size_t sleeps() const {
        const std::string calls = mac_.root() + "/sleep/calls";
        if (!fs::exists(calls)) return 0;
        const std::string text = read_file(calls);
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    // Lines from index first onward; first is a count taken earlier, so it never exceeds the
    // current size.
    Lines requests_since(std::size_t first) const {
        Lines lines = store_.request_lines();
        return {lines.begin() + static_cast<std::ptrdiff_t>(first), lines.end()};
    }
    // A failure must exit 1, print exactly the sentence on standard error and nothing on standard
    // output.
    void expect_failure(const testing::RunResult& run, const std::string& sentence) const {
        EXPECT_EQ(run.status, 1) << run.describe();
        EXPECT_EQ(run.standard_error, sentence + "\n");
        EXPECT_EQ(run.standard_output, "");
    }
    // The cut's files, the working files named and nothing else: no request file stays.
    void expect_kept(Lines working) const {
        Lines expected{"Vesk-1.2.3.zip", "Vesk.app", "Vesk.dmg", "appcast.xml", "install-validation.json", "release.json"};
        expected.insert(expected.end(), working.begin(), working.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names_in(cut_.directory), expected);
    }

    // Declared before store_, so the simulated Mac exists first and is destroyed last.
    testing::SimulatedMac mac_;
    ReleaseStore store_;
    testing::Environment environment_;
    testing::SyntheticCut cut_;
};

TEST_F(PublishUpdate, AFreshPublishUploadsInOrderAndRecordsThePublication) {
    const auto run = publish();
    ASSERT_EQ(run.status, 0) << run.describe();
    EXPECT_EQ(run.standard_output, fmt::format("Published Vesk 1.2.3 to {}\n", cut_.feed_url()));
    const std::string feed = "/" + cut_.feed_path();
    // Nine requests: feed read; image read, upload and read-back; archive read, upload and
    // read-back; feed upload and read-back.
    EXPECT_EQ(store_.request_lines(),
              (Lines{"GET " + feed, "GET /" + cut_.image_path(), upload(cut_.image_path()), "GET /" + cut_.image_path(),
                     "GET /" + cut_.archive_path(), upload(cut_.archive_path()), "GET /" + cut_.archive_path(),
                     upload(cut_.feed_path()), "GET " + feed}));
    const auto log = store_.requests();
    using Headers = std::vector<std::pair<std::string, std::string>>;
    // Indices 2, 5 and 7 are the three uploads above. Image and archive are not overwritable and
    // cache for 31536000 s, which is 365 × 86400; the feed may be overwritten and caches for 60 s.
    for (const auto& [index, type, overwrite, age] :
         {std::tuple{2, "application/x-apple-diskimage", "0", "31536000"}, std::tuple{5, "application/zip", "0", "31536000"},
          std::tuple{7, "application/xml", "1", "60"}}) {
        EXPECT_EQ(testing::chosen_headers(log[index]),
                  (Headers{{"authorization", "Bearer {store-token}"},
                           {"x-api-version", "12"},
                           {"x-vercel-blob-access", "public"},
                           {"x-add-random-suffix", "0"},
                           {"x-allow-overwrite", overwrite},
                           {"x-content-type", type},
                           {"x-cache-control-max-age", age},
                           {"content-type", type}}));
    }
    // The stored feed body must hash to the appcast_sha256 recorded in the cut's receipt.
    EXPECT_EQ(log[7]["body_sha256"], cut_.receipt["appcast_sha256"]);
    EXPECT_EQ(store_.object(cut_.feed_path()), cut_.appcast());
    // No object lags here, so no read has to wait.
    EXPECT_EQ(sleeps(), 0u);
    expect_kept({"previous-feed.xml", "published-feed.xml", "publication.json"});
    // The downloaded copies of image and archive are removed after a success; the failure cases
    // below keep them.
    EXPECT_FALSE(fs::exists(cut_.directory + "/published-image.dmg"));
    EXPECT_FALSE(fs::exists(cut_.directory + "/published-archive.zip"));
    EXPECT_EQ(read_file(cut_.directory + "/published-feed.xml"), cut_.appcast());

    const auto publication = json::parse(read_file(cut_.directory + "/publication.json"));
    ASSERT_TRUE(publication);
    Lines keys;
    for (const auto& [key, value] : publication->items()) keys.push_back(key);
    // Keys are compared in the order items() yields them.
    EXPECT_EQ(keys, (Lines{"archive_url", "build", "download", "feed", "published_at", "sha256", "version"}));
    EXPECT_EQ((*publication)["feed"], cut_.feed_url());

    const auto record = download();
    ASSERT_EQ(record.status, 0) << record.describe();
    // The record is compact JSON naming build 45 and 8192 bytes, plus the receipt's hash and URL.
    EXPECT_EQ(record.standard_output,
              fmt::format("{{\"build\":\"45\",\"sha256\":\"{0}\",\"sizeBytes\":8192,\"sourceCommit\":"
                          "\"0123456789abcdef0123456789abcdef01234567\",\"url\":\"{1}\",\"version\":\"1.2.3\"}}\n",
                          cut_.receipt["disk_image_sha256"].get<std::string>(),
                          cut_.receipt["disk_image_url"].get<std::string>()));

    // Published: refused before any request. Without the record: already live.
    const std::size_t before = store_.request_lines().size();
    expect_failure(publish(), "This update was already published; inspect publication.json and cut a new one");
    EXPECT_EQ(store_.request_lines().size(), before);
    fs::remove(cut_.directory + "/publication.json");
    const auto live = publish();
    ASSERT_EQ(live.status, 0) << live.describe();
    EXPECT_EQ(live.standard_output, fmt::format("Vesk 1.2.3 is already live on {}\n", cut_.feed_url()));
    // Without the record, one feed read and one image read are enough to report the build already
    // live.
    EXPECT_EQ(requests_since(before), (Lines{"GET " + feed, "GET /" + cut_.image_path()}));
    expect_kept({"previous-feed.xml", "published-feed.xml", "publication.json"});

    // The record's receipts are refused when they are not what the release wrote.
    fs::rename(cut_.directory + "/release.json", cut_.directory + "/release-copy.json");
    // A symlink in place of release.json is refused even though its target holds the right
    // receipt.
    fs::create_symlink(cut_.directory + "/release-copy.json", cut_.directory + "/release.json");
    expect_failure(download(), "Release receipt requires a regular receipt file");
    fs::remove(cut_.directory + "/release.json");
    // 1048577 bytes is one over 1048576 (2^20), the smallest file past that size.
    write_file(cut_.directory + "/release.json", std::string(1048577, ' '));
    expect_failure(download(), "Release receipt exceeds its size limit");
    fs::rename(cut_.directory + "/release-copy.json", cut_.directory + "/release.json");
    auto changed = *json::parse(read_file(cut_.directory + "/publication.json"));
    // 8191 is one less than the 8192 bytes the receipt records, so the record no longer matches.
    changed["download"]["sizeBytes"] = 8191;
    write_file(cut_.directory + "/publication.json", changed.dump());
    expect_failure(download(), "The published download does not match the validated release sizeBytes");
}

TEST_F(PublishUpdate, ObjectsAbsentUntilTheThirdReadAndTheTokenFromTheSession) {
    // Lags of 2, 2 and 1 make each object answer absent to that many reads after its upload.
    store_.script({{"paths", {{cut_.image_path(), {{"lag", 2}}}, {cut_.archive_path(), {{"lag", 2}}}, {cut_.feed_path(), {{"lag", 1}}}}}});
    // Without the token in the environment, the binary must take one from the session file written
    // below.
    environment_.erase(std::find_if(environment_.begin(), environment_.end(),
                                    [](const auto& pair) { return pair.first == "BLOB_READ_WRITE_TOKEN"; }));
    const std::string folder = mac_.home() + fmt::format("/Library/Application Support/{}", settings::HOSTING_CLI_FOLDER);
    fs::create_directories(folder);
    write_file(folder + "/auth.json", fmt::format(R"({{"token": "{}"}})", ReleaseStore::SESSION_TOKEN));
    const auto run = publish();
    ASSERT_EQ(run.status, 0) << run.describe();
    // One pause per absent read: 2 + 2 + 1 = 5.
    EXPECT_EQ(sleeps(), 2u + 2u + 1u);
    EXPECT_EQ(store_.request_lines().front(), "GET /" + std::string(settings::HOSTING_TOKEN_ENDPOINT).substr(
                                                            std::string(settings::HOSTING_TOKEN_ENDPOINT).find('/', 8) + 1));
    // The fresh run's nine requests plus the five lagging reads, plus one request for the token:
    // 15.
    EXPECT_EQ(store_.request_lines().size(), 1u + 1u + 5u + 5u + 1u + 2u);
    expect_kept({"previous-feed.xml", "published-feed.xml", "publication.json"});
}

TEST_F(PublishUpdate, ATamperedReadBackLeavesTheFeedAlone) {
    // The archive read back differs from what was uploaded.
    store_.script({{"paths", {{cut_.archive_path(), {{"tamper", true}}}}}});
    expect_failure(publish(), "The archive on the release host differs from the cut archive; the feed was left alone");
    for (const auto& line : store_.request_lines()) EXPECT_NE(line, upload(cut_.feed_path()));
    EXPECT_FALSE(store_.object(cut_.feed_path()));
    // The differing downloaded archive stays in the cut directory, and no publication is recorded.
    EXPECT_TRUE(fs::exists(cut_.directory + "/published-archive.zip"));
    EXPECT_FALSE(fs::exists(cut_.directory + "/publication.json"));
}

// Each object the store answers with another URL ends the publish; the next run meets the ones
// stored so far and goes one object further.
TEST_F(PublishUpdate, AnObjectTheStorePlacesElsewhereEndsThePublish) {
    const std::string elsewhere = fmt::format("https://{}/elsewhere/object", settings::RELEASE_HOST);
    const struct {
        std::string pathname, url, name;
    } rows[] = {{cut_.image_path(), cut_.receipt["disk_image_url"], "disk image"},
                {cut_.archive_path(), cut_.receipt["archive_url"], "archive"},
                {cut_.feed_path(), cut_.feed_url(), "feed"}};
    for (const auto& row : rows) {
        // Each iteration scripts only that row's path; objects stored by earlier iterations stay,
        // so each run meets those and goes one object further.
        store_.script({{"paths", {{row.pathname, {{"put_url", elsewhere}}}}}});
        const std::size_t before = store_.request_lines().size();
        expect_failure(publish(), fmt::format("The store placed the {} at {}, not {}", row.name, elsewhere, row.url));
        const Lines since = requests_since(before);
        ASSERT_FALSE(since.empty()) << row.name;
        // The run ends right after the upload whose answer names another URL.
        EXPECT_EQ(since.back(), upload(row.pathname)) << row.name;
        EXPECT_FALSE(fs::exists(cut_.directory + "/publication.json")) << row.name;
    }
    // After the run that stops at the feed, no published-feed.xml or publication.json is left
    // behind.
    expect_kept({"previous-feed.xml"});
}

TEST_F(PublishUpdate, ServerErrorsAndRedirectsEndThePublish) {
    // A 500 on the first feed read ends the run before anything is uploaded.
    store_.script({{"paths", {{cut_.feed_path(), {{"get_status", 500}}}}}});
    expect_failure(publish(), cut_.feed_url() + " answered HTTP 500");
    // The 301 is not followed: its location is never fetched, and the image is not uploaded.
    store_.script({{"paths", {{cut_.image_path(), {{"get_status", 301}, {"get_location", cut_.feed_url()}}}}}});
    expect_failure(publish(), cut_.receipt["disk_image_url"].get<std::string>() + " answered HTTP 301");
    EXPECT_FALSE(store_.object(cut_.image_path()));
    expect_kept({"previous-feed.xml", "published-image.dmg"});
}

TEST_F(PublishUpdate, AnOlderLiveFeedPassesAndAnEqualOneIsRefused) {
    std::string older = cut_.appcast();
    // ">45<" to ">44<" lowers the build to 44, while equal keeps build 45 and changes only the
    // 13-character "Version 1.2.3".
    older.replace(older.find(">45<"), 4, ">44<");
    std::string equal = cut_.appcast();
    equal.replace(equal.find("Version 1.2.3"), 13, "Version again");
    store_.put_object(cut_.feed_path(), equal);
    // An equal build is refused after the single feed read, with that feed saved as
    // previous-feed.xml.
    expect_failure(publish(), "Build 45 is not newer than the published build 45");
    EXPECT_EQ(store_.request_lines().size(), 1u);
    EXPECT_EQ(read_file(cut_.directory + "/previous-feed.xml"), equal);
    store_.put_object(cut_.feed_path(), older);
    const auto run = publish();
    ASSERT_EQ(run.status, 0) << run.describe();
    EXPECT_EQ(read_file(cut_.directory + "/previous-feed.xml"), older);
    EXPECT_EQ(store_.object(cut_.feed_path()), cut_.appcast());
}

TEST_F(PublishUpdate, AnInterruptedPublishIsRunAgainComparingWhatIsThere) {
    // The archive upload fails once the disk image is stored: the run ends there.
    store_.script({{"paths", {{cut_.archive_path(), {{"put_status", 500}, {"put_body", "{\"error\": \"down\"}"}}}}}});
    expect_failure(publish(), fmt::format("The store refused {} (HTTP 500): {{\"error\": \"down\"}}", cut_.archive_path()));
    EXPECT_TRUE(store_.object(cut_.image_path()));
    EXPECT_FALSE(store_.object(cut_.feed_path()));
    const std::size_t before = store_.request_lines().size();
    // An empty script clears every scripted fault.
    store_.script(json::Value::object());
    const auto run = publish();
    ASSERT_EQ(run.status, 0) << run.describe();
    // The rerun reads the stored image and does not upload it again, then completes the archive
    // and the feed.
    EXPECT_EQ(requests_since(before),
              (Lines{"GET /" + cut_.feed_path(), "GET /" + cut_.image_path(), "GET /" + cut_.archive_path(),
                     upload(cut_.archive_path()), "GET /" + cut_.archive_path(), upload(cut_.feed_path()),
                     "GET /" + cut_.feed_path()}));
}

// The processes of the real binary working in this directory.
std::vector<int> package_processes(const std::string& directory) {
    // Scans the Linux /proc tree for numeric entries whose exe link is the package binary and
    // whose cwd is the directory.
    std::vector<int> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code error;
        // With an error_code, read_symlink does not throw for processes that exit or cannot be
        // read during the scan.
        const auto exe = fs::read_symlink(entry.path() / "exe", error);
        const auto cwd = fs::read_symlink(entry.path() / "cwd", error);
        if (!error && exe == fs::path(VESK_PACKAGE_BINARY) && cwd == fs::path(directory)) found.push_back(std::stoi(name));
    }
    return found;
}

TEST_F(PublishUpdate, APublishKilledAfterTheDiskImageUploadIsRunAgainComparingWhatIsThere) {
    // The store holds the first archive read until release("archive") is called, so the run stops
    // mid-publish after the image is stored.
    store_.script({{"paths", {{cut_.archive_path(), {{"hold", "archive"}}}}}});
    auto killed = std::async(std::launch::async, [this] { return publish(); });
    // The run is held at its first read of the archive, the disk image already stored.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::vector<int> processes;
    while (std::chrono::steady_clock::now() < deadline) {
        processes = package_processes(mac_.work());
        if (fs::exists(store_.state() + "/holding/archive") && !processes.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(store_.object(cut_.image_path())) << "the disk image was not uploaded within 120 seconds";
    // Exactly one process must match, so the kill cannot hit the wrong run.
    ASSERT_EQ(processes.size(), 1u);
    kill(processes[0], SIGKILL);
    const testing::RunResult ended = killed.get();
    // A process killed by signal 9 reports 128 + 9 = 137.
    EXPECT_EQ(ended.status, 128 + SIGKILL) << ended.describe();
    // The held read of the killed run is logged once it is let go.
    const std::size_t held = store_.request_lines().size();
    store_.script(json::Value::object());
    store_.release("archive");
    // Waits, until the same deadline, for the killed run's held read to be logged, so it cannot
    // show up among the rerun's requests.
    while (store_.request_lines().size() == held && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::size_t before = store_.request_lines().size();
    ASSERT_EQ(before, held + 1) << "the held read was not let go within 120 seconds";
    const auto run = publish();
    ASSERT_EQ(run.status, 0) << run.describe();
    const Lines again = requests_since(before);
    // The same seven requests as the interrupted case: the stored image is compared, not uploaded
    // again.
    EXPECT_EQ(again, (Lines{"GET /" + cut_.feed_path(), "GET /" + cut_.image_path(), "GET /" + cut_.archive_path(),
                            upload(cut_.archive_path()), "GET /" + cut_.archive_path(), upload(cut_.feed_path()),
                            "GET /" + cut_.feed_path()}));
    expect_kept({"previous-feed.xml", "published-feed.xml", "publication.json"});
}

TEST_F(PublishUpdate, AFeedThatNeverConvergesIsNamed) {
    // A lag of 100 reads keeps the feed from ever converging within the run.
    store_.script({{"paths", {{cut_.feed_path(), {{"lag", 100}}}}}});
    expect_failure(publish(), fmt::format("The published feed has not converged on build 45; inspect {} before "
                                          "publishing again",
                                          cut_.directory + "/published-feed.xml"));
    // The run gives up after 17 pauses and names the feed it saved for inspection.
    EXPECT_EQ(sleeps(), 17u);
    EXPECT_FALSE(fs::exists(cut_.directory + "/publication.json"));
    // Later the host serves the new feed: the next run records the publication.
    store_.script(json::Value::object());
    const auto run = publish();
    ASSERT_EQ(run.status, 0) << run.describe();
    // Once the feed is served, the run reports the build as already live.
    EXPECT_EQ(run.standard_output, fmt::format("Vesk 1.2.3 is already live on {}\n", cut_.feed_url()));
}

}  // namespace
}  // namespace package::macos
