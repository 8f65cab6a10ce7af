/*
 * Builds a signed store-identity app in the simulated Mac and checks that the payload receipt and
 * the app's code seal each catch a helper being swapped. SignedPayload writes the Info.plist and a
 * two-architecture executable when constructed. The test stages the payload first, then calls
 * sign_helpers, refresh_signed_digests and sign_app in that order, because signing a helper
 * rewrites its bytes and breaks the staged digests. verify_scope is then checked on the intact
 * bundle, again after one helper is overwritten, and again after only the receipt is refreshed,
 * where codesign still reports both files as modified.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "packaging/macos/build/universal.hpp"
#include "packaging/macos/host.hpp"
#include "packaging/macos/native/turbo_payload.hpp"
#include "packaging/macos/plist_dictionary.hpp"
#include "packaging/macos/signing/helper_signature.hpp"
#include "packaging/macos/signing/release_signature.hpp"
#include "packaging/settings.hpp"
#include "tests/support/outcome.hpp"
#include "tests/support/signing_kit.hpp"
#include "tests/support/simulated_mac.hpp"
#include "tests/support/zadar_bundle.hpp"

namespace package::macos::turbo_payload {
namespace {

namespace fs = std::filesystem;
namespace plist = formats::plist;
using package::testing::outcome;
using package::testing::read_file;
using package::testing::write_file;

// One copy of the store identifier, so the Info.plist, the helper identifiers and the entitlements
// all name the same app.
const std::string STORE(settings::STORE_APP_IDENTIFIER);

// A Developer ID app of the store identity with a universal main executable, its payload staged,
// its helpers signed through the real codesign stand-in, the receipt refreshed and then the app
// signed with the contract entitlements: the order a release signs in.
class SignedPayload {
public:
    package::testing::ZadarApp app;
    // Every signing and verification command in this fixture runs through this host, so it reaches
    // the simulated Mac's tools.
    SystemHost host;
    // Only the channel and the certificate are set; helper signing takes its signing identity from
    // here.
    replacement::Manifest manifest;

    // The sha1 picks the kit certificate that both the helpers and the app are signed with.
    explicit SignedPayload(const std::string& sha1) {
        manifest.channel = replacement::DistributionChannel::direct;
        manifest.certificate_sha1 = sha1;
        plist::Dictionary release;
        release.insert("CFBundleExecutable", "vesk");
        release.insert("CFBundlePackageType", "APPL");
        release.insert("LSMinimumSystemVersion", "14.0");
        release.insert("VeskDistributionChannel", "direct");
        write_file(app.at("Contents/Info.plist"),
                   package::testing::zadar_app_plist(STORE, std::string(package::testing::ZADAR_APP_COMMIT),
                                                     std::string(package::testing::ZADAR_APP_TREE), release));
        // An EXPECT rather than an ASSERT, so a failed executable is recorded while construction
        // still finishes and the later steps report it too.
        EXPECT_TRUE(package::testing::make_macho(app.at("Contents/MacOS/vesk"), {"--arch", "arm64", "--arch", "x86_64"}));
    }

    // Signs the helpers in HELPERS order and stops at the first failure, returning its error text;
    // "success" means every helper signed and verified.
    std::string sign_helpers() {
        const std::string working = app.dir / "signing";
        // The working folder sits under the app's directory and must exist before the first helper
        // is signed.
        fs::create_directories(working);
        for (const Helper& row : HELPERS) {
            const replacement::helper_signature::HelperOptions options{identifier(STORE, row.name), false};
            const Status signed_helper =
                replacement::helper_signature::sign_and_verify(host, app.at(row.path()), manifest, working, options);
            if (!signed_helper) return signed_helper.error().text();
        }
        return "success";
    }

    // Signs the whole bundle last with hardened runtime, a timestamp and DER entitlements, so the
    // app's seal covers the already signed helpers and the refreshed receipt.
    std::string sign_app() {
        const std::string entitlements = app.dir / "app.entitlements";
        // The entitlements file must be written before codesign reads it; if writing fails,
        // codesign is never run.
        if (!replacement::write_plist(entitlements, *replacement_metadata::entitlements(STORE))) return "entitlements not written";
        return outcome(run(host, "/usr/bin/codesign",
                           {"--force", "--sign", manifest.certificate_sha1, "--options", "runtime", "--timestamp",
                            "--generate-entitlement-der", "--entitlements", entitlements, app.bundle}));
    }
};

TEST(ZadarPayload, SignedPayloadPassesTheScopeCheckUntilAHelperIsReplaced) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    package::testing::SigningKit kit;
    ASSERT_TRUE(kit.made());
    SignedPayload release(kit.sha1("developer-id"));
    package::testing::ZadarApp& app = release.app;
    // Staging must succeed before the unsigned bytes are captured, because those bytes are what
    // the staged digests describe.
    ASSERT_EQ(app.staged(), "succeeded");
    // Helper contents before signing, keyed by helper path, so each one can be compared after
    // signing.
    std::map<std::string, std::string> unsigned_bytes;
    for (const Helper& row : HELPERS) unsigned_bytes[row.path()] = read_file(app.at(row.path()));

    ASSERT_EQ(release.sign_helpers(), "success");
    // The signature lives inside each helper, so the staged digests no longer hold.
    for (const Helper& row : HELPERS) EXPECT_NE(read_file(app.at(row.path())), unsigned_bytes[row.path()]) << row.name;
    // The receipt still holds the pre-signing digests, so the inventory check fails until it is
    // refreshed.
    EXPECT_EQ(outcome(verify_inventory(app.bundle, true)), "Zadar payload size or digest mismatch");
    // The receipt is refreshed before the app is signed, which places the receipt itself under the
    // app's seal.
    ASSERT_EQ(outcome(refresh_signed_digests(app.bundle)), "success");
    // The staged input now agrees with the refreshed receipt.
    EXPECT_EQ(outcome(app.input.verify_staged(app.bundle, true)), "success");
    ASSERT_EQ(release.sign_app(), "success");

    EXPECT_EQ(outcome(universal::verify_scope(release.host, app.bundle, true)), "success");
    // Another signed helper in the place of one: the receipt no longer describes the bundle.
    write_file(app.at(HELPERS[1].path()), read_file(app.at(HELPERS[0].path())), 0755);
    EXPECT_EQ(outcome(universal::verify_scope(release.host, app.bundle, true)), "Zadar payload size or digest mismatch");
    // With the receipt refreshed to match, the app's own seal still names the helper.
    ASSERT_EQ(outcome(refresh_signed_digests(app.bundle)), "success");
    // codesign reports modified files under the resolved bundle path, so the expected text is
    // built from the canonical path plus a trailing slash.
    const std::string sealed = fs::canonical(app.bundle).string() + "/";
    // Both the helper and the refreshed receipt differ from what the app's seal recorded, so
    // codesign exits 1 and lists both files.
    EXPECT_EQ(outcome(universal::verify_scope(release.host, app.bundle, true)),
              "/usr/bin/codesign: exit status: 1: " + app.bundle + ": a sealed resource is missing or invalid\nfile modified: " +
                  sealed + HELPERS[1].path() + "\nfile modified: " + sealed + std::string(RECEIPT_PATH) + "\n");
}

}  // namespace
}  // namespace package::macos::turbo_payload
