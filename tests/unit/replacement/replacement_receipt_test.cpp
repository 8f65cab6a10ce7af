/*
 * Checks the receipt side of replacement packaging. verify_candidate_receipt matches a JSON
 * receipt against an optional bound verification profile. publish_receipt stages a receipt in a
 * scratch directory and places it beside the bundle after rechecking the bundle's seal.
 * apply_metadata maps a manifest's channels onto Info.plist keys, and verify_receipt_inputs checks
 * a bundle whose profile was staged by stage_verification_profile. The helpers record,
 * candidate_summary and sealed_bundle build matching profiles, payload summaries and sealed
 * bundles on disk, which the later tests share; the namespace reopens after each added header.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "formats/json.hpp"
#include "packaging/macos/bundle_seal.hpp"
#include "packaging/macos/plist_dictionary.hpp"
#include "packaging/macos/replacement/receipt.hpp"
#include "packaging/settings.hpp"
#include "tests/support/failing_close.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos::replacement {
namespace {

namespace fs = std::filesystem;
namespace contract = verification_profile_contract;
using formats::json::Value;
using testing::TempDir;

// Reduces a result to "ok" or its error text, so one string per table row can express both success
// and each specific refusal.
template <typename T>
std::string text(const Result<T>& result) {
    return result ? std::string("ok") : result.error().text();
}

const std::string APP(settings::STORE_APP_IDENTIFIER);
// The profile root is built from APP, the identifier every record is bound to.
const std::string ROOT = "/Users/tester/Library/Containers/" + APP +
                         "/Data/Library/Application Support/VeskParityVerification/parity-1";

// Two 64-character hashes that differ only in their last digit. The probe profile, the probe proof
// and the payload summary reuse DESCRIPTOR, and the receipt's executable hash reuses EXECUTABLE,
// so the fields agree unless a row changes one.
const std::string DESCRIPTOR = std::string(63, 'd') + "1";
const std::string EXECUTABLE = std::string(63, 'e') + "2";

// A profile bound to one build: without a qualification, an ordinary candidate's, or a probe candidate's.
enum class Candidate { none, ordinary, probe };

// Builds the profile JSON, parses it and binds it to commit 40×'a', tree 40×'b' and APP. It uses
// EXPECT rather than ASSERT because gtest's ASSERT macros need a void-returning function.
std::optional<contract::Record> record(Candidate candidate) {
    Value profile = {{"schema_version", 1}, {"name", "parity-1"}, {"session_title", "Parity session"}, {"root", ROOT}};
    if (candidate == Candidate::ordinary)
        profile["candidate_qualification"] = {{"purpose", "ordinary_local_workflows"},
                                              {"unavailable_capability", "app_intents"},
                                              {"blocked_owner", "08"},
                                              {"blocker", "incomplete"},
                                              {"final_parity", "Open and continue remain."}};
    // The probe qualification adds the payload hash that the probe receipt's descriptor must
    // match.
    if (candidate == Candidate::probe)
        profile["candidate_qualification"] = {{"purpose", "new_chat_probe"},
                                              {"unavailable_capability", "app_intents_full_parity"},
                                              {"blocked_owner", "08"},
                                              {"blocker", "incomplete"},
                                              {"final_parity", "Open and continue remain."},
                                              {"app_intents_payload_sha256", DESCRIPTOR}};
    auto input = contract::Input::parse(profile.dump());
    EXPECT_TRUE(input);
    auto bound = input->bind(std::string(40, 'a'), std::string(40, 'b'), APP);
    EXPECT_TRUE(bound);
    return *bound;
}

// The payload summary of an arm64 candidate whose owner 08 is blocked as "incomplete".
Value candidate_summary(const Value& probe) {
    // Four owner sessions, with only 08 blocked and "incomplete" as its blocker, matching the
    // qualification's blocked_owner and blocker. Every owner reuses the bound commit and tree.
    Value owners = Value::array();
    for (const char* session : {"02", "03", "08", "09"}) {
        const bool blocked = std::string_view(session) == "08";
        owners.push_back({{"session", session},
                          {"state", blocked ? "blocked" : "ready"},
                          {"blockers", blocked ? Value::array({"incomplete"}) : Value::array()},
                          {"source_commit", std::string(40, 'a')},
                          {"source_tree", std::string(40, 'b')},
                          {"payloads", Value::array()}});
    }
    // The summary is limited to arm64, with Intel parity unverified, matching the receipt's single
    // architecture.
    return {{"app_intents_probe", probe},
            {"main_architectures", {"arm64"}},
            {"manifest_sha256", std::string(64, 'f')},
            {"native_intel_parity_verified", false},
            {"owner_requirements", owners},
            {"owner_source_ancestry_verified", true},
            {"scope", "arm64_candidate"},
            {"turbo_input", nullptr}};
}

TEST(ReplacementReceipt, CandidateReceiptsKeepTheirAdmission) {
    const Value ordinary = {{"final_parity", "incomplete"},
                            {"channel", "direct"},
                            {"telemetry_channel", "beta"},
                            {"architectures", {"arm64"}},
                            {"app_intents_probe_final", nullptr},
                            {"executable_sha256", EXECUTABLE},
                            {"payload_requirements", candidate_summary(nullptr)}};
    // The probe receipt adds a signed final proof whose producer descriptor and binary hash equal
    // the profile's payload hash and the receipt's executable hash; its summary points at the same
    // descriptor.
    Value probe = ordinary;
    probe["app_intents_probe_final"] = {
        {"producer_descriptor_sha256", DESCRIPTOR}, {"binary_state", "signed"}, {"binary_sha256", EXECUTABLE}};
    probe["payload_requirements"] =
        candidate_summary({{"descriptor_path", "/producer/descriptor.json"}, {"descriptor_sha256", DESCRIPTOR}});
    struct Row {
        std::string name;
        Candidate candidate;
        std::function<void(Value&)> change;
        std::string expected;
    };
    const std::string admission = "Verification candidate receipt admission changed";
    const std::string extraction = "Signed Zur Odoz candidate lacks its exact final executable extraction";
    const std::string undeclared = "Undeclared verification candidate receipt";
    const Row rows[] = {
        {"ordinary candidate", Candidate::ordinary, [](Value&) {}, "ok"},
        {"probe candidate", Candidate::probe, [](Value&) {}, "ok"},
        {"top-level qualification", Candidate::ordinary, [](Value& r) { r["candidate_qualification"] = nullptr; },
         "Candidate qualification must remain inside its signed profile"},
        {"universal", Candidate::ordinary, [](Value& r) { r["architectures"] = {"arm64", "x86_64"}; }, admission},
        {"store", Candidate::ordinary, [](Value& r) { r["channel"] = "store"; }, admission},
        {"release telemetry", Candidate::ordinary, [](Value& r) { r["telemetry_channel"] = "release"; }, admission},
        {"no parity", Candidate::ordinary, [](Value& r) { r.erase("final_parity"); }, admission},
        {"ordinary with a probe", Candidate::ordinary, [](Value& r) { r["app_intents_probe_final"] = Value::object(); },
         "Ordinary candidate cannot declare an App Intents probe"},
        {"probe from another producer", Candidate::probe,
         [](Value& r) { r["app_intents_probe_final"]["producer_descriptor_sha256"] = std::string(64, 'c'); }, extraction},
        {"probe before signing", Candidate::probe,
         [](Value& r) { r["app_intents_probe_final"]["binary_state"] = "unsigned"; }, extraction},
        {"probe of another executable", Candidate::probe, [](Value& r) { r["executable_sha256"] = std::string(64, 'c'); },
         extraction},
        {"probe without its proof", Candidate::probe, [](Value& r) { r.erase("app_intents_probe_final"); }, extraction},
        // Past its admission a candidate's payload summary is checked.
        {"summary widened", Candidate::ordinary,
         [](Value& r) { r["payload_requirements"]["main_architectures"] = {"arm64", "x86_64"}; },
         "Verification candidate receipt scope changed"},
        {"no summary", Candidate::ordinary, [](Value& r) { r.erase("payload_requirements"); },
         "Verification candidate receipt scope changed"},
        {"parity without a candidate", Candidate::none, [](Value&) {}, undeclared},
        {"probe without a candidate", Candidate::none,
         [](Value& r) {
             r.erase("final_parity");
             r["app_intents_probe_final"] = Value::object();
         },
         undeclared},
        {"plain release", Candidate::none, [](Value& r) { r.erase("final_parity"); }, "ok"},
    };
    // Each row starts from the probe or the ordinary receipt, applies its change, and is judged
    // against a record of its own candidate kind. For Candidate::none the record has no
    // qualification, so final_parity or a probe proof makes the receipt undeclared, while dropping
    // final_parity leaves a plain release that passes.
    for (const Row& row : rows) {
        Value receipt = row.candidate == Candidate::probe ? probe : ordinary;
        row.change(receipt);
        EXPECT_EQ(text(verify_candidate_receipt(receipt, record(row.candidate))), row.expected) << row.name;
    }
    // With no record at all, a receipt that claims final parity is likewise undeclared.
    EXPECT_EQ(text(verify_candidate_receipt(Value{{"final_parity", "incomplete"}}, std::nullopt)), undeclared);
}

// A sealed bundle in `release` with an empty scratch directory beside it; gives the bundle path.
std::string sealed_bundle(const TempDir& dir) {
    const std::string bundle = dir / "release/Vesk.app";
    fs::create_directories(bundle + "/Contents/Resources");
    fs::create_directories(dir / "scratch");
    EXPECT_TRUE(write_plist(bundle + "/Contents/Info.plist", formats::plist::Dictionary{}));
    return bundle;
}

// A published receipt is the pretty JSON with sorted keys and ends at '}', with no trailing
// newline. A second publication to the same release path fails as an Io error and leaves the first
// file's bytes unchanged.
TEST(ReplacementReceipt, PublicationIsSortedWithoutANewlineAndNeverReplacesAReceipt) {
    TempDir dir;
    const std::string bundle = sealed_bundle(dir);
    Value receipt = {{"version", "1.0.0"}, {"baseline", {{"z", 1}, {"a", 2}}}, {"artifact", nullptr}};
    // The seal is taken after the bundle is complete, so publication sees an unchanged payload.
    receipt["signed_payload_seal"] = payload_manifest::seal(bundle).value().value();

    const auto published = publish_receipt(bundle, dir / "release", dir / "scratch", receipt);
    ASSERT_TRUE(published) << published.error().text();
    EXPECT_EQ(*published, dir / "release/replacement-receipt.json");
    const std::string bytes = testing::read_file(*published);
    EXPECT_EQ(bytes.back(), '}');
    EXPECT_EQ(bytes, formats::json::pretty(receipt).value());
    EXPECT_LT(bytes.find("\"a\": 2"), bytes.find("\"z\": 1"));
    EXPECT_LT(bytes.find("\"artifact\""), bytes.find("\"version\""));

    // Removing the staging copy lets the second attempt reach the release path; the error's
    // subject confirms that the refusal comes from there.
    fs::remove(dir / "scratch/replacement-receipt.json");
    const auto again = publish_receipt(bundle, dir / "release", dir / "scratch", receipt);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), PackageError::Kind::Io);
    EXPECT_EQ(again.error().subject(), dir / "release/replacement-receipt.json");
    EXPECT_EQ(testing::read_file(*published), bytes);

    // A file added after sealing is refused with the seal message, even though a receipt already
    // exists in release, so the seal is checked first. A fresh scratch directory keeps the earlier
    // staging state out of the way.
    testing::write_file(bundle + "/Contents/Resources/added", "x");
    EXPECT_EQ(text(publish_receipt(bundle, dir / "release", dir / "other", receipt)),
              "Replacement payload changed before receipt publication");
}

// FailingClose makes close fail with EIO for any path ending in the receipt name. The error must
// name the scratch path, and neither the staging copy nor a release receipt may remain.
TEST(ReplacementReceipt, AnErrorAtCloseOfTheStagingCopyLeavesNoReceipt) {
    TempDir dir;
    const std::string bundle = sealed_bundle(dir);
    Value receipt = {{"version", "1.0.0"}};
    receipt["signed_payload_seal"] = payload_manifest::seal(bundle).value().value();
    testing::FailingClose failing([](const std::string& path) { return path.ends_with("/replacement-receipt.json"); });
    const auto published = publish_receipt(bundle, dir / "release", dir / "scratch", receipt);
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error(), PackageError::io(dir / "scratch/replacement-receipt.json", IoError::from_errno(EIO)));
    EXPECT_FALSE(fs::exists(dir / "scratch/replacement-receipt.json"));
    EXPECT_FALSE(fs::exists(dir / "release/replacement-receipt.json"));
}

}  // namespace
}  // namespace package::macos::replacement

#include "packaging/macos/replacement/packaging_run.hpp"

namespace package::macos::replacement {
namespace {

// Each expected string is the login-item flag followed by the updater policy, or the refusal text.
// Only the store package that is not a candidate allows login registration, and a direct package
// must be a candidate.
TEST(ReplacementRun, TheChannelKeysFollowTheChannelAndThePackage) {
    struct Row {
        DistributionChannel channel;
        TelemetryChannel telemetry;
        bool candidate;
        std::string expected;  // login, updater; or the refusal
    };
    const Row rows[] = {
        {DistributionChannel::development, TelemetryChannel::dev, false, "false disabled_candidate"},
        {DistributionChannel::store, TelemetryChannel::release, false, "true app_store"},
        {DistributionChannel::store, TelemetryChannel::release, true, "false app_store"},
        {DistributionChannel::direct, TelemetryChannel::beta, true, "false disabled_candidate"},
        {DistributionChannel::direct, TelemetryChannel::beta, false,
         "Direct replacement requires a qualified native-identity Sparkle feed and helper contract"},
    };
    for (const Row& row : rows) {
        Manifest manifest;
        manifest.channel = row.channel;
        manifest.telemetry_channel = row.telemetry;
        manifest.version = "1.0.0";
        manifest.build = "1";
        formats::plist::Dictionary info;
        const Status applied = apply_metadata(info, manifest, row.candidate);
        if (!applied) {
            EXPECT_EQ(applied.error().text(), row.expected);
            continue;
        }
        const bool login = *info.find("VeskLoginItemRegistrationAllowed")->as_boolean();
        EXPECT_EQ(std::string(login ? "true " : "false ") + *info.find("VeskUpdaterPolicy")->as_string(), row.expected);
        EXPECT_EQ(*info.find("VeskMarketingPolicy")->as_string(), "disabled");
        EXPECT_EQ(*info.find("VeskDistributionChannel")->as_string(), std::string(name(row.channel)));
        // Candidates are limited to arm64; the other rows list both architectures.
        EXPECT_EQ(*info.find("LSArchitecturePriority"),
                  formats::plist::Value(row.candidate ? formats::plist::Array{"arm64"}
                                                      : formats::plist::Array{"arm64", "x86_64"}));
    }
    // Enabling marketing on a candidate is refused before any key is written, so the dictionary
    // stays empty.
    Manifest marketing;
    marketing.channel = DistributionChannel::direct;
    marketing.marketing_policy = MarketingPolicy::direct;
    formats::plist::Dictionary info;
    EXPECT_EQ(text(apply_metadata(info, marketing, true)), "Candidate packages cannot enable marketing");
    EXPECT_TRUE(info.empty());
}

}  // namespace
}  // namespace package::macos::replacement

#include "packaging/macos/replacement/verification_staging.hpp"

namespace package::macos::replacement {
namespace {

// A staged profile is held to the tool's exact property-list encoding; an ordinary release is not.
TEST(ReplacementReceipt, AReformattedInfoPlistOfAProfiledReleaseIsRefused) {
    TempDir dir;
    const std::string bundle = dir / "release/Vesk.app";
    fs::create_directories(bundle + "/Contents/Resources");
    formats::plist::Dictionary info;
    info.insert("CFBundleIdentifier", APP);
    info.insert("VeskSourceCommit", std::string(40, 'a'));
    info.insert("VeskSourceTree", std::string(40, 'b'));
    info.insert("VeskUpdaterPolicy", "disabled_candidate");
    info.insert("VeskMarketingPolicy", "disabled");
    info.insert("VeskLoginItemRegistrationAllowed", false);
    const auto bound = record(Candidate::none);
    // Staging adds the profile to info before the property list is written, so the written file
    // carries the staged encoding.
    ASSERT_TRUE(stage_verification_profile(bundle, info, bound));
    ASSERT_TRUE(write_plist(bundle + "/Contents/Info.plist", info));
    Value receipt = {{"source_commit", std::string(40, 'a')},
                     {"source_tree", std::string(40, 'b')},
                     {"bundle_id", APP},
                     {"verification_profile", contract::to_json(*bound)}};
    // The receipt's commit, tree, identifier and profile match the staged bundle, so the first
    // check passes.
    receipt["signed_payload_seal"] = payload_manifest::seal(bundle).value().value();
    EXPECT_EQ(text(verify_receipt_inputs(bundle, dir / "release", receipt)), "ok");

    std::string bytes = testing::read_file(bundle + "/Contents/Info.plist");
    // Rewrites each newline-plus-tab as a newline and two spaces, resuming three characters on,
    // just past the inserted text. Only the first tab on a line changes: "\n\t\t<key>" becomes "\n
    // \t<key>".
    for (std::size_t at = bytes.find("\n\t"); at != std::string::npos; at = bytes.find("\n\t", at + 3))
        bytes.replace(at, 2, "\n  ");
    testing::write_file(bundle + "/Contents/Info.plist", bytes);
    // Resealing keeps the payload seal valid, so only the encoding check can refuse the rewritten
    // file.
    receipt["signed_payload_seal"] = payload_manifest::seal(bundle).value().value();
    EXPECT_EQ(text(verify_receipt_inputs(bundle, dir / "release", receipt)),
              "Signed verification property list is not the exact staged encoding");
}

}  // namespace
}  // namespace package::macos::replacement
