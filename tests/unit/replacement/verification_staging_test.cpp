/*
 * Tests for staging a verification profile into an app bundle and later proving it unchanged.
 * verification_record turns a manifest and a built Info.plist dictionary into an optional record.
 * stage_verification_profile writes the record's bytes under Contents/Resources and appends the
 * profile and launch environment keys to that same dictionary. verify_verification_profile then
 * rechecks the file, the keys and candidate admission against the record. The Staged fixture runs
 * the first two steps in that order, and every table row builds a fresh fixture so no tamper
 * carries over to the next row.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "packaging/macos/replacement/verification_staging.hpp"
#include "packaging/settings.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos::replacement {
namespace {

namespace fs = std::filesystem;
namespace contract = verification_profile_contract;
using formats::plist::Array;
using formats::plist::Dictionary;
using formats::plist::Value;
using testing::TempDir;

const std::string COMMIT(40, 'a');
const std::string TREE = std::string(39, 'b') + "c";
const std::string APP(settings::STORE_APP_IDENTIFIER);
const std::string ROOT = "/Users/tester/Library/Containers/" + APP +
                         "/Data/Library/Application Support/VeskParityVerification/parity-1";
const std::string CHANGED = "Signed verification profile or isolation policy changed";
const std::string UNDECLARED = "Ordinary package contains an undeclared verification profile";
const std::string BINDING = "The signed verification profile does not match this application source and identity.";
const std::string ADMISSION = "Signed verification candidate admission changed";

// Reduces a result to "ok" or its error text, so a table row can state success or any failure as
// one expected string.
template <typename T>
std::string text(const Result<T>& result) {
    return result ? std::string("ok") : result.error().text();
}

// Builds the parsed profile input, adding a candidate_qualification block only when candidate is
// set; a parse failure is reported with the contract's own message.
contract::Input input(bool candidate) {
    formats::json::Value profile = {
        {"schema_version", 1}, {"name", "parity-1"}, {"session_title", "Parity session"}, {"root", ROOT}};
    if (candidate)
        profile["candidate_qualification"] = {{"purpose", "new_chat_probe"},
                                              {"unavailable_capability", "app_intents_full_parity"},
                                              {"blocked_owner", "08"},
                                              {"blocker", "incomplete"},
                                              {"final_parity", "Open and continue remain."},
                                              {"app_intents_payload_sha256", std::string(63, 'd') + "1"}};
    auto parsed = contract::Input::parse(profile.dump());
    EXPECT_TRUE(parsed) << contract::message(parsed.error());
    return *parsed;
}

// Channel direct and telemetry beta match what built_info declares, so candidate admission passes
// until a row changes the dictionary.
Manifest manifest(bool candidate) {
    Manifest result;
    result.source_commit = COMMIT;
    result.channel = DistributionChannel::direct;
    result.telemetry_channel = TelemetryChannel::beta;
    result.verification_profile = input(candidate);
    return result;
}

// Values as a build would leave them in Info.plist; the commit equals COMMIT and the identifier
// equals APP, which are the values a record is bound against.
Dictionary built_info() {
    Dictionary info;
    info.insert("CFBundleIdentifier", APP);
    info.insert("VeskSourceCommit", COMMIT);
    info.insert("VeskSourceTree", TREE);
    info.insert("VeskDistributionChannel", "direct");
    info.insert("VeskTelemetryChannel", "beta");
    info.insert("LSArchitecturePriority", Array{"arm64"});
    info.insert("VeskUpdaterPolicy", "disabled_candidate");
    info.insert("VeskMarketingPolicy", "disabled");
    info.insert("VeskLoginItemRegistrationAllowed", false);
    return info;
}

// Members are initialised in declaration order, so dir exists before bundle is formed from it and
// info is filled before the constructor derives the record from it; staging then edits info in
// place, so tests read the appended keys from this member.
struct Staged {
    TempDir dir;
    std::string bundle = dir / "Vesk.app";
    Dictionary info = built_info();
    std::optional<Record> record;
    std::string file() const { return bundle + "/Contents/Resources/VeskVerificationProfile.json"; }

    // Defaults to a candidate profile; passing false stages one without candidate_qualification.
    explicit Staged(bool candidate = true) {
        fs::create_directories(bundle + "/Contents/Resources");
        record = verification_record(manifest(candidate), info).value();
        const Status staged = stage_verification_profile(bundle, info, record);
        EXPECT_TRUE(staged) << staged.error().text();
    }
};

TEST(VerificationStaging, BindingNeedsTheBuiltIdentity) {
    Manifest ordinary = manifest(false);
    ordinary.verification_profile.reset();
    // A manifest with no profile yields an empty record rather than an error, which is how an
    // ordinary build is represented.
    EXPECT_FALSE(verification_record(ordinary, built_info()).value().has_value());
    struct Row {
        std::function<void(Dictionary&)> change;
        std::string expected;
    };
    // Each row breaks one binding input; 40 'A' against 40 'a' is refused, so the commit
    // comparison is case-sensitive, and a tree of the wrong type gets the same message as a
    // missing one.
    const Row rows[] = {
        {[](Dictionary& d) { d.erase("VeskSourceCommit"); }, "Verification metadata needs VeskSourceCommit"},
        {[](Dictionary& d) { d.set("VeskSourceCommit", std::string(40, 'A')); },
         "Verification metadata has a different source commit"},
        {[](Dictionary& d) { d.set("VeskSourceTree", Array{}); }, "Verification metadata needs VeskSourceTree"},
        {[](Dictionary& d) { d.erase("CFBundleIdentifier"); }, "Verification metadata needs CFBundleIdentifier"},
        {[](Dictionary& d) { d.set("CFBundleIdentifier", "else.app"); },
         BINDING},
    };
    // A fresh built_info per row keeps exactly one change in play.
    for (const Row& row : rows) {
        Dictionary info = built_info();
        row.change(info);
        EXPECT_EQ(text(verification_record(manifest(true), info)), row.expected);
    }
}

TEST(VerificationStaging, StagingWritesTheFileAndBothKeys) {
    Staged staged;
    // The file must hold exactly the record's serialised bytes.
    EXPECT_EQ(testing::read_file(staged.file()), staged.record->to_bytes().value());
    struct stat status {};
    ASSERT_EQ(::stat(staged.file().c_str(), &status), 0);
    // The mask keeps setuid, setgid and sticky bits in the comparison, so the mode must be plain
    // 0644.
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    const Dictionary& profile = *staged.info.find("VeskVerificationProfile")->as_dictionary();
    std::vector<std::string> keys;
    // Profile keys come out in sorted order, while the environment keys below keep a fixed
    // non-alphabetical order, so each list is compared whole.
    for (const auto& [key, value] : profile) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"bundle_id", "candidate_qualification", "name", "root", "schema_version",
                                              "session_title", "source_commit", "source_tree"}));
    // schema_version is stored as the integer 1, not as a string or a real.
    EXPECT_EQ(*profile.find("schema_version"), Value(1));
    const Dictionary& environment = *staged.info.find("LSEnvironment")->as_dictionary();
    keys.clear();
    for (const auto& [key, value] : environment) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"VESK_DEV_SESSION", "VESK_APP_TEST_PROFILE", "VESK_APP_HISTORY_PATH",
                                              "VESK_APP_MODELS_PATH"}));
    // The keys were appended, the profile first.
    std::vector<std::string> info_keys;
    for (const auto& [key, value] : staged.info) info_keys.push_back(key);
    EXPECT_EQ(info_keys[info_keys.size() - 2], "VeskVerificationProfile");
    EXPECT_EQ(info_keys.back(), "LSEnvironment");
    // A second staging finds the file.
    EXPECT_FALSE(stage_verification_profile(staged.bundle, staged.info, staged.record));
}

TEST(VerificationStaging, AConflictingEnvironmentIsRefusedAndAReorderedOneKept) {
    TempDir dir;
    const std::string bundle = dir / "Vesk.app";
    fs::create_directories(bundle + "/Contents/Resources");
    Dictionary info = built_info();
    const auto record = verification_record(manifest(false), info).value();
    Dictionary other;
    other.insert("VESK_DEV_SESSION", "1");
    info.insert("LSEnvironment", other);
    // An LSEnvironment already present with other content is refused by key name rather than
    // merged or replaced.
    EXPECT_EQ(text(stage_verification_profile(bundle, info, record)), "Conflicting verification metadata: LSEnvironment");

    Dictionary reordered_info = built_info();
    Dictionary reordered;
    // The record's own variables inserted in reverse order, to show an equal environment is
    // accepted whatever its order.
    const auto variables = record->environment();
    for (auto it = variables.rbegin(); it != variables.rend(); ++it) reordered.insert(it->first, it->second);
    reordered_info.insert("LSEnvironment", reordered);
    reordered_info.insert("Later", "x");
    // Staging into the same bundle succeeds here, so the refused attempt above left no profile
    // file behind.
    ASSERT_EQ(text(stage_verification_profile(bundle, reordered_info, record)), "ok");
    std::vector<std::string> keys;
    for (const auto& [key, value] : reordered_info) keys.push_back(key);
    // The matching LSEnvironment keeps its earlier place before Later and only the profile key is
    // appended, so the last three keys are LSEnvironment, Later, VeskVerificationProfile.
    EXPECT_EQ(keys[keys.size() - 3], "LSEnvironment");
    EXPECT_EQ(keys[keys.size() - 2], "Later");
}

TEST(VerificationStaging, TheProofRefusesEachTamper) {
    struct Row {
        std::string name;
        std::function<void(Staged&)> tamper;
        std::string expected;
    };
    // Rows cover the file's bytes and links, the three policy keys, the embedded profile, each
    // candidate admission condition and the bundle identifier.
    const Row rows[] = {
        {"unchanged", [](Staged&) {}, "ok"},
        {"a byte of the file",
         [](Staged& s) {
             std::string bytes = testing::read_file(s.file());
             // Swaps the middle byte between 'a' and 'b', so the length stays the same and only
             // content differs.
             bytes[bytes.size() / 2] = bytes[bytes.size() / 2] == 'a' ? 'b' : 'a';
             // Removing first means the changed bytes go to a new file at the same path.
             fs::remove(s.file());
             testing::write_file(s.file(), bytes);
         },
         CHANGED},
        {"a trailing newline",
         [](Staged& s) {
             // One added newline is enough to fail, so the comparison is byte-exact.
             const std::string bytes = testing::read_file(s.file()) + "\n";
             fs::remove(s.file());
             testing::write_file(s.file(), bytes);
         },
         CHANGED},
        {"a second link",
         [](Staged& s) { fs::create_hard_link(s.file(), s.bundle + "/Contents/second"); },
         "Zadar file must be a bounded single-link regular file"},
        {"updater policy", [](Staged& s) { s.info.set("VeskUpdaterPolicy", "app_store"); }, CHANGED},
        {"marketing", [](Staged& s) { s.info.set("VeskMarketingPolicy", "direct"); }, CHANGED},
        {"login items", [](Staged& s) { s.info.set("VeskLoginItemRegistrationAllowed", true); }, CHANGED},
        {"profile key", [](Staged& s) { s.info.find("VeskVerificationProfile")->as_dictionary()->set("name", "x"); },
         CHANGED},
        // A candidate is a direct beta build for arm64 alone: each condition on its own.
        {"store candidate", [](Staged& s) { s.info.set("VeskDistributionChannel", "store"); }, ADMISSION},
        {"candidate without a channel", [](Staged& s) { s.info.erase("VeskDistributionChannel"); }, ADMISSION},
        {"release candidate", [](Staged& s) { s.info.set("VeskTelemetryChannel", "release"); }, ADMISSION},
        {"candidate without telemetry", [](Staged& s) { s.info.erase("VeskTelemetryChannel"); }, ADMISSION},
        {"universal candidate",
         [](Staged& s) { s.info.set("LSArchitecturePriority", Array{"arm64", "x86_64"}); }, ADMISSION},
        {"candidate without a priority", [](Staged& s) { s.info.erase("LSArchitecturePriority"); }, ADMISSION},
        {"identifier", [](Staged& s) { s.info.set("CFBundleIdentifier", "else.app"); },
         BINDING},
    };
    for (const Row& row : rows) {
        Staged staged;
        row.tamper(staged);
        // Verification uses the same info and record the fixture staged, so only the row's tamper
        // separates it from the unchanged row.
        EXPECT_EQ(text(verify_verification_profile(staged.bundle, staged.info, staged.record)), row.expected)
            << row.name;
    }
    // Without a candidate qualification the candidate keys are not looked at.
    Staged plain(false);
    // The same three changes that fail admission for a candidate pass here.
    plain.info.set("VeskDistributionChannel", "store");
    plain.info.set("VeskTelemetryChannel", "release");
    plain.info.set("LSArchitecturePriority", Array{"arm64", "x86_64"});
    EXPECT_EQ(text(verify_verification_profile(plain.bundle, plain.info, plain.record)), "ok");
}

TEST(VerificationStaging, AnOrdinaryBundleCarriesNoProfile) {
    struct Row {
        std::string name;
        std::function<void(const std::string& bundle, Dictionary&)> arrange;
        std::string expected;
    };
    // With no record, staging must find no trace of a profile: an empty LSEnvironment is allowed,
    // but any entry at the profile path or the profile key is not.
    const Row rows[] = {
        {"clean", [](const std::string&, Dictionary&) {}, "ok"},
        {"environment only", [](const std::string&, Dictionary& d) { d.insert("LSEnvironment", Dictionary{}); }, "ok"},
        {"a file",
         [](const std::string& b, Dictionary&) { testing::write_file(b + "/Contents/Resources/VeskVerificationProfile.json", "{}"); },
         UNDECLARED},
        {"a dangling link",
         [](const std::string& b, Dictionary&) {
             ::symlink("/nowhere", (b + "/Contents/Resources/VeskVerificationProfile.json").c_str());
         },
         UNDECLARED},
        {"a directory",
         [](const std::string& b, Dictionary&) { fs::create_directory(b + "/Contents/Resources/VeskVerificationProfile.json"); },
         UNDECLARED},
        {"the key", [](const std::string&, Dictionary& d) { d.insert("VeskVerificationProfile", Dictionary{}); }, UNDECLARED},
    };
    for (const Row& row : rows) {
        TempDir dir;
        const std::string bundle = dir / "Vesk.app";
        fs::create_directories(bundle + "/Contents/Resources");
        Dictionary info = built_info();
        row.arrange(bundle, info);
        EXPECT_EQ(text(stage_verification_profile(bundle, info, std::nullopt)), row.expected) << row.name;
    }
}

TEST(VerificationStaging, FieldConversionRefusesOtherShapes) {
    // A real 1.0 is refused though its value is whole, and -1 is refused with the same message.
    EXPECT_EQ(text(verification_field("schema_version", formats::json::Value(1.0))), "Verification schema must be an integer");
    EXPECT_EQ(text(verification_field("schema_version", formats::json::Value(-1))), "Verification schema must be an integer");
    // A known key needs its own JSON type, and an object under an unrecognised key gets the same
    // message.
    EXPECT_EQ(text(verification_field("name", formats::json::Value(true))), "Verification record field has an invalid type");
    EXPECT_EQ(text(verification_field("other", formats::json::Value::object())),
              "Verification record field has an invalid type");
    // Members of candidate_qualification are checked individually, so a number under purpose is
    // refused.
    EXPECT_EQ(text(verification_field("candidate_qualification", formats::json::Value{{"purpose", 1}})),
              "Candidate qualification field must be a string");
    // A valid schema_version converts to the plist integer 1.
    EXPECT_EQ(verification_field("schema_version", formats::json::Value(1)).value(), Value(1));
}

}  // namespace
}  // namespace package::macos::replacement
