/*
 * Tests for building the replacement distribution artifacts: the installer's Info.plist, the
 * guards in artifact that run before anything is made, the signed disk image and the payload seal
 * over a bundle. A ScriptedHost stands in for the system tools. It answers each program through a
 * scripted function and records the command lines, so tests check both the verdict and the exact
 * commands in order. Failures are compared by exact error text through the text helper.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "formats/digest.hpp"
#include "packaging/macos/replacement/artifact.hpp"
#include "packaging/settings.hpp"
#include "tests/support/scripted_host.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos::replacement {
namespace {

namespace fs = std::filesystem;
using formats::plist::Array;
using formats::plist::Dictionary;
using formats::plist::Value;
using testing::ScriptedHost;
using testing::TempDir;

// Used both as the signing identity and as the scripted openssl fingerprint, so the two agree
// unless a test changes one.
const std::string SHA1 = "A1B2C3D4E5F60718293A4B5C6D7E8F9012345678";
const std::string TEAM(settings::TEAM_IDENTIFIER);
// A codesign display line carrying a timestamp; a row replaces it with Timestamp=none to show that
// the timestamp is required.
const std::string STAMP = "Timestamp=Dec 15, 2026 at 4:00:00 AM";

template <typename T>
std::string text(const Result<T>& result) {
    return result ? std::string("ok") : result.error().text();
}

// The build number 45 set here reappears as VeskInstallerBuildNumber in the installer metadata.
Manifest manifest_of(DistributionChannel channel) {
    Manifest manifest;
    manifest.version = "1.2.3";
    manifest.build = "45";
    manifest.source_commit = std::string(40, 'a');
    manifest.certificate_sha1 = SHA1;
    manifest.channel = channel;
    return manifest;
}

// Lists keys in the dictionary's iteration order, so comparing whole vectors checks order as well
// as membership.
std::vector<std::string> keys(const Dictionary& dictionary) {
    std::vector<std::string> names;
    for (const auto& [key, value] : dictionary) names.push_back(key);
    return names;
}

TEST(ReplacementArtifact, TheInstallerInfoPlistHasItsNineteenKeysInOrder) {
    const std::vector<std::string> expected = {
        "CFBundleIdentifier", "CFBundleName", "CFBundleDisplayName", "CFBundleExecutable", "CFBundlePackageType",
        "CFBundleInfoDictionaryVersion", "CFBundleShortVersionString", "CFBundleVersion", "CFBundleIconFile",
        "LSMinimumSystemVersion", "VeskInstallerAppVersion", "VeskInstallerBuildNumber", "VeskInstallerSourceCommit",
        "VeskInstallerSourceTree", "VeskSourceCommit", "VeskSourceTree", "NSHighResolutionCapable",
        "LSArchitecturePriority", "VeskInstallerArchitectures"};
    const std::string tree(40, 'b');
    // With universal false, both architecture arrays hold arm64 alone.
    const Dictionary arm64 = installer_metadata(manifest_of(DistributionChannel::direct), tree, false);
    EXPECT_EQ(keys(arm64), expected);
    EXPECT_EQ(*arm64.find("CFBundleIdentifier"), Value(std::string(settings::INSTALLER_IDENTIFIER)));
    EXPECT_EQ(*arm64.find("VeskInstallerSourceTree"), Value(tree));
    EXPECT_EQ(*arm64.find("VeskInstallerBuildNumber"), Value("45"));
    EXPECT_EQ(*arm64.find("NSHighResolutionCapable"), Value(true));
    EXPECT_EQ(*arm64.find("LSArchitecturePriority"), Value(Array{"arm64"}));
    EXPECT_EQ(*arm64.find("VeskInstallerArchitectures"), Value(Array{"arm64"}));
    // Universal changes only the two architecture arrays; the key list and its order stay the
    // same.
    const Dictionary universal = installer_metadata(manifest_of(DistributionChannel::direct), tree, true);
    EXPECT_EQ(keys(universal), expected);
    EXPECT_EQ(*universal.find("LSArchitecturePriority"), Value(Array{"arm64", "x86_64"}));
    EXPECT_EQ(*universal.find("VeskInstallerArchitectures"), Value(Array{"arm64", "x86_64"}));
}

TEST(ReplacementArtifact, ExistingOutputsAndLeftoversStopBeforeAnythingIsMade) {
    TempDir dir;
    const std::string bundle = dir / "Vesk.app";
    fs::create_directories(bundle + "/Contents");
    ScriptedHost host;
    const InstallerInputs inputs{dir.path(), dir / "target", std::string(40, 'b'), false};

    // An existing disk image stops a direct build before anything else is checked.
    testing::write_file(dir / "Vesk.dmg", "old");
    EXPECT_EQ(text(artifact(host, bundle, manifest_of(DistributionChannel::direct), inputs)),
              "Distribution output already exists");
    ::symlink("Vesk.dmg", (dir / "Vesk.pkg").c_str());
    EXPECT_EQ(text(artifact(host, bundle, manifest_of(DistributionChannel::store), inputs)),
              "Distribution output already exists");
    // With both outputs gone, a store build gets further and stops at the missing installer
    // identity.
    fs::remove(dir / "Vesk.pkg");
    fs::remove(dir / "Vesk.dmg");
    EXPECT_EQ(text(artifact(host, bundle, manifest_of(DistributionChannel::store), inputs)), "Installer identity missing");
    // A bare bundle name with no directory part is refused.
    EXPECT_EQ(text(artifact(host, "Vesk.app", manifest_of(DistributionChannel::direct), inputs)), "Bundle has no parent");

    // A scratch directory named with this process id, left next to the bundle, blocks the run as
    // an I/O error naming that directory; its contents stay and no command reaches the host.
    const std::string leftover = fmt::format("{}/replacement-image-{}", dir.path(), ::getpid());
    fs::create_directory(leftover);
    testing::write_file(leftover + "/kept", "x");
    const auto blocked = artifact(host, bundle, manifest_of(DistributionChannel::direct), inputs);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind(), PackageError::Kind::Io);
    EXPECT_EQ(blocked.error().subject(), leftover);
    EXPECT_TRUE(fs::exists(leftover + "/kept"));
    EXPECT_TRUE(host.recorded().empty());
    fs::remove_all(leftover);

    // A universal direct release stops at the notarization payload (whether its scratch goes needs
    // the idleness check of a Mac, so the end-to-end tests look at that).
    InstallerInputs universal = inputs;
    universal.universal = true;
    EXPECT_EQ(text(artifact(host, bundle, manifest_of(DistributionChannel::direct), universal)),
              "Native notarization preparation currently accepts only the qualified direct candidate; production needs "
              "the native updater contract");
    // The refusal leaves no disk image behind.
    EXPECT_FALSE(fs::exists(dir / "Vesk.dmg"));
}

TEST(ReplacementArtifact, TheImageSignatureMustShowTheTeamAuthorityAndTimestamp) {
    struct Row {
        std::string display;
        std::string expected;
    };
    // Shared by every bad row: the wrong team, a non-Developer ID authority and a missing
    // timestamp all give this one message.
    const std::string refused = "Disk image signature needs the native Developer ID team and secure timestamp";
    const std::string authority = "Authority=Developer ID Application: Vesk Maker (" + TEAM + ")";
    const Row rows[] = {
        {"TeamIdentifier=" + TEAM + "\n" + authority + "\n" + STAMP + "\n", "ok"},
        {"TeamIdentifier=" + TEAM + "\n" + authority + "\nTimestamp=none\n", refused},
        {"TeamIdentifier=OTHER\n" + authority + "\n" + STAMP + "\n", refused},
        {"TeamIdentifier=" + TEAM + "\nAuthority=Apple Development: X\n" + STAMP + "\n", refused},
    };
    for (const Row& row : rows) {
        TempDir dir;
        ScriptedHost host;
        // hdiutil calls succeed with empty output whatever their arguments.
        host.on("/usr/bin/hdiutil", std::nullopt, [](const Invocation&) { return Result<std::string>(""); });
        host.on("/usr/bin/codesign", std::nullopt, [&](const Invocation& invocation) -> Result<std::string> {
            // Only the -dvv display returns the row's text, and it must run with a clean
            // environment and a captured error stream; other codesign calls return empty.
            if (invocation.arguments.front() == "-dvv") {
                EXPECT_TRUE(invocation.clean_environment);
                EXPECT_TRUE(invocation.capture_stderr);
                return row.display;
            }
            return std::string();
        });
        // The fingerprint matches SHA1, so only the display decides each row.
        host.on("/usr/bin/openssl", std::nullopt,
                [](const Invocation&) { return Result<std::string>("SHA1 Fingerprint=" + SHA1 + "\n"); });
        EXPECT_EQ(text(disk_image(host, dir / "src", manifest_of(DistributionChannel::direct), dir / "Vesk.dmg",
                                  dir.path())),
                  row.expected)
            << row.display;
        // The first four commands are checked even for refused rows, so the image is created,
        // signed with a timestamp and verified twice before the display is judged.
        const auto commands = host.commands();
        ASSERT_GE(commands.size(), 5u);
        EXPECT_EQ(commands[0], "/usr/bin/hdiutil create -fs HFS+ -format UDZO -volname Vesk -srcfolder " + (dir / "src") +
                                   " " + (dir / "Vesk.dmg"));
        EXPECT_EQ(commands[1], "/usr/bin/codesign --force --sign " + SHA1 + " --timestamp " + (dir / "Vesk.dmg"));
        EXPECT_EQ(commands[2], "/usr/bin/codesign --verify --strict " + (dir / "Vesk.dmg"));
        EXPECT_EQ(commands[3], "/usr/bin/hdiutil verify " + (dir / "Vesk.dmg"));
    }
}

TEST(ReplacementArtifact, ThePayloadSealNamesTheFourPackagerFiles) {
    TempDir dir;
    const std::string bundle = dir / "Vesk.app";
    fs::create_directories(bundle + "/Contents/MacOS");
    fs::create_directories(bundle + "/Contents/_CodeSignature");
    testing::write_file(bundle + "/Contents/MacOS/vesk", "exe");
    testing::write_file(bundle + "/Contents/Info.plist", "plist");
    testing::write_file(bundle + "/Contents/_CodeSignature/CodeResources", "resources");
    // A file that cannot be digested fails with the digest's error.
    const auto unsealed = payload_seal(bundle);
    ASSERT_FALSE(unsealed);
    EXPECT_EQ(unsealed.error(),
              PackageError::io(bundle + "/Contents/embedded.provisionprofile", IoError::from_errno(ENOENT)))
        << unsealed.error().text();
    testing::write_file(bundle + "/Contents/embedded.provisionprofile", "profile");
    const auto seal = payload_seal(bundle);
    ASSERT_TRUE(seal) << seal.error().text();
    // The seal is the SHA-256 hex of each file's content in a fixed order: executable, Info.plist,
    // CodeResources, then the provisioning profile.
    EXPECT_EQ(*seal, (std::vector<std::string>{formats::digest::sha256_hex("exe"), formats::digest::sha256_hex("plist"),
                                               formats::digest::sha256_hex("resources"),
                                               formats::digest::sha256_hex("profile")}));
}

}  // namespace
}  // namespace package::macos::replacement
