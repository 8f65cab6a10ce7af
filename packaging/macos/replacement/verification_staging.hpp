#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "formats/json.hpp"
#include "formats/plist.hpp"
#include "packaging/macos/error.hpp"
#include "packaging/macos/signing/release_manifest.hpp"
#include "verification_profile_contract/contract.hpp"

// The verification profile carried into the bundle twice (a file in Resources and Info.plist
// keys) and proved again after every step that could change it; an ordinary bundle carries none.
namespace package::macos::replacement {

using verification_profile_contract::Record;

// The manifest's profile bound to the identity the build stamped into the Info.plist.
Result<std::optional<Record>> verification_record(const Manifest& manifest, const formats::plist::Dictionary& info);

// One member of the record's JSON object as a property-list value.
Result<formats::plist::Value> verification_field(std::string_view name, const formats::json::Value& value);

// The `VeskVerificationProfile` dictionary: the record's members in byte order.
Result<formats::plist::Dictionary> verification_dictionary(const Record& record);

// The `LSEnvironment` dictionary: the record's four variables in order.
formats::plist::Dictionary verification_environment(const Record& record);

// Writes the profile file, adds the two keys to `info` and proves the result.
Status stage_verification_profile(const std::string& bundle, formats::plist::Dictionary& info,
                                  const std::optional<Record>& record);

// Proves the staged profile and the isolation policy, or that an ordinary bundle has none.
Status verify_verification_profile(const std::string& bundle, const formats::plist::Dictionary& info,
                                   const std::optional<Record>& record);

}  // namespace package::macos::replacement
