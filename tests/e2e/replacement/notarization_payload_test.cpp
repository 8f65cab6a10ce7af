// The notarization payload of a direct candidate with the real tools inside the simulated Mac: an
// arm64 app signed with the kit's Developer ID and a timestamp, zipped and extracted by ditto.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "packaging/macos/host.hpp"
#include "packaging/macos/plist_dictionary.hpp"
#include "packaging/macos/replacement/metadata.hpp"
#include "packaging/macos/replacement/notarization.hpp"
#include "packaging/macos/signing/release_signature.hpp"
#include "packaging/settings.hpp"
#include "tests/support/signing_kit.hpp"
#include "tests/support/simulated_mac.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos::replacement::notarization {
namespace {

namespace fs = std::filesystem;
using formats::plist::Array;
using formats::plist::Dictionary;
using package::testing::SigningKit;
using package::testing::TempDir;

// Fixed 40-digit hex values written into the Info.plist; TREE is passed to prepare as well.
const std::string COMMIT = "0123456789abcdef0123456789abcdef01234567";
const std::string TREE = "89abcdef0123456789abcdef0123456789abcdef";

// Turns a result into one string, "ok" or the error text, so a single EXPECT_EQ compares both
// cases.
template <typename T>
std::string text(const Result<T>& result) {
    return result ? std::string("ok") : result.error().text();
}

// A direct-channel beta candidate, version 1.2.3 build 45, signed with the given certificate.
Manifest candidate_manifest(const std::string& sha1) {
    Manifest manifest;
    manifest.version = "1.2.3";
    manifest.build = "45";
    manifest.source_commit = COMMIT;
    manifest.certificate_sha1 = sha1;
    manifest.channel = DistributionChannel::direct;
    manifest.telemetry_channel = TelemetryChannel::beta;
    return manifest;
}

// A signed arm64 candidate "Vesk.app" in `parent`, with or without a secure timestamp.
std::string signed_candidate(SystemHost& host, const std::string& parent, const std::string& sha1, bool timestamp) {
    const std::string app = parent + "/Vesk.app";
    fs::create_directories(app + "/Contents/MacOS");
    fs::create_directories(app + "/Contents/Resources");
    package::testing::write_file(app + "/Contents/Resources/notes.txt", "notes\n");
    // The link target is relative, so it still resolves after the bundle is extracted elsewhere.
    fs::create_symlink("notes.txt", app + "/Contents/Resources/alias.txt");
    Dictionary info;
    info.insert("CFBundleExecutable", "vesk");
    info.insert("CFBundlePackageType", "APPL");
    info.insert("VeskSourceCommit", COMMIT);
    info.insert("VeskSourceTree", TREE);
    EXPECT_TRUE(replacement_metadata::metadata(info, settings::STORE_APP_IDENTIFIER, "1.2.3", "45"));
    replacement_metadata::architecture_scope(info, false);
    info.set("VeskTelemetryChannel", "beta");
    info.set("VeskDistributionChannel", "direct");
    info.set("VeskLoginItemRegistrationAllowed", false);
    info.set("VeskUpdaterPolicy", "disabled_candidate");
    info.set("VeskMarketingPolicy", "disabled");
    EXPECT_TRUE(write_plist(app + "/Contents/Info.plist", info));
    EXPECT_TRUE(package::testing::make_macho(app + "/Contents/MacOS/vesk", {"--arch", "arm64"}));
    const std::string entitlements = parent + "/app.entitlements";
    EXPECT_TRUE(write_plist(entitlements, replacement_metadata::entitlements(settings::STORE_APP_IDENTIFIER).value()));
    std::vector<std::string> arguments{"--force", "--sign", sha1, "--options", "runtime"};
    // --timestamp is added only when asked for; the untimed case below relies on its absence.
    if (timestamp) arguments.push_back("--timestamp");
    arguments.insert(arguments.end(), {"--generate-entitlement-der", "--entitlements", entitlements, app});
    const auto signed_app = run(host, "/usr/bin/codesign", arguments);
    EXPECT_TRUE(signed_app) << signed_app.error().text();
    return app;
}

TEST(NotarizationPayloadOnTheMac, ACandidateIsZippedExtractedProvedAndPublished) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    SigningKit kit;
    ASSERT_TRUE(kit.made());
    SystemHost host;
    const std::string sha1 = kit.sha1("developer-id");
    const Manifest manifest = candidate_manifest(sha1);

    TempDir release;
    const std::string app = signed_candidate(host, release.path(), sha1, true);
    fs::create_directories(release / "scratch");
    // prepare writes the zip and a readback extraction into scratch/notarization-payload.
    const auto prepared = prepare(host, app, manifest, {TREE, Scope::arm64}, release / "scratch");
    ASSERT_TRUE(prepared) << prepared.error().text();
    EXPECT_TRUE(fs::is_regular_file(release / "scratch/notarization-payload/Vesk-notarization-payload.zip"));
    EXPECT_TRUE(fs::is_directory(release / "scratch/notarization-payload/readback/Vesk.app"));
    EXPECT_TRUE(fs::is_symlink(release / "scratch/notarization-payload/readback/Vesk.app/Contents/Resources/alias.txt"));
    const formats::json::Value& record = prepared->record();
    // The record has exactly 20 fields.
    EXPECT_EQ(record.size(), 20u);
    EXPECT_EQ(record["state"], "payload_submission_prepared");
    EXPECT_EQ(record["architectures"], formats::json::Value::array({"arm64"}));
    EXPECT_EQ(record["archive"]["file"], "Vesk-notarization-payload.zip");

    // The published copy is checked against the seal the record holds for the signed payload.
    const auto published = prepared->publish(release.path());
    ASSERT_TRUE(published) << published.error().text();
    EXPECT_EQ(text(verify_published(release.path(), *published, record["signed_payload_seal"])), "ok");

    // A leftover payload folder is never reused.
    const auto again = prepare(host, app, manifest, {TREE, Scope::arm64}, release / "scratch");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), PackageError::Kind::Io);
    EXPECT_EQ(again.error().subject(), release / "scratch/notarization-payload");

    // An extracted copy that seals differently (its link turned into a file) is refused.
    class Changing : public SystemHost {
    public:
        Result<std::string> run(Invocation invocation) override {
            // Both values are read before invocation is moved into SystemHost::run, after which
            // its fields can no longer be relied on.
            const bool extract = invocation.program == "/usr/bin/ditto" && invocation.arguments.front() == "-x";
            const std::string into = invocation.arguments.back();
            auto result = SystemHost::run(std::move(invocation));
            if (extract) {
                const std::string alias = into + "/Vesk.app/Contents/Resources/alias.txt";
                fs::remove(alias);
                package::testing::write_file(alias, "notes\n");
            }
            return result;
        }
    } changing;
    // A fresh folder, so the leftover payload folder cannot trigger the Io refusal in place of the
    // seal check.
    TempDir changed;
    const std::string copied = signed_candidate(host, changed.path(), sha1, true);
    fs::create_directories(changed / "scratch");
    const auto refused = prepare(changing, copied, manifest, {TREE, Scope::arm64}, changed / "scratch");
    EXPECT_FALSE(refused);

    // Without a secure timestamp the proof of the signature refuses it.
    TempDir untimed;
    const std::string plain = signed_candidate(host, untimed.path(), sha1, false);
    fs::create_directories(untimed / "scratch");
    // Without --timestamp, prepare refuses with this message.
    EXPECT_EQ(text(prepare(host, plain, manifest, {TREE, Scope::arm64}, untimed / "scratch")),
              "Notarization payload needs a secure signature timestamp");
}

}  // namespace
}  // namespace package::macos::replacement::notarization
