/*
 * Exercises the release store client's put, fetch, fetch_after_upload and session_token against a
 * local TLS test store, with the real curl doing the transfers. One ReleaseStore is shared by
 * every test in the binary. CURL_HOME is set to its curl_home() before any test runs, so the curl
 * processes the client starts inherit it. Each test clears the store's per-path script and notes
 * where the shared request log stands, so requests() returns only that test's traffic.
 * FastSleepHost answers /bin/sleep without waiting and counts each call, so retry waits cost
 * nothing and can be checked. Pathnames carry the test name and a binary-wide counter, so no two
 * uploads ever share an object.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "formats/digest.hpp"
#include "packaging/macos/update/release_store.hpp"
#include "packaging/settings.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/outcome.hpp"
#include "tests/support/release_store.hpp"
#include "tests/support/temp_dir.hpp"

// The store client with the real curl against the test store over TLS on 127.0.0.1.
namespace package::macos::update_release {
namespace {

using formats::json::Value;
using testing::outcome;
using testing::ReleaseStore;
using testing::TempDir;
using testing::write_file;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The token the test store accepts. The recorded requests show it as "{store-token}", which is why
// upload_headers expects that text instead of the token itself.
const std::string TOKEN(ReleaseStore::STORE_TOKEN);
// Every URL that put returns, and every URL the tests fetch, starts with this prefix.
const std::string PREFIX = fmt::format("https://{}/", settings::RELEASE_HOST);

// The system host, with /bin/sleep answered at once and counted: no test sleeps for real.
class FastSleepHost : public SystemHost {
public:
    int sleeps = 0;
    // Only /bin/sleep is intercepted. It returns an empty success and bumps the counter. Every
    // other program, curl included, goes through to the real SystemHost.
    Result<std::string> run(Invocation invocation) override {
        if (invocation.program == "/bin/sleep") {
            ++sleeps;
            return std::string();
        }
        return SystemHost::run(std::move(invocation));
    }
};

// One store for the whole binary's rows: certificates are made once.
class StoreTest : public ::testing::Test {
protected:
    // The store is created once for the whole suite. The environment variable is set before any
    // test runs, so every curl started during the tests inherits it.
    static void SetUpTestSuite() {
        store_ = new ReleaseStore();
        setenv("CURL_HOME", store_->curl_home().c_str(), 1);
    }
    // Undoes SetUpTestSuite: the variable is cleared before the store is deleted.
    static void TearDownTestSuite() {
        unsetenv("CURL_HOME");
        delete store_;
        store_ = nullptr;
    }
    // Resetting the script to an empty object drops per-path answers left by an earlier test.
    // first_request_ marks where this test's entries begin in the shared log.
    void SetUp() override {
        ASSERT_TRUE(store_->ready());
        store_->script(Value::object());
        first_request_ = store_->requests().size();
    }
    // The requests of this test alone.
    std::vector<Value> requests() const {
        auto all = store_->requests();
        // Slices the log from this test's mark onward. This relies on the store's log only ever
        // growing.
        return {all.begin() + static_cast<std::ptrdiff_t>(first_request_), all.end()};
    }
    // Lists what is left in dir_ apart from the tests' own "body" input file. An empty list means
    // the client removed every temporary file it made there.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
            if (entry.path().filename() != "body") names.push_back(entry.path().filename());
        return names;
    }
    // A fresh pathname per test, so rows never meet each other's objects.
    std::string pathname(std::string_view ending) const {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // For example, the third call in a binary, from test Foo with ending ".zip", gives
        // "tests/Foo-3.zip". counter_ is never reset, so the number alone keeps names apart even
        // within one test.
        return fmt::format("tests/{}-{}{}", info->name(), ++counter_, ending);
    }

    static ReleaseStore* store_;
    TempDir dir_;
    FastSleepHost host_;
    std::size_t first_request_ = 0;
    static inline int counter_ = 0;
};

ReleaseStore* StoreTest::store_ = nullptr;

// The exact headers a put must send, in order. Only a feed may overwrite an existing object, and
// it gets a short cache max-age. Archives and disk images refuse overwrites and get a long
// max-age.
Headers upload_headers(UploadKind kind) {
    const std::string type(content_type(kind));
    const bool feed = kind == UploadKind::Feed;
    return {{"authorization", "Bearer {store-token}"},
            {"x-api-version", "12"},
            {"x-vercel-blob-access", "public"},
            {"x-add-random-suffix", "0"},
            {"x-allow-overwrite", feed ? "1" : "0"},
            {"x-content-type", type},
            {"x-cache-control-max-age", feed ? "60" : "31536000"},
            {"content-type", type}};
}

TEST_F(StoreTest, PutOfEachKindSendsItsHeadersInOrder) {
    // Each row holds a kind, the pathname ending, and that ending as it must appear URL-encoded in
    // the query. The space becomes %20, while ~ and _ pass through unchanged.
    for (const auto& [kind, ending, sent] : {std::tuple{UploadKind::Archive, ".zip", ".zip"},
                                             std::tuple{UploadKind::DiskImage, ".dmg", ".dmg"},
                                             std::tuple{UploadKind::Feed, " feed~_.xml", "%20feed~_.xml"}}) {
        const std::string name = pathname(ending);
        // "tests/" and the test's own letters, digits and dash, then the ending.
        const std::string stem = name.substr(6, name.size() - 6 - std::string_view(ending).size());
        const std::string body = fmt::format("bytes of {}\n", name);
        write_file(dir_ / "body", body);
        // The loop makes three puts in one test, so each row counts only its own new request.
        const std::size_t before = requests().size();
        auto url = put(host_, TOKEN, dir_.path(), Upload{name, dir_ / "body", kind});
        ASSERT_TRUE(url) << url.error().text();
        EXPECT_EQ(*url, PREFIX + name);
        EXPECT_EQ(store_->object(name), body);
        const auto log = requests();
        ASSERT_EQ(log.size(), before + 1);
        const Value& request = log.back();
        EXPECT_EQ(request["method"], "PUT");
        EXPECT_EQ(request["path"], "/?pathname=tests%2F" + stem + sent);
        EXPECT_EQ(testing::chosen_headers(request), upload_headers(kind)) << request.dump();
        // The store's digest of what it received shows the file was sent byte for byte.
        EXPECT_EQ(request["body_sha256"], formats::digest::sha256_hex(body));
        EXPECT_TRUE(leftovers().empty());
    }
}

// Both objects are first stored as "first". A second put of the feed replaces it, while a second
// put of the archive gets HTTP 409 and the stored bytes stay "first".
TEST_F(StoreTest, OnlyTheFeedReplacesAStoredObject) {
    write_file(dir_ / "body", "first");
    const std::string feed = pathname(".xml");
    const std::string archive = pathname(".zip");
    ASSERT_TRUE(put(host_, TOKEN, dir_.path(), Upload{feed, dir_ / "body", UploadKind::Feed}));
    ASSERT_TRUE(put(host_, TOKEN, dir_.path(), Upload{archive, dir_ / "body", UploadKind::Archive}));
    write_file(dir_ / "body", "second");
    EXPECT_EQ(outcome(put(host_, TOKEN, dir_.path(), Upload{feed, dir_ / "body", UploadKind::Feed})), "success");
    EXPECT_EQ(store_->object(feed), "second");
    EXPECT_EQ(outcome(put(host_, TOKEN, dir_.path(), Upload{archive, dir_ / "body", UploadKind::Archive})),
              fmt::format("The store refused {} (HTTP 409): {{\"error\": \"This blob already exists\"}}", archive));
    EXPECT_EQ(store_->object(archive), "first");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(StoreTest, PutRefusalsGetTheirSentences) {
    write_file(dir_ / "body", "bytes");
    const std::string created = pathname(".xml");
    const std::string numbered = pathname(".xml");
    // A 201 status counts as a refusal that quotes the body. A body whose url is a number counts
    // as an answer without a URL.
    store_->script({{"paths",
                     {{created, {{"put_status", 201}, {"put_body", "{\"url\": \"x\"}"}}},
                      {numbered, {{"put_body", "{\"url\": 5}"}}}}}});
    // The token keeps the expected prefix but is not the store's token, so the request reaches the
    // store and draws its 403.
    const std::string wrong = std::string(settings::RELEASE_STORE_TOKEN_PREFIX) + "notTheStoreToken";
    const std::string refused = pathname(".xml");
    EXPECT_EQ(outcome(put(host_, wrong, dir_.path(), Upload{refused, dir_ / "body", UploadKind::Feed})),
              fmt::format("The store refused {} (HTTP 403): {{\"error\": \"forbidden\"}}", refused));
    EXPECT_EQ(outcome(put(host_, TOKEN, dir_.path(), Upload{created, dir_ / "body", UploadKind::Feed})),
              fmt::format("The store refused {} (HTTP 201): {{\"url\": \"x\"}}", created));
    EXPECT_EQ(outcome(put(host_, TOKEN, dir_.path(), Upload{numbered, dir_ / "body", UploadKind::Feed})),
              fmt::format("The store answered {} without a URL", numbered));
    // A missing body file fails as an Io error whose subject is that file.
    auto missing = put(host_, TOKEN, dir_.path(), Upload{pathname(".zip"), dir_ / "absent", UploadKind::Archive});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), PackageError::Kind::Io);
    EXPECT_EQ(missing.error().subject(), dir_ / "absent");
    EXPECT_TRUE(leftovers().empty());
}

// fetch yields a Result holding an optional: the outer part is success, the inner part is whether
// the object exists. The .xml objects show the limit: exactly 1048576 bytes is accepted and one
// byte more is refused. The .zip of that larger size is still accepted, and an empty .zip is
// refused.
TEST_F(StoreTest, FetchAtAndOverItsLimits) {
    const std::string at = pathname(".xml");
    const std::string over = pathname(".xml");
    const std::string large = pathname(".zip");
    const std::string empty = pathname(".zip");
    store_->put_object(at, std::string(1048576, 'a'));
    store_->put_object(over, std::string(1048577, 'a'));
    store_->put_object(large, std::string(1048577, 'z'));
    store_->put_object(empty, "");
    auto bytes = fetch(host_, PREFIX + at, dir_ / "out");
    ASSERT_TRUE(bytes && *bytes) << outcome(bytes);
    EXPECT_EQ((*bytes)->size(), 1048576u);
    EXPECT_EQ(outcome(fetch(host_, PREFIX + over, dir_ / "out")), PREFIX + over + " answered with an unexpected size");
    bytes = fetch(host_, PREFIX + large, dir_ / "out");
    ASSERT_TRUE(bytes && *bytes) << outcome(bytes);
    EXPECT_EQ((*bytes)->size(), 1048577u);
    EXPECT_EQ(outcome(fetch(host_, PREFIX + empty, dir_ / "out")), PREFIX + empty + " answered with an unexpected size");
    // Every fetch sends Cache-Control: no-cache and none of the other headers that chosen_headers
    // selects.
    for (const auto& request : requests())
        EXPECT_EQ(testing::chosen_headers(request), (Headers{{"Cache-Control", "no-cache"}}));
}

// A 404 is a success with no object. The 301 and 500 become error sentences. Exactly three
// requests means the redirect is not followed.
TEST_F(StoreTest, FetchAnswers404And301And500) {
    const std::string moved = pathname(".xml");
    const std::string broken = pathname(".xml");
    store_->put_object(moved, "feed");
    store_->script({{"paths",
                     {{moved, {{"get_status", 301}, {"get_location", PREFIX + "elsewhere.xml"}}},
                      {broken, {{"get_status", 500}}}}}});
    auto absent = fetch(host_, PREFIX + pathname(".xml"), dir_ / "out");
    ASSERT_TRUE(absent) << absent.error().text();
    EXPECT_FALSE(*absent);
    EXPECT_EQ(outcome(fetch(host_, PREFIX + moved, dir_ / "out")), PREFIX + moved + " answered HTTP 301");
    EXPECT_EQ(outcome(fetch(host_, PREFIX + broken, dir_ / "out")), PREFIX + broken + " answered HTTP 500");
    EXPECT_EQ(requests().size(), 3u);
}

TEST_F(StoreTest, ReadBackWaitsThroughTheHostUntilTheObjectAppears) {
    write_file(dir_ / "body", "archive bytes");
    const std::string name = pathname(".zip");
    // lag 2 makes the new object appear only after two reads. Traced: put, GET miss, sleep, GET
    // miss, sleep, GET hit. That gives the 2 sleeps and 4 requests checked below.
    store_->script({{"paths", {{name, {{"lag", 2}}}}}});
    ASSERT_TRUE(put(host_, TOKEN, dir_.path(), Upload{name, dir_ / "body", UploadKind::Archive}));
    auto bytes = fetch_after_upload(host_, PREFIX + name, dir_ / "published-archive.zip");
    EXPECT_EQ(outcome(bytes), "success");
    EXPECT_EQ(bytes ? *bytes : "", "archive bytes");
    EXPECT_EQ(host_.sleeps, 2);
    EXPECT_EQ(requests().size(), 4u);

    // An object that never appears costs 17 sleeps before the sentence is returned, so the count
    // reaches 19.
    const std::string never = pathname(".zip");
    EXPECT_EQ(outcome(fetch_after_upload(host_, PREFIX + never, dir_ / "out")),
              PREFIX + never + " has not appeared on the release host; inspect the store before publishing again");
    EXPECT_EQ(host_.sleeps, 2 + 17);
}

TEST_F(StoreTest, SessionTokenFileIsNeverReadableByOthers) {
    TempDir home;
    const std::string folder = home / fmt::format("Library/Application Support/{}", settings::HOSTING_CLI_FOLDER);
    std::filesystem::create_directories(folder);
    write_file(folder + "/auth.json", fmt::format(R"({{"token": "{}"}})", ReleaseStore::SESSION_TOKEN));
    // Large enough that curl's own buffer cannot keep the held half in memory.
    const std::string answered = Value{{"key", "BLOB_READ_WRITE_TOKEN"}, {"value", TOKEN},
                                       {"comment", std::string(256 * 1024, 'c')}}.dump();
    // The store writes part of the token answer and waits for release("token") before finishing
    // it.
    store_->script({{"token", {{"hold", "token"}, {"body", answered}}}});
    // The 0755 directory and 022 umask would leave new files readable by others. Any 0600 or 0700
    // seen below must therefore come from the client itself.
    chmod(dir_.path().c_str(), 0755);
    const auto old_mask = umask(022);
    // The call runs on another thread because it blocks until the held answer is released.
    auto asked = std::async(std::launch::async, [&] { return session_token(host_, home.path(), dir_.path()); });
    // The client's temporary names carry the process id. This test shares that process, so
    // getpid() predicts the paths.
    const std::string answer = dir_ / fmt::format(".token-{}/token-response.json", getpid());
    const std::string header = dir_ / fmt::format(".headers-{}", getpid());
    // The server holds the answer half-written until released: curl has the file open now.
    struct stat status{};
    testing::eventually("curl writing the held answer",
                        [&] { return lstat(answer.c_str(), &status) == 0 && status.st_size > 0; });
    EXPECT_GT(status.st_size, 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    ASSERT_EQ(lstat(std::filesystem::path(answer).parent_path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    ASSERT_EQ(lstat(header.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    store_->release("token");
    auto token = asked.get();
    // The default umask is restored only after the call has finished, so the client's files are
    // always made under 022.
    umask(old_mask);
    EXPECT_EQ(outcome(token), "success");
    EXPECT_EQ(token ? *token : "", TOKEN);
    EXPECT_TRUE(leftovers().empty());
    const auto log = requests();
    ASSERT_EQ(log.size(), 1u);
    const std::string endpoint(settings::HOSTING_TOKEN_ENDPOINT);
    EXPECT_EQ(log[0]["path"], endpoint.substr(endpoint.find('/', std::string_view("https://").size())));
    EXPECT_EQ(testing::chosen_headers(log[0]), (Headers{{"authorization", "Bearer {session-token}"}}));

    // A refused token request gives a sentence naming the HTTP status and leaves no temporary
    // files.
    store_->script({{"token", {{"status", 403}, {"body", "{\"error\": \"forbidden\"}"}}}});
    EXPECT_EQ(outcome(session_token(host_, home.path(), dir_.path())),
              "The release store token could not be read from Vercel (HTTP 403)");
    EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace package::macos::update_release
