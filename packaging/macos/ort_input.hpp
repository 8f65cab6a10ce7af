#pragma once
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "packaging/macos/host.hpp"

namespace package::macos::ort_input {

// The prepared per-run copy of the qualified Intel ONNX Runtime archive, bound to one build.
class Prepared {
public:
    Prepared(std::string archive_copy, std::string archive_sha256)
        : archive_copy_(std::move(archive_copy)), archive_sha256_(std::move(archive_sha256)) {}

    const std::string& archive_copy() const { return archive_copy_; }

    // Accepts only the exact Intel application build, with ORT_LIB_PATH set to the copy, and
    // proves the copy again.
    Status validate_invocation(const Invocation& invocation) const;

    // Proves that the copy still holds the pinned archive.
    Status verify() const;

private:
    std::string archive_copy_;
    std::string archive_sha256_;
};

// The qualified Intel descriptor path named by VESK_ORT_INTEL_INPUT, checked but not read:
// absent when the variable is unset.
Result<std::optional<std::string>> configured(const std::optional<std::string>& value);

}  // namespace package::macos::ort_input

namespace package::macos {
struct BuildSettings;
struct SourceState;
}  // namespace package::macos

namespace package::macos::ort_input {

// Runs one app compile. A build that is not x86_64 simply runs through the host and has no
// receipt; the qualified Intel build is not part of this build yet.
Result<std::optional<nlohmann::json>> build_with_pins(Host& host, const std::string& root,
                                                      const BuildSettings& settings, Invocation invocation);

// Records the bundle's compilation input of a qualified Intel build.
Status record_bundle_input(const std::string& bundle, const std::string& target, const SourceState& source,
                           const nlohmann::json& receipt);

}  // namespace package::macos::ort_input
