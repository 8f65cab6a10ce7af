#pragma once
#include <array>
#include <string>
#include <string_view>

#include "packaging/macos/error.hpp"
#include "packaging/macos/bundle_layout.hpp"
#include "packaging/macos/host.hpp"
#include "packaging/macos/signing/signing_input.hpp"

// Proofs after signing: the signature on disk is read back with codesign and openssl and
// compared with the prepared one.
namespace package::macos {

// Every piece of the Developer ID app's code carries the Developer ID identity, team, Hardened
// Runtime, a secure timestamp and only its expected entitlements.
Status verify_developer_id(Host& host, const std::string& app, const DeveloperIdSigning& signing,
                           bool has_update_feed);

// The provisioned app carries the prepared team, certificate, entitlements and profile.
Status verify_signed_identity(Host& host, const std::string& app, const PreparedSigning& signing);

// The Info.plist declares the login capability exactly once, as Boolean false.
Status verify_login_capability(Host& host, const std::string& info_plist);

}  // namespace package::macos
