// `package --replacement` end to end in the simulated Mac: the packaging run of each channel and
// the receipt it publishes, read back and proved against the files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <sstream>

#include "formats/digest.hpp"
#include "packaging/settings.hpp"
#include "tests/support/replacement_release.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using C = DistributionChannel;

const std::vector<std::string> RECEIPT_KEYS = {
    "app_intents_probe_final", "architectures",   "artifact",         "artifact_sha256",
    "assembly",                "baseline",        "build",            "bundle_id",
    "cargo_lock_sha256",       "certificate_sha1", "channel",         "executable_sha256",
    "info_plist_sha256",       "installer_helper", "notarization_preparation", "notarized",
    "payload_requirements",    "profile_sha256",  "signed_payload_seal", "source_commit",
    "source_tree",             "store_validated", "team",             "telemetry_channel",
    "verification_profile",    "version"};
const std::string CHANGED = "Replacement payload changed before receipt publication";

std::string digest(const std::string& path) { return formats::digest::sha256_hex(read_file(path)); }

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) result.push_back(line);
    return result;
}

std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> result;
    for (const auto& [key, value] : object.items()) result.push_back(key);
    return result;
}

// The published bytes are the receipt's one encoding: keys sorted at every level, two spaces of
// indentation, nothing after the closing brace. A repeated or unsorted key would not re-encode alike.
Json read_receipt(const std::string& path) {
    const std::string bytes = read_file(path);
    EXPECT_TRUE(bytes.ends_with("}")) << path;
    const Json receipt = Json::parse(bytes);
    EXPECT_EQ(receipt.dump(2), bytes) << path;
    return receipt;
}

class ReplacementRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (simulated_mac_unavailable()) return;
        world_ = std::make_unique<ReplacementWorld>();
    }
    static void TearDownTestSuite() { world_.reset(); }
    void SetUp() override { VESK_REQUIRE_SIMULATED_MAC(); }

    // A build directory of the test's own, so no run sees another's bundle or receipt.
    static std::string target(const std::string& name) { return world_->mac().work() + "/target-" + name; }

    // The run of the manifest document in the build directory `name`, whose crate licences are
    // gathered first, as a build needs.
    static RunResult run(const Json& document, const std::string& name, const Environment& extra = {}) {
        const std::string manifest = world_->write(name + ".json", document.dump());
        Environment environment = {{"CARGO_TARGET_DIR", target(name)}};
        if (!fs::exists(target(name) + "/Rust-Crates.txt")) {
            const RunResult notices = world_->notices(environment);
            EXPECT_EQ(notices.status, 0) << notices.describe();
        }
        environment.insert(environment.end(), extra.begin(), extra.end());
        return world_->replacement(manifest, environment);
    }
    static RunResult run(const ReleaseManifest& release, const std::string& name, const Environment& extra = {}) {
        return run(release.document(), name, extra);
    }

    // `plutil -extract KEY raw` of the bundle's Info.plist, read by the simulated Mac's own reader.
    static std::string plist_value(const std::string& bundle, const std::string& key, const std::string& type) {
        const RunResult value = world_->mac().run(
            {"plutil", "-extract", key, "raw", "-expect", type, "-o", "-", bundle + "/Contents/Info.plist"});
        EXPECT_EQ(value.status, 0) << key << "\n" << value.describe();
        return value.standard_output;
    }

    static std::unique_ptr<ReplacementWorld> world_;
};

std::unique_ptr<ReplacementWorld> ReplacementRun::world_;

// What a channel's release leaves, as the engineer and the app see it.
struct Channel {
    C channel;
    std::string folder;      // macos/FOLDER holds the bundle
    std::string_view identifier;
    std::string telemetry;
    std::string updater;
    bool login_items;
    bool release_build;
    std::string artifact;    // beside the bundle; empty: none
};

std::string channel_name(const ::testing::TestParamInfo<Channel>& info) {
    return std::string(macos::replacement::name(info.param.channel));
}
void PrintTo(const Channel& channel, std::ostream* out) { *out << macos::replacement::name(channel.channel); }

class ReplacementChannel : public ReplacementRun, public ::testing::WithParamInterface<Channel> {};

TEST_P(ReplacementChannel, PublishesItsReceiptBesideTheBundle) {
    const Channel& expected = GetParam();
    const std::string name(macos::replacement::name(expected.channel));
    const ReleaseManifest release = world_->release(expected.channel);
    Json manifest = release.document();
    const RunResult result = run(manifest, name);
    ASSERT_EQ(result.status, 0) << result.describe();
    EXPECT_EQ(result.standard_error, "") << result.describe();

    const std::string directory = target(name) + "/macos/" + expected.folder;
    const std::string bundle = directory + "/Vesk.app";
    const std::string published = directory + "/replacement-receipt.json";
    // The receipt path is the run's one line: its builds print nothing.
    EXPECT_EQ(lines(result.standard_output), std::vector<std::string>{published});
    EXPECT_TRUE(result.standard_output.ends_with("\n"));
    EXPECT_EQ(signing_scratches(target(name)), 0);

    // Info.plist carries the channel's identity and policies.
    EXPECT_EQ(plist_value(bundle, "CFBundleIdentifier", "string"), std::string(expected.identifier) + "\n");
    EXPECT_EQ(plist_value(bundle, "VeskDistributionChannel", "string"), name + "\n");
    EXPECT_EQ(plist_value(bundle, "VeskTelemetryChannel", "string"), expected.telemetry + "\n");
    EXPECT_EQ(plist_value(bundle, "VeskUpdaterPolicy", "string"), expected.updater + "\n");
    EXPECT_EQ(plist_value(bundle, "VeskMarketingPolicy", "string"), "disabled\n");
    EXPECT_EQ(plist_value(bundle, "VeskLoginItemRegistrationAllowed", "bool"),
              expected.login_items ? "true\n" : "false\n");
    // The signature holds, with the channel's application identifier among its entitlements.
    const RunResult verified = world_->mac().run({"codesign", "--verify", "--deep", "--strict", bundle});
    EXPECT_EQ(verified.status, 0) << verified.describe();
    const RunResult entitlements = world_->mac().run({"codesign", "-d", "--entitlements", "-", "--xml", bundle});
    EXPECT_NE(entitlements.standard_output.find("<key>com.apple.application-identifier</key><string>" +
                                                macos::replacement::application_identifier(expected.channel) +
                                                "</string>"),
              std::string::npos)
        << entitlements.describe();
    // The signed app itself says which build it is.
    const RunResult provenance =
        world_->mac().run({"arch", "-arm64", bundle + "/Contents/MacOS/vesk", "--app-provenance"});
    ASSERT_EQ(provenance.status, 0) << provenance.describe();
    EXPECT_EQ(Json::parse(provenance.standard_output)["release"], expected.release_build);

    // The channel's artifact, and no other.
    for (const char* artifact : {"Vesk.pkg", "Vesk.dmg", "Vesk-notarization-payload.zip"})
        EXPECT_EQ(fs::exists(directory + "/" + artifact), expected.artifact == artifact) << artifact;
    if (!expected.artifact.empty()) {
        const RunResult check = world_->mac().run({"pkgutil", "--check-signature", directory + "/" + expected.artifact});
        EXPECT_EQ(check.status, 0) << check.describe();
        EXPECT_NE(check.standard_output.find("Status: signed by a developer certificate issued by Apple for distribution"),
                  std::string::npos)
            << check.describe();
        // The chain's first entry is the manifest's installer certificate.
        std::string fingerprint;
        const std::string der = formats::digest::sha256(read_file(world_->kit().directory() + "/identities/installer.der"));
        for (std::size_t i = 0; i < der.size(); ++i) {
            std::string pair = formats::digest::hex(der.substr(i, 1));
            std::ranges::transform(pair, pair.begin(), [](unsigned char c) { return std::toupper(c); });
            fingerprint += (i == 0 ? "" : i == 16 ? "\n           " : " ") + pair;
        }
        const std::string report = check.standard_output;
        const std::size_t first = report.find("    1. "), second = report.find("    2. ");
        EXPECT_NE(report.find(fingerprint), std::string::npos) << check.describe();
        EXPECT_TRUE(first < report.find(fingerprint) && report.find(fingerprint) < second) << check.describe();
        EXPECT_FALSE(fs::exists(target(name) + "/store-package-signing"));
    }

    // The receipt: exactly its keys, the channel's values, and every digest true of the files.
    Json receipt = read_receipt(published);
    EXPECT_EQ(keys(receipt), RECEIPT_KEYS);
    for (const char* absent : {"app_intents_probe_final", "installer_helper", "notarization_preparation",
                               "verification_profile"})
        EXPECT_TRUE(receipt[absent].is_null()) << absent;
    if (expected.artifact.empty()) {
        EXPECT_TRUE(receipt["artifact"].is_null());
        EXPECT_TRUE(receipt["artifact_sha256"].is_null());
    } else {
        EXPECT_EQ(receipt["artifact"], directory + "/" + expected.artifact);
        EXPECT_EQ(receipt["artifact_sha256"], digest(directory + "/" + expected.artifact));
    }
    std::string sha1 = release.certificate_sha1;
    std::ranges::transform(sha1, sha1.begin(), [](unsigned char c) { return std::toupper(c); });
    EXPECT_EQ(receipt["architectures"], Json({"arm64", "x86_64"}));
    EXPECT_EQ(receipt["baseline"], manifest["baseline"]);
    EXPECT_EQ(receipt["build"], "12");
    EXPECT_EQ(receipt["version"], "1.3.0");
    EXPECT_EQ(receipt["bundle_id"], std::string(expected.identifier));
    EXPECT_EQ(receipt["certificate_sha1"], sha1);
    EXPECT_EQ(receipt["channel"], name);
    EXPECT_EQ(receipt["telemetry_channel"], expected.telemetry);
    EXPECT_EQ(receipt["notarized"], false);
    EXPECT_EQ(receipt["store_validated"], false);
    EXPECT_EQ(receipt["team"], std::string(settings::TEAM_IDENTIFIER));
    EXPECT_EQ(receipt["source_commit"], world_->checkout().commit);
    EXPECT_EQ(receipt["source_tree"], world_->checkout().tree);
    EXPECT_EQ(receipt["assembly"]["slices"][0]["provenance"]["tree"], world_->checkout().tree);
    EXPECT_EQ(receipt["cargo_lock_sha256"], digest(world_->checkout().directory + "/Cargo.lock"));
    EXPECT_EQ(receipt["executable_sha256"], digest(bundle + "/Contents/MacOS/vesk"));
    EXPECT_EQ(receipt["info_plist_sha256"], digest(bundle + "/Contents/Info.plist"));
    EXPECT_EQ(receipt["profile_sha256"], digest(release.profile));
    EXPECT_EQ(receipt["profile_sha256"], digest(bundle + "/Contents/embedded.provisionprofile"));
    EXPECT_EQ(receipt["signed_payload_seal"], bundle_seal_of(bundle));

    Json payloads = Json::parse(read_file(release.payload_manifest));
    Json& requirements = receipt["payload_requirements"];
    EXPECT_EQ(keys(requirements),
              (std::vector<std::string>{"app_intents_probe", "main_architectures", "manifest_sha256",
                                        "native_intel_parity_verified", "owner_requirements",
                                        "owner_source_ancestry_verified", "scope", "turbo_input"}));
    EXPECT_EQ(requirements["manifest_sha256"], digest(release.payload_manifest));
    EXPECT_EQ(requirements["owner_requirements"], payloads["owners"]);
    EXPECT_EQ(requirements["scope"], "universal_replacement");
    EXPECT_EQ(requirements["main_architectures"], Json({"arm64", "x86_64"}));
    EXPECT_EQ(requirements["native_intel_parity_verified"], false);
    EXPECT_EQ(requirements["owner_source_ancestry_verified"], true);
    EXPECT_TRUE(requirements["app_intents_probe"].is_null());
    EXPECT_TRUE(requirements["turbo_input"].is_null());
}

INSTANTIATE_TEST_SUITE_P(
    Channels, ReplacementChannel,
    ::testing::Values(Channel{C::development, "debug", settings::DEBUG_APP_IDENTIFIER, "dev", "disabled_candidate",
                              false, false, ""},
                      Channel{C::store, "release", settings::STORE_APP_IDENTIFIER, "release", "app_store", true,
                              true, "Vesk.pkg"}),
    channel_name);

// A release made again into a bundle directory that holds its receipt: the new bundle is built
// and proved, and publication refuses to replace the receipt, which stays as the first run left it.
TEST_F(ReplacementRun, ASecondRunOfTheSameReleaseFailsAtTheHardLink) {
    const ReleaseManifest release = world_->release(C::development);
    const std::string directory = target("again") + "/macos/debug";
    const std::string bundle = directory + "/Vesk.app";
    const std::string published = directory + "/replacement-receipt.json";
    const RunResult first = run(release, "again");
    ASSERT_EQ(first.status, 0) << first.describe();
    const std::string receipt = read_file(published);

    // The first bundle carries the channel's identifier, so the build leaves it to the engineer.
    const RunResult blocked = run(release, "again");
    EXPECT_EQ(blocked.status, 1) << blocked.describe();
    EXPECT_EQ(blocked.standard_error,
              bundle + " exists but is not a Vesk bundle produced by this packager; move it aside first\n");
    fs::rename(bundle, target("again") + "/Vesk-first.app");

    const RunResult second = run(release, "again");
    EXPECT_EQ(second.status, 1) << second.describe();
    EXPECT_EQ(second.standard_error, published + ": File exists (os error 17)\n") << second.describe();
    EXPECT_EQ(read_file(published), receipt);
    EXPECT_FALSE(fs::exists(bundle));
    EXPECT_EQ(signing_scratches(target("again")), 0);
}

// A failure after the build: another process changes the bundle or the checkout while the run asks
// git about the checkout (git runs the checkout's file-system monitor hook then), once the bundle
// is being signed or once the store package is out. A change to the bundle after its last proof fails
// publication; an idle bundle goes, one in use stays.
struct Failure {
    std::string name;
    // What the hook does: to Contents/Resources once the package is out (rewrite, mode or add), or
    // to a file of the checkout once the run has written its entitlements for signing (packaging)
    // or the package is out (artifact).
    std::string change;
    bool busy = false;
    std::string expected = CHANGED;
    bool packaged = true;  // the store package was made
};
void PrintTo(const Failure& failure, std::ostream* out) { *out << failure.name; }

class ReplacementFailure : public ReplacementRun, public ::testing::WithParamInterface<Failure> {
protected:
    static void SetUpTestSuite() {
        ReplacementRun::SetUpTestSuite();
        if (!world_) return;
        arms_ = world_->mac().work() + "/bundle-changes";
        fs::create_directories(arms_);
        const std::string hook = world_->mac().work() + "/bundle-change-hook";
        // An arm holds the bundle directory and the change; it fires once.
        write_script(hook, "for arm in " + arms_ + "/*; do\n"
                           "  [ -f \"$arm\" ] || continue\n"
                           "  { read -r directory; read -r change; } < \"$arm\"\n"
                           "  if [ \"$change\" = packaging ]; then\n"
                           "    ls \"$directory\"/../../replacement-signing-*/replacement.entitlements >/dev/null 2>&1 || continue\n"
                           "  else\n"
                           "    [ -e \"$directory/Vesk.pkg\" ] || continue\n"
                           "  fi\n"
                           "  rm -f \"$arm\"\n"
                           "  resources=\"$directory/Vesk.app/Contents/Resources\"\n"
                           "  case \"$change\" in\n"
                           "    rewrite) printf 'changed\\n' >> \"$resources/Vesk.icns\" ;;\n"
                           "    mode) chmod 600 \"$resources/Vesk.icns\" ;;\n"
                           "    add) printf 'added\\n' > \"$resources/added.txt\" ;;\n"
                           "    packaging|artifact) printf 'changed\\n' >> " + edited() + " ;;\n"
                           "  esac\n"
                           "done\n"
                           "exit 1\n");
        const RunResult configured =
            world_->mac().run({"git", "-C", world_->checkout().directory, "config", "core.fsmonitor", hook});
        EXPECT_EQ(configured.status, 0) << configured.describe();
    }

    // The tracked file of the checkout that the hook changes.
    static std::string edited() { return world_->checkout().directory + "/README.md"; }

    static std::string arms_;
};

std::string ReplacementFailure::arms_;

TEST_P(ReplacementFailure, AChangedBundleIsNotPublished) {
    const Failure& row = GetParam();
    ReleaseManifest release = world_->release(C::store);
    Environment environment;
    if (row.busy) {
        // An arm64 build is made in place, so the app dx leaves running runs from the bundle.
        const Json payloads = payload_manifest(world_->checkout().commit, world_->checkout().tree, true,
                                               runtime_library_sha256(world_->mac(), {"arm64"}));
        release.payload_manifest = world_->write("payloads-" + row.name + ".json", payloads.dump());
        environment.emplace_back("VESK_SIMULATED_DX_BUSY", "aarch64-apple-darwin");
    }
    const std::string directory = target(row.name) + "/macos/release";
    const std::string bundle = directory + "/Vesk.app";
    write_file(arms_ + "/" + row.name, directory + "\n" + row.change + "\n");

    const RunResult result = run(release, row.name, environment);
    const RunResult restored = world_->mac().run({"git", "-C", world_->checkout().directory, "checkout", "--", "README.md"});
    EXPECT_EQ(restored.status, 0) << restored.describe();
    EXPECT_EQ(result.status, 1) << result.describe();
    EXPECT_FALSE(fs::exists(arms_ + "/" + row.name)) << "the hook never fired";
    if (row.busy) {
        EXPECT_EQ(result.standard_error, CHANGED + "; incomplete bundle preserved: " + bundle +
                                             " is running or has open files; leave it in place until it is idle\n");
        // A candidate package keeps the store's updater policy without login items.
        EXPECT_EQ(plist_value(bundle, "VeskUpdaterPolicy", "string"), "app_store\n");
        EXPECT_EQ(plist_value(bundle, "VeskLoginItemRegistrationAllowed", "bool"), "false\n");
    } else {
        EXPECT_EQ(result.standard_error, row.expected + "\n");
        EXPECT_FALSE(fs::exists(bundle));
    }
    EXPECT_FALSE(fs::exists(directory + "/replacement-receipt.json"));
    // What the run placed beside the bundle is not its to remove.
    EXPECT_EQ(fs::exists(directory + "/Vesk.pkg"), row.packaged);
    EXPECT_EQ(signing_scratches(target(row.name)), 0);
    fs::remove(world_->mac().root() + "/dx/busy-aarch64-apple-darwin");
}

INSTANTIATE_TEST_SUITE_P(Failures, ReplacementFailure,
                         ::testing::Values(Failure{"rewritten", "rewrite"}, Failure{"mode", "mode"},
                                           Failure{"added", "add"}, Failure{"busy", "rewrite", true},
                                           Failure{"sourceWhilePackaging", "packaging", false,
                                                   "Source changed during replacement packaging", false},
                                           Failure{"sourceWhileMakingTheArtifact", "artifact", false,
                                                   "Source changed during replacement artifact preparation"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace package::testing
