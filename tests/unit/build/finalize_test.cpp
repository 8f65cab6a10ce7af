/*
 * Unit tests for finalizing the macOS bundle's Info.plist and for checks on the finished bundle.
 * stamped takes plist text, Dioxus.toml text, a commit, a tree id and an optional update feed. It
 * adds missing entries before the last closing dict in a fixed order and refuses plists or TOML
 * that conflict. The helpers plist, entry and fixed_entries rebuild the exact expected text, so
 * outputs compare byte for byte. Other tests cover the architecture and direct-marketing stamps,
 * the git source tree id via ScriptedHost, the app icon check against the embedded icon, and ad
 * hoc signing settings.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "packaging/macos/app_inputs.hpp"
#include "packaging/macos/build/finalize.hpp"
#include "packaging/settings.hpp"
#include "tests/support/scripted_host.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos {
namespace {

using testing::ScriptedHost;
using testing::TempDir;
using testing::write_file;

// Forty-character ids made of one repeated letter each. They differ, so a swapped commit and tree
// would show.
const std::string COMMIT(40, 'a');
const std::string TREE(40, 'b');
// Minimal TOML whose microphone description stamped copies into NSMicrophoneUsageDescription.
const std::string DIOXUS = "[permissions.microphone]\ndescription = \"Talk to Vesk.\"\n";

// Builds a plist whose dict already carries the required bundle identifier, with the body after
// it. Tab-indented lines match the layout stamped writes.
std::string plist(const std::string& body) {
    return "<?xml version=\"1.0\"?>\n<plist version=\"1.0\">\n<dict>\n\t<key>CFBundleIdentifier</key>\n\t<string>" +
           std::string(settings::DIRECT_APP_IDENTIFIER) + "</string>\n" + body + "</dict>\n</plist>\n";
}

std::string entry(const std::string& key, const std::string& value) {
    return "\t<key>" + key + "</key>\n\t<string>" + value + "</string>\n";
}

// The usage descriptions stamped adds after the microphone entry, in this order; the first test
// compares against this text exactly.
const std::string USAGE_ENTRIES =
    entry("NSAudioCaptureUsageDescription", "Include audio from your computer in your recordings.") +
    entry("NSAppleEventsUsageDescription", "Read mail and make email changes you review and confirm in Vesk.") +
    entry("NSCalendarsFullAccessUsageDescription", "Find calendar events and make changes you review and confirm.") +
    entry("NSRemindersFullAccessUsageDescription", "Find reminders and make changes you review and confirm.") +
    entry("NSLocationWhenInUseUsageDescription", "Find nearby places when you ask for recommendations near you.") +
    entry("NSLocationUsageDescription", "Find nearby places when you ask for recommendations near you.") +
    entry("NSBluetoothAlwaysUsageDescription", "Connect to your linked devices nearby.");

// Non-string entries that follow the usage descriptions: a false login-item flag, URL types with
// two schemes and the activity types.
std::string fixed_entries() {
    return "\t<key>VeskLoginItemRegistrationAllowed</key>\n\t<false/>\n\t<key>CFBundleURLTypes</key>\n\t<array><dict>"
           "<key>CFBundleURLName</key><string>" +
           std::string(settings::DIRECT_APP_IDENTIFIER) +
           "</string><key>CFBundleURLSchemes</key><array><string>vesk</string><string>vesk-rust</string></array>"
           "</dict></array>\n\t<key>NSUserActivityTypes</key>\n\t<array><string>com.apple.corespotlightitem</string>"
           "<string>" +
           std::string(settings::NEW_CHAT_ACTIVITY_TYPE) + "</string></array>\n";
}

TEST(Stamped, AddsEveryEntryInOrderBeforeTheLastDict) {
    // No update feed is given, so no update keys are expected.
    auto text = stamped(plist(""), DIOXUS, COMMIT, TREE, std::nullopt);
    ASSERT_TRUE(text) << text.error().text();
    // From an empty body, every entry is added in a fixed order: names, source commit and tree,
    // microphone, usage descriptions, fixed entries.
    EXPECT_EQ(*text, plist(entry("CFBundleName", "Vesk") + entry("CFBundleDisplayName", "Vesk") +
                           entry("VeskSourceCommit", COMMIT) + entry("VeskSourceTree", TREE) +
                           entry("NSMicrophoneUsageDescription", "Talk to Vesk.") + USAGE_ENTRIES + fixed_entries()));
}

// A production build configured without a key stamps none; every other build stamps its own.
TEST(Stamped, FeedAddsTheSixUpdateKeysLast) {
    auto feed = UpdateFeed::parse(fmt::format("https://{}/mac-rust/updates/stable/appcast.xml", settings::RELEASE_HOST));
    ASSERT_TRUE(feed);
    auto text = stamped(plist(""), DIOXUS, COMMIT, TREE, *feed);
    // The branch depends on a build-time setting, so the test passes in both configurations. A
    // build without a key must refuse to stamp a feed.
    if (!settings::UPDATE_PUBLIC_KEY) {
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().text(),
                  "This release build of package has no update public key; configure it with "
                  "-DVESK_UPDATE_PUBLIC_KEY=<the release's Base64 Ed25519 public key> and build it again");
        return;
    }
    ASSERT_TRUE(text) << text.error().text();
    // The tail includes the closing dict and plist, which proves the update keys come after
    // everything else.
    const std::string tail = "\t<key>SUFeedURL</key>\n\t<string>" + feed->url() +
                             "</string>\n\t<key>SUPublicEDKey</key>\n\t<string>" +
                             std::string(*settings::UPDATE_PUBLIC_KEY) +
                             "</string>\n\t<key>SUEnableAutomaticChecks</key>\n\t<true/>\n\t<key>SUAutomaticallyUpdate"
                             "</key>\n\t<true/>\n\t<key>SUScheduledCheckInterval</key>\n\t<integer>14400</integer>\n\t"
                             "<key>SUVerifyUpdateBeforeExtraction</key>\n\t<true/>\n</dict>\n</plist>\n";
    EXPECT_TRUE(text->ends_with(tail)) << *text;
}

TEST(Stamped, PresentValuesAreKeptAndOnlyMissingOnesAdded) {
    auto text = stamped(plist(entry("CFBundleName", "Vesk") + entry("NSMicrophoneUsageDescription", "Talk to Vesk.") +
                              entry("NSBluetoothAlwaysUsageDescription", "Connect to your linked devices nearby.")),
                        DIOXUS, COMMIT, "dirty", std::nullopt);
    ASSERT_TRUE(text) << text.error().text();
    // Searching past the first CFBundleName finds no second one, so a present value is kept and
    // not added again.
    EXPECT_EQ(text->find("<key>CFBundleName</key>", text->find("<key>CFBundleName</key>") + 1), std::string::npos);
    EXPECT_NE(text->find(entry("CFBundleDisplayName", "Vesk")), std::string::npos);
    EXPECT_NE(text->find(entry("VeskSourceTree", "dirty")), std::string::npos);
    // No microphone key follows the existing description text, so the present entry was not
    // repeated.
    EXPECT_EQ(text->find("<key>NSMicrophoneUsageDescription</key>", text->find("Talk to Vesk.")), std::string::npos);
}

TEST(Stamped, NestedDictionariesTakeEntriesBeforeTheLastDict) {
    // The nested dict has its own closing tag, so stamped must insert before the outermost closing
    // dict, not the first one.
    const std::string nested = "\t<key>Nested</key>\n\t<dict><key>A</key><string>b</string></dict>\n";
    auto text = stamped(plist(nested), DIOXUS, COMMIT, TREE, std::nullopt);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(nested + entry("CFBundleName", "Vesk")), std::string::npos);
}

// One refusal case: a label, the plist text, the TOML text and the exact expected message.
struct Refusal {
    std::string name;
    std::string text;
    std::string dioxus;
    std::string message;
};

// Makes gtest print only the case label when it reports a parameter.
void PrintTo(const Refusal& c, std::ostream* out) { *out << c.name; }

class StampRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(StampRefusals, Message) {
    auto text = stamped(GetParam().text, GetParam().dioxus, COMMIT, TREE, std::nullopt);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().text(), GetParam().message);
}

// A runtime pattern, so fmt::format needs fmt::runtime to fill in the TOML type name.
const std::string NOT_STRING = "Dioxus.toml declares permissions.microphone.description as {}, not as a string";

// Cases cover a missing or different identifier and names that are not exactly the expected value
// once, with case mattering. They also cover reserved keys already present, a TOML description
// that is missing, of the wrong type, blank or in need of XML escaping, and microphone or usage
// entries that are repeated, non-string or different. Dotted keys and table headers reach the same
// TOML key.
INSTANTIATE_TEST_SUITE_P(
    Table, StampRefusals,
    ::testing::Values(
        Refusal{"no_identifier", "<dict>\n</dict>", DIOXUS, "Bundle Info.plist does not carry the Vesk bundle identifier"},
        Refusal{"other_identifier", "<dict><key>CFBundleIdentifier</key><string>x</string></dict>", DIOXUS,
                "Bundle Info.plist does not carry the Vesk bundle identifier"},
        Refusal{"name_case", plist(entry("CFBundleName", "vesk")), DIOXUS,
                "Bundle Info.plist must declare CFBundleName exactly once as Vesk"},
        Refusal{"display_twice", plist(entry("CFBundleDisplayName", "Vesk") + entry("CFBundleDisplayName", "Vesk")),
                DIOXUS, "Bundle Info.plist must declare CFBundleDisplayName exactly once as Vesk"},
        Refusal{"feed_reserved", plist(entry("SUFeedURL", "x")), DIOXUS, "Bundle Info.plist already contains SUFeedURL"},
        Refusal{"commit_reserved", plist(entry("VeskSourceCommit", "x")), DIOXUS,
                "Bundle Info.plist already contains VeskSourceCommit"},
        Refusal{"no_description", plist(""), "[permissions.camera]\ndescription = \"x\"\n",
                "Dioxus.toml declares no permissions.microphone.description"},
        Refusal{"integer", plist(""), "[permissions.microphone]\ndescription = 3\n",
                fmt::format(fmt::runtime(NOT_STRING), "integer")},
        Refusal{"float", plist(""), "permissions.microphone.description = 3.5\n",
                fmt::format(fmt::runtime(NOT_STRING), "float")},
        Refusal{"boolean", plist(""), "permissions.microphone.description = true\n",
                fmt::format(fmt::runtime(NOT_STRING), "boolean")},
        Refusal{"datetime", plist(""), "permissions.microphone.description = 1979-05-27\n",
                fmt::format(fmt::runtime(NOT_STRING), "datetime")},
        Refusal{"array", plist(""), "permissions.microphone.description = []\n",
                fmt::format(fmt::runtime(NOT_STRING), "array")},
        Refusal{"table", plist(""), "[permissions.microphone.description]\n",
                fmt::format(fmt::runtime(NOT_STRING), "table")},
        Refusal{"blank", plist(""), "permissions.microphone.description = \" \\t\"\n",
                "Dioxus.toml declares an empty permissions.microphone.description"},
        Refusal{"escape", plist(""), "permissions.microphone.description = \"a & b\"\n",
                "Dioxus.toml declares a permissions.microphone.description that XML must escape: a & b"},
        Refusal{"microphone_twice",
                plist(entry("NSMicrophoneUsageDescription", "Talk to Vesk.") +
                      entry("NSMicrophoneUsageDescription", "Talk to Vesk.")),
                DIOXUS, "Bundle Info.plist repeats its microphone description"},
        Refusal{"microphone_integer", plist("\t<key>NSMicrophoneUsageDescription</key>\n\t<integer>1</integer>\n"),
                DIOXUS, "Bundle Info.plist carries a microphone description that Dioxus.toml does not declare"},
        Refusal{"usage_other", plist(entry("NSLocationUsageDescription", "x")), DIOXUS,
                "Bundle Info.plist carries an invalid NSLocationUsageDescription"},
        Refusal{"usage_twice",
                plist(entry("NSAudioCaptureUsageDescription", "Include audio from your computer in your recordings.") +
                      entry("NSAudioCaptureUsageDescription", "Include audio from your computer in your recordings.")),
                DIOXUS, "Bundle Info.plist carries an invalid NSAudioCaptureUsageDescription"}),
    [](const auto& info) { return info.param.name; });

TEST(StampRefusals, TomlParseErrorCarriesTheParserMessage) {
    // An unclosed table header fails to parse, and the error is a fixed prefix followed by
    // non-empty parser text.
    auto text = stamped(plist(""), "[permissions", COMMIT, TREE, std::nullopt);
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().text().starts_with("Dioxus.toml is not valid TOML: "));
    EXPECT_GT(text.error().text().size(), std::string("Dioxus.toml is not valid TOML: ").size());
}

TEST(MicrophoneText, TheToolsOwnDioxusTomlDeclaresOne) {
    // Guards the embedded Dioxus.toml itself: it must yield a non-empty microphone description.
    auto text = microphone_text(app_inputs::dioxus_toml());
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_FALSE(text->empty());
}

TEST(ArchitectureStamp, InsertsBeforeTheLastDictAndRefusesARepeat) {
    // The entry goes just before the final closing dict, after the newline, even with a nested
    // dict before it.
    auto arm = architecture_stamp("<dict><dict></dict>\n</dict>", Architecture::arm64);
    ASSERT_TRUE(arm);
    EXPECT_EQ(*arm, "<dict><dict></dict>\n\t<key>LSArchitecturePriority</key>\n\t<array><string>arm64</string></array>\n"
                    "</dict>");
    auto intel = architecture_stamp("<dict></dict>", Architecture::x86_64);
    ASSERT_TRUE(intel);
    EXPECT_NE(intel->find("<string>x86_64</string>"), std::string::npos);
    // Stamping the already-stamped text is refused, so the key can never appear twice.
    EXPECT_EQ(architecture_stamp(*intel, Architecture::x86_64).error().text(),
              "Bundle Info.plist already declares its architecture");
    EXPECT_EQ(architecture_stamp("<plist/>", Architecture::arm64).error().text(), "Bundle Info.plist has no dictionary");
}

TEST(DirectMarketingStamp, ChecksTheKeysEvenWhenNotEnabled) {
    // When disabled, the text is returned unchanged; when enabled, three entries are added in this
    // order.
    EXPECT_EQ(*direct_marketing_stamp("<dict></dict>", false), "<dict></dict>");
    EXPECT_EQ(*direct_marketing_stamp("<dict></dict>", true),
              "<dict>" + entry("VeskDistributionChannel", "direct") + entry("VeskTelemetryChannel", "release") +
                  entry("VeskMarketingPolicy", "direct") + "</dict>");
    // Even when disabled, an existing reserved key is refused.
    EXPECT_EQ(direct_marketing_stamp("<dict>" + entry("VeskMarketingPolicy", "x") + "</dict>", false).error().text(),
              "Bundle Info.plist already contains VeskMarketingPolicy");
    EXPECT_EQ(direct_marketing_stamp("<plist/>", true).error().text(), "Bundle Info.plist has no dictionary");
}

TEST(SourceTree, DirtyRunsNoGitAndCleanKeepsGitsCase) {
    ScriptedHost host;
    // A non-empty status means a dirty checkout, which returns "dirty" without running git.
    EXPECT_EQ(*source_tree(host, SourceState{COMMIT, "M a"}), "dirty");
    EXPECT_TRUE(host.recorded().empty());
    const std::string upper(40, 'C');
    // A clean checkout asks git for the commit's tree. Surrounding whitespace is trimmed and the
    // uppercase answer comes back as is.
    host.answer("git", {"rev-parse", "--verify", COMMIT + "^{tree}"}, "  " + upper + "\n");
    EXPECT_EQ(*source_tree(host, SourceState{COMMIT, ""}), upper);
    ScriptedHost short_answer;
    short_answer.answer("git", {"rev-parse", "--verify", COMMIT + "^{tree}"}, "abc\n");
    // A reply that is too short to be a tree id is refused.
    EXPECT_EQ(source_tree(short_answer, SourceState{COMMIT, ""}).error().text(),
              "Git did not return the requested source tree");
}

// A bundle with an Info.plist and an icon.
struct IconBundle {
    TempDir dir;
    std::string bundle = dir / "Vesk.app";
    // Wraps the declaration in a dict as Info.plist and writes the icon bytes to
    // Resources/Vesk.icns.
    IconBundle(const std::string& declaration, std::string_view icon) {
        std::filesystem::create_directories(bundle + "/Contents/Resources");
        write_file(bundle + "/Contents/Info.plist", "<dict>" + declaration + "</dict>");
        write_file(bundle + "/Contents/Resources/Vesk.icns", std::string(icon));
    }
};

const std::string ICON_FILE = "<key>CFBundleIconFile</key><string>Vesk.icns</string>";

TEST(VerifyAppIcon, AcceptsTheToolsIcon) {
    IconBundle bundle(ICON_FILE, app_inputs::icon());
    EXPECT_TRUE(verify_app_icon(bundle.bundle));
    // Pins the embedded icon's size, so any change to that asset shows up here.
    EXPECT_EQ(app_inputs::icon().size(), 380937u);
}

TEST(VerifyAppIcon, Refusals) {
    std::string changed(app_inputs::icon());
    // Flipping one bit in byte 100 keeps the size the same, so the comparison must check contents
    // and not only length.
    changed[100] ^= 1;
    EXPECT_EQ(verify_app_icon(IconBundle(ICON_FILE, changed).bundle).error().text(),
              "Bundled app icon differs from the Vesk icon");
    // A copy one byte short is refused the same way.
    EXPECT_EQ(verify_app_icon(IconBundle(ICON_FILE, app_inputs::icon().substr(1)).bundle).error().text(),
              "Bundled app icon differs from the Vesk icon");
    EXPECT_EQ(verify_app_icon(IconBundle("", app_inputs::icon()).bundle).error().text(),
              "Bundle must declare exactly one app icon string");
    EXPECT_EQ(verify_app_icon(IconBundle(ICON_FILE + ICON_FILE, app_inputs::icon()).bundle).error().text(),
              "Bundle must declare exactly one app icon string");
    // A different icon name is refused before contents matter, since the file here is only "x".
    EXPECT_EQ(verify_app_icon(IconBundle("<key>CFBundleIconFile</key><string>Other.icns</string>", "x").bundle)
                  .error()
                  .text(),
              "Bundle must declare the Vesk app icon");
}

TEST(VerifyAppIcon, ALinkIsNotTheIcon) {
    IconBundle bundle(ICON_FILE, app_inputs::icon());
    const std::string icon = bundle.bundle + "/Contents/Resources/Vesk.icns";
    write_file(bundle.dir / "outside.icns", std::string(app_inputs::icon()));
    std::filesystem::remove(icon);
    // A symlink to identical bytes outside the bundle is refused even though the content matches.
    std::filesystem::create_symlink(bundle.dir / "outside.icns", icon);
    EXPECT_EQ(verify_app_icon(bundle.bundle).error().text(), "App icon must be a regular file inside its bundle");
    std::filesystem::remove(icon);
    // Once the icon is removed, the failure is an Io error naming the icon path.
    EXPECT_EQ(verify_app_icon(bundle.bundle).error().kind(), PackageError::Kind::Io);
    EXPECT_EQ(verify_app_icon(bundle.bundle).error().subject(), icon);
}

// The icon itself is a regular file, but the folder it is reached through leaves the bundle, into a
// sibling whose name begins with the bundle's own.
TEST(VerifyAppIcon, AResourcesFolderLinkedOutOfTheBundleIsRefused) {
    IconBundle bundle(ICON_FILE, app_inputs::icon());
    const std::string resources = bundle.bundle + "/Contents/Resources";
    write_file(bundle.dir / "Vesk.app-x/Resources/Vesk.icns", std::string(app_inputs::icon()));
    std::filesystem::remove_all(resources);
    // A relative directory link resolves to Vesk.app-x, whose path begins with the bundle path's
    // text, so a plain prefix check would wrongly accept it.
    std::filesystem::create_directory_symlink("../../Vesk.app-x/Resources", resources);
    EXPECT_EQ(verify_app_icon(bundle.bundle).error().text(), "App icon must be a regular file inside its bundle");
}

TEST(SigningView, AdHocSignsWithADashWithoutHardening) {
    // Without a profile, signing is ad hoc: the identity is a dash, hardening is off and no
    // profile is kept.
    const SigningView view = signing_view(nullptr);
    EXPECT_EQ(view.identity, "-");
    EXPECT_FALSE(view.hardened);
    EXPECT_EQ(view.profile, nullptr);
}

}  // namespace
}  // namespace package::macos
