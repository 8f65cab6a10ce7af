#pragma once
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "packaging/macos/error.hpp"
#include "packaging/macos/host.hpp"

// Here in the ground, below native/, because the Host seam takes it (run_qualified and
// system_command_with_input); native/ort_input makes it and defines its checks.
namespace package::macos::ort_input {

// The per-run private copy of the pinned archive. Made only by prepare_with; dropping it removes
// nothing, so every run leaves its own directory in the build directory.
class Prepared {
public:
    const std::string& directory() const { return directory_; }
    const std::string& archive() const { return archive_; }

    // Proves that the private directory holds only the copy and the copy the pinned bytes.
    Status verify() const;

    // Accepts only the exact Intel application build, with ORT_LIB_PATH naming the private
    // directory as its one ONNX Runtime override, then proves the copy again.
    Status validate_invocation(const Invocation& invocation) const;

    // The receipt of this input: the pins, the parsed descriptor and the private archive.
    nlohmann::json receipt() const;

private:
    friend Result<Prepared> prepare_with(const std::string& descriptor, const std::string& build_directory);
    Prepared() = default;
    std::string directory_;
    std::string archive_;
    std::string archive_sha256_;
    std::string descriptor_sha256_;
    nlohmann::json producer_;
    std::uint64_t archive_bytes_ = 0;
};

}  // namespace package::macos::ort_input
