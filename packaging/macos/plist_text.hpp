#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packaging/macos/error.hpp"

// Checks on the literal XML text of property lists (Info.plist, profile and entitlement XML).
// Nothing here parses XML: a key counts only when written as a literal <key> element.
namespace package::macos {

// The inner text of the element of `kind` that follows the one literal <key>key</key>, as
// written (a view into `xml`).
Result<std::string_view> plist_value(std::string_view xml, std::string_view key, std::string_view kind);

// The items of the string array that follows the key, as written; at most 32.
Result<std::vector<std::string_view>> plist_strings(std::string_view xml, std::string_view key);

// Every "<key" of the text opens a plain <key>name</key> element.
Status literal_plist_keys(std::string_view xml);

// The text declares LSMinimumSystemVersion exactly once, as "14.0".
Status declared_minimum(std::string_view xml);

// Absent when the key is not declared; an empty text when the declaration is not usable.
std::optional<std::string> declared_usage(std::string_view xml, std::string_view key);

// White space removed as the tool's texts count it (Unicode White_Space).
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
inline std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

}  // namespace package::macos
