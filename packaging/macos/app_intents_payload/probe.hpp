#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "packaging/macos/app_intents_payload.hpp"
#include "packaging/settings.hpp"

// The Zur Odoz probe: App Intents metadata of one stage of the pinned producer, linked into the
// arm64 release and proved before and after signing.
namespace package::macos::app_intents_payload::probe {

// The stages of the probe; each later one declares everything of the earlier ones and more.
enum class Inventory : std::uint8_t {
    new_chat_probe,
    new_chat_open_probe,
    new_chat_open_continue_probe,
    new_chat_open_continue_utilities_probe,
    native_intents_probe,
};

inline constexpr std::size_t INVENTORY_COUNT = 5;

std::string_view name(Inventory inventory);
const settings::ProbeProducerPins& pins(Inventory inventory);

// The normal form of extract.actionsdata whose SHA-256 each stage pins: every declared
// containing identity blanked, then compact JSON with sorted keys.
Result<std::string> normal_form(Inventory inventory, const Value& actionsdata);

// Checks Apple's metadata (version.json and extract.actionsdata) against the exact stage; with an
// identity, declarations may name that one containing app. Returns the parsed actionsdata.
Result<Value> validate_metadata(Inventory inventory, std::string_view version_json, std::string_view actionsdata,
                                std::optional<std::string_view> identity);

// The producer's evidence file of one key; keys without a checked format pass.
Status validate_evidence(Inventory inventory, std::string_view key, std::string_view bytes);

// The producer's production receipt recorded the four locale files of the descriptor.
Status verify_resource_pins(const Value& descriptor_resources, const Value& production_receipt);

// The SDK's SDKSettings.plist, canonical and of the qualified version, pinned by `settings_sha256`.
Result<PinnedFile> qualified_sdk(const std::string& sdk_root, std::string_view settings_sha256);

// The four locale files, by their names below Contents/Resources, in their fixed order.
inline constexpr std::string_view LOCALE_FILES[4] = {
    "en.lproj/Localizable.strings",
    "en.lproj/AppShortcuts.strings",
    "es-419.lproj/Localizable.strings",
    "es-419.lproj/AppShortcuts.strings",
};

}  // namespace package::macos::app_intents_payload::probe
