#pragma once
// The qualified Intel ONNX Runtime input: the pinned descriptor and archive, a private per-run
// copy of the archive bound to one exact build command, and the receipts that record it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "packaging/macos/host.hpp"
#include "packaging/macos/ort_prepared.hpp"
#include "platform/descriptor.hpp"

namespace package::macos {
struct BuildSettings;
}  // namespace package::macos

namespace package::macos::ort_input {

// The file name of the pinned archive beside its descriptor.
inline constexpr std::string_view ARCHIVE_NAME = "onnxruntime-1.28.0-x86_64-coreml-v1.a";
// The read limit of the descriptor and of the build-script outputs of a qualified build.
inline constexpr std::uint64_t DESCRIPTOR_LIMIT = 262144;

// The qualified Intel descriptor path named by VESK_ORT_INTEL_INPUT, checked but not read:
// absent when the variable is unset.
Result<std::optional<std::string>> configured(const std::optional<std::string>& value);

// Opens a nonempty regular file of at most `limit` bytes for reading, without following a
// final link.
Result<platform::Descriptor> open_file(const std::string& path, std::uint64_t limit);

// The SHA-256 of a file that must be exactly `size` bytes long, as 64 lowercase hex digits.
Result<std::string> digest(const std::string& path, std::uint64_t size);

// The UTF-8 text of a bounded file.
Result<std::string> read_text(const std::string& path, std::uint64_t limit);

// Proves the descriptor and the archive against the pins and makes this run's private copy in
// <build directory>/qualified-native-inputs.
Result<Prepared> prepare_with(const std::string& descriptor, const std::string& build_directory);

// The constant description of the pinned input, without a private copy.
nlohmann::json raw_receipt();

// Writes the value, pretty-printed, to a new file intel-build-{pid}-{n}.json in `directory`.
Result<std::string> write_build_receipt(const std::string& directory, const nlohmann::json& value);

// Records what a qualified Intel build compiled into the bundle's executable.
Status record_bundle_input(const std::string& bundle, const std::string& receipt_directory,
                           const std::string& source_commit, const nlohmann::json& native_input);

// Runs one build command. A build that is not explicitly x86_64 simply runs through the host
// and has no receipt; an x86_64 build is the qualified Intel build and returns its receipt.
Result<std::optional<nlohmann::json>> build_with_pins(Host& host, const std::string& root,
                                                      const BuildSettings& settings, Invocation invocation);

// The pieces of the qualified build's proofs, open for their tests.

// The parsed descriptor names the pinned archive, origin and native configuration.
Status qualified_producer(const nlohmann::json& descriptor);
// The resolved node of the one package with this name, version and source.
Result<nlohmann::json> graph_node(const nlohmann::json& metadata, std::string_view name, std::string_view version,
                                  std::string_view source);
// The node's features are exactly the eleven api- names and `further`.
Status exact_features(const nlohmann::json& node, std::initializer_list<std::string_view> further);
// `from` depends on `to` as a normal dependency.
Status normal_edge(const nlohmann::json& from, const nlohmann::json& to);
// The one ort-sys build-script output under `build` that names this run's private directory and
// proves the qualified link: {"directives", "path", "sha256"}.
Result<nlohmann::json> link_directives(const std::string& build, const std::string& private_directory);

}  // namespace package::macos::ort_input
