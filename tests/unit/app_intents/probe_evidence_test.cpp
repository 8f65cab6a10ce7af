/*
 * Table-driven tests of the evidence checks for the new_chat_open_probe stage. Each case gives one
 * evidence key and a JSON document, serialised with dump(), to validate_evidence, and compares the
 * outcome text with an exact expected message or "success". The base documents BUILD, EXTRACTION
 * and production_receipt() pass as they stand. Each failing case is a copy of one of them with a
 * single edit made through changed(). Further tests cover duplicate JSON keys,
 * verify_resource_pins against a receipt that lists the four locale files, and qualified_sdk
 * reading a pinned SDKSettings.plist from a temporary directory.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "formats/digest.hpp"
#include "packaging/macos/app_intents/probe.hpp"
#include "tests/support/outcome.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos::app_intents_payload::probe {
namespace {

using package::testing::outcome;

using testing::TempDir;
using testing::write_file;

// Every evidence check in this file runs against this one stage, and production_receipt copies its
// commit, tree and archive digest from this stage's pins.
constexpr auto STAGE = Inventory::new_chat_open_probe;

// Builds the receipt that the Receipt case expects to pass. The values that must match are read
// from pins(STAGE), so the receipt stays valid when the pins change. The extra "unread" member
// shows that an unknown member does not fail the receipt check.
Value production_receipt() {
    const auto& pin = pins(STAGE);
    return Value{{"source_commit", pin.source_commit},
                 {"source_tree", pin.source_tree},
                 {"source_repository", settings::PRODUCER_SOURCE_REPOSITORY},
                 {"source_clean", true},
                 {"production_environment_test_flag_absent", true},
                 {"stage", "production-static-library-and-library-metadata"},
                 {"architectures", {{{"archive", {{"sha256", pin.archive_sha256}}}}}},
                 {"unread", "anything"}};
}

// Passing build command. Cases below edit it by index: argv[7] is the product name that
// BuildOtherProduct replaces, and argv[3] is the "release" value that BuildPairMissing removes,
// leaving "--configuration" paired with "--triple".
const Value BUILD = Value{{"argv", {"swift", "build", "--configuration", "release", "--triple", "arm64-apple-macosx14.0",
                                    "--product", "VeskIntentsBridge"}},
                          {"environment", {{"HOME", "/Users/builder"}}}};
// Passing extraction command. ExtractionNoList erases argv[3], the "--static-metadata-file-list"
// option, which leaves "list" with no option in front of it.
const Value EXTRACTION = Value{{"argv", {"appintentsmetadataprocessor", "--module-name", "VeskIntentsBridge",
                                         "--static-metadata-file-list", "list"}},
                               {"stage", "standalone-production-static-library"}};

// One row of the Evidence table. name becomes the gtest case name, key selects which evidence rule
// runs, and expected is the whole outcome text.
struct EvidenceCase {
    std::string name;
    std::string key;
    Value document;
    std::string expected;
};

// Makes gtest print only the case name for a failing parameter, instead of the raw bytes of the
// struct.
void PrintTo(const EvidenceCase& c, std::ostream* out) { *out << c.name; }

class Evidence : public ::testing::TestWithParam<EvidenceCase> {};

// The document is dumped to text, so validate_evidence parses it the same way it would parse
// evidence read from a file.
TEST_P(Evidence, JudgesTheProducersRecords) {
    const auto& c = GetParam();
    EXPECT_EQ(outcome(validate_evidence(STAGE, c.key, c.document.dump())), c.expected);
}

// Takes value by copy and returns the edited copy, so shared bases such as BUILD stay unchanged
// for every later case.
template <typename F>
Value changed(Value value, F change) {
    change(value);
    return value;
}

// Messages shared by several cases. EXPECT_EQ compares whole strings, so they must match the
// validator's wording exactly.
const std::string NOT_PRODUCTION = "Zur Odoz archive was not compiled as the production product";
const std::string RECEIPT = "Zur Odoz production receipt differs from the qualified producer";
const std::string EXTRACTION_STAGE = "Zur Odoz static extraction receipt is not the supported producer stage";

// Type rules run through these cases. A null or absent test flag in the environment passes, but an
// empty-string flag fails. A flag passed as an argument fails. exit_code 0 passes, while 0.0, a
// missing value and -1 fail. source_clean given as the text "true" fails. A non-text argv entry
// fails on the text check before any product rule is applied. build_log has no rule, so any
// document passes for it.
INSTANTIATE_TEST_SUITE_P(
    Kinds, Evidence,
    ::testing::Values(
        EvidenceCase{"Build", "build_command", BUILD, "success"},
        EvidenceCase{"BuildFlagNull", "build_command", changed(BUILD, [](Value& v) { v["environment"]["VESK_INTENTS_BRIDGE_TESTING"] = nullptr; }), "success"},
        EvidenceCase{"BuildWithoutEnvironment", "build_command", changed(BUILD, [](Value& v) { v.erase("environment"); }), "success"},
        EvidenceCase{"BuildFlagEmpty", "build_command", changed(BUILD, [](Value& v) { v["environment"]["VESK_INTENTS_BRIDGE_TESTING"] = ""; }), NOT_PRODUCTION},
        EvidenceCase{"BuildFlagInArgument", "build_command", changed(BUILD, [](Value& v) { v["argv"].push_back("-DVESK_INTENTS_BRIDGE_TESTING=1"); }), NOT_PRODUCTION},
        EvidenceCase{"BuildOtherProduct", "build_command", changed(BUILD, [](Value& v) { v["argv"][7] = "Other"; }), NOT_PRODUCTION},
        EvidenceCase{"BuildPairMissing", "build_command", changed(BUILD, [](Value& v) { v["argv"].erase(3); }), NOT_PRODUCTION},
        EvidenceCase{"BuildArgvNotText", "build_command", changed(BUILD, [](Value& v) { v["argv"].push_back(1); }), "App Intents list contains invalid text"},
        EvidenceCase{"ExitZero", "extraction_exit", Value{{"exit_code", 0}}, "success"},
        EvidenceCase{"ExitFloat", "extraction_exit", Value{{"exit_code", 0.0}}, "Zur Odoz producer extraction did not succeed"},
        EvidenceCase{"ExitMissing", "extraction_exit", Value::object(), "Zur Odoz producer extraction did not succeed"},
        EvidenceCase{"ExitFailed", "extraction_exit", Value{{"exit_code", -1}}, "Zur Odoz producer extraction did not succeed"},
        EvidenceCase{"Receipt", "production_receipt", production_receipt(), "success"},
        EvidenceCase{"ReceiptNoArchitecture", "production_receipt", changed(production_receipt(), [](Value& v) { v["architectures"] = Value::array(); }), RECEIPT},
        EvidenceCase{"ReceiptCleanText", "production_receipt", changed(production_receipt(), [](Value& v) { v["source_clean"] = "true"; }), RECEIPT},
        EvidenceCase{"ReceiptOtherRepository", "production_receipt", changed(production_receipt(), [](Value& v) { v["source_repository"] = "x"; }), RECEIPT},
        EvidenceCase{"ReceiptOtherArchive", "production_receipt", changed(production_receipt(), [](Value& v) { v["architectures"][0]["archive"]["sha256"] = std::string(64, 'a'); }), RECEIPT},
        EvidenceCase{"Extraction", "extraction_command", EXTRACTION, "success"},
        EvidenceCase{"ExtractionBundleIdentifier", "extraction_command", changed(EXTRACTION, [](Value& v) { v["argv"].push_back("--bundle-identifier"); }), EXTRACTION_STAGE},
        EvidenceCase{"ExtractionForcedOutput", "extraction_command", changed(EXTRACTION, [](Value& v) { v["argv"].push_back("--force-metadata-output"); }), EXTRACTION_STAGE},
        EvidenceCase{"ExtractionOtherStage", "extraction_command", changed(EXTRACTION, [](Value& v) { v["stage"] = "x"; }), EXTRACTION_STAGE},
        EvidenceCase{"ExtractionNoList", "extraction_command", changed(EXTRACTION, [](Value& v) { v["argv"].erase(3); }), EXTRACTION_STAGE},
        EvidenceCase{"UncheckedKey", "build_log", Value("any text"), "success"}),
    [](const auto& info) { return info.param.name; });

// For a checked key, a repeated member is refused even when both values are equal. An unchecked
// key ("sources") passes even when its text is not JSON at all.
TEST(EvidenceFormat, DuplicateKeysAreRefusedInCheckedFiles) {
    EXPECT_EQ(outcome(validate_evidence(STAGE, "extraction_exit", R"({"exit_code":0,"exit_code":0})")),
              "App Intents JSON contains a duplicate key");
    EXPECT_EQ(outcome(validate_evidence(STAGE, "sources", "not json")), "success");
}

// Minimal resource record. Only sha256 and bytes differ between the locale entries built below.
Value record(const std::string& sha256, std::int64_t bytes) { return Value{{"path", "x"}, {"sha256", sha256}, {"bytes", bytes}}; }

// Entry i gets a digest of 63 'a's followed by digit i and a size of 10+i. For example, entry 2
// gets "…a2" and 12 bytes. Its receipt destination is the locale file's path under
// Contents/Resources/.
TEST(ResourcePins, ProveTheProducerRecordedTheLocaleFiles) {
    Value resources = Value::object();
    Value receipt = {{"resources", Value::array()}};
    for (std::size_t i = 0; i < 4; ++i) {
        const std::string sha = std::string(63, 'a') + static_cast<char>('0' + i);
        resources[std::string(LOCALE_FILES[i])] = record(sha, 10 + static_cast<std::int64_t>(i));
        receipt["resources"].push_back({{"destination", "Contents/Resources/" + std::string(LOCALE_FILES[i])},
                                        {"sha256", sha},
                                        {"size", 10 + i}});
    }
    EXPECT_EQ(outcome(verify_resource_pins(resources, receipt)), "success");
    // Appending a copy of entry 0 gives five records. The result is refused as missing proof, not
    // accepted.
    EXPECT_EQ(outcome(verify_resource_pins(resources, changed(receipt, [](Value& v) { v["resources"].push_back(v["resources"][0]); }))),
              "Zur Odoz producer locale proof is missing");
    // Overwriting entry 3 with entry 2 leaves one locale destination unlisted and another listed
    // twice. This is reported as differing proof.
    EXPECT_EQ(outcome(verify_resource_pins(resources, changed(receipt, [](Value& v) { v["resources"][3] = v["resources"][2]; }))),
              "Zur Odoz producer locale proof differs");
    // A float size of 11.0 is refused even though it equals entry 1's integer size of 11.
    EXPECT_EQ(outcome(verify_resource_pins(resources, changed(receipt, [](Value& v) { v["resources"][1]["size"] = 11.0; }))),
              "Zur Odoz locale bytes differ from the qualified producer");
    EXPECT_EQ(outcome(verify_resource_pins(resources, changed(receipt, [](Value& v) { v["resources"][0]["sha256"] = "b"; }))),
              "Zur Odoz locale bytes differ from the qualified producer");
}

// Minimal SDKSettings.plist text holding only the Version key. Its exact bytes decide the digest
// that the test pins.
std::string sdk_settings(std::string_view version) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n\t<key>Version</key>\n\t<string>" +
           std::string(version) + "</string>\n</dict>\n</plist>\n";
}

// On success, qualified_sdk returns the settings file's full path, its SHA-256 and its byte size.
TEST(QualifiedSdk, PinsTheSettingsOfTheCanonicalSdk) {
    TempDir dir;
    std::filesystem::create_directory(dir / "MacOSX.sdk");
    const std::string root = dir / "MacOSX.sdk";
    write_file(root + "/SDKSettings.plist", sdk_settings("27.0"));
    const std::string sha = formats::digest::sha256_hex(sdk_settings("27.0"));
    auto pinned = qualified_sdk(root, sha);
    ASSERT_TRUE(pinned) << pinned.error().text();
    EXPECT_EQ(*pinned, (PinnedFile{root + "/SDKSettings.plist", sha, sdk_settings("27.0").size()}));

    const std::string refused = "Zur Odoz probe requires the qualified macOS SDK";
    EXPECT_EQ(outcome(qualified_sdk(root, std::string(64, 'a'))), refused);
    // Reaching the SDK through a symlinked directory fails while opening the parent with ENOTDIR.
    // The link is not followed.
    std::filesystem::create_symlink(root, dir / "link.sdk");
    EXPECT_EQ(outcome(qualified_sdk(dir / "link.sdk", sha)),
              "Cannot open App Intents input parent: Not a directory (os error 20)");

    // Version 27.1 is refused even when it comes with its own matching digest, so a digest that
    // matches the file is not enough on its own.
    write_file(root + "/SDKSettings.plist", sdk_settings("27.1"));
    EXPECT_EQ(outcome(qualified_sdk(root, formats::digest::sha256_hex(sdk_settings("27.1")))), refused);
    // 262145 is one byte more than 262144. The file is refused with the size-bound message rather
    // than the digest message.
    write_file(root + "/SDKSettings.plist", std::string(262145, ' '));
    EXPECT_EQ(outcome(qualified_sdk(root, sha)), "App Intents input must be a bounded single-link regular file");
}

}  // namespace
}  // namespace package::macos::app_intents_payload::probe
