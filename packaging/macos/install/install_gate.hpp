#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "formats/json.hpp"
#include "packaging/macos/error.hpp"

// The installation-validation gate: a release may be published only with a fresh proof of a
// passed install smoke test that names exactly this release and whose artifacts are unchanged.
namespace package::macos::install_gate {

// The gate at the current time.
Status verify(const formats::json::Value& record, const std::string& release_directory);

// The gate at `now`, whole seconds since the Unix epoch: reads install-validation.json in the
// release directory and verifies it.
Status verify_at(const formats::json::Value& record, const std::string& release_directory, std::uint64_t now);

// The proof's own rules against the release record.
Status verify_proof(const formats::json::Value& record, const formats::json::Value& proof, std::uint64_t now);

// An absolute, non-empty regular file whose SHA-256 is the expected 64 lowercase hex digits.
Status verify_file(const std::string& path, std::string_view expected);

// A string member that is not empty once white space is trimmed; the text itself, untrimmed.
Result<std::string> text(const formats::json::Value& object, std::string_view key);

}  // namespace package::macos::install_gate
