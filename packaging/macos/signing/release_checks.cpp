/*
 * Checks a release's signing inputs against its manifest. validate_profile reads a decoded
 * provisioning profile for team, platform, expiry, application identifier, Keychain groups and the
 * device rules of the manifest's channel. validate_identity finds the manifest's certificate in a
 * listing of signing identities and checks that its name fits the channel. validate_certificate
 * confirms that the profile embeds that certificate and that its subject names the team. The small
 * helpers turn plist values into typed results and fail on a wrong type rather than treating it as
 * absent.
 */
#include "packaging/macos/signing/release_checks.hpp"

#include <string_view>

#include <fmt/format.h>

#include "packaging/macos/files.hpp"
#include "packaging/macos/plist_text.hpp"
#include "packaging/macos/signing/signing_input.hpp"
#include "packaging/settings.hpp"

namespace package::macos::replacement {

namespace {

using formats::plist::Dictionary;
using formats::plist::Value;

constexpr std::string_view NOT_AUTHORISED = "Profile does not authorize the native identity and private Keychain group";
constexpr std::size_t MAX_PROFILE_CERTIFICATES = 16;
constexpr std::size_t MAX_CERTIFICATE_BYTES = 65536;
// Seconds between the Unix epoch and the property-list reference date 2001-01-01.
constexpr long double REFERENCE_DATE = 978307200.0L;

// Exactly one string, equal to `expected`.
Result<bool> single_string(const Dictionary& profile, std::string_view key, std::string_view expected) {
    // Fails outright when the key is missing or is not an array of strings; a list of two strings,
    // even one that matches, gives false.
    const auto values = TRY(strings(profile, key));
    return values.size() == 1 && values.front() == expected;
}

const std::string* string_at(const Dictionary& dictionary, std::string_view key) {
    const Value* value = dictionary.find(key);
    return value ? value->as_string() : nullptr;
}

// The debugging flag: `get-task-allow`, and only when that is not set, the sandbox's own key.
Result<bool> debugging(const Dictionary& entitlements) {
    // A true get-task-allow returns at once without reading the second key; a non-Boolean second
    // key therefore fails only when the first key is absent or false.
    if (TRY(optional_boolean(entitlements, "get-task-allow"))) return true;
    return optional_boolean(entitlements, "com.apple.security.get-task-allow");
}

bool expires_after(const formats::plist::Date& expiration, std::chrono::system_clock::time_point now) {
    const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    const long double current = static_cast<long double>(since_epoch) / 1e9L;
    // Plist dates count seconds from 2001, so the offset moves them onto Unix time. Example:
    // seconds 0 means Unix 978307200, and a now of exactly that instant is not after it; expiry
    // must be strictly later.
    return static_cast<long double>(expiration.seconds) + REFERENCE_DATE > current;
}

Status channel_fits(DistributionChannel channel, bool devices, bool all_devices, bool debug) {
    bool fits = false;
    switch (channel) {
        // Development requires a device list and allows debugging; direct requires all devices
        // with no list and no debugging; store allows neither devices nor debugging.
        case DistributionChannel::development: fits = devices && !all_devices; break;
        case DistributionChannel::direct: fits = all_devices && !devices && !debug; break;
        case DistributionChannel::store: fits = !all_devices && !devices && !debug; break;
    }
    if (!fits) return invalid("Provisioning profile does not match the distribution channel");
    return {};
}

bool subject_names_team(std::string_view subject) {
    const std::string wanted = fmt::format("OU={}", settings::TEAM_IDENTIFIER);
    // Splits the subject at commas and requires one trimmed part to be exactly "OU=" followed by
    // the team: in "CN=x, OU=T, O=y" the second part matches.
    std::string_view rest = trim(subject);
    while (true) {
        const std::size_t comma = rest.find(',');
        if (trim(rest.substr(0, comma)) == wanted) return true;
        if (comma == std::string_view::npos) return false;
        rest.remove_prefix(comma + 1);
    }
}

}  // namespace

std::string fingerprint_text(std::string_view output) {
    // Takes everything after the first "=" with the colons removed; output with no "=" gives an
    // empty string.
    const std::string_view text = trim(output);
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) return {};
    std::string value;
    for (char c : text.substr(equals + 1))
        if (c != ':') value += c;
    return value;
}

Result<std::vector<std::string>> strings(const Dictionary& dictionary, std::string_view key) {
    const Value* value = dictionary.find(key);
    const formats::plist::Array* array = value ? value->as_array() : nullptr;
    // A missing key and a non-array value both fail; one non-string item fails the whole list,
    // while an empty array gives an empty list.
    if (!array) return invalid(fmt::format("Profile needs {}", key));
    std::vector<std::string> result;
    for (const Value& item : *array) {
        const std::string* text = item.as_string();
        if (!text) return invalid("Invalid profile array");
        result.push_back(*text);
    }
    return result;
}

Result<bool> optional_boolean(const Dictionary& dictionary, std::string_view key) {
    const Value* value = dictionary.find(key);
    // Absence counts as false; only a present value of the wrong type fails.
    if (!value) return false;
    const bool* flag = value->as_boolean();
    if (!flag) return invalid(fmt::format("Profile {} must be a Boolean", key));
    return *flag;
}

bool matches_pattern(std::string_view pattern, std::string_view value) { return authorized(pattern, value); }

const std::vector<std::string_view>& accepted_names(DistributionChannel channel) {
    static const std::vector<std::string_view> development{"Apple Development:"};
    static const std::vector<std::string_view> direct{"Developer ID Application:"};
    static const std::vector<std::string_view> store{"Apple Distribution:", "3rd Party Mac Developer Application:"};
    switch (channel) {
        case DistributionChannel::development: return development;
        case DistributionChannel::direct: return direct;
        case DistributionChannel::store: return store;
    }
    // Reached only for a value outside the three enumerators.
    return development;
}

Status validate_profile(const Dictionary& profile, const Manifest& manifest,
                        std::chrono::system_clock::time_point now) {
    // Value types are checked first; every authorization failure after that reports the same
    // message, whatever the cause.
    const Value* expiration_value = profile.find("ExpirationDate");
    const formats::plist::Date* expiration = expiration_value ? expiration_value->as_date() : nullptr;
    if (!expiration) return invalid("Profile expiration missing");
    const Value* entitlements_value = profile.find("Entitlements");
    const Dictionary* entitlements = entitlements_value ? entitlements_value->as_dictionary() : nullptr;
    if (!entitlements) return invalid("Profile entitlements missing");
    const std::string application = application_identifier(manifest.channel);

    if (!TRY(single_string(profile, "TeamIdentifier", settings::TEAM_IDENTIFIER))) return invalid(std::string(NOT_AUTHORISED));
    if (!TRY(single_string(profile, "ApplicationIdentifierPrefix", settings::TEAM_IDENTIFIER)))
        return invalid(std::string(NOT_AUTHORISED));
    if (!TRY(single_string(profile, "Platform", "OSX"))) return invalid(std::string(NOT_AUTHORISED));
    if (!expires_after(*expiration, now)) return invalid(std::string(NOT_AUTHORISED));

    const std::string* team = string_at(*entitlements, "com.apple.developer.team-identifier");
    const std::string* identifier = string_at(*entitlements, "com.apple.application-identifier");
    // The profile's application identifier is treated as a pattern and matched against this app's
    // identifier.
    if (!team || *team != settings::TEAM_IDENTIFIER || !identifier || !matches_pattern(*identifier, application))
        return invalid(std::string(NOT_AUTHORISED));
    bool group_fits = false;
    // At least one group must match the application; other groups in the profile are allowed.
    for (const std::string& group : TRY(strings(*entitlements, "keychain-access-groups")))
        group_fits = group_fits || matches_pattern(group, application);
    if (!group_fits) return invalid(std::string(NOT_AUTHORISED));

    const bool debug = TRY(debugging(*entitlements));
    const bool all_devices = TRY(optional_boolean(profile, "ProvisionsAllDevices"));
    // Only the presence of the key counts, whatever its type or length.
    const bool devices = profile.find("ProvisionedDevices") != nullptr;
    return channel_fits(manifest.channel, devices, all_devices, debug);
}

Status validate_identity(std::string_view identities, const Manifest& manifest) {
    for (std::string_view line : output_lines(identities)) {
        const auto words = white_space_words(line);
        // The second word of a listing line is compared with the certificate's SHA-1, ignoring
        // case. The first matching line decides, and the accepted name prefix may appear anywhere
        // in that line.
        if (words.size() < 2 || !same_ignoring_case(words[1], manifest.certificate_sha1)) continue;
        for (std::string_view accepted : accepted_names(manifest.channel))
            if (line.find(accepted) != std::string_view::npos) return {};
        return invalid("Signing certificate does not match the channel and native team");
    }
    return invalid("Requested signing identity is unavailable");
}

Status validate_certificate(Host& host, const Dictionary& profile, const Manifest& manifest,
                            const std::string& scratch) {
    const Value* certificates_value = profile.find("DeveloperCertificates");
    const formats::plist::Array* certificates = certificates_value ? certificates_value->as_array() : nullptr;
    if (!certificates || certificates->empty() || certificates->size() > MAX_PROFILE_CERTIFICATES)
        return invalid("Profile certificates missing");
    const std::string file = scratch + "/profile-certificate.der";
    bool matched = false;
    // Each certificate overwrites the same file, and the loop stops at a match, so the file still
    // holds the matched certificate when its subject is read. A malformed item before the match
    // fails the whole check.
    for (const Value& item : *certificates) {
        const formats::plist::Data* data = item.as_data();
        if (!data || data->bytes.size() > MAX_CERTIFICATE_BYTES) return invalid("Invalid profile certificate");
        TRY_VOID(write_whole(file, data->bytes));
        const std::string print = TRY(
            run(host, "/usr/bin/openssl", {"x509", "-inform", "DER", "-in", file, "-noout", "-sha1", "-fingerprint"}));
        // An empty parsed fingerprint is still compared like any other value.
        if (same_ignoring_case(fingerprint_text(print), manifest.certificate_sha1)) {
            matched = true;
            break;
        }
    }
    if (!matched) return invalid("Profile does not authorize the requested signing certificate");
    const std::string subject = TRY(run(
        host, "/usr/bin/openssl", {"x509", "-inform", "DER", "-in", file, "-noout", "-subject", "-nameopt", "RFC2253"}));
    if (!subject_names_team(subject)) return invalid("Signing certificate organizational unit is not the native team");
    return {};
}

}  // namespace package::macos::replacement
