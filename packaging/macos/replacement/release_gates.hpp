#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "formats/json.hpp"
#include "packaging/macos/environment_lookup.hpp"
#include "packaging/macos/error.hpp"
#include "packaging/macos/host.hpp"
#include "packaging/macos/replacement/payload_manifest.hpp"
#include "packaging/macos/signing/release_manifest.hpp"

// The gates a replacement release passes, in a fixed order, before the packaging run.
namespace package::macos::replacement {

// `package --replacement`: the gates, the signing scratch, the packaging run and the clean-up of
// an incomplete bundle.
Status build(const std::string& root, const std::string& manifest_path, Host& host, const EnvironmentLookup& lookup);

// Exactly 40 hexadecimal digits, either case.
bool hex40(std::string_view text);
// ASCII letters in upper case, the rest unchanged.
std::string upper(std::string text);

// The named member as a non-empty text, else "Replacement manifest needs {}".
Result<std::string> text(const formats::json::Value& object, std::string_view key);

using Version = std::tuple<std::uint16_t, std::uint16_t, std::uint16_t>;
Result<Version> version(std::string_view text);
Result<std::uint32_t> build_number(std::string_view text);

// Absent or "disabled" is disabled; "direct" only for a direct release to the release channel.
Result<MarketingPolicy> parse_marketing_policy(const formats::json::Value* member, DistributionChannel channel,
                                               TelemetryChannel telemetry);

// The manifest's verification profile read as the contract reads it, where the channel allows one.
Result<std::optional<verification_profile_contract::Input>> manifest_verification(
    const formats::json::Value& document, DistributionChannel channel, MarketingPolicy marketing);

// The parsed members of a release manifest, judged against `now` (seconds since the epoch).
Result<Manifest> read_manifest(const formats::json::Value& document, std::int64_t now);

// The candidate channel rules, then the payload manifest's admission; the admitted qualification.
Result<std::optional<verification_profile_contract::CandidateQualification>> payload_admission(
    const Manifest& manifest, const payload_manifest::PayloadManifest& payload);

// The tool's own provenance says it was built clean, in release mode, from this commit and tree
// (it becomes the installer helper of a direct release).
Status helper_provenance(const formats::json::Value& provenance, std::string_view source_commit,
                         std::string_view tree);

// The eleven compiler and linker variables of the process environment must be unset or empty.
Status compiler_variables(const EnvironmentLookup& environment);

// The test apps' gate: the ambient ONNX Runtime overrides, then the compiler variables.
Status build_environment(const EnvironmentLookup& environment);

}  // namespace package::macos::replacement
