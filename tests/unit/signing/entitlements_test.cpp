/*
 * Tests for the signing entitlements: the compact document generated for a team, the
 * capability-only document for resources, two validators and the codesign argument lists.
 * validate_entitlements checks a whole document for exactly the identity keys plus calendar, audio
 * input and Mail automation, each set true. validate_input_entitlements checks a supplied file,
 * lets the audio and Mail keys be absent, and wraps its core message in a fixed explanation. Each
 * table case names one document and the message it must produce, and an empty message means the
 * document passes.
 */
#include <gtest/gtest.h>

#include "packaging/macos/signing/entitlements.hpp"
#include "packaging/settings.hpp"

namespace package::macos {
namespace {

const std::string TEAM = "ABCDE12345";
const std::string ONLY =
    "Signing entitlements must contain only this Vesk app's identity, team, private Keychain group, Calendar "
    "access, audio input and Mail automation";
const std::string CALENDAR = "Signing entitlements must enable Calendar and Reminders access";
const std::string AUDIO = "Signing entitlements must enable microphone audio input";
const std::string MAIL = "Signing entitlements must enable Mail automation";

// Team, a dot, then the direct-channel bundle identifier; it is also the only keychain group.
std::string app_id() { return TEAM + "." + std::string(settings::DIRECT_APP_IDENTIFIER); }

// Expected supplied-file error: the core message between a fixed prefix and a sentence on the
// audio and Mail keys.
std::string wrapped(const std::string& inner) {
    return "VESK_MAC_ENTITLEMENTS: " + inner +
           ". com.apple.security.device.audio-input and com.apple.security.automation.apple-events must each be a "
           "single Boolean true when supplied; a missing value is added only to generated signing metadata.";
}

// Wraps keys in a plist with line breaks, unlike the single-line generated form.
std::string plist(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + body + "</dict>\n</plist>\n";
}

// The three identity keys, with one keychain group equal to the application identifier.
std::string identity_keys() {
    return "<key>com.apple.application-identifier</key><string>" + app_id() +
           "</string>\n<key>com.apple.developer.team-identifier</key><string>" + TEAM +
           "</string>\n<key>keychain-access-groups</key>\n<array>\n\t<string>" + app_id() + "</string>\n</array>\n";
}

const std::string CAL_TRUE = "<key>com.apple.security.personal-information.calendars</key><true/>\n";
const std::string AUDIO_TRUE = "<key>com.apple.security.device.audio-input</key><true/>\n";
const std::string MAIL_TRUE = "<key>com.apple.security.automation.apple-events</key><true/>\n";

TEST(Entitlements, GeneratedDocumentIsCompact) {
    const std::string xml = entitlement_xml(TEAM);
    EXPECT_TRUE(xml.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>"
                                "com.apple.application-identifier</key><string>" +
                                app_id()));
    EXPECT_TRUE(xml.ends_with("<key>com.apple.security.automation.apple-events</key><true/></dict></plist>\n"));
    // Two newlines in all, one after the XML declaration and one at the end, so everything between
    // sits on one line.
    EXPECT_EQ(count_occurrences(xml, "\n"), 2u);
    EXPECT_NE(xml.find("<key>keychain-access-groups</key><array><string>" + app_id() + "</string></array>"),
              std::string::npos);
}

TEST(Entitlements, ResourceDocumentHoldsTheThreeCapabilities) {
    // No identity keys here, only the three capabilities set true.
    EXPECT_EQ(resource_entitlement_xml(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>com.apple.security.personal-information.calendars</key><true/>"
              "<key>com.apple.security.device.audio-input</key><true/>"
              "<key>com.apple.security.automation.apple-events</key><true/></dict></plist>\n");
}

TEST(Entitlements, GeneratedDocumentPassesOnlyForItsTeam) {
    EXPECT_TRUE(validate_entitlements(entitlement_xml(TEAM), TEAM));
    // The same document under another team fails with the general message, not a team-specific
    // one.
    auto other = validate_entitlements(entitlement_xml(TEAM), "ZZZZZ99999");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), PackageError::invalid(ONLY));
}

struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: passes
};

// Makes gtest print a case by its name in failure output.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class WholeDocument : public ::testing::TestWithParam<Case> {};

TEST_P(WholeDocument, Verdict) {
    auto result = validate_entitlements(GetParam().text, TEAM);
    if (GetParam().error.empty()) {
        EXPECT_TRUE(result) << result.error().text();
    } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), GetParam().error);
    }
}

// Line breaks and tabs between a key and its value are accepted; a false or repeated calendar key
// fails the calendar rule rather than the general one; an added key, a second identical keychain
// group, another application or another team fail the general rule; text without the plist wrapper
// still reaches the Mail check; an integer team and an escaped key get their own messages.
INSTANTIATE_TEST_SUITE_P(
    Table, WholeDocument,
    ::testing::Values(
        Case{"pretty_six", plist(identity_keys() + CAL_TRUE + AUDIO_TRUE + MAIL_TRUE), ""},
        Case{"calendar_after_line_break_and_tabs",
             plist(identity_keys() + "<key>com.apple.security.personal-information.calendars</key>\n\t\t<true/>\n" +
                   AUDIO_TRUE + MAIL_TRUE),
             ""},
        Case{"calendar_false",
             plist(identity_keys() + "<key>com.apple.security.personal-information.calendars</key><false/>\n" +
                   AUDIO_TRUE + MAIL_TRUE),
             CALENDAR},
        Case{"calendar_twice", plist(identity_keys() + CAL_TRUE + CAL_TRUE + AUDIO_TRUE + MAIL_TRUE), CALENDAR},
        Case{"audio_missing", plist(identity_keys() + CAL_TRUE + MAIL_TRUE), AUDIO},
        Case{"mail_at_end_of_text", identity_keys() + CAL_TRUE + AUDIO_TRUE +
                                        "<key>com.apple.security.automation.apple-events</key>", MAIL},
        Case{"seventh_key",
             plist(identity_keys() + CAL_TRUE + AUDIO_TRUE + MAIL_TRUE +
                   "<key>com.apple.security.app-sandbox</key><true/>\n"),
             ONLY},
        Case{"two_groups",
             plist("<key>com.apple.application-identifier</key><string>" + app_id() +
                   "</string><key>com.apple.developer.team-identifier</key><string>" + TEAM +
                   "</string><key>keychain-access-groups</key><array><string>" + app_id() + "</string><string>" +
                   app_id() + "</string></array>" + CAL_TRUE + AUDIO_TRUE + MAIL_TRUE),
             ONLY},
        Case{"wrong_application",
             plist("<key>com.apple.application-identifier</key><string>" + TEAM +
                   ".other</string><key>com.apple.developer.team-identifier</key><string>" + TEAM +
                   "</string><key>keychain-access-groups</key><array><string>" + app_id() + "</string></array>" +
                   CAL_TRUE + AUDIO_TRUE + MAIL_TRUE),
             ONLY},
        Case{"other_team",
             plist("<key>com.apple.application-identifier</key><string>" + app_id() +
                   "</string><key>com.apple.developer.team-identifier</key><string>ZZZZZ99999"
                   "</string><key>keychain-access-groups</key><array><string>" +
                   app_id() + "</string></array>" + CAL_TRUE + AUDIO_TRUE + MAIL_TRUE),
             ONLY},
        Case{"team_as_integer",
             plist("<key>com.apple.application-identifier</key><string>" + app_id() +
                   "</string><key>com.apple.developer.team-identifier</key><integer>1</integer>"
                   "<key>keychain-access-groups</key><array><string>" +
                   app_id() + "</string></array>" + CAL_TRUE + AUDIO_TRUE + MAIL_TRUE),
             "Signing metadata has an unexpected field type"},
        Case{"escaped_key", plist("<key>com.apple&amp;x</key><true/>" + CAL_TRUE + AUDIO_TRUE + MAIL_TRUE),
             "Bundle plist keys must use literal XML text"}));

class SuppliedFile : public ::testing::TestWithParam<Case> {};

TEST_P(SuppliedFile, Verdict) {
    auto result = validate_input_entitlements(GetParam().text, TEAM);
    if (GetParam().error.empty()) {
        EXPECT_TRUE(result) << result.error().text();
    } else {
        ASSERT_FALSE(result);
        // The failure must equal the wrapped invalid error as a whole, not only match its text.
        EXPECT_EQ(result.error(), PackageError::invalid(wrapped(GetParam().error)));
    }
}

// Identity and calendar keys alone pass; audio may be absent but not false, calendars may not be
// absent, and text with no plist dictionary gets its own message.
INSTANTIATE_TEST_SUITE_P(
    Table, SuppliedFile,
    ::testing::Values(Case{"identity_and_calendars_only", plist(identity_keys() + CAL_TRUE), ""},
                      Case{"all_six", plist(identity_keys() + CAL_TRUE + AUDIO_TRUE + MAIL_TRUE), ""},
                      Case{"audio_false",
                           plist(identity_keys() + CAL_TRUE + "<key>com.apple.security.device.audio-input</key><false/>"),
                           AUDIO},
                      Case{"no_dictionary", identity_keys() + CAL_TRUE, "Signing entitlements have no dictionary"},
                      Case{"added_key",
                           plist(identity_keys() + CAL_TRUE + "<key>com.apple.security.app-sandbox</key><true/>"),
                           ONLY},
                      Case{"no_calendars", plist(identity_keys()), CALENDAR}));

// Hardened signing inserts the runtime option and a timestamp before the path, which stays last in
// both lists.
TEST(CodeSigningArguments, PlainAndHardened) {
    EXPECT_EQ(code_signing_arguments("/b/Vesk.app", "-", false),
              (std::vector<std::string>{"--force", "--sign", "-", "/b/Vesk.app"}));
    EXPECT_EQ(code_signing_arguments("/b/Vesk.app", "-", true),
              (std::vector<std::string>{"--force", "--sign", "-", "--options", "runtime", "--timestamp", "/b/Vesk.app"}));
}

}  // namespace
}  // namespace package::macos
