/*
 * Builds and checks the app's signing entitlements as literal plist text rather than through a
 * parser. entitlement_xml and resource_entitlement_xml join fixed pieces into one compact
 * document, and validate_entitlements checks text against that same shape by counting "<key>" tags
 * and reading values with the plist_text helpers. Both sides share key_element and capabilities,
 * so the form that is written is the form that is searched for. validate_input_entitlements lets a
 * supplied file leave out two capabilities by adding them to a copy before the full check.
 */
#include "packaging/macos/signing/entitlements.hpp"

#include <fmt/format.h>

#include "packaging/macos/plist_text.hpp"
#include "packaging/settings.hpp"

namespace package::macos {

namespace {

constexpr std::string_view DECLARATION = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
constexpr std::string_view OPEN = "<plist version=\"1.0\"><dict>";
constexpr std::string_view CLOSE = "</dict></plist>\n";

constexpr std::string_view CALENDARS = "com.apple.security.personal-information.calendars";
constexpr std::string_view AUDIO_INPUT = "com.apple.security.device.audio-input";
constexpr std::string_view APPLE_EVENTS = "com.apple.security.automation.apple-events";

constexpr std::string_view ONLY_THIS_APP =
    "Signing entitlements must contain only this Vesk app's identity, team, private Keychain group, Calendar "
    "access, audio input and Mail automation";

// The exact tag form used both to emit and to search, so a key written with white space or
// attributes inside the tag is not found by any check.
std::string key_element(std::string_view key) { return fmt::format("<key>{}</key>", key); }

std::string enabled(std::string_view key) { return key_element(key) + "<true/>"; }

// The three capability keys, each set to true, in a fixed order; both generated documents use this
// one string.
std::string capabilities() { return enabled(CALENDARS) + enabled(AUDIO_INPUT) + enabled(APPLE_EVENTS); }

// Fails with the caller's message unless the key occurs exactly once and its next element is
// <true/>, so <false/>, a missing key and a repeated key all fail.
Status capability(std::string_view text, std::string_view key, std::string_view message) {
    if (!single_key_followed_by(text, key, "<true/>")) return invalid(std::string(message));
    return {};
}

}  // namespace

std::size_t count_occurrences(std::string_view text, std::string_view needle) {
    std::size_t count = 0;
    // Each search resumes after the whole match, so overlapping matches are not counted: "aaaa"
    // holds "aa" twice, not three times.
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

bool single_key_followed_by(std::string_view text, std::string_view key, std::string_view element) {
    const std::string needle = key_element(key);
    if (count_occurrences(text, needle) != 1) return false;
    // A count of one means find returns a real position here; only leading white space is skipped
    // before the following element is compared.
    return trim_start(text.substr(text.find(needle) + needle.size())).starts_with(element);
}

// For a team "T1" this gives "T1." followed by DIRECT_APP_IDENTIFIER; the same string is written
// as the application identifier and as the one Keychain group.
std::string application_identifier(std::string_view team) {
    return fmt::format("{}.{}", team, settings::DIRECT_APP_IDENTIFIER);
}

// Six keys in all: application identifier, team identifier, one Keychain group equal to the
// application identifier, and the three capabilities. validate_entitlements accepts exactly this
// count.
std::string entitlement_xml(std::string_view team) {
    const std::string application = application_identifier(team);
    return fmt::format(
        "{}{}<key>com.apple.application-identifier</key><string>{}</string>"
        "<key>com.apple.developer.team-identifier</key><string>{}</string>"
        "<key>keychain-access-groups</key><array><string>{}</string></array>{}{}",
        DECLARATION, OPEN, application, team, application, capabilities(), CLOSE);
}

// Holds only the three capability keys and no team identity, so it would not pass
// validate_entitlements, which requires six keys.
std::string resource_entitlement_xml() { return fmt::format("{}{}{}{}", DECLARATION, OPEN, capabilities(), CLOSE); }

Status validate_calendar_entitlement(std::string_view text) {
    return capability(text, CALENDARS, "Signing entitlements must enable Calendar and Reminders access");
}

Status validate_audio_input_entitlement(std::string_view text) {
    return capability(text, AUDIO_INPUT, "Signing entitlements must enable microphone audio input");
}

Status validate_mail_entitlement(std::string_view text) {
    return capability(text, APPLE_EVENTS, "Signing entitlements must enable Mail automation");
}

Status validate_entitlements(std::string_view text, std::string_view team) {
    TRY_VOID(literal_plist_keys(text));
    TRY_VOID(validate_calendar_entitlement(text));
    TRY_VOID(validate_audio_input_entitlement(text));
    TRY_VOID(validate_mail_entitlement(text));
    // Each capability is already known to occur once, so a total other than six tags catches any
    // extra key, and any repeat among the identity keys.
    if (count_occurrences(text, "<key>") != 6) return invalid(std::string(ONLY_THIS_APP));
    const std::string application = application_identifier(team);
    if (TRY(plist_value(text, "com.apple.application-identifier", "string")) != application)
        return invalid(std::string(ONLY_THIS_APP));
    if (TRY(plist_value(text, "com.apple.developer.team-identifier", "string")) != team)
        return invalid(std::string(ONLY_THIS_APP));
    const auto groups = TRY(plist_strings(text, "keychain-access-groups"));
    // Exactly one group, equal to the application identifier; a second group, even a matching one,
    // fails.
    if (groups.size() != 1 || groups.front() != application) return invalid(std::string(ONLY_THIS_APP));
    return {};
}

namespace {

Status input_under_test(std::string_view text, std::string_view team) {
    TRY_VOID(literal_plist_keys(text));
    // The last "</dict>" is taken as the outer dictionary's close; the added keys are placed just
    // before it.
    const std::size_t close = text.rfind("</dict>");
    if (close == std::string_view::npos) return invalid("Signing entitlements have no dictionary");
    std::string addition;
    // Only absence is tested: a key that is present but false or repeated is left alone and then
    // fails the full check. Calendar access is never added and must be supplied.
    if (text.find(key_element(AUDIO_INPUT)) == std::string_view::npos) addition += enabled(AUDIO_INPUT);
    if (text.find(key_element(APPLE_EVENTS)) == std::string_view::npos) addition += enabled(APPLE_EVENTS);
    const std::string tested = fmt::format("{}{}{}", text.substr(0, close), addition, text.substr(close));
    return validate_entitlements(tested, team);
}

}  // namespace

// The supplied text itself is not changed; any failure is reported with the variable's name and
// the inner message.
Status validate_input_entitlements(std::string_view text, std::string_view team) {
    auto checked = input_under_test(text, team);
    if (checked) return {};
    return invalid(fmt::format(
        "VESK_MAC_ENTITLEMENTS: {}. com.apple.security.device.audio-input and "
        "com.apple.security.automation.apple-events must each be a single Boolean true when supplied; a missing "
        "value is added only to generated signing metadata.",
        checked.error().text()));
}

// Example: a path P, an identity X and hardened set give --force --sign X --options runtime
// --timestamp P; the path is always last.
std::vector<std::string> code_signing_arguments(const std::string& path, const std::string& identity, bool hardened) {
    std::vector<std::string> arguments = {"--force", "--sign", identity};
    if (hardened) arguments.insert(arguments.end(), {"--options", "runtime", "--timestamp"});
    arguments.push_back(path);
    return arguments;
}

}  // namespace package::macos
