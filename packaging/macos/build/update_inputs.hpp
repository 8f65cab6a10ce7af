#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "packaging/macos/build_settings_record.hpp"
#include "packaging/macos/environment_lookup.hpp"
#include "packaging/macos/error.hpp"

// Kept in build/, below update/, because the build settings carry the update inputs and read them.
namespace package::macos::update_release {

// The update public key to embed or check; a build without one refuses before any work.
Result<std::string> trusted_key(std::optional<std::string_view> public_key);

// Reads and validates the publishing variables; the first malformed one fails.
Result<Inputs> inputs(const EnvironmentLookup& lookup);

// The value when it is non-empty printable ASCII without spaces.
Result<std::string> text(std::string_view name, const std::string& value);

// The token when it belongs to the release store.
Result<std::string> store_token(const std::string& token);

}  // namespace package::macos::update_release
