/*
 * Tests the install gate, which decides whether a cut release's artifacts carry a passing
 * installation-validation proof. Release extends the cut release with the proof
 * install_smoke::proof builds from its record, stamps it with a fixed completion time, and can
 * write it as install-validation.json beside the artifacts. verify_at reads that file and checks
 * it at a given time, verify does the same at the current time, and verify_proof checks a proof
 * held in memory. The parameterized rows each change one thing and expect the exact sentence of
 * the rule that refuses it. The last tests cover the proof file's size, type and JSON, plus
 * verify_file and the text helper.
 */
#include "packaging/macos/install/install_gate.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>

#include "formats/digest.hpp"
#include "packaging/macos/install/install_smoke.hpp"
#include "tests/support/cut_release.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos::install_gate {
namespace {

namespace json = formats::json;
using testing::TempDir;
using testing::write_file;

// Turns a Status into "ok" or its error text.
std::string outcome(const Status& result) { return result ? std::string("ok") : result.error().text(); }

// A fixed completion time in Unix seconds; every freshness check below is measured from it.
constexpr std::uint64_t COMPLETED = 1700000000;

// A cut release with its artifacts on disk and the proof its smoke test wrote.
struct Release : testing::CutRelease {
    std::string proof_path = dir / "install-validation.json";
    // Built from record, which CutRelease has already set up because a base class is constructed
    // before the derived members.
    json::Value proof = proved(record);

    static json::Value proved(const json::Value& record) {
        json::Value value = install_smoke::proof(record).value();
        // The completion time is overwritten with COMPLETED, so the checks do not depend on when
        // the test runs.
        value["completed_at_unix_seconds"] = COMPLETED;
        return value;
    }

    // Writes the proof pretty-printed to proof_path, replacing any earlier file.
    void write_proof(const json::Value& value) const { write_file(proof_path, json::pretty(value).value()); }
};

TEST(InstallGate, AcceptsTheProofItsSmokeTestWrote) {
    Release release;
    release.write_proof(release.proof);
    EXPECT_EQ(outcome(verify_at(release.record, release.dir.path(), COMPLETED)), "ok");
    // A proof exactly 86,400 seconds old still passes; the row at 86,401 seconds is refused as
    // stale.
    EXPECT_EQ(outcome(verify_at(release.record, release.dir.path(), COMPLETED + 86400)), "ok");
    // Members the gate does not read may say anything.
    json::Value extra = release.proof;
    // Members the gate does not read may have any type, even an array.
    extra["environment"] = "elsewhere";
    extra["note"] = json::Value::array();
    EXPECT_EQ(outcome(verify_proof(release.record, extra, COMPLETED)), "ok");
}

TEST(InstallGate, AFreshProofIsAcceptedAtTheCurrentTime) {
    Release release;
    // This proof keeps the completion time install_smoke::proof gave it, unlike Release::proof,
    // which is pinned to COMPLETED.
    json::Value now = install_smoke::proof(release.record).value();
    release.write_proof(now);
    EXPECT_EQ(outcome(verify(release.record, release.dir.path())), "ok");
    release.write_proof(release.proof);  // from 2023: long stale
    EXPECT_EQ(outcome(verify(release.record, release.dir.path())), "Installation validation is stale");
}

struct Row {
    const char* what;
    std::function<void(Release&)> change;
    std::string error;  // "{image}" stands for the disk image's path
    // By default a row is checked one minute after completion, well inside the freshness window.
    std::uint64_t now = COMPLETED + 60;
};

class InstallGateRules : public ::testing::TestWithParam<Row> {};

TEST_P(InstallGateRules, RefusesWithItsSentence) {
    Release release;
    GetParam().change(release);
    std::string expected = GetParam().error;
    // Replaces the first {image} with the disk image path; 7 is the length of "{image}".
    if (auto at = expected.find("{image}"); at != std::string::npos) expected.replace(at, 7, release.image);
    // Rows go through verify_proof, so only the proof in memory matters, never the file on disk.
    EXPECT_EQ(outcome(verify_proof(release.record, release.proof, GetParam().now)), expected);
}

const std::string NOT_PASSED = "Packaged-app installation validation has not passed";
const std::string BAD_TIME = "Installation validation has an invalid completion time";
const std::string CHANGED = "An artifact changed since its installation was validated";
const std::string BAD_ARTIFACT = "Installation validation has an invalid artifact path or digest";

// Returns a row change that sets one proof member. The value is captured by copy, and key points
// to a string literal, so the lambda can run later.
auto proof_member(const char* key, json::Value value) {
    return [key, value](Release& r) { r.proof[key] = value; };
}
auto record_member(const char* key, json::Value value) {
    return [key, value](Release& r) { r.record[key] = value; };
}
// Returns a row change that removes one member from the proof.
auto without(const char* key) {
    return [key](Release& r) { r.proof.erase(key); };
}

// Schema must be the integer 1: the float 1.0 and the text "1" are refused. Completion must be a
// positive integer, so zero, negative, fractional, whole-float and text values all fail. A
// completion one second after now counts as invalid rather than stale. The last row both fails a
// check and changes the executable, yet expects the changed-artifact sentence, so artifacts are
// verified before the checks object.
INSTANTIATE_TEST_SUITE_P(
    Proofs, InstallGateRules,
    ::testing::Values(
        Row{"not an object", [](Release& r) { r.proof = json::Value::array(); }, NOT_PASSED},
        Row{"schema as a float", proof_member("schema", 1.0), NOT_PASSED},
        Row{"schema 2", proof_member("schema", 2), NOT_PASSED},
        Row{"schema as text", proof_member("schema", "1"), NOT_PASSED},
        Row{"no schema", without("schema"), NOT_PASSED},
        Row{"another scenario", proof_member("scenario", "packaged-macos-install"), NOT_PASSED},
        Row{"result pass", proof_member("result", "pass"), NOT_PASSED},
        Row{"no completion", without("completed_at_unix_seconds"), BAD_TIME},
        Row{"negative completion", proof_member("completed_at_unix_seconds", -5), BAD_TIME},
        Row{"fractional completion", proof_member("completed_at_unix_seconds", 1700000000.5), BAD_TIME},
        Row{"whole float completion", proof_member("completed_at_unix_seconds", 1700000000.0), BAD_TIME},
        Row{"zero completion", proof_member("completed_at_unix_seconds", 0), BAD_TIME},
        Row{"completion as text", proof_member("completed_at_unix_seconds", "1700000000"), BAD_TIME},
        Row{"one second in the future", [](Release&) {}, BAD_TIME, COMPLETED - 1},
        Row{"86,401 seconds old", [](Release&) {}, "Installation validation is stale", COMPLETED + 86401},
        Row{"another version", proof_member("version", "1.2.4"), "Installation validation does not match release version"},
        Row{"version of spaces in the proof", proof_member("version", "  "), "Installation validation is missing version"},
        Row{"version of spaces in the record", record_member("version", " \t"), "Installation validation is missing version"},
        Row{"no build in the record", [](Release& r) { r.record.erase("build"); }, "Installation validation is missing build"},
        Row{"another build", proof_member("build", "46"), "Installation validation does not match release build"},
        Row{"another commit", proof_member("commit", std::string(40, 'b')), "Installation validation does not match release commit"},
        Row{"upper-case commit in both",
            [](Release& r) {
                // The commits match between proof and record but are refused for upper case; the
                // short row is likewise refused with the same sentence.
                r.proof["commit"] = r.record["commit"] = "0123456789ABCDEF0123456789ABCDEF01234567";
            },
            "Installation validation requires an exact source commit"},
        Row{"short commit in both", [](Release& r) { r.proof["commit"] = r.record["commit"] = "0123456"; },
            "Installation validation requires an exact source commit"},
        Row{"rebuilt disk image",
            [](Release& r) {
                // The image and its recorded digest change together, so the record still matches
                // the file but the proof no longer matches the record.
                write_file(r.image, "rebuilt");
                r.record["disk_image_sha256"] = formats::digest::sha256_hex("rebuilt");
            },
            "Installation validation does not match the disk_image"},
        Row{"another executable digest", proof_member("executable_sha256", std::string(64, 'e')),
            "Installation validation does not match the executable"},
        Row{"disk image replaced after the record", [](Release& r) { write_file(r.image, "replaced"); }, CHANGED},
        Row{"empty executable",
            [](Release& r) {
                // Record and proof agree on the empty file's digest, yet the artifact is still
                // refused as changed.
                write_file(r.executable, "");
                r.record["executable_sha256"] = r.proof["executable_sha256"] = formats::digest::sha256_hex("");
            },
            CHANGED},
        Row{"disk image gone", [](Release& r) { std::filesystem::remove(r.image); },
            "{image}: No such file or directory (os error 2)"},
        Row{"disk image is a link",
            [](Release& r) {
                // The link points at the unchanged bytes, yet the image is refused as changed.
                std::filesystem::rename(r.image, r.image + ".real");
                std::filesystem::create_symlink(r.image + ".real", r.image);
            },
            CHANGED},
        Row{"relative disk image", record_member("disk_image", "Vesk.dmg"), BAD_ARTIFACT},
        Row{"upper-case digests in both",
            [](Release& r) {
                // Record and proof are both upper-cased, so only the letter case of an otherwise
                // valid digest differs.
                std::string upper = r.record["disk_image_sha256"];
                for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                r.record["disk_image_sha256"] = r.proof["disk_image_sha256"] = upper;
            },
            BAD_ARTIFACT},
        Row{"app_launch false", [](Release& r) { r.proof["checks"]["app_launch"] = false; },
            "Installation check app_launch has not passed"},
        Row{"app_launch missing", [](Release& r) { r.proof["checks"].erase("app_launch"); },
            "Installation check app_launch has not passed"},
        Row{"signature as text", [](Release& r) { r.proof["checks"]["signature"] = "true"; },
            "Installation check signature has not passed"},
        Row{"checks missing", without("checks"), "Installation check tools_blocked has not passed"},
        Row{"checks false and artifact changed",
            [](Release& r) {
                r.proof["checks"]["tools_blocked"] = false;
                write_file(r.executable, "changed");
            },
            CHANGED}),
    [](const ::testing::TestParamInfo<Row>& info) {
        std::string name;
        // gtest names allow only letters, digits and underscores, so "86,401 seconds old" becomes
        // 86_401_seconds_old.
        for (const char* c = info.param.what; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

TEST(InstallGate, TheProofFileIsARegularFileOfAtMost64KiB) {
    Release release;
    const std::string text = json::pretty(release.proof).value();
    // Padding to exactly 65536 bytes passes and one more byte is refused, so the 64 KiB limit is
    // inclusive.
    write_file(release.proof_path, text + std::string(65536 - text.size(), ' '));
    EXPECT_EQ(outcome(verify_at(release.record, release.dir.path(), COMPLETED)), "ok");
    write_file(release.proof_path, text + std::string(65537 - text.size(), ' '));
    EXPECT_EQ(outcome(verify_at(release.record, release.dir.path(), COMPLETED)),
              "Installation validation exceeds its size limit");

    // Dropping the last character truncates the JSON; a trailing NUL byte after complete JSON is
    // refused the same way.
    write_file(release.proof_path, text.substr(0, text.size() - 1));
    EXPECT_EQ(outcome(verify_at(release.record, release.dir.path(), COMPLETED)),
              "Installation validation is not a readable JSON receipt");
    write_file(release.proof_path, text + std::string(1, '\0'));
    EXPECT_EQ(outcome(verify_at(release.record, release.dir.path(), COMPLETED)),
              "Installation validation is not a readable JSON receipt");
}

TEST(InstallGate, RefusesAProofThatIsNoRegularFile) {
    Release release;
    const std::string refused = "Installation validation requires a regular receipt file";
    // With no file at all, the OS error and the path are reported instead of the regular-file
    // sentence.
    EXPECT_EQ(outcome(verify_at(release.record, release.dir.path(), COMPLETED)),
              release.proof_path + ": No such file or directory (os error 2)");

    release.write_proof(release.proof);
    std::filesystem::rename(release.proof_path, release.dir / "real.json");
    // A link is refused even though its target is a valid proof in a regular file.
    std::filesystem::create_symlink(release.dir / "real.json", release.proof_path);
    EXPECT_EQ(outcome(verify_at(release.record, release.dir.path(), COMPLETED)), refused);

    std::filesystem::remove(release.proof_path);
    std::filesystem::create_directory(release.proof_path);
    EXPECT_EQ(outcome(verify_at(release.record, release.dir.path(), COMPLETED)), refused);

    // A FIFO nobody writes to is refused without waiting for a writer.
    std::filesystem::remove(release.proof_path);
    ASSERT_EQ(mkfifo(release.proof_path.c_str(), 0600), 0);
    EXPECT_EQ(outcome(verify_at(release.record, release.dir.path(), COMPLETED)), refused);
}

TEST(InstallGate, ArtifactFiles) {
    TempDir dir;
    write_file(dir / "a", "bytes");
    const std::string digest = formats::digest::sha256_hex("bytes");
    EXPECT_EQ(outcome(verify_file(dir / "a", digest)), "ok");
    // A relative path is refused as invalid, and so is a 63-character digest.
    EXPECT_EQ(outcome(verify_file("a", digest)), BAD_ARTIFACT);
    EXPECT_EQ(outcome(verify_file(dir / "a", digest.substr(1))), BAD_ARTIFACT);
    EXPECT_EQ(outcome(verify_file(dir / "a", formats::digest::sha256_hex("other"))), CHANGED);
    // A directory where a file should be counts as changed, not as invalid.
    EXPECT_EQ(outcome(verify_file(dir.path(), digest)), CHANGED);
    // text returns a padded string unchanged; the escaped multibyte string and a number are both
    // reported as missing k.
    EXPECT_EQ(*text(json::Value{{"k", " v "}}, "k"), " v ");
    EXPECT_EQ(text(json::Value{{"k", "\xe2\x80\x83"}}, "k").error().text(), "Installation validation is missing k");
    EXPECT_EQ(text(json::Value{{"k", 1}}, "k").error().text(), "Installation validation is missing k");
}

}  // namespace
}  // namespace package::macos::install_gate
