// `package --replacement` of a "direct" release end to end in the simulated Mac. The installer
// helper must be a clean release build of the packaged commit, so these runs use the optimised
// build of the tool: an arm64 candidate with a verification profile and an App Intents probe gets
// its disk image, notarization payload and receipt; a busy installer scratch is kept and named; a
// universal release stops at the notarization payload.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "packaging/macos/app_intents/probe.hpp"
#include "packaging/macos/files.hpp"
#include "packaging/settings.hpp"
#include "tests/support/probe_producer.hpp"
#include "tests/support/replacement_release.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using C = DistributionChannel;

const std::string UNIVERSAL_REFUSED =
    "Native notarization preparation currently accepts only the qualified direct candidate; production needs the "
    "native updater contract";
// The state file the `--stay` answer of every built app holds on.
const std::string STAY = "/dx/busy-aarch64-apple-darwin";

// The lines of a run's standard output.
std::vector<std::string> lines(const std::string& output) {
    std::vector<std::string> found;
    for (std::size_t start = 0; start < output.size();) {
        const std::size_t end = output.find('\n', start);
        if (end == std::string::npos) {
            found.push_back(output.substr(start));
            break;
        }
        found.push_back(output.substr(start, end - start));
        start = end + 1;
    }
    return found;
}

std::string digest(const std::string& path) {
    const auto value = macos::sparkle::digest(path);
    EXPECT_TRUE(value) << path << ": " << value.error().text();
    return value.value_or("");
}

class DirectRelease : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (simulated_mac_unavailable()) return;
        world_ = std::make_unique<ReplacementWorld>();
        unusable_ = release_package_unusable(world_->mac(), world_->checkout());
        if (unusable_) return;
        world_->use_package(VESK_RELEASE_PACKAGE_BINARY);
        const RunResult notices = world_->notices();
        EXPECT_EQ(notices.status, 0) << notices.describe();
    }
    static void TearDownTestSuite() { world_.reset(); }
    void SetUp() override {
        VESK_REQUIRE_SIMULATED_MAC();
        if (unusable_) {
            if (in_ci()) FAIL() << *unusable_;
            GTEST_SKIP() << *unusable_;
        }
    }

    static std::string directory() { return world_->target() + "/macos/release"; }
    static std::string bundle() { return directory() + "/Vesk.app"; }
    static std::string image() { return directory() + "/Vesk.dmg"; }
    static std::string archive() { return directory() + "/Vesk-notarization-payload.zip"; }
    static std::string receipt() { return directory() + "/replacement-receipt.json"; }

    // The installer scratches left beside the bundle.
    static std::vector<std::string> scratches() {
        std::vector<std::string> found;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(directory(), error))
            if (entry.path().filename().string().starts_with("replacement-image-")) found.push_back(entry.path());
        return found;
    }

    // An arm64 candidate whose signed profile qualifies the probe its payload manifest declares.
    struct Candidate {
        std::string manifest;  // path
        Json release;          // the release manifest
        Json payloads;         // the payload manifest
        std::string payloads_path;
    };
    static Candidate candidate() {
        const std::string producer_root = world_->mac().work() + "/producer";
        fs::create_directories(producer_root);
        const ProbeProducer producer =
            make_probe_producer(producer_root, macos::app_intents_payload::probe::Inventory::new_chat_open_probe);
        const std::string sha256 = producer.reference["descriptor_sha256"];
        const ToolCheckout& checkout = world_->checkout();
        ReleaseManifest release = world_->release(C::direct);
        const Json payloads = candidate_payload_manifest(
            checkout.commit, checkout.tree, runtime_library_sha256(world_->mac(), {"arm64"}), producer.reference);
        release.payload_manifest = world_->write("candidate-payloads.json", payloads.dump());
        Json document = release.document();
        document["verification_profile"] = verification_profile(probe_qualification("new_chat_open_probe", sha256));
        return {world_->write("candidate.json", document.dump()), document, payloads, release.payload_manifest};
    }

    static std::unique_ptr<ReplacementWorld> world_;
    static std::optional<std::string> unusable_;
};

std::unique_ptr<ReplacementWorld> DirectRelease::world_;
std::optional<std::string> DirectRelease::unusable_;

TEST_F(DirectRelease, AnArmCandidateGetsItsImageNotarizationPayloadAndReceipt) {
    const Candidate made = candidate();
    const RunResult result = world_->replacement(made.manifest);
    ASSERT_EQ(result.status, 0) << result.describe();
    // The receipt path is the run's one line: its build prints nothing.
    EXPECT_EQ(lines(result.standard_output), std::vector<std::string>{receipt()});
    EXPECT_TRUE(result.standard_output.ends_with("\n"));
    EXPECT_TRUE(fs::is_regular_file(image()));
    EXPECT_TRUE(fs::is_regular_file(archive()));
    EXPECT_EQ(scratches(), std::vector<std::string>{});
    EXPECT_EQ(world_->signing_scratches(), 0);

    // The image attaches and its installer verifies; its executable is the one the receipt names.
    const RunResult attached = world_->mac().run(
        {"/bin/sh", "-c",
         "mkdir volume && hdiutil attach \"$1\" -readonly -nobrowse -mountpoint volume >/dev/null && "
         "codesign --verify --deep --strict 'volume/Install Vesk.app' && "
         "cp 'volume/Install Vesk.app/Contents/MacOS/VeskInstaller' installer-executable && "
         "cmp -s 'volume/Install Vesk.app/Contents/Resources/Vesk.app/Contents/MacOS/vesk' \"$2\" && "
         "hdiutil detach volume -quiet",
         "sh", image(), bundle() + "/Contents/MacOS/vesk"});
    EXPECT_EQ(attached.status, 0) << attached.describe();

    // Pretty, keys sorted at every level, nothing after the closing brace.
    const std::string bytes = read_file(receipt());
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.back(), '}');
    const Json read = Json::parse(bytes);
    EXPECT_EQ(bytes, read.dump(2));
    EXPECT_EQ(read.size(), 27u);
    EXPECT_EQ(read["final_parity"], "incomplete");
    EXPECT_EQ(read["channel"], "direct");
    EXPECT_EQ(read["telemetry_channel"], "beta");
    EXPECT_EQ(read["architectures"], Json::array({"arm64"}));
    EXPECT_EQ(read["bundle_id"], std::string(settings::STORE_APP_IDENTIFIER));
    EXPECT_EQ(read["team"], std::string(settings::TEAM_IDENTIFIER));
    EXPECT_EQ(read["source_commit"], world_->checkout().commit);
    EXPECT_EQ(read["source_tree"], world_->checkout().tree);
    EXPECT_EQ(read["notarized"], false);
    EXPECT_EQ(read["store_validated"], false);

    // Its digests are those of the files.
    EXPECT_EQ(read["executable_sha256"], digest(bundle() + "/Contents/MacOS/vesk"));
    EXPECT_EQ(read["info_plist_sha256"], digest(bundle() + "/Contents/Info.plist"));
    EXPECT_EQ(read["profile_sha256"], digest(bundle() + "/Contents/embedded.provisionprofile"));
    EXPECT_EQ(read["cargo_lock_sha256"], digest(world_->checkout().directory + "/Cargo.lock"));
    EXPECT_EQ(read["artifact"], image());
    EXPECT_EQ(read["artifact_sha256"], digest(image()));
    EXPECT_EQ(read["notarization_preparation"]["archive"]["sha256"], digest(archive()));
    EXPECT_EQ(read["notarization_preparation"]["archive"]["bytes"], fs::file_size(archive()));
    EXPECT_EQ(read["signed_payload_seal"], bundle_seal_of(bundle()));
    const Json& helper = read["installer_helper"];
    EXPECT_EQ(helper["bundle_id"], std::string(settings::INSTALLER_IDENTIFIER));
    EXPECT_EQ(helper["executable"], "VeskInstaller");
    EXPECT_EQ(helper["payload"], "Contents/Resources/Vesk.app");
    EXPECT_EQ(helper["build"]["signed_executable_sha256"], digest(world_->mac().work() + "/installer-executable"));

    // The profile as the manifest gave it, bound to this build.
    Json bound = made.release["verification_profile"];
    bound["source_commit"] = world_->checkout().commit;
    bound["source_tree"] = world_->checkout().tree;
    bound["bundle_id"] = std::string(settings::STORE_APP_IDENTIFIER);
    EXPECT_EQ(read["verification_profile"], bound);
    // The candidate's evidence: the probe taken from the signed executable, made from the pinned
    // producer, and the payload summary of an arm64 candidate.
    const Json& probe = read["app_intents_probe_final"];
    EXPECT_EQ(probe["producer_descriptor_sha256"],
              made.release["verification_profile"]["candidate_qualification"]["app_intents_payload_sha256"]);
    EXPECT_EQ(probe["binary_state"], "signed");
    EXPECT_EQ(probe["binary_sha256"], digest(bundle() + "/Contents/MacOS/vesk"));
    const Json summary = {{"app_intents_probe", made.payloads["app_intents_probe"]},
                          {"main_architectures", {"arm64"}},
                          {"manifest_sha256", digest(made.payloads_path)},
                          {"native_intel_parity_verified", false},
                          {"owner_requirements", made.payloads["owners"]},
                          {"owner_source_ancestry_verified", true},
                          {"scope", "arm64_candidate"},
                          {"turbo_input", nullptr}};
    EXPECT_EQ(read["payload_requirements"], summary);
}

// The payload copy in the scratch is opened while the tool works: the scratch stays, named, and
// what was published before its clean-up stays too; the idle bundle is removed.
TEST_F(DirectRelease, ABusyInstallerScratchIsPreservedAndNamed) {
    write_file(world_->mac().root() + STAY, "");
    const RunResult result =
        world_->replacement(candidate().manifest, {{"VESK_SIMULATED_DITTO_BUSY", "/replacement-image-"}});
    fs::remove(world_->mac().root() + STAY);
    EXPECT_EQ(result.status, 1) << result.describe();
    EXPECT_EQ(result.standard_output, "");
    const std::vector<std::string> kept = scratches();
    ASSERT_EQ(kept.size(), 1u) << result.describe();
    const std::string busy = kept[0] + " is running or has open files; leave it in place until it is idle";
    EXPECT_EQ(result.standard_error, "Installer scratch preserved at " + kept[0] + ": " + busy + "\n" + busy + "\n");
    EXPECT_TRUE(fs::is_regular_file(image()));
    EXPECT_TRUE(fs::is_regular_file(archive()));
    EXPECT_FALSE(fs::exists(receipt()));
    EXPECT_FALSE(fs::exists(bundle()));
    EXPECT_EQ(world_->signing_scratches(), 0);
}

// The notarization payload takes only an arm64 candidate: a universal release with a profile
// passes everything before it and stops there, and its idle bundle is removed.
TEST_F(DirectRelease, AUniversalReleaseStopsAtTheNotarizationPayload) {
    Json document = world_->release(C::direct).document();
    document["verification_profile"] = verification_profile();
    const RunResult result = world_->replacement(world_->write("universal.json", document.dump()));
    EXPECT_EQ(result.status, 1) << result.describe();
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.standard_error, UNIVERSAL_REFUSED + "\n");
    EXPECT_FALSE(fs::exists(bundle()));
    EXPECT_FALSE(fs::exists(image()));
    EXPECT_FALSE(fs::exists(archive()));
    EXPECT_FALSE(fs::exists(receipt()));
    EXPECT_EQ(scratches(), std::vector<std::string>{});
    EXPECT_EQ(world_->signing_scratches(), 0);
}

}  // namespace
}  // namespace package::testing
