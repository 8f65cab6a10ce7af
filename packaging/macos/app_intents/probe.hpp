#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packaging/macos/app_intents/app_intents_payload.hpp"
#include "packaging/macos/host.hpp"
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

// The pinned digest of the locale file at `index` of LOCALE_FILES for the stage.
std::string_view locale_pin(Inventory inventory, std::size_t index);

namespace inventory {
// The stage of its exact name.
Result<Inventory> parse(std::string_view name);
// The stage a producer reference names: an `inventory` member, or none for the first stage.
Result<Inventory> reference(const Value& reference);
}  // namespace inventory

// The evidence keys a stage's producer descriptor carries, in their order.
std::vector<std::string_view> evidence_keys(Inventory inventory);

// Whether a bundle-relative path belongs to the probe's own files.
bool reserved(std::string_view path);

// One pinned producer input with the bytes that were hashed.
using Snapshot = PinnedBytes;

// What the extractor wrote for one executable, and the extraction object that records it.
struct Extraction {
    std::string version_json;
    std::string actionsdata;
    Value object;
};

// The qualified producer, its toolchain and the retained copies of every input it proved.
struct Prepared {
    std::string inputs;
    std::string descriptor_sha256;
    std::string archive;
    std::string static_metadata;
    std::vector<std::pair<std::string, std::string>> resources;
    PinnedFile extractor;
    std::string sdk_root;
    PinnedFile sdk_settings;
    std::string linker;
    std::string linker_sha256;
    std::vector<std::pair<std::string, std::string>> retained;
    Inventory inventory = Inventory::new_chat_probe;

    // The toolchain and every retained copy are unchanged.
    Status verify() const;
    // The arm64 release `dx bundle` build with the retained archive force-loaded into its link.
    Result<Invocation> bind(Invocation invocation) const;
    // The executable carries the producer's ABI, conformances and objects (link map).
    Status verify_link(Host& host, const std::string& executable) const;
    // Runs the extractor on the executable into the extraction directory `name` of the inputs.
    Result<Extraction> extract(Host& host, const std::string& executable, std::string_view name) const;
    // Stages the extracted metadata, the locale files and the declaration into the bundle.
    Status stage(Host& host, const std::string& bundle, std::string_view source_commit, std::string_view source_tree) const;
    // Extracts again from the signed executable and demands the staged bytes; the signed object.
    Result<Value> verify_signed(Host& host, const std::string& bundle) const;
};

// The producer reference as read from a release payload manifest.
struct Input {
    std::string descriptor_path;
    std::string descriptor_sha256;
    Inventory inventory = Inventory::new_chat_probe;

    static Result<Input> read(const Value& reference);
    // Qualifies the producer and retains its inputs in `work`/new-chat-intents-inputs.
    Result<Prepared> prepare(Host& host, const std::string& work) const;
};

// An extraction object read back, for its stage, producer and binary state.
Status validate_extraction(Inventory inventory, const Value& object, std::string_view descriptor_sha256, std::string_view state);

// The bundle still holds exactly what was staged; the declaration.
Result<Value> verify_staged(const std::string& bundle, std::string_view descriptor_sha256, Inventory inventory);

// The release receipt's final extraction is bound to the staged probe and the signed executable.
Status verify_final_receipt(const std::string& bundle, std::string_view descriptor_sha256, Inventory inventory, const Value& receipt);

inline constexpr std::string_view RETAINED_INPUTS = "new-chat-intents-inputs";

// The SHA-256 of a binary of up to 1 GiB, streamed through one descriptor.
Result<std::string> binary_digest(const std::string& path);

// Creates a new file (0600) with exactly these bytes, synced to stable storage.
Status write_new(const std::string& path, std::string_view bytes);

}  // namespace package::macos::app_intents_payload::probe
