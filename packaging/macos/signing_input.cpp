/*
 * Validates the provisioned-signing and Developer ID inputs. Every certificate SHA-1 must be
 * exactly 40 hex digits and is returned upper-cased. signing_arguments reads three environment
 * values through the lookup, and once any of them is set it requires the identity.
 * keychain_developer_id runs security find-identity through the host and requires exactly one
 * distinct Developer ID Application hash in its output. The local helpers split that output into
 * lines and take the hash token from each line.
 */
#include "packaging/macos/signing_input.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "formats/utf8.hpp"
#include "packaging/macos/files.hpp"

namespace package::macos {

namespace {

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool sha1_text(std::string_view text) {
    return text.size() == 40 && std::all_of(text.begin(), text.end(), hex_digit);
}

std::string upper(std::string_view text) {
    std::string result(text);
    for (char& c : result)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return result;
}

bool white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The second token of a line split at runs of white space.
std::optional<std::string_view> second_token(std::string_view line) {
    // On a find-identity line of the form "1) <hash> "Developer ID Application: ..."", token 0 is
    // "1)" and token 1 is the hash. A line with fewer than two tokens gives nothing.
    std::size_t index = 0;
    for (int token = 0; token < 2; ++token) {
        while (index < line.size() && white(line[index])) ++index;
        if (index == line.size()) return std::nullopt;
        std::size_t end = index;
        while (end < line.size() && !white(line[end])) ++end;
        if (token == 1) return line.substr(index, end - index);
        index = end;
    }
    return std::nullopt;
}

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> result;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // A carriage return before the line feed is dropped, so CRLF output still yields a clean
        // token. Text that ends in a line feed gives no empty last line.
        if (line.ends_with('\r')) line.remove_suffix(1);
        result.push_back(line);
        start = end + 1;
    }
    return result;
}

}  // namespace

Result<std::optional<SigningInput>> signing_arguments(const EnvironmentLookup& lookup) {
    const auto identity = lookup("VESK_MAC_SIGNING_IDENTITY");
    const auto profile = lookup("VESK_MAC_PROVISIONING_PROFILE");
    const auto entitlements = lookup("VESK_MAC_ENTITLEMENTS");
    // There is no input only when all three values are unset. Setting just a profile therefore
    // fails on the missing identity.
    if (!identity && !profile && !entitlements) return std::nullopt;
    // Hex digits are ASCII, so the digit test covers the UTF-8 rule.
    if (!identity || !sha1_text(*identity))
        return invalid("VESK_MAC_SIGNING_IDENTITY must be the exact 40-digit certificate SHA-1");
    SigningInput input;
    input.identity = upper(*identity);
    // Each path goes through configured_path with its own variable name, and the first failure
    // ends the call.
    input.profile = TRY(configured_path("VESK_MAC_PROVISIONING_PROFILE", profile));
    input.entitlements = TRY(configured_path("VESK_MAC_ENTITLEMENTS", entitlements));
    return input;
}

Result<std::string> developer_id_value(std::string_view value) {
    if (!sha1_text(value)) return invalid("VESK_MAC_DEVELOPER_ID must be the exact 40-digit certificate SHA-1");
    return upper(value);
}

Result<std::string> keychain_developer_id(Host& host) {
    const std::string output = TRY(run(host, "/usr/bin/security", {"find-identity", "-v", "-p", "codesigning"}));
    std::set<std::string> identities;
    for (std::string_view line : lines(output)) {
        if (line.find("\"Developer ID Application: ") == std::string_view::npos) continue;
        auto token = second_token(line);
        // The set drops a hash printed on several lines, so one certificate listed twice still
        // counts once.
        if (token && sha1_text(*token)) identities.emplace(*token);
    }
    if (identities.empty())
        return invalid("No Developer ID Application certificate is in the Keychain; install the release certificate "
                       "or set VESK_MAC_DEVELOPER_ID");
    if (identities.size() > 1)
        return invalid("Several Developer ID Application certificates are in the Keychain; set VESK_MAC_DEVELOPER_ID "
                       "to the SHA-1 of the one that signs releases");
    return upper(*identities.begin());
}

}  // namespace package::macos
