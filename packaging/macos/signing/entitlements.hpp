#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "packaging/macos/error.hpp"

// The fixed vocabulary of the app's code signature: the generated entitlements documents, their
// literal-text checks and the one form of a codesign signing command.
namespace package::macos {

// "{team}.{DIRECT_APP_IDENTIFIER}": the app's application identifier and its one Keychain group.
std::string application_identifier(std::string_view team);

// The entitlements of provisioned signing: all six keys, compact.
std::string entitlement_xml(std::string_view team);

// Only the three capabilities: Developer ID signing without a provisioning profile.
std::string resource_entitlement_xml();

// Exactly the app's six entitlements for the team.
Status validate_entitlements(std::string_view text, std::string_view team);

// One capability each: the key once, followed after white space by <true/>.
Status validate_calendar_entitlement(std::string_view text);
Status validate_audio_input_entitlement(std::string_view text);
Status validate_mail_entitlement(std::string_view text);

// The developer's VESK_MAC_ENTITLEMENTS text, with the two capabilities it may leave out added
// for the check only.
Status validate_input_entitlements(std::string_view text, std::string_view team);

// codesign --force --sign IDENTITY [--options runtime --timestamp] PATH, without the program.
std::vector<std::string> code_signing_arguments(const std::string& path, const std::string& identity, bool hardened);

// Non-overlapping occurrences of `needle` in `text`.
std::size_t count_occurrences(std::string_view text, std::string_view needle);

// Whether "<key>KEY</key>" occurs exactly once and is followed, after white space, by `element`.
bool single_key_followed_by(std::string_view text, std::string_view key, std::string_view element);

}  // namespace package::macos
