#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "verification_profile_contract/contract.hpp"

// The parsed release manifest of a replacement release. The release signing checks read only its
// channel and certificate SHA-1; the manifest reader fills the rest.
// It sits in signing/, below replacement/, because those signing checks take it.
namespace package::macos::replacement {

enum class DistributionChannel { development, direct, store };
enum class TelemetryChannel { dev, beta, release };
enum class MarketingPolicy { disabled, direct };

// "development", "direct", "store": the manifest's own words, also where the tool writes them.
std::string_view name(DistributionChannel channel);
std::optional<DistributionChannel> distribution_channel(std::string_view text);
// "dev", "beta", "release".
std::string_view name(TelemetryChannel channel);

// The app's bundle identifier for the channel: the debug one for development, the store one else.
std::string_view bundle_identifier(DistributionChannel channel);

// TEAM_IDENTIFIER, ".", the channel's bundle identifier.
std::string application_identifier(DistributionChannel channel);

struct Manifest {
    std::string version;
    std::string build;
    std::string source_commit;
    std::string certificate_sha1;  // upper case, 40 hex digits
    std::string profile;
    std::string payload_manifest;
    std::optional<std::string> installer_certificate_sha1;
    std::optional<verification_profile_contract::Input> verification_profile;
    MarketingPolicy marketing_policy = MarketingPolicy::disabled;
    DistributionChannel channel = DistributionChannel::development;
    TelemetryChannel telemetry_channel = TelemetryChannel::dev;
};

}  // namespace package::macos::replacement
