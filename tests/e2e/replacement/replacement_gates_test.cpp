// `package --replacement` in the simulated Mac: each release gate refuses its manifest with its
// sentence, in order, and a valid release passes them all into its build without leaving its
// signing scratch.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <sstream>

#include "packaging/macos/build/build.hpp"
#include "tests/support/replacement_release.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/unprivileged.hpp"
#include "tests/support/zadar_producer.hpp"

namespace package::testing {
namespace {

namespace fs = std::filesystem;
using formats::plist::Array;
using formats::plist::Data;
using formats::plist::Date;
using formats::plist::Dictionary;
using Json = nlohmann::json;
using C = DistributionChannel;

const std::string EXCEED = "Replacement values must exceed a matching ASC baseline observed within 24 hours";
const std::string CONTRACT = "The signed verification profile has invalid or ambiguous fields.";
const std::string CHANNEL_RULE = "Provisioning profile does not match the distribution channel";
const std::string HELPER =
    "Installer helper must be rebuilt with cargo build --locked --release -p vesk-package from the exact clean "
    "replacement commit";
// Past the gates the run builds the app: the simulated dx records its arguments and then fails,
// its own line of standard error ending the sentence.
const std::string BUILD_FAILED = "dx: exit status: 101: error: linking with `cc` failed: exit status: 1\n";

// A profile change that leaves the generated provisioning profile as it is, the default for rows
// that test only the manifest or the environment.
const ProfileChange SAME = [](Dictionary&) {};
// Left empty on purpose: expect_outcome treats any empty expected sentence as a row that passes
// every gate and must reach the failing build.
const std::string PASSES;

// One case of the gate table; the fields it leaves unset give a valid development release built
// from the world's defaults.
struct Row {
    std::string name;
    C channel = C::development;
    std::function<void(Json&)> change = [](Json&) {};
    ProfileChange profile = SAME;
    Environment environment = {};
    // The manifest bytes from the valid document, for the rows that break its form.
    std::function<std::string(const Json&)> bytes = [](const Json& document) { return document.dump(); };
    std::string expected;  // PASSES: every gate passes and the build starts
};

// Runs release manifests through the tool in one shared simulated Mac; every row ends in a refusal
// or in the forced dx failure, so a run exits with status 1 either way.
class ReplacementGates : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (simulated_mac_unavailable()) return;
        // Left unset when the simulated Mac is unavailable; SetUp calls VESK_REQUIRE_SIMULATED_MAC
        // before any test reaches world_.
        world_ = std::make_unique<ReplacementWorld>();
        // A build needs the crate licences gathered first.
        const RunResult notices = world_->notices();
        EXPECT_EQ(notices.status, 0) << notices.describe();
    }
    static void TearDownTestSuite() { world_.reset(); }
    void SetUp() override { VESK_REQUIRE_SIMULATED_MAC(); }

    // The row's manifest, written under its own name, and its run. A row that passes every gate
    // reaches the build, whose simulated dx records its arguments and fails.
    RunResult run(const Row& row) const {
        ReleaseManifest release = world_->release(row.channel);
        // The profile is made per row under the row's name, so one row's profile change never
        // reaches another row's profile.
        release.profile = world_->profile(row.channel, row.profile, row.name);
        Json document = release.document();
        // The change works on the finished document, so it can remove or override any field
        // release.document() wrote.
        row.change(document);
        const std::string manifest = world_->write(row.name + ".json", row.bytes(document));
        Environment environment = row.environment;
        // A record left by an earlier run of the same name would make a refused row look as if its
        // build had started.
        fs::remove(dx_record(row));
        // The dx variables come after the row's own, so every run, passing or not, ends in the
        // simulated dx's failure rather than a real bundle.
        environment.insert(environment.end(),
                           {{"VESK_SIMULATED_DX_RECORD", dx_record(row)}, {"VESK_SIMULATED_DX_FAIL", "1"}});
        return world_->replacement(manifest, environment);
    }

    static std::string dx_record(const Row& row) { return world_->mac().work() + "/dx-" + row.name; }

    void expect_outcome(const Row& row, const RunResult& result) const {
        EXPECT_EQ(result.status, 1) << row.name << "\n" << result.describe();
        EXPECT_EQ(result.standard_output, "") << row.name;
        if (row.expected.empty()) {
            // The first slice's build ran with the channel's build profile, and its failure is the run's.
            const bool release = row.channel != C::development;
            std::vector<std::string> expected = {
                "bundle", "--macos", "--locked", "--bin", "vesk", "--package-types", "macos", "--out-dir",
                world_->target() + "/replacement-slices/aarch64-apple-darwin/macos/" + (release ? "release" : "debug")};
            if (release) expected.push_back("--release");
            expected.insert(expected.end(), {"--target", "aarch64-apple-darwin"});
            EXPECT_EQ(lines(dx_record(row)), expected) << row.name << "\n" << result.describe();
            // The dx error line is already newline-terminated, and the tool adds its own newline
            // after the sentence.
            EXPECT_EQ(result.standard_error, BUILD_FAILED + "\n") << row.name;
        } else {
            EXPECT_EQ(result.standard_error, row.expected + "\n") << row.name;
            // A gate that refuses runs before the build, so the dx record must not exist.
            EXPECT_FALSE(fs::exists(dx_record(row))) << row.name << ": the build started";
        }
        // Checked for refusals and builds alike: no outcome may leave a signing scratch behind.
        EXPECT_EQ(world_->signing_scratches(), 0) << row.name;
    }

    static std::vector<std::string> lines(const std::string& path) {
        std::vector<std::string> found;
        std::error_code error;
        // A missing record yields no lines, so the comparison with the expected arguments fails
        // with a readable diff instead of an exception.
        if (!fs::is_regular_file(path, error)) return found;
        std::istringstream stream(read_file(path));
        for (std::string line; std::getline(stream, line);) found.push_back(line);
        return found;
    }

    // The world's payload manifest with a change, written under the row's name.
    static std::string payloads(const std::string& name, const std::function<void(Json&)>& change) {
        // Each variant starts from the development release's valid payload manifest, so the row's
        // change is the manifest's only defect.
        Json document = Json::parse(read_file(world_->release(C::development).payload_manifest));
        change(document);
        return world_->write(name + "-payloads.json", document.dump());
    }

    static std::unique_ptr<ReplacementWorld> world_;
};

std::unique_ptr<ReplacementWorld> ReplacementGates::world_;

// Returns a reference, so setting a key through it changes the profile dictionary in place.
Dictionary& entitlements(Dictionary& profile) { return *profile.find("Entitlements")->as_dictionary(); }

TEST_F(ReplacementGates, EachGateRefusesWithItsSentence) {
    // Past the helper's provenance, a direct release of a tool that cannot be its helper stops there.
    const std::string direct_rule = world_->helper_provenance() ? CHANNEL_RULE : HELPER;
    const auto with_key = [](const Json& document) {
        // The document's own keys follow this added key; by the row's name and its expected
        // refusal the document already has a "channel" key, so it then appears twice.
        return "{\"channel\":\"development\"," + document.dump().substr(1);
    };
    // A Zadar producer whose build log changed after its receipt was written.
    const std::string producer_directory = world_->mac().work() + "/zadar-producer";
    fs::create_directories(producer_directory);
    const ZadarProducer producer = make_zadar_producer(producer_directory);
    // The log is appended to after the producer wrote its receipt, so its recorded digest no
    // longer matches.
    write_file(producer.build_log, read_file(producer.build_log) + "patched\n");
    const std::string zadar = payloads("zadar-build-log-changed", [&producer](Json& p) {
        // The Zadar producer's payload reference goes in a schema version 2 manifest under
        // "turbo_payload".
        p["schema_version"] = 2;
        p["turbo_payload"] = producer.reference();
    });
    // Rows run one after another against the same world; each row checks its own sentence, so one
    // wrong row does not stop the rest.
    const std::vector<Row> rows = {
        {.name = "intel-runtime", .environment = {{"ORT_DYLIB_PATH", "/opt/ort/libonnxruntime.dylib"}},
         .expected = "Unset ORT_DYLIB_PATH before building the Mac app; ambient ONNX runtime overrides are not qualified"},
        // Every later command refuses the override too, so only the order shows this gate.
        {.name = "intel-runtime-before-rustflags",
         .environment = {{"ORT_DYLIB_PATH", "/opt/ort/libonnxruntime.dylib"}, {"RUSTFLAGS", " "}},
         .expected = "Unset ORT_DYLIB_PATH before building the Mac app; ambient ONNX runtime overrides are not qualified"},
        {.name = "rustflags-space", .environment = {{"RUSTFLAGS", " "}},
         .expected = "Unset RUSTFLAGS before a reproducible replacement build"},
        {.name = "rustflags-empty", .environment = {{"RUSTFLAGS", ""}}, .expected = PASSES},
        {.name = "manifest-over-its-limit",
         .bytes = [](const Json& document) { return document.dump() + std::string(65'537 - document.dump().size(), ' '); },
         .expected = "Signing input exceeds the supported size"},
        {.name = "top-level-array", .bytes = [](const Json& document) { return Json::array({document}).dump(); },
         .expected = CONTRACT},
        {.name = "repeated-key", .bytes = with_key, .expected = CONTRACT},
        {.name = "baseline-a-second-too-old",
         .change = [](Json& m) { m["baseline"]["observed_at_unix"] = std::time(nullptr) - 86'401; },
         .expected = EXCEED},
        {.name = "version-not-greater", .change = [](Json& m) { m["version"] = "1.2.9"; }, .expected = EXCEED},
        {.name = "store-without-installer", .channel = C::store,
         .change = [](Json& m) { m.erase("installer_certificate_sha1"); },
         .expected = "Store packaging needs an installer certificate SHA-1"},
        {.name = "payload-schema-4",
         .change = [](Json& m) { m["payload_manifest"] = payloads("payload-schema-4", [](Json& p) { p["schema_version"] = 4; }); },
         .expected = "Payload schema version 1, 2 or 3 and native minimum macOS 14.0 are required"},
        {.name = "owner-blocked",
         .change =
             [](Json& m) {
                 m["payload_manifest"] = payloads("owner-blocked", [](Json& p) {
                     // Only the third owner entry is blocked, and the sentence names that owner's
                     // session.
                     p["owners"][2]["state"] = "blocked";
                     p["owners"][2]["blockers"] = {"incomplete"};
                 });
             },
         .expected = "Final payload requirements blocked for sessions 08"},
        {.name = "candidate-on-release-telemetry", .channel = C::direct,
         .change =
             [](Json& m) {
                 m["telemetry_channel"] = "release";
                 // A candidate profile on the release telemetry channel; the 64-character probe
                 // digest only has to be well formed for this gate.
                 m["verification_profile"] = verification_profile(probe_qualification("new_chat_probe", std::string(64, 'd')));
             },
         .expected = "Verification candidate requires direct beta distribution with disabled policies"},
        {.name = "upper-case-commit",
         .change =
             [](Json& m) {
                 std::string commit = m["source_commit"];
                 // Upper-casing keeps the commit's hex value but changes its text, and the gate
                 // wants the exact commit string.
                 for (char& c : commit) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                 m["source_commit"] = commit;
             },
         .expected = "Replacement builds need the exact clean source commit"},
        {.name = "owner-tree-mismatch",
         .change =
             [](Json& m) {
                 m["payload_manifest"] =
                     payloads("owner-tree-mismatch", [](Json& p) { p["owners"][1]["source_tree"] = std::string(40, 'e'); });
             },
         .expected = "Session 03 payload source tree mismatch"},
        {.name = "zadar-build-log-changed",
         .change = [&zadar](Json& m) { m["payload_manifest"] = zadar; },
         .expected = "Zadar build log differs from producer receipt"},
        {.name = "development-without-devices", .profile = [](Dictionary& p) { p.erase("ProvisionedDevices"); },
         .expected = CHANNEL_RULE},
        {.name = "development-for-all-devices", .profile = [](Dictionary& p) { p.set("ProvisionsAllDevices", true); },
         .expected = CHANNEL_RULE},
        {.name = "store-for-all-devices", .channel = C::store,
         .profile = [](Dictionary& p) { p.set("ProvisionsAllDevices", true); }, .expected = CHANNEL_RULE},
        {.name = "store-with-devices", .channel = C::store,
         .profile = [](Dictionary& p) { p.set("ProvisionedDevices", Array{"00008103-000A1C2E3C38001E"}); },
         .expected = CHANNEL_RULE},
        {.name = "store-debuggable", .channel = C::store,
         .profile = [](Dictionary& p) { entitlements(p).set("get-task-allow", true); }, .expected = CHANNEL_RULE},
        {.name = "direct-with-devices", .channel = C::direct,
         .profile = [](Dictionary& p) { p.set("ProvisionedDevices", Array{"00008103-000A1C2E3C38001E"}); },
         .expected = direct_rule},
        {.name = "direct-debuggable", .channel = C::direct,
         .profile = [](Dictionary& p) { entitlements(p).set("get-task-allow", true); }, .expected = direct_rule},
        {.name = "expired-profile",
         .profile =
             [](Dictionary& p) {
                 // Sets the profile's expiration a day in the past against the tool's real clock;
                 // the tool refuses it with the authorization sentence, not an expiry sentence of
                 // its own.
                 p.set("ExpirationDate", Date{static_cast<double>(std::time(nullptr) - 978'307'200 - 86'400)});
             },
         .expected = "Profile does not authorize the native identity and private Keychain group"},
        {.name = "unknown-identity", .change = [](Json& m) { m["certificate_sha1"] = std::string(40, 'a'); },
         .expected = "Requested signing identity is unavailable"},
        {.name = "profile-without-the-certificate",
         .profile =
             [](Dictionary& p) {
                 // The only certificate left in the profile is the distribution identity's, so the
                 // manifest's certificate is not among those the profile allows.
                 p.set("DeveloperCertificates",
                       Array{Data{read_file(world_->kit().directory() + "/identities/distribution.der")}});
             },
         .expected = "Profile does not authorize the requested signing certificate"},
        {.name = "store-signed-by-developer-id", .channel = C::store,
         .change = [](Json& m) { m["certificate_sha1"] = world_->kit().sha1("developer-id"); },
         .expected = "Signing certificate does not match the channel and native team"},
        {.name = "valid-development", .expected = PASSES},
        {.name = "valid-store", .channel = C::store, .expected = PASSES},
        {.name = "valid-direct", .channel = C::direct, .expected = world_->helper_provenance() ? PASSES : HELPER},
    };
    // run and expect_outcome take the same row, so the dx record path each uses is the same.
    for (const Row& row : rows) expect_outcome(row, run(row));
}

TEST_F(ReplacementGates, TheManifestPathMustBeAbsolute) {
    const std::string manifest = world_->write("relative.json", world_->release(C::development).document().dump());
    // Relative to the checkout directory, so the file exists but the path given to the tool is not
    // absolute.
    const RunResult result = world_->replacement(fs::relative(manifest, world_->checkout().directory).string());
    // This row never went through run, so no dx record exists for it and the refusal check holds.
    expect_outcome({.name = "relative", .expected = "Replacement manifest path must be absolute"}, result);
}

TEST_F(ReplacementGates, ADirtyCheckoutIsRefused) {
    const std::string stray = world_->checkout().directory + "/stray.txt";
    write_file(stray, "not committed\n");
    // run ignores the row's expected sentence; the row passed to expect_outcome below carries it.
    const RunResult result = run({.name = "dirty", .expected = ""});
    // The stray file is removed before any assertion, so later tests see a clean checkout even
    // when this one fails.
    fs::remove(stray);
    expect_outcome({.name = "dirty", .expected = "Replacement builds need the exact clean source commit"}, result);
}

// The day's exact edge is the reader's own test, at a given instant; here the tool's real clock
// judges a baseline well inside the window, in seconds since the epoch.
TEST_F(ReplacementGates, ABaselineObservedADayAgoPasses) {
    const Row row{.name = "baseline-23-hours-old",
                  .change = [](Json& m) { m["baseline"]["observed_at_unix"] = std::time(nullptr) - 23 * 3'600; },
                  .expected = PASSES};
    expect_outcome(row, run(row));
}

// A failed run whose bundle cannot be removed reports both: the run's error first.
TEST(IncompleteBundle, AFailedRemovalKeepsTheRunsError) {
    // Runs in the simulated Mac, where clean_up's removal works on a real file system.
    VESK_RUN_INSIDE_SIMULATED_MAC();
    TempDir directory;
    const std::string bundle = directory / "Vesk.app";
    fs::create_directories(bundle + "/Contents/MacOS");
    write_file(bundle + "/Contents/MacOS/vesk", "built\n");
    // The child keeps this process's owner, so the owner's own bits bind it.
    fs::permissions(bundle + "/Contents/MacOS", fs::perms(0555));
    // unprivileged returns no value when it cannot start its child, which the next assertion
    // reports.
    const auto answer = unprivileged(
        [&] { return macos::clean_up(bundle, macos::PackageError::invalid("Signed payload escaped bundle")).text(); });
    ASSERT_TRUE(answer) << "no unprivileged child";
    // The run's own error leads, and the failed removal is appended after a semicolon with the
    // bundle path and the OS error.
    EXPECT_EQ(*answer, "Signed payload escaped bundle; failed to remove incomplete bundle " + bundle +
                           ": Permission denied (os error 13)");
    // The removal stopped at the protected directory, so the built executable is still there.
    EXPECT_TRUE(fs::exists(bundle + "/Contents/MacOS/vesk"));
}

}  // namespace
}  // namespace package::testing
