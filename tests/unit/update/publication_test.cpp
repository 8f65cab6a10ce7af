/*
 * Tests the receipt side of publication. read_receipt enforces size and file-type limits. Helpers
 * pull the archive digest and the announced builds out of receipts and feed text, and
 * write_publication writes publication.json with a date from the host. published_download checks a
 * written publication against the release receipt, its archive and the installation proof. The
 * Published fixture writes a consistent release.json, install-validation.json and
 * publication.json. Each breach case changes one piece before or after that write and expects one
 * specific sentence back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "formats/digest.hpp"
#include "packaging/macos/install/install_smoke.hpp"
#include "packaging/macos/update/publication.hpp"
#include "tests/support/cut_release.hpp"
#include "tests/support/outcome.hpp"
#include "tests/support/scripted_host.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos::update_release {
namespace {

namespace json = formats::json;
using testing::outcome;
using testing::read_file;
using testing::ScriptedHost;
using testing::TempDir;
using testing::write_file;

// The size limit is checked before parsing: over-limit.json holds valid JSON but is still refused
// for its size.
TEST(ReadReceipt, RefusalsInOrder) {
    TempDir dir;
    write_file(dir / "ok.json", R"({"a": 1})");
    write_file(dir / "text.json", "not json");
    // Two quotes plus 1048574 letters make 1048576 bytes, which passes; one more letter makes
    // 1048577 and is refused, so the limit is 1048576 bytes inclusive.
    write_file(dir / "at-limit.json", "\"" + std::string(1048574, 'a') + "\"");
    write_file(dir / "over-limit.json", "\"" + std::string(1048575, 'a') + "\"");
    std::filesystem::create_symlink(dir / "ok.json", dir / "link.json");
    std::filesystem::create_directory(dir / "folder");
    mkfifo((dir / "fifo").c_str(), 0600);
    EXPECT_EQ(outcome(read_receipt(dir / "ok.json")), "success");
    EXPECT_EQ(outcome(read_receipt(dir / "at-limit.json")), "success");
    EXPECT_EQ(outcome(read_receipt(dir / "over-limit.json")), "Release receipt exceeds its size limit");
    EXPECT_EQ(outcome(read_receipt(dir / "text.json")), "Release receipt is not a readable JSON receipt");
    // A link is refused rather than followed, even though it points at a valid receipt;
    // directories and fifos are refused with the same sentence.
    for (const char* refused : {"link.json", "folder", "fifo"})
        EXPECT_EQ(outcome(read_receipt(dir / refused)), "Release receipt requires a regular receipt file") << refused;
    // A regular file whose reading fails: this process's memory, read where nothing is mapped.
    EXPECT_EQ(outcome(read_receipt("/proc/self/mem")),
              "Release receipt cannot be read: " + IoError::from_errno(EIO).text());
    // A missing file gives no refusal sentence but an Io error whose subject is the path that was
    // asked for.
    auto missing = read_receipt(dir / "missing.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), PackageError::Kind::Io);
    EXPECT_EQ(missing.error().subject(), dir / "missing.json");
}

TEST(ReceiptText, TheNonEmptyArchiveDigest) {
    EXPECT_EQ(*receipt_text({{"sha256", "ab"}}), "ab");
    // An empty string, a number and an absent key all count as a missing digest.
    for (const json::Value& receipt : {json::Value{{"sha256", ""}}, json::Value{{"sha256", 1}}, json::Value::object()})
        EXPECT_EQ(outcome(receipt_text(receipt)), "Release receipt is missing sha256");
}

TEST(PublishedBuilds, InDocumentOrderTrimmed) {
    using Builds = std::vector<std::string>;
    // Values are trimmed of surrounding spaces and kept in document order.
    EXPECT_EQ(published_builds("<sparkle:version> 42 </sparkle:version>x<sparkle:version>43</sparkle:version>"),
              (Builds{"42", "43"}));
    EXPECT_EQ(published_builds("<rss></rss>"), Builds{});
    // When an opening tag is left unclosed, only the value after the last opening tag before the
    // closing one is taken.
    EXPECT_EQ(published_builds("<sparkle:version>41<sparkle:version>42</sparkle:version>"), Builds{"42"});
    EXPECT_EQ(published_builds("<sparkle:version></sparkle:version>"), Builds{""});
    // An opening tag with no closing tag yields no build at all, while an empty element yields one
    // empty string.
    EXPECT_EQ(published_builds("<sparkle:version>7"), Builds{});
}

// Fields in order: version, build, feed URL, archive URL, archive digest and the optional download
// record.
Publication sample(std::optional<json::Value> download) {
    return {"1.2.3", "45", "https://h/feed.xml", "https://h/a.zip", "abc", std::move(download)};
}

TEST(WritePublication, SortedKeysDatedAndEndedByALineFeed) {
    TempDir dir;
    ScriptedHost host;
    host.answer("/bin/date", {"-u", "-R"}, "Tue, 15 Dec 2026 18:00:00 +0000\n");
    ASSERT_EQ(outcome(write_publication(host, dir.path(), sample(json::Value{{"url", "u"}}))), "success");
    // Keys come out sorted, indented by two spaces and ended by a line feed; published_at is the
    // date output with its newline dropped.
    EXPECT_EQ(read_file(dir / "publication.json"),
              "{\n  \"archive_url\": \"https://h/a.zip\",\n  \"build\": \"45\",\n  \"download\": {\n    \"url\": \"u\"\n  },\n"
              "  \"feed\": \"https://h/feed.xml\",\n  \"published_at\": \"Tue, 15 Dec 2026 18:00:00 +0000\",\n"
              "  \"sha256\": \"abc\",\n  \"version\": \"1.2.3\"\n}\n");
    ASSERT_EQ(outcome(write_publication(host, dir.path(), sample(std::nullopt))), "success");
    EXPECT_FALSE(json::parse(read_file(dir / "publication.json"))->contains("download"));
    // Only publication.json remains in the directory after two writes, so no scratch file is left
    // behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(WritePublication, ALinkInTheWayIsReplacedNotWrittenThrough) {
    TempDir dir;
    TempDir outside;
    std::filesystem::create_symlink(outside / "target.json", dir / "publication.json");
    ScriptedHost host;
    host.answer("/bin/date", {"-u", "-R"}, "date");
    ASSERT_EQ(outcome(write_publication(host, dir.path(), sample(std::nullopt))), "success");
    // The link's target was never created, so nothing was written through the link.
    EXPECT_FALSE(std::filesystem::exists(outside / "target.json"));
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "publication.json"));
}

TEST(WritePublication, AFailedDateWritesNothing) {
    TempDir dir;
    ScriptedHost host;
    host.fail("/bin/date", {"-u", "-R"}, PackageError::command("/bin/date", "exit status: 1"));
    EXPECT_EQ(write_publication(host, dir.path(), sample(std::nullopt)).error(),
              PackageError::command("/bin/date", "exit status: 1"));
    // A failed date call leaves the directory empty, so the date is fetched before anything is
    // written.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A cut whose proof is fresh, with the publication the publish would have written.
struct Published : testing::CutRelease {
    std::string archive = dir / "Vesk.zip";
    json::Value publication;

    // The archive's digest comes from the same bytes written to disk, and the download record
    // copies its values from the record, so the two start out consistent.
    Published() {
        write_file(archive, "archive");
        record["archive"] = archive;
        record["sha256"] = formats::digest::sha256_hex("archive");
        record["disk_image_url"] = "https://h/Vesk.dmg";
        record["disk_image_size"] = 10;
        publication = {{"download",
                        {{"build", "45"},
                         {"sha256", record["disk_image_sha256"]},
                         {"sizeBytes", 10},
                         {"sourceCommit", record["commit"]},
                         {"url", "https://h/Vesk.dmg"},
                         {"version", "1.2.3"}}}};
    }
    // The proof is derived from the record as it stands when write runs, so record changes made
    // before write are carried into the proof as well.
    void write() const {
        write_file(dir / "release.json", json::pretty(record).value() + "\n");
        write_file(dir / "install-validation.json", json::pretty(install_smoke::proof(record).value()).value());
        write_file(dir / "publication.json", json::pretty(publication).value() + "\n");
    }
};

TEST(PublishedDownload, TheRecordOfAConsistentRelease) {
    Published release;
    release.write();
    auto record = published_download(release.dir.path());
    ASSERT_EQ(outcome(record), "success");
    EXPECT_EQ(json::compact(*record).value(),
              json::compact(release.publication["download"]).value());
    // The first 18 characters show build first and then sha256, so the printed record's keys are
    // sorted.
    EXPECT_EQ(json::compact(*record).value().substr(0, 18), "{\"build\":\"45\",\"sha");
}

TEST(PublishedDownload, PrintsOnlyTheMembersItProved) {
    Published release;
    const std::string proved = json::compact(release.publication["download"]).value();
    // A member that is never checked against the release is dropped from the output.
    release.publication["download"]["mirror"] = "https://elsewhere.example/Vesk.dmg";
    release.write();
    auto record = published_download(release.dir.path());
    ASSERT_EQ(outcome(record), "success");
    EXPECT_EQ(json::compact(*record).value(), proved);
}

struct Breach {
    std::string name;
    std::function<void(Published&)> change;
    std::string error;
};

void PrintTo(const Breach& c, std::ostream* out) { *out << c.name; }

class PublishedDownloadTable : public ::testing::TestWithParam<Breach> {};

TEST_P(PublishedDownloadTable, EachBreachHasItsSentence) {
    Published release;
    GetParam().change(release);
    // Cases that must swap in links or oversized files write everything first; all other cases are
    // written here, after their change.
    if (!std::filesystem::exists(release.dir / "release.json")) release.write();
    EXPECT_EQ(outcome(published_download(release.dir.path())), GetParam().error);
}

const std::string SIZE_MISMATCH = "The published download does not match the validated release sizeBytes";

// An empty disk_image_url counts as missing, a missing download url is reported as a missing
// receipt member, and a zero disk_image_size reads as no size. The archive is refused as changed
// when its path is relative, when its bytes no longer match sha256, or when it is a link.
INSTANTIATE_TEST_SUITE_P(
    Table, PublishedDownloadTable,
    ::testing::Values(
        Breach{"no_download", [](Published& r) { r.publication.erase("download"); },
               "The publication receipt has no download for the website"},
        Breach{"size_one_smaller", [](Published& r) { r.publication["download"]["sizeBytes"] = 9; }, SIZE_MISMATCH},
        Breach{"size_negative", [](Published& r) { r.publication["download"]["sizeBytes"] = -10; }, SIZE_MISMATCH},
        Breach{"image_length_differs",
               [](Published& r) {
                   // The receipt and the publication agree on 11 and still mismatch, so agreement
                   // between those two alone does not pass the size check.
                   r.record["disk_image_size"] = 11;
                   r.publication["download"]["sizeBytes"] = 11;
               },
               SIZE_MISMATCH},
        Breach{"no_image_size", [](Published& r) { r.record["disk_image_size"] = 0; },
               "The validated release has no disk image size"},
        Breach{"other_version", [](Published& r) { r.publication["download"]["version"] = "1.2.4"; },
               "The published download does not match the validated release version"},
        Breach{"other_build", [](Published& r) { r.publication["download"]["build"] = "46"; },
               "The published download does not match the validated release build"},
        Breach{"other_commit", [](Published& r) { r.publication["download"]["sourceCommit"] = "f00"; },
               "The published download does not match the validated release sourceCommit"},
        Breach{"other_sha256", [](Published& r) { r.publication["download"]["sha256"] = std::string(64, 'a'); },
               "The published download does not match the validated release sha256"},
        Breach{"other_url", [](Published& r) { r.publication["download"]["url"] = "https://h/Other.dmg"; },
               "The published download does not match the validated release url"},
        Breach{"record_without_url", [](Published& r) { r.publication["download"].erase("url"); },
               "Release receipt is missing url"},
        Breach{"receipt_url_empty", [](Published& r) { r.record["disk_image_url"] = ""; },
               "Release receipt is missing disk_image_url"},
        Breach{"archive_relative", [](Published& r) { r.record["archive"] = "Vesk.zip"; },
               "The cut update changed since its receipt was written"},
        Breach{"archive_changed", [](Published& r) { write_file(r.archive, "changed"); },
               "The cut update changed since its receipt was written"},
        Breach{"archive_a_link",
               [](Published& r) {
                   // The link points at unchanged bytes, so it is refused for being a link, not
                   // for its content.
                   std::filesystem::rename(r.archive, r.dir / "real.zip");
                   std::filesystem::create_symlink(r.dir / "real.zip", r.archive);
               },
               "The cut update changed since its receipt was written"},
        Breach{"archive_missing_member", [](Published& r) { r.record.erase("archive"); },
               "Release receipt is missing archive"},
        Breach{"receipt_a_link",
               [](Published& r) {
                   // The files are written first and then release.json is replaced, so the later
                   // write in the test body is skipped and cannot undo the link.
                   r.write();
                   std::filesystem::rename(r.dir / "release.json", r.dir / "real.json");
                   std::filesystem::create_symlink(r.dir / "real.json", r.dir / "release.json");
               },
               "Release receipt requires a regular receipt file"},
        Breach{"receipt_too_large",
               [](Published& r) {
                   r.write();
                   // 1048577 bytes, one past the 1048576-byte receipt limit.
                   write_file(r.dir / "release.json", std::string(1048577, ' '));
               },
               "Release receipt exceeds its size limit"},
        Breach{"publication_a_link",
               [](Published& r) {
                   // publication.json goes through the same regular-file check as release.json,
                   // which is why the sentence is the same.
                   r.write();
                   std::filesystem::rename(r.dir / "publication.json", r.dir / "real.json");
                   std::filesystem::create_symlink(r.dir / "real.json", r.dir / "publication.json");
               },
               "Release receipt requires a regular receipt file"},
        Breach{"stale_proof",
               [](Published& r) {
                   r.write();
                   json::Value proof = install_smoke::proof(r.record).value();
                   // Only the completion time moves back far enough to count as stale; the rest of
                   // the proof still matches the record.
                   proof["completed_at_unix_seconds"] = 1700000000;
                   write_file(r.dir / "install-validation.json", json::pretty(proof).value());
               },
               "Installation validation is stale"}));

}  // namespace
}  // namespace package::macos::update_release
