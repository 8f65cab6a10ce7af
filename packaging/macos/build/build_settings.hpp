#pragma once
#include <optional>
#include <string>
#include <vector>

#include "packaging/macos/environment_lookup.hpp"
#include "packaging/macos/error.hpp"
#include "packaging/macos/host.hpp"
#include "packaging/macos/signing/signing_input.hpp"
#include "packaging/macos/signing/sparkle.hpp"
#include "packaging/macos/update/update_release.hpp"

namespace package::macos {

// One app build's settings, made once by the command and lent unchanged to the build steps.
struct BuildSettings {
    std::string target;                     // the build directory
    std::optional<std::string> ort_input;   // qualified Intel descriptor path
    std::optional<SigningInput> signing;    // provisioned signing
    std::optional<std::string> developer_id;  // Developer ID SHA-1, upper case
    std::optional<UpdateFeed> update_feed;  // present exactly with a Developer ID
    update_release::Inputs update_inputs;
    bool release = false;
    bool launch = false;
    bool announce = true;  // prints the bundle's path once it is built
    std::optional<Architecture> architecture;  // absent in every record made here

    // target/macos/{release|debug}/Vesk.app
    std::string destination() const;
    // target/macos/{release|debug}
    std::string bundle_directory() const;
    // macos/{release|debug}, the bundle directory below target
    std::string bundle_folder() const;
};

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
