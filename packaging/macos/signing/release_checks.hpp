#pragma once
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "formats/plist.hpp"
#include "packaging/macos/error.hpp"
#include "packaging/macos/host.hpp"
#include "packaging/macos/signing/release_manifest.hpp"

// The release's signing material proved against its manifest before anything is built: the
// profile fits the channel, the team and the app; the certificate is a valid Keychain identity
// whose name fits the channel; the profile carries that very certificate, issued to the team.
namespace package::macos::replacement {

// The profile dictionary as decoded by `security cms -D`; `now` is taken once by the caller.
Status validate_profile(const formats::plist::Dictionary& profile, const Manifest& manifest,
                        std::chrono::system_clock::time_point now);

// `identities` is the standard output of `security find-identity -v -p codesigning`.
Status validate_identity(std::string_view identities, const Manifest& manifest);

// Writes each profile certificate to `profile-certificate.der` in the scratch directory and asks
// openssl for its fingerprint and subject.
Status validate_certificate(Host& host, const formats::plist::Dictionary& profile, const Manifest& manifest,
                            const std::string& scratch);

// The key's value as an array of strings.
Result<std::vector<std::string>> strings(const formats::plist::Dictionary& dictionary, std::string_view key);
// Absent is false; a Boolean is its value; anything else is refused.
Result<bool> optional_boolean(const formats::plist::Dictionary& dictionary, std::string_view key);
// Exact equality, or a "prefix*" pattern whose prefix begins the value.
bool matches_pattern(std::string_view pattern, std::string_view value);

// The text after the first "=" of a trimmed `openssl x509 -fingerprint` answer, colons removed;
// empty without a "=".
std::string fingerprint_text(std::string_view output);

// The certificate names a Keychain identity of the channel carries, in order.
const std::vector<std::string_view>& accepted_names(DistributionChannel channel);

}  // namespace package::macos::replacement
