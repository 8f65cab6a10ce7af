/*
 * Finds keys and values in property-list XML by substring search, not parsing: a key matches only
 * as the exact text <key>name</key>, counted over the whole document whatever its nesting, and its
 * value is the element that follows after white space. literal_plist_keys rejects keys written
 * with markup or entities, which could otherwise hide or fake a match.
 */
#include "packaging/macos/plist_text.hpp"

#include <array>

#include <fmt/format.h>

namespace package::macos {

namespace {

// Cap for plist_strings: a 33rd item fails the whole call instead of being dropped.
constexpr std::size_t MAX_STRINGS = 32;

// UTF-8 forms of the non-ASCII White_Space code points.
constexpr std::array<std::string_view, 17> WIDE_SPACES = {
    "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
    "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
    "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf",
};
constexpr std::array<std::string_view, 2> MORE_SPACES = {"\xe2\x81\x9f", "\xe3\x80\x80"};

// Space plus the bytes tab through carriage return (9 to 13).
bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The length of the white space character that `text` begins (or ends) with, or 0.
std::size_t space_at(std::string_view text, bool at_end) {
    // The single edge byte is tested for ASCII space first. UTF-8 continuation bytes are never in
    // the ASCII range, so a one-byte match cannot split a longer character.
    if (text.empty()) return 0;
    if (ascii_space(at_end ? text.back() : text.front())) return 1;
    auto matches = [&](std::string_view space) { return at_end ? text.ends_with(space) : text.starts_with(space); };
    for (auto space : WIDE_SPACES)
        if (matches(space)) return space.size();
    for (auto space : MORE_SPACES)
        if (matches(space)) return space.size();
    return 0;
}

std::string key_element(std::string_view key) { return fmt::format("<key>{}</key>", key); }

// Non-overlapping occurrences of `needle`; the end of the last one found in `last_end`.
std::size_t occurrences(std::string_view text, std::string_view needle, std::size_t& last_end) {
    std::size_t count = 0;
    // Searching resumes after the whole needle, so overlapping hits are not counted; last_end is
    // written only on a match and otherwise keeps the caller's value.
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) {
        ++count;
        last_end = at + needle.size();
    }
    return count;
}

// The text between `open` at the start of `text` and the first later `close`.
std::optional<std::string_view> enclosed(std::string_view text, std::string_view open, std::string_view close) {
    if (!text.starts_with(open)) return std::nullopt;
    // Nesting is not tracked: for <array><array></array></array> the result ends at the first
    // </array>.
    const std::size_t end = text.find(close, open.size());
    if (end == std::string_view::npos) return std::nullopt;
    return text.substr(open.size(), end - open.size());
}

bool plain_item(std::string_view item) { return item.find_first_of("&<>") == std::string_view::npos; }

}  // namespace

std::string_view trim_start(std::string_view text) {
    while (std::size_t n = space_at(text, false)) text.remove_prefix(n);
    return text;
}

std::string_view trim_end(std::string_view text) {
    while (std::size_t n = space_at(text, true)) text.remove_suffix(n);
    return text;
}

Result<std::string_view> plist_value(std::string_view xml, std::string_view key, std::string_view kind) {
    std::size_t after = 0;
    // The key must occur exactly once anywhere in the text, so a duplicate inside a nested
    // dictionary also fails; for <key>A</key> <string>x</string> with kind string the result is x.
    if (occurrences(xml, key_element(key), after) != 1)
        return invalid("Signing metadata has missing or duplicate fields");
    auto value = enclosed(trim_start(xml.substr(after)), fmt::format("<{}>", kind), fmt::format("</{}>", kind));
    if (!value) return invalid("Signing metadata has an unexpected field type");
    return *value;
}

Result<std::vector<std::string_view>> plist_strings(std::string_view xml, std::string_view key) {
    std::string_view rest = trim(TRY(plist_value(xml, key, "array")));
    std::vector<std::string_view> items;
    while (!rest.empty()) {
        auto item = enclosed(rest, "<string>", "</string>");
        if (!item) return invalid("Signing metadata contains a malformed string array");
        if (!plain_item(*item) || items.size() == MAX_STRINGS) return invalid("Signing metadata array is unsupported");
        items.push_back(*item);
        // Skips the item and both tags. For the item abc that is 3 + 17 = 20 bytes, then leading
        // white space is dropped.
        rest = trim_start(rest.substr(item->size() + std::string_view("<string></string>").size()));
    }
    return items;
}

Status literal_plist_keys(std::string_view xml) {
    constexpr std::string_view open = "<key";
    std::size_t at = xml.find(open);
    while (at != std::string_view::npos) {
        const std::size_t next = xml.find(open, at + open.size());
        // Each piece runs from just after one "<key" to the next, so <keys> or an attribute fails
        // the '>' test, and any < or & before </key> rejects the text.
        const std::string_view piece = xml.substr(at + open.size(), next == std::string_view::npos ? std::string_view::npos : next - at - open.size());
        const std::size_t close = piece.find("</key>");
        if (!piece.starts_with('>') || close == std::string_view::npos ||
            piece.substr(1, close - 1).find_first_of("<&") != std::string_view::npos)
            return invalid("Bundle plist keys must use literal XML text");
        at = next;
    }
    return {};
}

Status declared_minimum(std::string_view xml) {
    TRY_VOID(literal_plist_keys(xml));
    std::size_t after = 0;
    // Only the text right after the single key is examined, so the value must be a literal string
    // element holding exactly 14.0 with no inner spaces.
    if (occurrences(xml, key_element("LSMinimumSystemVersion"), after) != 1)
        return invalid("Bundle must declare exactly one minimum macOS version");
    if (!trim_start(xml.substr(after)).starts_with("<string>14.0</string>"))
        return invalid("Bundle minimum macOS version must be 14.0");
    return {};
}

std::optional<std::string> declared_usage(std::string_view xml, std::string_view key) {
    std::size_t after = 0;
    const std::size_t count = occurrences(xml, key_element(key), after);
    if (count == 0) return std::nullopt;
    // A duplicate key and a key not followed by a string element both give an empty text, which
    // differs from the nullopt returned for an absent key.
    if (count > 1) return std::string();
    auto value = enclosed(trim_start(xml.substr(after)), "<string>", "</string>");
    return value ? std::string(*value) : std::string();
}

}  // namespace package::macos
