#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "packaging/macos/error.hpp"

// The canonical inventory of a finished bundle: every directory, file and link below the root
// with its mode, target, size and digest, sorted by path, and one digest over the whole.
namespace package::macos::replacement {

namespace payload_manifest {

// The bounds of one inventory of a bundle.
struct SealLimits {
    std::uint64_t entries = 20000;
    std::uint64_t path_bytes = 1024;
    std::uint64_t components = 48;
    std::uint64_t total_bytes = 8ull << 30;
    std::uint64_t target_bytes = 1024;
};

class BundleSeal;

// Seals the bundle at `bundle` (canonicalised first).
Result<BundleSeal> seal(const std::string& bundle);
// The same walk under other bounds; the tool itself always uses the defaults.
Result<BundleSeal> seal_within(const std::string& bundle, const SealLimits& limits);

// The digest of the regular file the walk found at `path` with the metadata `walked`: fails,
// rather than follow a link, wait on a FIFO or hash other bytes, when the path no longer holds
// that file with that size.
Result<std::string> checked_digest(const std::string& path, const struct stat& walked);

class BundleSeal {
public:
    // The seal object: entries, schema_version, sha256, total_bytes.
    const nlohmann::json& value() const { return value_; }
    // Seals the bundle again; a different seal means the bundle changed.
    Status verify(const std::string& bundle) const;

private:
    explicit BundleSeal(nlohmann::json value) : value_(std::move(value)) {}
    friend Result<BundleSeal> seal_within(const std::string& bundle, const SealLimits& limits);
    nlohmann::json value_;
};

}  // namespace payload_manifest

// The seal's digest of the bundle, 64 lowercase hex digits.
Result<std::string> bundle_fingerprint(const std::string& bundle);

}  // namespace package::macos::replacement
