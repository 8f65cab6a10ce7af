/*
 * Maps the channel enums to and from the manifest's words, and derives the channel's bundle and
 * application identifiers from the settings constants.
 */
#include "packaging/macos/signing/release_manifest.hpp"

#include "packaging/settings.hpp"

namespace package::macos::replacement {

std::string_view name(DistributionChannel channel) {
    switch (channel) {
        case DistributionChannel::development: return "development";
        case DistributionChannel::direct: return "direct";
        case DistributionChannel::store: return "store";
    }
    // Reached only for a value outside the enumerators; such a value is named "development", the
    // same as the default channel.
    return "development";
}

std::string_view name(TelemetryChannel channel) {
    switch (channel) {
        case TelemetryChannel::dev: return "dev";
        case TelemetryChannel::beta: return "beta";
        case TelemetryChannel::release: return "release";
    }
    return "dev";
}

// Tries the three channels in order against the exact text, so matching is case-sensitive and
// "Store" gives nullopt.
std::optional<DistributionChannel> distribution_channel(std::string_view text) {
    for (auto channel : {DistributionChannel::development, DistributionChannel::direct, DistributionChannel::store})
        if (name(channel) == text) return channel;
    return std::nullopt;
}

std::string_view bundle_identifier(DistributionChannel channel) {
    return channel == DistributionChannel::development ? settings::DEBUG_APP_IDENTIFIER
                                                       : settings::STORE_APP_IDENTIFIER;
}

// For the store channel this is TEAM_IDENTIFIER, ".", STORE_APP_IDENTIFIER; both direct and store
// share that result.
std::string application_identifier(DistributionChannel channel) {
    std::string identifier(settings::TEAM_IDENTIFIER);
    identifier += '.';
    identifier += bundle_identifier(channel);
    return identifier;
}

}  // namespace package::macos::replacement
