/*
 * Tests the replacement artifact step: the installer's Info.plist, artifact's refusals before
 * anything is made, installer_bundle's checks of the payload and the copied helper,
 * verify_installer's use of per-architecture codesign displays, a full installer build with
 * tampering signing, disk_image, and payload_seal. ScriptedHost stands in for the Mac. Each tool
 * path is routed to a lambda that returns canned output, and the host records the command lines so
 * tests can check what ran and in which order. Most cases are tables whose rows compare exact
 * error texts.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "formats/digest.hpp"
#include "packaging/macos/plist_dictionary.hpp"
#include "packaging/macos/replacement/artifact.hpp"
#include "packaging/macos/signing/release_signature.hpp"
#include "packaging/settings.hpp"
#include "tests/support/first_read.hpp"
#include "tests/support/macho_fixtures.hpp"
#include "tests/support/scripted_host.hpp"
#include "tests/support/simulated_mac.hpp"
#include "tests/support/stand_in_host.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos::replacement {
namespace {

namespace fs = std::filesystem;
using formats::plist::Array;
using formats::plist::Dictionary;
using formats::plist::Value;
using testing::ScriptedHost;
using testing::TempDir;

// The certificate SHA-1 every manifest here carries; each openssl stub prints this same
// fingerprint.
const std::string SHA1 = "A1B2C3D4E5F60718293A4B5C6D7E8F9012345678";
const std::string TEAM(settings::TEAM_IDENTIFIER);
// A timestamp line of the form the signature checks accept; rows that drop it or say "none" are
// refused.
const std::string STAMP = "Timestamp=Dec 15, 2026 at 4:00:00 AM";

template <typename T>
std::string text(const Result<T>& result) {
    return result ? std::string("ok") : result.error().text();
}

// A minimal manifest for one channel. Its version 1.2.3, build 45 and commit match payload_info,
// so payload rows fail only on what they change.
Manifest manifest_of(DistributionChannel channel) {
    Manifest manifest;
    manifest.version = "1.2.3";
    manifest.build = "45";
    manifest.source_commit = std::string(40, 'a');
    manifest.certificate_sha1 = SHA1;
    manifest.channel = channel;
    return manifest;
}

// Keys in the dictionary's iteration order, so comparing against a list checks the order and not
// just the set.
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
    // False asks for arm64 only and true for arm64 plus x86_64. Both give the same keys in the
    // same order; only the two architecture arrays differ.
    const Dictionary arm64 = installer_metadata(manifest_of(DistributionChannel::direct), tree, false);
    EXPECT_EQ(keys(arm64), expected);
    EXPECT_EQ(*arm64.find("CFBundleIdentifier"), Value(std::string(settings::INSTALLER_IDENTIFIER)));
    EXPECT_EQ(*arm64.find("VeskInstallerSourceTree"), Value(tree));
    EXPECT_EQ(*arm64.find("VeskInstallerBuildNumber"), Value("45"));
    EXPECT_EQ(*arm64.find("NSHighResolutionCapable"), Value(true));
    EXPECT_EQ(*arm64.find("LSArchitecturePriority"), Value(Array{"arm64"}));
    EXPECT_EQ(*arm64.find("VeskInstallerArchitectures"), Value(Array{"arm64"}));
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
    // Output directory, target directory, source tree and universal flag; universal starts false.
    const InstallerInputs inputs{dir.path(), dir / "target", std::string(40, 'b'), false};

    // An existing image at the direct output refuses the run.
    testing::write_file(dir / "Vesk.dmg", "old");
    EXPECT_EQ(text(artifact(host, bundle, manifest_of(DistributionChannel::direct), inputs)),
              "Distribution output already exists");
    ::symlink("Vesk.dmg", (dir / "Vesk.pkg").c_str());
    EXPECT_EQ(text(artifact(host, bundle, manifest_of(DistributionChannel::store), inputs)),
              "Distribution output already exists");
    fs::remove(dir / "Vesk.pkg");
    fs::remove(dir / "Vesk.dmg");
    // With both outputs gone, the store run stops because manifest_of sets no installer identity.
    EXPECT_EQ(text(artifact(host, bundle, manifest_of(DistributionChannel::store), inputs)), "Installer identity missing");
    // A bare relative bundle name has no parent directory to write beside.
    EXPECT_EQ(text(artifact(host, "Vesk.app", manifest_of(DistributionChannel::direct), inputs)), "Bundle has no parent");

    // Scratch directory named after this process id. A leftover one stops the run with an Io error
    // naming it, keeps its contents and runs no command.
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
    // Same inputs, but universal, so the direct run now reaches the notarization refusal.
    universal.universal = true;
    EXPECT_EQ(text(artifact(host, bundle, manifest_of(DistributionChannel::direct), universal)),
              "Native notarization preparation currently accepts only the qualified direct candidate; production needs "
              "the native updater contract");
    EXPECT_FALSE(fs::exists(dir / "Vesk.dmg"));
}

const std::string COMMIT(40, 'a');
const std::string TREE(40, 'b');
const std::string INSTALLER_ID(settings::INSTALLER_IDENTIFIER);

// The signed replacement app the installer carries, as the packaging run leaves it.
Dictionary payload_info() {
    // Matches manifest_of's version, build and commit and carries TREE, so an unedited payload
    // passes every identity check.
    Dictionary info;
    info.insert("CFBundleIdentifier", std::string(settings::STORE_APP_IDENTIFIER));
    info.insert("CFBundleShortVersionString", "1.2.3");
    info.insert("CFBundleVersion", "45");
    info.insert("LSMinimumSystemVersion", "14.0");
    info.insert("VeskGitCommit", COMMIT);
    info.insert("VeskSourceTree", TREE);
    return info;
}

// Writes the four packager-owned files that payload_seal digests: an arm64 Mach-O executable,
// Info.plist, CodeResources and a provisioning profile.
std::string make_payload(const std::string& parent, const Dictionary& info) {
    const std::string bundle = parent + "/Vesk.app";
    testing::write_file(bundle + "/Contents/MacOS/vesk", testing::read_file(testing::macho_fixture({"--arch", "arm64"})),
                        0755);
    EXPECT_TRUE(write_plist(bundle + "/Contents/Info.plist", info));
    testing::write_file(bundle + "/Contents/_CodeSignature/CodeResources", "resources");
    testing::write_file(bundle + "/Contents/embedded.provisionprofile", "profile");
    return bundle;
}

// Helper provenance as the helper reports it: arm64, clean, release, COMMIT and the given tree.
formats::json::Value helper_provenance_of(const std::string& tree) {
    formats::json::Value provenance = formats::json::Value::object();
    provenance["architecture"] = "arm64";
    provenance["clean"] = true;
    provenance["commit"] = COMMIT;
    provenance["release"] = true;
    provenance["tree"] = tree;
    return provenance;
}

// The payload's identity is read before anything is made; the copied executable must be the built
// one, here a file whose every read gives other bytes.
TEST(ReplacementArtifact, TheInstallerTakesOnlyItsSignedPayloadAndAnUnchangedExecutable) {
    const std::string mismatch = "Installer payload metadata does not match signed expectations";
    const std::string no_tree = "Installer payload has no source tree";
    struct Row {
        std::string name;
        std::function<void(Dictionary&)> change;
        std::string expected;
    };
    // Every row but the first fails on payload metadata. A wrong identity gives the mismatch text;
    // a missing or non-string source tree gives its own text. A number 45 for CFBundleVersion does
    // not match the text "45".
    const Row rows[] = {
        {"the signed payload", [](Dictionary&) {}, "Installer executable changed during copy"},
        {"another identifier", [](Dictionary& d) { d.set("CFBundleIdentifier", std::string(settings::DEBUG_APP_IDENTIFIER)); },
         mismatch},
        {"another version", [](Dictionary& d) { d.set("CFBundleShortVersionString", "1.2.4"); }, mismatch},
        {"another build", [](Dictionary& d) { d.set("CFBundleVersion", "46"); }, mismatch},
        {"build as a number", [](Dictionary& d) { d.set("CFBundleVersion", std::int64_t{45}); }, mismatch},
        {"no git commit", [](Dictionary& d) { d.erase("VeskGitCommit"); }, mismatch},
        {"another git commit", [](Dictionary& d) { d.set("VeskGitCommit", std::string(40, 'c')); }, mismatch},
        {"no source tree", [](Dictionary& d) { d.erase("VeskSourceTree"); }, no_tree},
        {"source tree as a Boolean", [](Dictionary& d) { d.set("VeskSourceTree", true); }, no_tree},
        {"identity before tree",
         [](Dictionary& d) {
             // Wrong build and no tree together give the mismatch text, so identity is checked
             // before the tree.
             d.set("CFBundleVersion", "46");
             d.erase("VeskSourceTree");
         },
         mismatch},
    };
    for (const Row& row : rows) {
        TempDir dir;
        Dictionary info = payload_info();
        row.change(info);
        const std::string bundle = make_payload(dir.path(), info);
        ScriptedHost host;
        const auto made = installer_bundle(host, bundle, manifest_of(DistributionChannel::direct),
                                           "/proc/sys/kernel/random/uuid", helper_provenance_of(TREE), dir.path(), false);
        EXPECT_EQ(text(made), row.expected) << row.name;
        // The image folder exists only in the row that got as far as copying the executable, and
        // no row ran a command.
        EXPECT_EQ(fs::exists(dir / "installer-image"), row.expected == "Installer executable changed during copy")
            << row.name;
        EXPECT_TRUE(host.recorded().empty()) << row.name;
    }

    // An executable that holds still gets past its copy to its first proof.
    TempDir dir;
    const std::string bundle = make_payload(dir.path(), payload_info());
    testing::write_file(dir / "package", "built installer", 0755);
    ScriptedHost host;
    // A stable executable passes the copy. The only command is the helper run through arch -arm64,
    // and since no arch stub exists it fails as a Command error.
    const auto made = installer_bundle(host, bundle, manifest_of(DistributionChannel::direct), dir / "package",
                                       helper_provenance_of(TREE), dir.path(), false);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind(), PackageError::Kind::Command);
    EXPECT_EQ(host.commands(), std::vector<std::string>{"/usr/bin/arch -arm64 " + (dir / "installer-image/Install Vesk.app/Contents/MacOS/VeskInstaller") + " --packager-provenance"});
}

// codesign's display of the installer, per architecture.
TEST(ReplacementArtifact, TheInstallerSignatureMustShowItsIdentifierAndASecureTimestamp) {
    const std::string refused = "Installer helper has an unexpected identity or no secure timestamp";
    const std::string signature = "CodeDirectory v=20500 size=300 flags=0x10000(runtime) hashes=4+7 location=embedded\n"
                                  "Authority=Developer ID Application: Vesk Maker (" + TEAM + ")\nTeamIdentifier=" +
                                  TEAM + "\n";
    // A display that passes: the exact installer identifier line, the signature block and a
    // timestamp. A suffixed identifier, the app's identifier or a missing line is refused, and so
    // is either slice of a universal installer.
    const std::string good = "Identifier=" + INSTALLER_ID + "\n" + signature + STAMP + "\n";
    struct Row {
        std::string name;
        bool universal;
        std::string arm64;
        std::string x86_64;
        std::string expected;
    };
    const Row rows[] = {
        {"identifier and timestamp", false, good, "", "ok"},
        {"no identifier", false, signature + STAMP + "\n", "", refused},
        {"a longer identifier", false, "Identifier=" + INSTALLER_ID + ".helper\n" + signature + STAMP + "\n", "",
         refused},
        {"the app's identifier", false,
         "Identifier=" + std::string(settings::STORE_APP_IDENTIFIER) + "\n" + signature + STAMP + "\n", "", refused},
        {"no timestamp", false, "Identifier=" + INSTALLER_ID + "\n" + signature, "", refused},
        {"timestamp none", false, "Identifier=" + INSTALLER_ID + "\n" + signature + "Timestamp=none\n", "", refused},
        {"both slices", true, good, good, "ok"},
        {"x86_64 without timestamp", true, good, "Identifier=" + INSTALLER_ID + "\n" + signature, refused},
        {"x86_64 without identifier", true, good, signature + STAMP + "\n", refused},
    };
    for (const Row& row : rows) {
        TempDir dir;
        const std::string installer = dir / "Install Vesk.app";
        ScriptedHost host;
        // The -dvvv display is chosen by the architecture at argument index 2, the value after
        // --arch. Certificate extraction writes a leaf file at the given prefix plus "0" so the
        // openssl step has something to read.
        host.on("/usr/bin/codesign", std::nullopt, [&](const Invocation& invocation) -> Result<std::string> {
            const auto& a = invocation.arguments;
            if (a.at(0) == "-dvvv") {
                EXPECT_TRUE(invocation.clean_environment) << row.name;
                EXPECT_TRUE(invocation.capture_stderr) << row.name;
                return a.at(2) == "arm64" ? row.arm64 : row.x86_64;
            }
            if (a.at(0) == "-d" && a.at(1).starts_with("--extract-certificates="))
                testing::write_file(a.at(1).substr(std::string("--extract-certificates=").size()) + "0", "leaf");
            return std::string();
        });
        host.on("/usr/bin/openssl", std::nullopt,
                [](const Invocation&) { return Result<std::string>("SHA1 Fingerprint=" + SHA1 + "\n"); });
        EXPECT_EQ(text(verify_installer(host, installer, manifest_of(DistributionChannel::direct), dir.path(),
                                        row.universal)),
                  row.expected)
            << row.name;
        // Collects only the display commands in the order they ran.
        std::vector<std::string> displays;
        for (const std::string& command : host.commands())
            if (command.starts_with("/usr/bin/codesign -dvvv")) displays.push_back(command);
        std::vector<std::string> expected = {"/usr/bin/codesign -dvvv --arch arm64 " + installer};
        if (row.universal) expected.push_back("/usr/bin/codesign -dvvv --arch x86_64 " + installer);
        // Each slice's display serves the signature proof and then the identity check.
        std::vector<std::string> shown;
        for (const std::string& display : expected) shown.insert(shown.end(), {display, display});
        // Each slice is displayed twice. For a universal installer the proof displays arm64 then
        // x86_64, and the identity check repeats that order: arm, x86, arm, x86.
        if (row.universal) std::swap(shown[1], shown[2]);
        EXPECT_EQ(displays, shown) << row.name;
    }
}

// The whole installer build on a Mac whose signing does what `sign` says to the installer it signs:
// the installer's Info.plist and the payload's packager-owned files must be as they were before.
class InstallerBundle : public ::testing::Test {
protected:
    // Routes lipo and otool to the tools host, and stubs the others. plutil reports 14.0, arch
    // returns the provenance JSON, ditto copies recursively and openssl gives SHA1. Signing calls
    // the sign hook, and displays give the app or installer identity by the bundle's file name.
    // Only the app returns entitlements, and certificate extraction writes a leaf file.
    void SetUp() override {
        bundle = make_payload(dir.path(), payload_info());
        testing::write_file(dir / "package", testing::read_file(testing::macho_fixture({"--arch", "arm64"})), 0755);
        for (const char* tool : {"/usr/bin/lipo", "/usr/bin/otool", "otool"})
            host.on(tool, std::nullopt, [this](const Invocation& i) { return tools.run(i); });
        host.on("/usr/bin/plutil", std::nullopt, [](const Invocation&) { return Result<std::string>("14.0\n"); });
        host.on("/usr/bin/arch", std::nullopt, [](const Invocation& i) -> Result<std::string> {
            EXPECT_EQ(i.arguments.back(), "--packager-provenance");
            return formats::json::compact(helper_provenance_of(TREE)).value();
        });
        host.on("/usr/bin/ditto", std::nullopt, [](const Invocation& i) -> Result<std::string> {
            fs::copy(i.arguments.at(0), i.arguments.at(1), fs::copy_options::recursive);
            return std::string();
        });
        host.on("/usr/bin/openssl", std::nullopt,
                [](const Invocation&) { return Result<std::string>("SHA1 Fingerprint=" + SHA1 + "\n"); });
        host.on("/usr/bin/codesign", std::nullopt, [this](const Invocation& invocation) -> Result<std::string> {
            const auto& a = invocation.arguments;
            const bool app = fs::path(a.back()).filename() == "Vesk.app";
            if (a.at(0) == "--entitlements") {
                sign(a.back());
                return std::string();
            }
            if (a.at(0) == "-dvvv")
                return "Identifier=" + (app ? std::string(settings::STORE_APP_IDENTIFIER) : INSTALLER_ID) +
                       "\nCodeDirectory v=20500 size=300 flags=0x10000(runtime) hashes=4+7 location=embedded\n"
                       "Authority=Developer ID Application: Vesk Maker (" + TEAM + ")\nTeamIdentifier=" + TEAM +
                       "\n" + STAMP + "\n";
            if (a.at(0) == "-d" && a.at(1) == "--entitlements")
                return app ? *formats::plist::write_xml(*replacement_metadata::entitlements(settings::STORE_APP_IDENTIFIER))
                           : std::string();
            if (a.at(0) == "-d")
                testing::write_file(a.at(1).substr(std::string("--extract-certificates=").size()) + "0", "leaf");
            return std::string();
        });
    }

    // One installer build from the fixture payload and the arm64 fixture executable, with the
    // direct manifest and TREE provenance.
    Result<std::string> build() {
        return installer_bundle(host, bundle, manifest_of(DistributionChannel::direct), dir / "package",
                                helper_provenance_of(TREE), dir.path(), false);
    }

    TempDir dir;
    std::string bundle;
    testing::StandInPath path;
    testing::StandInHost tools;
    ScriptedHost host;
    // Called with the installer path when codesign signs with --entitlements. The default changes
    // nothing; tests replace it to tamper.
    std::function<void(const std::string& installer)> sign = [](const std::string&) {};
};

TEST_F(InstallerBundle, SigningThatChangesNothingGivesTheImageFolder) {
    // On success the result is the image folder, and the installed helper has the same bytes as
    // the built one.
    EXPECT_EQ(build().value_or("failed"), dir / "installer-image");
    EXPECT_EQ(testing::read_file(dir / "installer-image/Install Vesk.app/Contents/MacOS/VeskInstaller"),
              testing::read_file(dir / "package"));
}

TEST_F(InstallerBundle, SigningMustLeaveTheInstallerInfoPlistAsWritten) {
    // Changing one Info.plist value during signing is caught when the plist is read back.
    sign = [](const std::string& installer) {
        Dictionary info = dictionary(testing::read_file(installer + "/Contents/Info.plist")).value();
        info.set("VeskInstallerBuildNumber", "46");
        ASSERT_TRUE(write_plist(installer + "/Contents/Info.plist", info));
    };
    EXPECT_EQ(text(build()), "Signing changed the installer expectations");
}

// The bundle seals are proved just before the installer's Info.plist is read back; the packager's
// own files must still match after that read, in the payload copy and in the bundle beside it.
TEST_F(InstallerBundle, ThePayloadSealHoldsAfterTheBundleSeals) {
    // Tampers with the payload copy inside the installer, then with the bundle beside it.
    for (const std::string side : {"installer-image/Install Vesk.app/Contents/Resources/Vesk.app", "Vesk.app"}) {
        std::optional<testing::FirstRead> change;
        sign = [&](const std::string& installer) {
            // The profile is rewritten on the first read of the installer's Info.plist, after the
            // bundle seals were proved.
            change.emplace(installer + "/Contents/Info.plist", [&] {
                testing::write_file(dir / side + "/Contents/embedded.provisionprofile", "another profile");
            });
        };
        const auto made = build();
        ASSERT_TRUE(change) << side;
        // If the first-read hook cannot be set up on this machine, CI fails, and other runs skip.
        if (!change->unavailable().empty()) {
            if (testing::in_ci()) FAIL() << change->unavailable();
            GTEST_SKIP() << change->unavailable();
        }
        EXPECT_TRUE(change->fired()) << side;
        EXPECT_EQ(text(made), "Signing the installer changed the verified payload") << side;
        // Undoes the run before the next side: the image and entitlements go, and the bundle's
        // profile gets its original text back.
        change.reset();
        fs::remove_all(dir / "installer-image");
        fs::remove_all(dir / "installer.entitlements");
        testing::write_file(bundle + "/Contents/embedded.provisionprofile", "profile");
    }
}

TEST(ReplacementArtifact, TheImageSignatureMustShowTheTeamAuthorityAndTimestamp) {
    struct Row {
        std::string display;
        std::string expected;
    };
    const std::string refused = "Disk image signature needs the native Developer ID team and secure timestamp";
    const std::string authority = "Authority=Developer ID Application: Vesk Maker (" + TEAM + ")";
    // Refused: timestamp "none", another or suffixed team, a development authority, a leading
    // space before the authority, no timestamp, or no team line.
    const Row rows[] = {
        {"TeamIdentifier=" + TEAM + "\n" + authority + "\n" + STAMP + "\n", "ok"},
        {"TeamIdentifier=" + TEAM + "\n" + authority + "\nTimestamp=none\n", refused},
        {"TeamIdentifier=OTHER\n" + authority + "\n" + STAMP + "\n", refused},
        {"TeamIdentifier=" + TEAM + "\nAuthority=Apple Development: X\n" + STAMP + "\n", refused},
        {"TeamIdentifier=" + TEAM + "0\n" + authority + "\n" + STAMP + "\n", refused},
        {"TeamIdentifier=" + TEAM + "\n " + authority + "\n" + STAMP + "\n", refused},
        {"TeamIdentifier=" + TEAM + "\n" + authority + "\n", refused},
        {authority + "\n" + STAMP + "\n", refused},
    };
    for (const Row& row : rows) {
        TempDir dir;
        ScriptedHost host;
        // hdiutil succeeds silently for both create and verify.
        host.on("/usr/bin/hdiutil", std::nullopt, [](const Invocation&) { return Result<std::string>(""); });
        host.on("/usr/bin/codesign", std::nullopt, [&](const Invocation& invocation) -> Result<std::string> {
            if (invocation.arguments.front() == "-dvv") {
                EXPECT_TRUE(invocation.clean_environment);
                EXPECT_TRUE(invocation.capture_stderr);
                return row.display;
            }
            return std::string();
        });
        host.on("/usr/bin/openssl", std::nullopt,
                [](const Invocation&) { return Result<std::string>("SHA1 Fingerprint=" + SHA1 + "\n"); });
        EXPECT_EQ(text(disk_image(host, dir / "src", manifest_of(DistributionChannel::direct), dir / "Vesk.dmg",
                                  dir.path())),
                  row.expected)
            << row.display;
        const auto commands = host.commands();
        // Even refused rows run at least five commands. Creating, signing with a timestamp, strict
        // verification and image verification always come first, before the display.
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
    // The digests come in a fixed order: executable, Info.plist, CodeResources, provisioning
    // profile.
    EXPECT_EQ(*seal, (std::vector<std::string>{formats::digest::sha256_hex("exe"), formats::digest::sha256_hex("plist"),
                                               formats::digest::sha256_hex("resources"),
                                               formats::digest::sha256_hex("profile")}));
}

}  // namespace
}  // namespace package::macos::replacement
