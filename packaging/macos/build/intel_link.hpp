#pragma once
// package --link-intel: proves that the app compiles and links for Intel Macs against the
// qualified ONNX Runtime input, without a bundle, a signature or a run, and writes its receipt.
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "packaging/macos/environment_lookup.hpp"
#include "packaging/macos/error.hpp"
#include "packaging/macos/host.hpp"
#include "packaging/macos/source_state.hpp"

namespace package::macos {
struct BuildSettings;
}  // namespace package::macos

namespace package::macos::intel_link {

// The whole command; on success it has printed "Intel compile/link receipt: {path}".
Status build(Host& host, const std::string& root, const std::vector<std::string>& arguments,
             const EnvironmentLookup& lookup);

// A clean checkout at the local main branch: its source state and its tree.
Result<std::pair<SourceState, std::string>> exact_source(Host& host, const std::string& root);

// Proves the outputs of the compile and writes the receipt into the build directory; returns
// the receipt's path.
Result<std::string> finish(Host& host, const std::string& root, const BuildSettings& settings,
                           const std::string& profile, const SourceState& source, const std::string& tree,
                           const nlohmann::json& native_input);

// The record of one x86_64 binary: its digest, deployment minima and otool texts.
Result<nlohmann::json> executable_receipt(Host& host, const std::string& path);

}  // namespace package::macos::intel_link
