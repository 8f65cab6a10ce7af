#pragma once
#include <string>
#include <vector>

#include "packaging/macos/build/update_inputs.hpp"
#include "packaging/macos/build_settings_record.hpp"
#include "packaging/macos/environment_lookup.hpp"
#include "packaging/macos/error.hpp"
#include "packaging/macos/host.hpp"
#include "packaging/macos/signing/signing_input.hpp"
#include "packaging/macos/signing/sparkle.hpp"

namespace package::macos {

// Settings of --build/--run [--release]: Usage for any other words, else the first failing check.
Result<BuildSettings> build_arguments(const std::string& root, const std::vector<std::string>& arguments,
                                      const EnvironmentLookup& lookup);

// Whether build_arguments gives these words an update feed, which embeds the update public key:
// build words with a Developer ID. Reads nothing else, so it can decide before any work.
bool carries_update_feed(const std::vector<std::string>& arguments, const EnvironmentLookup& lookup);

// Settings of a Developer ID release build; the Keychain is asked only when VESK_MAC_DEVELOPER_ID
// is unset in `environment`.
Result<BuildSettings> release_arguments(Host& host, const std::string& root,
                                        const EnvironmentLookup& environment = process_environment());

// Refuses the first ambient ONNX Runtime override that is set.
Status native_runtime_environment(const EnvironmentLookup& lookup);

// The release view: VESK_MAC_DEVELOPER_ID answers `developer_id`, every other name `environment`.
EnvironmentLookup release_lookup(std::string developer_id, EnvironmentLookup environment);

namespace replacement {
// The replacement view: every "VESK_" name but VESK_ORT_INTEL_INPUT is absent.
EnvironmentLookup replacement_settings(EnvironmentLookup environment = process_environment());
}  // namespace replacement

}  // namespace package::macos
