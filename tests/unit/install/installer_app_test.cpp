/*
 * Tests the installer app's pure checks and its decisions against scripted surroundings: reading
 * one CDHash line from codesign output, reading and validating the installer's property-list
 * metadata, and recognizing a download image name that carries a 64-digit claim. It also covers
 * spotting an earlier installation, deciding whether an existing copy must be left alone,
 * verifying the helper bundle, the required call order of SystemInstallation, and the user-facing
 * messages. ScriptedHost answers and records program runs, and ScriptedPlatform is seeded from
 * JSON and keeps a transcript of calls. Most tests check both the result and what was asked of
 * these fakes, so an unexpected command or lookup fails the test.
 */
#include "packaging/macos/install/installer_app.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "darwin/scripted/scripted_platform.hpp"
#include "formats/json.hpp"
#include "tests/support/scripted_host.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos::installer_app {
namespace {

using testing::ScriptedHost;
using testing::TempDir;

// Collapses a Result into one string, "ok" on success or the error text otherwise, so a table can
// hold expected successes and failures in a single column.
template <typename T>
std::string outcome(const Result<T>& result) {
    return result ? std::string("ok") : result.error().text();
}

// HEX40 is 40 lowercase hex digits, the only form a CDHash line may carry here, and HEX64 is 64
// lowercase hex digits, the form of a claim embedded in an image name.
const std::string HEX40 = "0123456789abcdef0123456789abcdef01234567";
const std::string HEX64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The accepted shape is exactly one line that starts with "CDHash=", carries 40 lowercase hex
// digits, and ends at "\n", "\r\n" or the end of the text. Two such lines, 39 digits, uppercase
// digits, a leading space, or no CDHash line at all each produce the same signature error rather
// than a distinct message.
TEST(HelperDigest, TakesTheOneWellFormedCdHashLine) {
    const struct {
        std::string text;
        std::string result;
    } cases[] = {
        {"Executable=/x\nCDHash=" + HEX40 + "\nTeamIdentifier=T\n", HEX40},
        {"CDHash=" + HEX40 + "\r\n", HEX40},
        {"CDHash=" + HEX40, HEX40},
        {"CDHash=" + HEX40 + "\nCDHash=" + HEX40 + "\n", "The installer signature could not be verified."},
        {"CDHash=" + HEX40.substr(0, 39) + "\n", "The installer signature could not be verified."},
        {"CDHash=0123456789ABCDEF0123456789abcdef01234567\n", "The installer signature could not be verified."},
        {" CDHash=" + HEX40 + "\n", "The installer signature could not be verified."},
        {"Identifier=x\n", "The installer signature could not be verified."},
    };
    for (const auto& c : cases) {
        const auto digest = helper_digest(c.text);
        // The digest or the error text is compared against one expected string, and the input is
        // streamed so a failing case identifies itself.
        EXPECT_EQ(digest ? *digest : digest.error().text(), c.result) << c.text;
    }
}

// Wraps the given entries in a minimal XML property list whose root is a dict, the shape
// expected_metadata reads.
std::string installer_plist(const std::string& entries) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + entries + "</dict></plist>\n";
}

// key emits a key element followed by an already formatted value element, so callers can pass
// strings, arrays, integers or booleans; text builds a string element.
std::string key(const std::string& name, const std::string& value) { return "<key>" + name + "</key>" + value; }
std::string text(const std::string& value) { return "<string>" + value + "</string>"; }

// Builds a complete, valid installer metadata plist and then applies changes. A nullopt deletes
// that key, and a value replaces its raw XML, which may be of another type. Because the values
// live in a std::map, keys are written in sorted order rather than the order listed.
std::string metadata(std::map<std::string, std::optional<std::string>> changes) {
    std::map<std::string, std::optional<std::string>> values = {
        {"CFBundleIdentifier", text(std::string(settings::INSTALLER_IDENTIFIER))},
        {"CFBundleExecutable", text("VeskInstaller")},
        {"VeskInstallerArchitectures", "<array><string>arm64</string></array>"},
        {"VeskInstallerAppVersion", text("1.4.2")},
        {"VeskInstallerBuildNumber", text("512")},
        {"VeskInstallerSourceCommit", text(HEX40)},
        {"VeskInstallerSourceTree", text(HEX40)},
        {"VeskInstallerMinimumSystemVersion", text("14.0")},
    };
    // A change naming a key absent from the defaults adds it; the optional app identifier key is
    // supplied this way.
    for (auto& [name, value] : changes) values[name] = value;
    std::string entries;
    for (const auto& [name, value] : values)
        if (value) entries += key(name, *value);
    return installer_plist(entries);
}

// Parse failures are split in two: malformed XML cannot be read, while a non-dict root is invalid.
// A missing key or a key of the wrong type is reported as missing that key, and a wrong identifier
// or executable is an identity error. Architectures must be an array of one or two entries: an
// empty array or three entries report missing metadata, and a non-string entry reports invalid.
// arm64 alone or with x86_64 is accepted, while x86_64 alone, a short commit or a one-part version
// fail the release check.
TEST(ExpectedMetadata, ReadsTheReleaseAndRefusesEveryMalformedKey) {
    const std::string missing = "The installer metadata is missing ";
    const struct {
        const char* name;
        std::string bytes;
        std::string result;
    } cases[] = {
        {"complete", metadata({}), "ok"},
        {"not a property list", "<plist><dict>", "The installer metadata could not be read."},
        {"top is an array", "<plist version=\"1.0\"><array/></plist>", "The installer metadata is invalid."},
        {"no identifier", metadata({{"CFBundleIdentifier", std::nullopt}}), missing + "CFBundleIdentifier."},
        {"another identifier", metadata({{"CFBundleIdentifier", text("com.example.other")}}),
         "The installer identity is invalid."},
        {"executable an integer", metadata({{"CFBundleExecutable", "<integer>3</integer>"}}),
         missing + "CFBundleExecutable."},
        {"another executable", metadata({{"CFBundleExecutable", text("vesk")}}), "The installer identity is invalid."},
        {"no architectures", metadata({{"VeskInstallerArchitectures", std::nullopt}}),
         "The installer architecture metadata is missing."},
        {"architectures a string", metadata({{"VeskInstallerArchitectures", text("arm64")}}),
         "The installer architecture metadata is missing."},
        {"no architecture", metadata({{"VeskInstallerArchitectures", "<array/>"}}),
         "The installer architecture metadata is missing."},
        {"three architectures",
         metadata({{"VeskInstallerArchitectures", "<array>" + text("arm64") + text("x86_64") + text("arm64") + "</array>"}}),
         "The installer architecture metadata is missing."},
        {"an integer architecture",
         metadata({{"VeskInstallerArchitectures", "<array>" + text("arm64") + "<integer>5</integer></array>"}}),
         "The installer architecture metadata is invalid."},
        {"universal", metadata({{"VeskInstallerArchitectures", "<array>" + text("arm64") + text("x86_64") + "</array>"}}),
         "ok"},
        {"Intel alone", metadata({{"VeskInstallerArchitectures", "<array>" + text("x86_64") + "</array>"}}),
         "Invalid expected installer release metadata"},
        {"no version", metadata({{"VeskInstallerAppVersion", std::nullopt}}), missing + "VeskInstallerAppVersion."},
        {"build a real", metadata({{"VeskInstallerBuildNumber", "<real>5</real>"}}), missing + "VeskInstallerBuildNumber."},
        {"no commit", metadata({{"VeskInstallerSourceCommit", std::nullopt}}), missing + "VeskInstallerSourceCommit."},
        {"no tree", metadata({{"VeskInstallerSourceTree", std::nullopt}}), missing + "VeskInstallerSourceTree."},
        {"a short commit", metadata({{"VeskInstallerSourceCommit", text("abc")}}),
         "Invalid expected installer release metadata"},
        {"a one-part version", metadata({{"VeskInstallerAppVersion", text("1")}}),
         "Invalid expected installer release metadata"},
        {"a foreign app identifier", metadata({{"VeskInstallerBundleIdentifier", text("com.example.other")}}),
         "Invalid expected installer app identity"},
    };
    // Each case's name is streamed so a failure names its row.
    for (const auto& c : cases) EXPECT_EQ(outcome(expected_metadata(c.bytes)), c.result) << c.name;
}

// The app identifier key is optional. When it is absent, or present with a non-string value such
// as a boolean, the store identifier is used. A string naming the direct identifier is taken as
// given, while a foreign string is refused, as the table above shows.
TEST(ExpectedMetadata, TheAppIdentifierDefaultsToTheStoreApp) {
    const auto plain = expected_metadata(metadata({}));
    ASSERT_TRUE(plain) << plain.error().text();
    EXPECT_EQ(plain->identifier, settings::STORE_APP_IDENTIFIER);
    EXPECT_EQ(plain->version, "1.4.2");
    EXPECT_EQ(plain->build, "512");
    EXPECT_EQ(plain->architectures, std::vector<std::string>{"arm64"});
    const auto other_type = expected_metadata(metadata({{"VeskInstallerBundleIdentifier", "<true/>"}}));
    ASSERT_TRUE(other_type);
    EXPECT_EQ(other_type->identifier, settings::STORE_APP_IDENTIFIER);
    const auto direct =
        expected_metadata(metadata({{"VeskInstallerBundleIdentifier", text(std::string(settings::DIRECT_APP_IDENTIFIER))}}));
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->identifier, settings::DIRECT_APP_IDENTIFIER);
}

// Only the last path component is examined. It must be the fixed capitalized prefix, 64 lowercase
// hex digits, and an optional " N" or " (N)" suffix, followed by a lowercase ".dmg". N has one to
// nine digits with no leading zero, so 0, 02, (0) and ten digits are refused, as are a missing
// space, empty or unclosed parentheses, and a bare space.
TEST(ImageClaim, OnlyTheDownloadNamesCarryAClaim) {
    const struct {
        std::string path;
        bool claim;
    } cases[] = {
        {"/Users/sam/Downloads/Vesk-" + HEX64 + ".dmg", true},
        {"Vesk-" + HEX64 + ".dmg", true},
        {"/d/Vesk-" + HEX64 + " 2.dmg", true},
        {"/d/Vesk-" + HEX64 + " (12).dmg", true},
        {"/d/Vesk-" + HEX64 + " 123456789.dmg", true},
        {"/d/Vesk-" + HEX64 + " 0.dmg", false},
        {"/d/Vesk-" + HEX64 + " 02.dmg", false},
        {"/d/Vesk-" + HEX64 + " (0).dmg", false},
        {"/d/Vesk-" + HEX64 + " 1234567890.dmg", false},
        {"/d/Vesk-" + HEX64 + " ().dmg", false},
        {"/d/Vesk-" + HEX64 + " (3.dmg", false},
        {"/d/Vesk-" + HEX64 + "(3).dmg", false},
        {"/d/Vesk-" + HEX64 + " .dmg", false},
        {"/d/Vesk-" + HEX64 + ".DMG", false},
        {"/d/Vesk-" + HEX64.substr(0, 63) + ".dmg", false},
        {"/d/Vesk-" + HEX64 + "0.dmg", false},
        {"/d/Vesk-A" + HEX64.substr(1) + ".dmg", false},
        {"/d/vesk-" + HEX64 + ".dmg", false},
        {"/Vesk-" + HEX64 + ".dmg/Vesk.dmg", false},
        {"/d/Vesk.dmg", false},
    };
    for (const auto& c : cases) {
        const auto claim = image_claim(c.path);
        // When a claim is produced it must be exactly the 64 digits, with any suffix stripped.
        EXPECT_EQ(claim.has_value(), c.claim) << c.path;
        if (claim) {
            EXPECT_EQ(*claim, HEX64) << c.path;
        }
    }
}

// A home directory and a shared Applications folder of a Mac under test.
struct Mac {
    // root is declared first so the TempDir exists before the path members below are initialized
    // from it, since members initialize in declaration order.
    TempDir root;
    std::string home = root / "home";
    std::string applications = root / "Applications";
    // image stands for the mounted volume of the disk image; origin pairs it with the image file
    // path and places the installer bundle inside that volume.
    std::string image = root / "Volumes/Vesk";
    installer::origin::HelperOrigin origin{{image, root / "Vesk.dmg"}, root / "Volumes/Vesk/Install Vesk.app"};

    // Creates the home, the shared Applications folder, and the app embedded in the installer's
    // Resources, so existence checks see real directories.
    Mac() {
        std::filesystem::create_directories(home);
        std::filesystem::create_directories(applications);
        std::filesystem::create_directories(origin.location + "/Contents/Resources/Vesk.app");
    }
    // Creates an empty file, including any missing parent directories, to simulate a leftover on
    // disk.
    void plant(const std::string& path) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        testing::write_file(path, "");
    }
    // Seeds a fresh platform with this home and a registry that maps bundle identifiers to entries
    // with an optional path, then asks whether an earlier installation exists.
    bool previous(formats::json::Value registered) {
        darwin::ScriptedPlatform platform(formats::json::Value{{"home", home}, {"registered", std::move(registered)}});
        return previous_installation(platform, origin, applications);
    }
};

// A registration counts only if it points outside the image and the installer; one without a path,
// or whose path no longer exists, also counts. With nothing registered, a preferences file,
// container or application-support folder left in the home counts, as does a copy in either
// Applications folder, but another app's preferences file does not.
TEST(PreviousInstallation, RegisteredAppsOutsideTheImageAndLeftoversCount) {
    const std::string store(settings::STORE_APP_IDENTIFIER);
    const std::string direct(settings::DIRECT_APP_IDENTIFIER);
    using formats::json::Value;
    const struct {
        const char* name;
        Value registered;
        std::string planted;  // relative to the home, or absolute
        bool previous;
    } cases[] = {
        {"a clean Mac", Value::object(), "", false},
        {"registered inside the image", Value{{store, Value{{"path", "IMAGE/Install Vesk.app/Contents/Resources/Vesk.app"}}}}, "", false},
        {"registered inside the installer", Value{{direct, Value{{"path", "INSTALLER/Contents/Resources/Vesk.app"}}}}, "", false},
        {"registered elsewhere", Value{{direct, Value{{"path", "ROOT/Applications"}}}}, "", true},
        {"registered without a path", Value{{store, Value{{"no_path", true}}}}, "", true},
        {"registered at a path that is gone", Value{{store, Value{{"path", "ROOT/gone/Vesk.app"}}}}, "", true},
        {"a store preferences file", Value::object(), "Library/Preferences/" + store + ".plist", true},
        {"a direct preferences file", Value::object(), "Library/Preferences/" + direct + ".plist", true},
        {"a store container", Value::object(), "Library/Containers/" + store + "/x", true},
        {"application support", Value::object(), "Library/Application Support/VeskRust/x", true},
        {"a copy in the home Applications", Value::object(), "Applications/Vesk.app/x", true},
        {"a copy in the shared Applications", Value::object(), "ROOT/Applications/Vesk.app/x", true},
        {"a preferences file of another app", Value::object(), "Library/Preferences/com.example.plist", false},
    };
    for (const auto& c : cases) {
        Mac mac;
        // The table cannot know this Mac's temporary paths, so a leading IMAGE, INSTALLER or ROOT
        // placeholder is replaced with the real path. Once replaced, the text starts with "/", so
        // no later placeholder matches.
        auto fill = [&](std::string text) {
            for (const auto& [word, path] : {std::pair<std::string, std::string>{"IMAGE", mac.image},
                                             {"INSTALLER", mac.origin.location},
                                             {"ROOT", mac.root.path()}})
                if (text.starts_with(word)) text = path + text.substr(word.size());
            return text;
        };
        Value registered = Value::object();
        for (const auto& item : c.registered.items()) {
            Value filled = item.value();
            // Only entries with a string path are rewritten, and their directory is created so the
            // registered location exists; entries without a path are copied unchanged.
            if (auto path = formats::json::string_member(item.value(), "path")) {
                filled["path"] = fill(std::string(*path));
                std::filesystem::create_directories(filled["path"].get<std::string>());
            }
            registered[item.key()] = filled;
        }
        // This row's directory is created above and removed here, leaving a registration that
        // points at a missing path.
        if (std::string(c.name) == "registered at a path that is gone")
            std::filesystem::remove(registered[store]["path"].get<std::string>());
        // A planted path beginning with ROOT is placed under the temporary root, and any other
        // path is taken as relative to the home.
        if (!c.planted.empty()) mac.plant(c.planted.starts_with("ROOT") ? fill(c.planted) : mac.home + "/" + c.planted);
        EXPECT_EQ(mac.previous(registered), c.previous) << c.name;
    }
}

// The registry lookup for the store identifier comes first, and a positive answer ends the search,
// so the transcript holds exactly one lookup by bundle identifier.
TEST(PreviousInstallation, AsksTheStoreAppFirstAndStopsAtTheFirstYes) {
    Mac mac;
    std::filesystem::create_directories(mac.root / "elsewhere");
    darwin::ScriptedPlatform platform(formats::json::Value{
        {"home", mac.home},
        {"registered", {{std::string(settings::STORE_APP_IDENTIFIER), {{"path", mac.root / "elsewhere"}}}}}});
    EXPECT_TRUE(previous_installation(platform, mac.origin, mac.applications));
    std::vector<std::string> asked;
    for (const auto& entry : platform.transcript())
        if (auto id = formats::json::string_member(entry, "bundle_identifier")) asked.emplace_back(*id);
    EXPECT_EQ(asked, std::vector<std::string>{std::string(settings::STORE_APP_IDENTIFIER)});
}

// Builds the codesign arguments for a deep, strict, all-architecture check against the Developer
// ID requirement; scripted answers match only these exact arguments.
const std::vector<std::string> DEVELOPER_ID_CHECK(const std::string& app) {
    return {"--verify", "--deep", "--strict", "--all-architectures", "-R", installer::requirement(true), app};
}

// With no app present, the result is nullopt and no command runs. An app holding a store receipt
// is protected and flagged true without running codesign. An app that passes the requirement is
// not protected, and one that fails it is protected and flagged false.
TEST(ProtectedCopy, AStoreCopyOrACopyThatFailsTheDeveloperIdRequirementIsLeftAlone) {
    {
        Mac mac;
        ScriptedHost host;
        EXPECT_EQ(protected_copy(host, mac.applications), std::nullopt);
        EXPECT_TRUE(host.recorded().empty());
    }
    {
        Mac mac;
        const std::string app = mac.applications + "/Vesk.app";
        mac.plant(app + "/Contents/_MASReceipt/receipt");
        ScriptedHost host;
        host.answer("/usr/bin/codesign", DEVELOPER_ID_CHECK(app), "");
        EXPECT_EQ(protected_copy(host, mac.applications), (ProtectedCopy{app, true}));
        // The receipt alone decides this case, so the scripted codesign answer is never consumed.
        EXPECT_TRUE(host.recorded().empty());
    }
    {
        Mac mac;
        const std::string app = mac.applications + "/Vesk.app";
        mac.plant(app + "/Contents/Info.plist");
        ScriptedHost host;
        host.answer("/usr/bin/codesign", DEVELOPER_ID_CHECK(app), "");
        EXPECT_EQ(protected_copy(host, mac.applications), std::nullopt);
        ScriptedHost refusing;
        refusing.fail("/usr/bin/codesign", DEVELOPER_ID_CHECK(app), PackageError::invalid("requirement not satisfied"));
        EXPECT_EQ(protected_copy(refusing, mac.applications), (ProtectedCopy{app, false}));
    }
    {
        Mac mac;
        const std::string app = mac.applications + "/Vesk.app";
        // A dangling symlink still counts as an app being there, so codesign is run on it, and its
        // failure marks the copy as protected.
        std::filesystem::create_symlink(mac.root / "nowhere", app);
        ScriptedHost refusing;
        refusing.fail("/usr/bin/codesign", DEVELOPER_ID_CHECK(app), PackageError::invalid("no such file"));
        EXPECT_EQ(protected_copy(refusing, mac.applications), (ProtectedCopy{app, false})) << "a dangling link is there";
    }
}

// First the bundle is verified against helper_requirement, then its details are displayed to read
// the CDHash. Both runs use a clean, empty environment and capture stderr. A refusal by the first
// run stops before the second, and a bundle that changes between the two runs is rejected.
TEST(VerifyHelper, ChecksTheRequirementThenReadsTheDigestOfAnUnchangedBundle) {
    TempDir dir;
    const std::string bundle = dir / "Install Vesk.app";
    // The comma operator creates the Contents directory before the file path is handed to
    // write_file.
    testing::write_file((std::filesystem::create_directories(bundle + "/Contents"), bundle + "/Contents/Info.plist"), "x");
    const std::vector<std::string> verify = {"--verify", "--deep", "--strict", "--all-architectures", "-R",
                                             helper_requirement(), bundle};
    // The helper requirement must pin the installer's own identifier.
    EXPECT_NE(helper_requirement().find(std::string("identifier \"") + std::string(settings::INSTALLER_IDENTIFIER) + "\""),
              std::string::npos);
    const std::vector<std::string> display = {"-d", "--verbose=4", bundle};
    {
        ScriptedHost host;
        host.answer("/usr/bin/codesign", verify, "").answer("/usr/bin/codesign", display, "CDHash=" + HEX40 + "\n");
        EXPECT_EQ(outcome(verify_helper(host, bundle)), "ok");
        ASSERT_EQ(host.recorded().size(), 2u);
        for (const auto& run : host.recorded()) {
            EXPECT_TRUE(run.clean_environment);
            EXPECT_TRUE(run.capture_stderr);
            EXPECT_TRUE(run.environment.empty());
        }
    }
    {
        ScriptedHost host;
        host.fail("/usr/bin/codesign", verify, PackageError::invalid("codesign refused the bundle"));
        EXPECT_EQ(outcome(verify_helper(host, bundle)), "codesign refused the bundle");
        EXPECT_EQ(host.recorded().size(), 1u);
    }
    {
        ScriptedHost host;
        host.answer("/usr/bin/codesign", verify, "")
            .on("/usr/bin/codesign", display, [&](const Invocation&) -> Result<std::string> {
                testing::write_file(bundle + "/Contents/Info.plist", "changed");
                return "CDHash=" + HEX40 + "\n";
            });
        EXPECT_EQ(outcome(verify_helper(host, bundle)), "The installer changed while its signature was verified.");
    }
}

// Neither a missing bundle, whose error names its path, nor a codesign refusal, whose message
// passes through unchanged, leaves the installation prepared.
TEST(SystemInstallation, AFailedVerificationKeepsNothingPrepared) {
    TempDir dir;
    ScriptedHost host;
    darwin::ScriptedPlatform platform(formats::json::Value::object());
    SystemInstallation missing(host, platform, dir / "gone/Install Vesk.app");
    const auto gone = missing.verify();
    ASSERT_FALSE(gone);
    EXPECT_NE(gone.error().text().find(dir / "gone/Install Vesk.app"), std::string::npos) << gone.error().text();
    EXPECT_FALSE(missing.prepared());

    std::filesystem::create_directories(dir / "Install Vesk.app/Contents");
    ScriptedHost refusing;
    // A nullopt argument list matches any codesign invocation, so every check is refused.
    refusing.on("/usr/bin/codesign", std::nullopt,
                [](const Invocation&) -> Result<std::string> { return invalid("not signed by the installer's maker"); });
    SystemInstallation unsigned_bundle(refusing, platform, dir / "Install Vesk.app");
    EXPECT_EQ(outcome(unsigned_bundle.verify()), "not signed by the installer's maker");
    EXPECT_FALSE(unsigned_bundle.prepared());
}

// Before verify succeeds, install and check refuse, and restore reports that there is nothing to
// restore. Nothing is created on disk and no command is run.
TEST(SystemInstallation, InstallCheckAndRestoreNeedWhatCameBefore) {
    TempDir dir;
    ScriptedHost host;
    darwin::ScriptedPlatform platform(formats::json::Value::object());
    SystemInstallation installation(host, platform, dir / "Install Vesk.app");
    EXPECT_EQ(outcome(installation.install(dir / "Applications")), "The installer has not been verified.");
    EXPECT_EQ(outcome(installation.check(dir / "Applications/Vesk.app")), "The installer has not been verified.");
    EXPECT_EQ(outcome(installation.restore()), "There is no previous version of Vesk to restore.");
    EXPECT_FALSE(std::filesystem::exists(dir / "Applications"));
    EXPECT_TRUE(host.recorded().empty());
}

// Success is a single sentence naming the app's path. With an error, the error text comes first,
// followed by where the app is installed. A recovery adds its directory with the app bundle name
// appended, and each cleanup issue adds its own paragraph, with paragraphs separated by a blank
// line.
TEST(InstallationMessage, NamesTheAppThenTheRecoveryThenEachCleanupIssue) {
    installer::Receipt receipt{"/Applications/Vesk.app", {}, std::nullopt};
    EXPECT_EQ(installation_message(receipt), "Vesk is open from /Applications/Vesk.app.");
    const PackageError error = PackageError::invalid("macOS could not open Vesk.");
    EXPECT_EQ(installation_message(receipt, &error),
              "macOS could not open Vesk.\n\nThe installed app is at /Applications/Vesk.app.");
    receipt.recovery = installer::Recovery{"/Applications/.Vesk-previous-7-1", true};
    receipt.cleanup = {{"/a", "busy"}, {"/b", "gone"}};
    EXPECT_EQ(installation_message(receipt, &error),
              "macOS could not open Vesk.\n\nThe installed app is at /Applications/Vesk.app.\n\n"
              "Your previous app is preserved at /Applications/.Vesk-previous-7-1/Vesk.app.\n\n"
              "Cleanup could not be completed at /a: busy\n\nCleanup could not be completed at /b: gone");
}

// Each cleanup entry adds a paragraph with its path and reason after the sentence that names where
// the app was restored.
TEST(RestoredMessage, NamesTheRestoredAppThenWhereEachCleanupStopped) {
    installer::Restored restored{"/Applications/Vesk.app", {}};
    EXPECT_EQ(restored_message(restored), "Your previous version of Vesk is back at /Applications/Vesk.app.");
    restored.cleanup = {{"/Applications/.Vesk-previous-7-1", "Permission denied (os error 13)"}};
    EXPECT_EQ(restored_message(restored),
              "Your previous version of Vesk is back at /Applications/Vesk.app.\n\n"
              "Cleanup could not be completed at /Applications/.Vesk-previous-7-1: Permission denied (os error 13)");
}

// These refusals come before any command runs. Running off the main thread fails without an alert.
// Every other refusal shows one alert with a fixed title, the message as its text, and a single
// Close button. A relative path or another executable name asks for the disk image, while a wrong
// Contents/MacOS/.app layout reports an invalid structure.
TEST(Run, RefusesAnotherThreadAndAnExecutableOutsideItsBundleBeforeAnyCheck) {
    const struct {
        const char* name;
        std::string script;
        std::string executable;
        std::string message;
        bool alert;
    } cases[] = {
        {"off the main thread", R"({"main_thread": false})", "/V/Install Vesk.app/Contents/MacOS/VeskInstaller",
         "The installer must run on the main thread.", false},
        {"relative", "{}", "Install Vesk.app/Contents/MacOS/VeskInstaller",
         "Open Install Vesk from its downloaded disk image.", true},
        {"another name", "{}", "/V/Install Vesk.app/Contents/MacOS/package",
         "Open Install Vesk from its downloaded disk image.", true},
        {"not in MacOS", "{}", "/V/Install Vesk.app/Contents/Bin/VeskInstaller",
         "The installer app structure is invalid.", true},
        {"not in Contents", "{}", "/V/Install Vesk.app/Content/MacOS/VeskInstaller",
         "The installer app structure is invalid.", true},
        {"not in an app", "{}", "/V/Install Vesk/Contents/MacOS/VeskInstaller",
         "The installer app structure is invalid.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHost host;
        // The script seeds the platform; "main_thread": false makes the platform report that it is
        // off the main thread.
        darwin::ScriptedPlatform platform(*formats::json::parse(c.script));
        EXPECT_EQ(outcome(run(host, platform, c.executable)), c.message);
        EXPECT_TRUE(host.recorded().empty());
        std::vector<formats::json::Value> alerts;
        for (const auto& entry : platform.transcript())
            if (formats::json::string_member(entry, "call") == "alert") alerts.push_back(entry);
        ASSERT_EQ(alerts.size(), c.alert ? 1u : 0u);
        if (c.alert) {
            EXPECT_EQ(formats::json::string_member(alerts[0], "title"), "Vesk could not be installed");
            EXPECT_EQ(formats::json::string_member(alerts[0], "text"), c.message);
            EXPECT_EQ(formats::json::compact(*formats::json::member(alerts[0], "buttons")).value_or(""), R"(["Close"])");
        }
    }
}

}  // namespace
}  // namespace package::macos::installer_app
