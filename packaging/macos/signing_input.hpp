#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "packaging/macos/environment_lookup.hpp"
#include "packaging/macos/error.hpp"
#include "packaging/macos/host.hpp"

namespace package::macos {

// Provisioned signing settings: the certificate SHA-1 (40 upper-case hex digits) and the two
// configured file paths. Nothing here has been read from disk.
struct SigningInput {
    std::string identity;
    std::string profile;
    std::string entitlements;
    bool operator==(const SigningInput&) const = default;
};

// Reads VESK_MAC_SIGNING_IDENTITY, VESK_MAC_PROVISIONING_PROFILE and VESK_MAC_ENTITLEMENTS:
// none set gives no input.
Result<std::optional<SigningInput>> signing_arguments(const EnvironmentLookup& lookup);

// The Developer ID value check: 40 hex digits of VESK_MAC_DEVELOPER_ID, upper-cased.
Result<std::string> developer_id_value(std::string_view value);

// The one Developer ID Application identity of the Keychain, upper-cased, asked through the host.
Result<std::string> keychain_developer_id(Host& host);

}  // namespace package::macos
