/*
 * Stamps the replacement app's Info.plist contract onto a dictionary the app build already
 * produced: fixed identity, version and system keys, the privacy usage texts, link and URL-scheme
 * entries, imported document types, and a commit key copied from an existing source-commit entry.
 * metadata does all of the stamping and refuses unknown identifiers before writing anything.
 * imported_type and strings build the nested plist values that it sets. architecture_scope runs on
 * its own and rewrites only the architecture keys.
 */
#include "packaging/macos/replacement/metadata.hpp"

#include <algorithm>
#include <string>

#include "packaging/settings.hpp"

namespace package::macos::replacement_metadata {

using formats::plist::Array;
using formats::plist::Dictionary;

namespace {

// Pairs a plist permission key with the text the system shows when asking the user for that
// permission.
struct Usage {
    std::string_view key;
    std::string_view text;
};

// Shared by both location keys so that the two always carry identical wording.
constexpr std::string_view LOCATION_USAGE =
    "Vesk uses your location only to find places and information near you when you ask. It stays on your "
    "device and is never stored or sent to Vesk\u2019s servers.";

// Applied by metadata in array order; because setting a new key appends it, this order decides
// where absent keys land in the dictionary.
constexpr Usage USAGE_DESCRIPTIONS[] = {
    {"NSAppleEventsUsageDescription", "Read mail and make email changes you review and confirm in Vesk."},
    {"NSBluetoothAlwaysUsageDescription",
     "Bluetooth lets Vesk keep your linked iPhone and Mac connected nearby when Wi-Fi and cellular connections "
     "aren't available. Bluetooth fallback is off until you turn it on."},
    {"NSCalendarsFullAccessUsageDescription",
     "Vesk uses Calendar access to let the AI view and create calendar events \u2014 all processing stays "
     "on-device."},
    {"NSCameraUsageDescription",
     "Vesk uses the camera when you choose Take Photo so you can attach images to a chat, and to scan the "
     "pairing code shown on your Mac when you link devices."},
    {"NSLocalNetworkUsageDescription",
     "Vesk uses your local network only to connect your iPhone and Mac directly to each other for Vesk Link. "
     "Nothing leaves your devices."},
    {"NSLocationUsageDescription", LOCATION_USAGE},
    {"NSLocationWhenInUseUsageDescription", LOCATION_USAGE},
    {"NSMicrophoneUsageDescription",
     "Vesk uses the microphone for voice input \u2014 speech is transcribed on-device, never sent to any server."},
    {"NSRemindersFullAccessUsageDescription",
     "Vesk uses Reminders access to let the AI view, create, edit, and complete your reminders \u2014 all "
     "processing stays on-device."},
    {"NSSpeechRecognitionUsageDescription",
     "Vesk uses speech recognition to transcribe your voice into text for the AI."},
};

// The inputs of one declaration; an empty mime_type makes imported_type omit the public.mime-type
// tag entirely.
struct ImportedType {
    std::string_view identifier;
    std::string_view description;
    std::vector<std::string_view> extensions;
    std::optional<std::string_view> mime_type;
};

// Built fresh on each call; every entry goes through imported_type and keeps its position, so the
// resulting array lists five declarations in this order.
Array imported_types() {
    const ImportedType types[] = {
        {"com.apple.mail.email", "Email message", {"eml"}, "message/rfc822"},
        {"com.apple.mail.mbox", "Mailbox archive", {"mbox"}, "application/mbox"},
        {"org.ietf.mhtml", "MHTML web archive", {"mht", "mhtml"}, "multipart/related"},
        {"org.opml.opml", "OPML outline", {"opml"}, "text/x-opml"},
        {"com.evernote.enex", "Evernote export", {"enex"}, std::nullopt},
    };
    Array declarations;
    for (const ImportedType& type : types)
        declarations.emplace_back(imported_type(type.identifier, type.description, type.extensions, type.mime_type));
    return declarations;
}

// Accepts exactly 40 ASCII hex digits of either case; a 39-character string, or one containing
// 'g', is rejected.
bool hexadecimal_commit(std::string_view text) {
    return text.size() == 40 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

}  // namespace

// Each view becomes one plist string element, preserving order; an empty input yields an empty
// array.
Array strings(const std::vector<std::string_view>& texts) {
    Array array;
    for (std::string_view text : texts) array.emplace_back(text);
    return array;
}

Status metadata(Dictionary& dictionary, std::string_view identifier, std::string_view version,
                std::string_view build) {
    // Checked before any write, so a refused identifier leaves the dictionary exactly as it came
    // in.
    if (identifier != settings::STORE_APP_IDENTIFIER && identifier != settings::DEBUG_APP_IDENTIFIER)
        return invalid("Replacement metadata requires the native release or development bundle identifier");
    dictionary.set("CFBundleIdentifier", identifier);
    dictionary.set("CFBundleName", "Vesk");
    dictionary.set("CFBundleDisplayName", "Vesk");
    dictionary.set("CFBundleShortVersionString", version);
    dictionary.set("CFBundleVersion", build);
    dictionary.set("CFBundlePackageType", "APPL");
    dictionary.set("LSMinimumSystemVersion", "14.0");
    dictionary.set("LSApplicationCategoryType", "public.app-category.productivity");
    dictionary.set("VeskPublicAppURL", settings::STORE_PAGE_URL);
    // Sets all ten usage keys; an existing key keeps its position and takes the new text.
    for (const Usage& usage : USAGE_DESCRIPTIONS) dictionary.set(std::string(usage.key), usage.text);
    dictionary.set("VeskLinkRendezvousURL", settings::LINK_RENDEZVOUS_URL);

    // Written as real plist booleans rather than strings.
    dictionary.set("LSMultipleInstancesProhibited", true);
    dictionary.set("ITSAppUsesNonExemptEncryption", false);
    dictionary.set("NSBonjourServices", strings({"_vesk-link._tcp"}));
    dictionary.set("NSUserActivityTypes", strings({"com.apple.corespotlightitem", settings::NEW_CHAT_ACTIVITY_TYPE}));
    Dictionary url_type;
    url_type.insert("CFBundleURLName", settings::STORE_APP_IDENTIFIER);
    url_type.insert("CFBundleURLSchemes", strings({"vesk"}));
    // A one-element URL types array whose URL name is always the store identifier, even when the
    // debug identifier is being stamped.
    dictionary.set("CFBundleURLTypes", Array{std::move(url_type)});
    dictionary.set("UTImportedTypeDeclarations", imported_types());

    // Only reads VeskSourceCommit, which metadata itself never writes; if that key is absent, is
    // not a string, or is not 40 hex digits, any existing VeskGitCommit is left untouched rather
    // than removed.
    const formats::plist::Value* commit = dictionary.find("VeskSourceCommit");
    if (commit && commit->as_string() && hexadecimal_commit(*commit->as_string()))
        dictionary.set("VeskGitCommit", *commit->as_string());
    return {};
}

Dictionary imported_type(std::string_view identifier, std::string_view description,
                         const std::vector<std::string_view>& extensions, std::optional<std::string_view> mime_type) {
    Dictionary tags;
    tags.insert("public.filename-extension", strings(extensions));
    if (mime_type) tags.insert("public.mime-type", strings({*mime_type}));
    Dictionary declaration;
    // Every declared type conforms to public.data, with its extensions and optional MIME type
    // nested under the tag specification.
    declaration.insert("UTTypeConformsTo", strings({"public.data"}));
    declaration.insert("UTTypeDescription", description);
    declaration.insert("UTTypeIdentifier", identifier);
    declaration.insert("UTTypeTagSpecification", std::move(tags));
    return declaration;
}

// Drops any per-architecture minimum versions first. The removal can move the last entry into the
// gap, so key order may change here.
void architecture_scope(Dictionary& dictionary, bool universal) {
    dictionary.swap_remove("LSMinimumSystemVersionByArchitecture");
    dictionary.set("LSArchitecturePriority", universal ? strings({"arm64", "x86_64"}) : strings({"arm64"}));
}

}  // namespace package::macos::replacement_metadata
