/*
 * Turns the command words and an environment lookup into BuildSettings, checking each setting in a
 * fixed order and stopping at the first failure. build_arguments checks the word grammar, refuses
 * ambient ONNX Runtime overrides, then reads the native input, signing, Developer ID, update feed,
 * target directory and update inputs through one lookup. release_arguments and
 * replacement_settings wrap that lookup to change what it answers, so the same checks run over a
 * different view of the environment.
 */
#include "packaging/macos/build/build_settings.hpp"

#include <fmt/format.h>

#include "packaging/build_output.hpp"
#include "packaging/macos/native/ort_input.hpp"

namespace package::macos {

namespace {

struct Words {
    bool release = false;
    bool launch = false;
};

// Accepts one or two words in a fixed order: "--build" or "--run" first, then optionally
// "--release". For {"--run", "--release"} this yields release=true, launch=true, while
// {"--release", "--build"} is refused.
std::optional<Words> grammar(const std::vector<std::string>& arguments) {
    if (arguments.empty() || arguments.size() > 2) return std::nullopt;
    if (arguments[0] != "--build" && arguments[0] != "--run") return std::nullopt;
    if (arguments.size() == 2 && arguments[1] != "--release") return std::nullopt;
    return Words{arguments.size() == 2, arguments[0] == "--run"};
}

// A feed is tied to a Developer ID. VESK_MAC_UPDATE_FEED set without one is refused rather than
// ignored. With one, the set or unset value goes to sparkle::configured_feed, which decides.
Result<std::optional<UpdateFeed>> update_feed(const EnvironmentLookup& lookup, bool developer_id) {
    auto value = lookup("VESK_MAC_UPDATE_FEED");
    if (!developer_id) {
        if (value) return invalid("VESK_MAC_UPDATE_FEED applies to Developer ID builds; set VESK_MAC_DEVELOPER_ID");
        return std::nullopt;
    }
    return TRY(sparkle::configured_feed(value));
}

}  // namespace

Status native_runtime_environment(const EnvironmentLookup& lookup) {
    for (std::string_view name : ORT_OVERRIDES) {
        auto value = lookup(name);
        if (!value) continue;
        // An empty ORT_CXX_STDLIB counts as unset. Any other listed name is refused as soon as the
        // lookup returns a value for it, even an empty one.
        if (name == "ORT_CXX_STDLIB" && value->empty()) continue;
        return invalid(fmt::format(
            "Unset {} before building the Mac app; ambient ONNX runtime overrides are not qualified", name));
    }
    return {};
}

Result<BuildSettings> build_arguments(const std::string& root, const std::vector<std::string>& arguments,
                                      const EnvironmentLookup& lookup) {
    auto words = grammar(arguments);
    if (!words) return usage();
    TRY_VOID(native_runtime_environment(lookup));
    BuildSettings settings;
    settings.release = words->release;
    settings.launch = words->launch;
    settings.ort_input = TRY(ort_input::configured(lookup("VESK_ORT_INTEL_INPUT")));
    settings.signing = TRY(signing_arguments(lookup));
    if (auto developer_id = lookup("VESK_MAC_DEVELOPER_ID")) settings.developer_id = TRY(developer_id_value(*developer_id));
    // Runs only when both are present. A provisioned signing alone or a Developer ID alone passes.
    if (settings.signing && settings.developer_id && settings.signing->identity != *settings.developer_id)
        return invalid("Provisioned and Developer ID signing must use the same certificate");
    // This must follow the Developer ID read, because update_feed refuses a feed when no Developer
    // ID is present.
    settings.update_feed = TRY(update_feed(lookup, settings.developer_id.has_value()));
    settings.target = TRY(target_directory(root, lookup));
    settings.update_inputs = TRY(update_release::inputs(lookup));
    return settings;
}

bool carries_update_feed(const std::vector<std::string>& arguments, const EnvironmentLookup& lookup) {
    return grammar(arguments) && lookup("VESK_MAC_DEVELOPER_ID");
}

EnvironmentLookup release_lookup(std::string developer_id, EnvironmentLookup environment) {
    return [developer_id = std::move(developer_id),
            environment = std::move(environment)](std::string_view name) -> std::optional<std::string> {
        // The lambda owns its moved captures, so the returned lookup stays valid after the
        // caller's arguments are gone.
        if (name == "VESK_MAC_DEVELOPER_ID") return developer_id;
        return environment(name);
    };
}

Result<BuildSettings> release_arguments(Host& host, const std::string& root, const EnvironmentLookup& environment) {
    auto configured = environment("VESK_MAC_DEVELOPER_ID");
    // A value present in the environment, even an empty one, wins, and the Keychain is not
    // consulted.
    std::string developer_id = configured ? std::move(*configured) : TRY(keychain_developer_id(host));
    return build_arguments(root, {"--build", "--release"}, release_lookup(std::move(developer_id), environment));
}

namespace replacement {

EnvironmentLookup replacement_settings(EnvironmentLookup environment) {
    return [environment = std::move(environment)](std::string_view name) -> std::optional<std::string> {
        // Names without the VESK_ prefix, such as ORT_CXX_STDLIB, still reach the real
        // environment, so native_runtime_environment still sees them in a replacement build.
        if (name.starts_with("VESK_") && name != "VESK_ORT_INTEL_INPUT") return std::nullopt;
        return environment(name);
    };
}

}  // namespace replacement

}  // namespace package::macos
