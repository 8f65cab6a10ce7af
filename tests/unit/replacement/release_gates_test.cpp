/*
 * Tests the release gates that guard a replacement build: manifest reading, version and build
 * parsing, the compiler-variable check and the installer helper's provenance. The manifest table
 * starts each row from the valid manifest(), applies one edit and compares the exact text
 * read_manifest returns. When an edit breaks two members, the expected text also shows which check
 * runs first. Every read uses the fixed NOW clock rather than the real time, so baseline ages are
 * plain arithmetic on NOW.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "packaging/macos/replacement/release_gates.hpp"
#include "packaging/settings.hpp"

namespace package::macos::replacement {
namespace {

using formats::json::Value;

// Fixed clock for every read_manifest call. manifest() stamps its baseline 60 s before it, and the
// age rows set NOW minus a number of seconds.
constexpr std::int64_t NOW = 1'800'000'000;
// Forty characters is the length the hash check accepts; the 39-character row shows that one fewer
// is refused.
const std::string COMMIT(40, 'a');
// One shared refusal for every baseline mismatch below: another app or bundle, an age over 86400
// s, a stamp in the future, and a version or build that is not above the baseline's.
const std::string EXCEED = "Replacement values must exceed a matching ASC baseline observed within 24 hours";

// Collapses a Result to "ok" or its error text, so each row is judged by one string comparison.
template <typename T>
std::string text_of(const Result<T>& result) {
    return result ? std::string("ok") : result.error().text();
}

// A manifest that passes: direct channel with beta telemetry, version 1.3.0 build 12 above a
// baseline of 1.2.9 build 11. The "unknown" and "extra" members show that unrecognised members do
// not stop the "valid" row from passing.
Value manifest() {
    return {{"channel", "direct"},
            {"telemetry_channel", "beta"},
            {"version", "1.3.0"},
            {"build", "12"},
            {"baseline",
             {{"observed_at_unix", NOW - 60},
              {"app_id", std::string(settings::STORE_APP_ID)},
              {"bundle_id", std::string(settings::STORE_APP_IDENTIFIER)},
              {"version", "1.2.9"},
              {"highest_build", "11"},
              {"extra", true}}},
            {"source_commit", COMMIT},
            {"certificate_sha1", std::string(40, 'c')},
            {"profile", "/signing/vesk.provisionprofile"},
            {"payload_manifest", "/payloads/manifest.json"},
            {"unknown", 1}};
}

// One named edit of the valid manifest and the exact text read_manifest must give for it.
struct Row {
    std::string name;
    std::function<void(Value&)> change;
    std::string expected;
};

TEST(ReleaseGates, ManifestMembersAreJudgedInOrder) {
    const std::string telemetry =
        "Telemetry channel must be dev for development, beta or release for direct, and release for store";
    const std::string marketing = "Marketing policy must be disabled or an explicit direct-release policy";
    const std::string hashes = "Source commit and certificate SHA-1 must be exact 40-digit hashes";
    const std::string build = "Build must be a positive integer with at most four digits";
    // Telemetry must be beta or release for direct, and release for store. A direct marketing
    // policy passes only with release telemetry, and a null policy is refused rather than treated
    // as absent. A build must be 1 to 9999 with no sign or leading zero. observed_at_unix must be
    // a non-negative integer, so 1.0 is refused. Exactly 86400 s old is still fresh.
    const Row rows[] = {
        {"valid", [](Value&) {}, "ok"},
        {"no channel", [](Value& m) { m.erase("channel"); }, "Replacement manifest needs channel"},
        {"empty channel", [](Value& m) { m["channel"] = ""; }, "Replacement manifest needs channel"},
        {"other channel", [](Value& m) { m["channel"] = "beta"; }, "Replacement channel must be development, direct or store"},
        {"release telemetry for development",
         [](Value& m) {
             // The development channel refuses release telemetry.
             m["channel"] = "development";
             m["telemetry_channel"] = "release";
         },
         telemetry},
        {"beta for store", [](Value& m) { m["channel"] = "store"; }, telemetry},
        {"release for direct", [](Value& m) { m["telemetry_channel"] = "release"; }, "ok"},
        {"direct marketing on beta", [](Value& m) { m["marketing_policy"] = "direct"; }, marketing},
        {"null marketing", [](Value& m) { m["marketing_policy"] = nullptr; }, marketing},
        {"direct marketing on release",
         [](Value& m) {
             m["telemetry_channel"] = "release";
             m["marketing_policy"] = "direct";
         },
         "ok"},
        {"malformed version and no build",
         [](Value& m) {
             // Both members are broken, but the missing build is reported, so presence is checked
             // before the version's form.
             m["version"] = "1..3";
             m.erase("build");
         },
         "Replacement manifest needs build"},
        {"two parts", [](Value& m) { m["version"] = "1.2"; }, "Version must have three numeric components"},
        {"four parts", [](Value& m) { m["version"] = "1.2.3.4"; }, "Version must have three numeric components"},
        {"leading zero", [](Value& m) { m["version"] = "01.2.3"; }, "Malformed release version"},
        {"letter", [](Value& m) { m["version"] = "1.2.x"; }, "Malformed release version"},
        {"too large", [](Value& m) { m["version"] = "1.2.65536"; }, "Malformed release version"},
        {"major zero", [](Value& m) { m["version"] = "0.9.9"; }, "Replacement release version must be at least 1.0.0"},
        {"build 0", [](Value& m) { m["build"] = "0"; }, build},
        {"build 0123", [](Value& m) { m["build"] = "0123"; }, build},
        {"build 10000", [](Value& m) { m["build"] = "10000"; }, build},
        {"build +1", [](Value& m) { m["build"] = "+1"; }, build},
        {"build 9999", [](Value& m) { m["build"] = "9999"; }, "ok"},
        {"no baseline", [](Value& m) { m.erase("baseline"); }, "A fresh ASC baseline is required"},
        {"baseline array", [](Value& m) { m["baseline"] = Value::array(); }, "Baseline needs observed_at_unix"},
        {"fractional time", [](Value& m) { m["baseline"]["observed_at_unix"] = 1.0; }, "Baseline needs observed_at_unix"},
        {"negative time", [](Value& m) { m["baseline"]["observed_at_unix"] = -1; }, "Baseline needs observed_at_unix"},
        {"other app", [](Value& m) { m["baseline"]["app_id"] = "1"; }, EXCEED},
        {"other bundle", [](Value& m) { m["baseline"]["bundle_id"] = "x"; }, EXCEED},
        {"missing app id", [](Value& m) { m["baseline"].erase("app_id"); }, "Replacement manifest needs app_id"},
        {"86400 s old", [](Value& m) { m["baseline"]["observed_at_unix"] = NOW - 86'400; }, "ok"},
        {"86401 s old", [](Value& m) { m["baseline"]["observed_at_unix"] = NOW - 86'401; }, EXCEED},
        {"in the future", [](Value& m) { m["baseline"]["observed_at_unix"] = NOW + 1; }, EXCEED},
        {"equal version", [](Value& m) { m["baseline"]["version"] = "1.3.0"; }, EXCEED},
        {"baseline 0.9.0", [](Value& m) { m["baseline"]["version"] = "0.9.0"; },
         "Replacement release version must be at least 1.0.0"},
        {"equal build", [](Value& m) { m["baseline"]["highest_build"] = "12"; }, EXCEED},
        {"short commit", [](Value& m) { m["source_commit"] = std::string(39, 'a'); }, hashes},
        {"short certificate", [](Value& m) { m["certificate_sha1"] = "abc"; }, hashes},
        {"relative profile", [](Value& m) { m["profile"] = "vesk.provisionprofile"; }, "Profile path must be absolute"},
        {"relative payloads", [](Value& m) { m["payload_manifest"] = "m.json"; }, "Payload manifest path must be absolute"},
        {"store without installer",
         [](Value& m) {
             // A store manifest with correct telemetry still needs a 40-digit installer
             // certificate; a direct one accepts any text there.
             m["channel"] = "store";
             m["telemetry_channel"] = "release";
         },
         "Store packaging needs an installer certificate SHA-1"},
        {"store with 39 digits",
         [](Value& m) {
             m["channel"] = "store";
             m["telemetry_channel"] = "release";
             m["installer_certificate_sha1"] = std::string(39, 'e');
         },
         "Store packaging needs an installer certificate SHA-1"},
        {"direct with any installer text", [](Value& m) { m["installer_certificate_sha1"] = "anything"; }, "ok"},
        {"profile on store",
         [](Value& m) {
             m["channel"] = "store";
             m["telemetry_channel"] = "release";
             // A signed verification profile is refused on the store channel with the
             // direct-distribution text.
             m["verification_profile"] = {{"schema_version", 1},
                                          {"name", "parity-1"},
                                          {"session_title", "Parity session"},
                                          {"root", "/Users/tester/Library/Containers/" +
                                                       std::string(settings::STORE_APP_IDENTIFIER) +
                                                       "/Data/Library/Application Support/VeskParityVerification/parity-1"}};
         },
         "Signed verification profiles require direct distribution with disabled marketing"},
    };
    // Each row gets a fresh manifest so that no edit carries over into the next row.
    for (const Row& row : rows) {
        Value document = manifest();
        row.change(document);
        EXPECT_EQ(text_of(read_manifest(document, NOW)), row.expected) << row.name;
    }
}

// A parsed manifest keeps its texts as written, except that the certificate is upper-cased: 40 'c'
// become 40 'C'.
TEST(ReleaseGates, TheManifestKeepsItsTextsAndUpperCasesTheCertificate) {
    Value document = manifest();
    document["installer_certificate_sha1"] = "abc";
    const Manifest parsed = read_manifest(document, NOW).value();
    EXPECT_EQ(parsed.certificate_sha1, std::string(40, 'C'));
    EXPECT_EQ(parsed.installer_certificate_sha1, "abc");
    EXPECT_EQ(parsed.version, "1.3.0");
    EXPECT_EQ(parsed.channel, DistributionChannel::direct);
    EXPECT_EQ(parsed.telemetry_channel, TelemetryChannel::beta);
    EXPECT_EQ(parsed.marketing_policy, MarketingPolicy::disabled);
    EXPECT_FALSE(parsed.verification_profile);
    // A non-string installer certificate leaves the field empty instead of failing the read.
    document["installer_certificate_sha1"] = 5;
    EXPECT_FALSE(read_manifest(document, NOW).value().installer_certificate_sha1);
}

// Components compare as numbers: 1.10.0 is above 1.9.9, although a text comparison would put it
// below.
TEST(ReleaseGates, VersionsCompareNumerically) {
    EXPECT_TRUE(version("1.0.0"));
    EXPECT_GT(version("1.10.0").value(), version("1.9.9").value());
    EXPECT_EQ(text_of(build_number("")), "Malformed build number");
    EXPECT_EQ(build_number("9999").value(), 9999u);
}

TEST(ReleaseGates, CompilerVariablesMustBeUnsetOrEmpty) {
    // Builds an EnvironmentLookup from a map; a name missing from the map reads as unset
    // (nullopt).
    const auto lookup = [](std::map<std::string, std::string> values) -> EnvironmentLookup {
        return [values](std::string_view name) -> std::optional<std::string> {
            const auto found = values.find(std::string(name));
            if (found == values.end()) return std::nullopt;
            return found->second;
        };
    };
    // A variable set to the empty string passes, but a single space is refused.
    EXPECT_EQ(text_of(compiler_variables(lookup({{"RUSTFLAGS", ""}}))), "ok");
    EXPECT_EQ(text_of(compiler_variables(lookup({{"RUSTFLAGS", " "}}))), "Unset RUSTFLAGS before a reproducible replacement build");
    // The refusal names CFLAGS, not the LLAMA_BUILD_SHARED_LIBS value set beside it.
    EXPECT_EQ(text_of(compiler_variables(lookup({{"LLAMA_BUILD_SHARED_LIBS", "0"}, {"CFLAGS", "-O2"}}))),
              "Unset CFLAGS before a reproducible replacement build");
}

// The provenance must show clean and release as true Booleans, the expected commit and the
// expected tree.
TEST(ReleaseGates, TheHelperMustComeFromTheExactCleanReleaseSource) {
    const std::string tree(40, 'b');
    const Value good = {{"clean", true}, {"release", true}, {"commit", COMMIT}, {"tree", tree}};
    EXPECT_EQ(text_of(helper_provenance(good, COMMIT, tree)), "ok");
    const std::string refused =
        "Installer helper must be rebuilt with cargo build --locked --release -p vesk-package from the exact clean "
        "replacement commit";
    // Each edit breaks one condition on a fresh copy of good: clean false, release as the text
    // "true", another commit, or no tree.
    for (const auto& change : std::vector<std::function<void(Value&)>>{
             [](Value& v) { v["clean"] = false; }, [](Value& v) { v["release"] = "true"; },
             [](Value& v) { v["commit"] = std::string(40, 'f'); }, [](Value& v) { v.erase("tree"); }}) {
        Value provenance = good;
        change(provenance);
        EXPECT_EQ(text_of(helper_provenance(provenance, COMMIT, tree)), refused);
    }
    // A tree that differs only by being one character shorter is refused as well.
    EXPECT_EQ(text_of(helper_provenance(good, COMMIT, tree.substr(1))), refused);
}

}  // namespace
}  // namespace package::macos::replacement
