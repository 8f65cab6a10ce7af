/*
 * Checks the App Intents metadata the extractor produced against the exact declarations of one
 * probe stage. Each Inventory value indexes parallel tables (names, action lists, producer pins),
 * so the entries of each table must follow the enum's order. validate_metadata checks
 * version.json, then the document's fixed members, the stage's action, entity and query sets,
 * individual declarations and the single automatic shortcut. Last, it compares the digest of
 * normal_form against the stage's pinned declaration digest. normal_form blanks containing
 * identities first, so one pin covers documents extracted with or without a containing app.
 */
#include "packaging/macos/app_intents/probe.hpp"

#include <fmt/format.h>

#include <array>
#include <vector>

namespace package::macos::app_intents_payload::probe {

namespace json = formats::json;

namespace {

// Indexed by the numeric value of Inventory, so entry order must match the enum's declaration
// order.
constexpr std::array<std::string_view, INVENTORY_COUNT> NAMES = {
    "new_chat_probe", "new_chat_open_probe", "new_chat_open_continue_probe", "new_chat_open_continue_utilities_probe",
    "native_intents_probe",
};

// Expected both in version.json and in the document's generator member.
constexpr std::string_view TOOLS_VERSION = "27A266a";

// The action names each stage declares, in ascending order.
const std::vector<std::string_view>& stage_actions(Inventory inventory) {
    // One list per stage in enum order, each holding the earlier stage's names plus new ones;
    // validate_metadata checks the actions member against it.
    static const std::array<std::vector<std::string_view>, INVENTORY_COUNT> actions = {{
        {"StartNewVeskChatIntent"},
        {"OpenVeskIntent", "StartNewVeskChatIntent"},
        {"ContinueLastConversationIntent", "OpenVeskIntent", "StartNewVeskChatIntent"},
        {"ContinueLastConversationIntent", "ConvertUnitsIntent", "DateTimeIntent", "OpenVeskIntent", "StartNewVeskChatIntent"},
        {"AskVeskIntent", "ContinueLastConversationIntent", "ConvertUnitsIntent", "DateTimeIntent", "ListTodayRemindersIntent",
         "OpenVeskIntent", "QuickCalendarEventIntent", "QuickReminderIntent", "StartNewVeskChatIntent",
         "StartVoiceConversationIntent", "VoiceCaptureIntent"},
    }};
    return actions[static_cast<std::size_t>(inventory)];
}

// Only the last stage declares entities and queries; every other stage checks both members against
// an empty list.
bool native(Inventory inventory) { return inventory == Inventory::native_intents_probe; }

std::vector<std::string_view> stage_entities(Inventory inventory) {
    if (native(inventory)) return {"ConversationEntity", "VeskModelEntity"};
    return {};
}

std::vector<std::string_view> stage_queries(Inventory inventory) {
    if (native(inventory)) return {"ConversationQuery", "VeskModelQuery"};
    return {};
}

// A member of an object, or null when absent, so a missing member fails every comparison.
const Value& at(const Value& object, std::string_view key) {
    // A static null lets the function return a reference that outlives the call even when the
    // member is absent.
    static const Value null;
    const Value* found = json::member(object, key);
    return found ? *found : null;
}

const Value& at(const Value& object, std::initializer_list<std::string_view> keys) {
    const Value* value = &object;
    // Walks one key per level, so at(doc, {"title", "key"}) reads doc.title.key.
    for (std::string_view key : keys) value = &at(*value, key);
    return *value;
}

bool same(const Value& value, const Value& expected) { return json::identical(value, expected); }

// Builds the nested primitive, wrapper, typeIdentifier shape used for both output and parameter
// value types.
Value primitive(int type_identifier) { return {{"primitive", {{"wrapper", {{"typeIdentifier", type_identifier}}}}}}; }

// These members must equal fixed values at every stage; the enum and both assistant members must
// be empty arrays.
Status fixed_values(const Value& document) {
    const bool fixed = same(at(document, "version"), 1) &&
                       same(at(document, "generator"), Value{{"name", "xcode-tools"}, {"version", TOOLS_VERSION}}) &&
                       same(at(document, "enums"), Value::array()) && same(at(document, "assistantEntities"), Value::array()) &&
                       same(at(document, "assistantIntents"), Value::array()) &&
                       same(at(document, "autoShortcutProviderMangledName"), "17VeskIntentsBridge17QuorvainShortcutsV");
    if (!fixed) return invalid("Apple metadata is outside the exact Zur Odoz inventory");
    return {};
}

struct Declared {
    std::string_view name;
    std::string_view title;
    std::string_view description;
    std::string_view message;
};

// Listed in the order stages add them, so the first k entries are the declarations present from
// stage k - 1 on.
constexpr std::array<Declared, 3> DECLARED = {{
    {"StartNewVeskChatIntent", "Start New Vesk Chat", "Open Vesk and start a new chat.", "Apple Zur Odoz declaration changed"},
    {"OpenVeskIntent", "Open Vesk", "Just open Vesk.", "Apple Open declaration changed"},
    {"ContinueLastConversationIntent", "Continue Last Vesk Chat", "Open Vesk and resume your most recent conversation.",
     "Apple Continue declaration changed"},
}};

// Checks one app-opening action with no parameters, including its title and description keys; any
// mismatch returns the entry's own message.
Status declared_action(const Value& actions, const Declared& declared) {
    const Value& action = at(actions, declared.name);
    const bool unchanged = same(at(action, "identifier"), declared.name) &&
                           same(at(action, "fullyQualifiedTypeName"), fmt::format("VeskIntentsBridge.{}", declared.name)) &&
                           same(at(action, "openAppWhenRun"), true) && same(at(action, "isDiscoverable"), true) &&
                           same(at(action, "parameters"), Value::array()) && same(at(action, {"title", "key"}), declared.title) &&
                           same(at(action, {"descriptionMetadata", "descriptionText", "key"}), declared.description);
    if (!unchanged) return invalid(std::string(declared.message));
    return {};
}

struct Parameter {
    std::string_view name;
    int type_identifier;
};

struct Utility {
    std::string_view name;
    std::vector<Parameter> parameters;
};

// Utility actions do not open the app; the parameter count is checked first so the loop's indexing
// stays within the array, and the loop stops at the first mismatch.
Status utility_action(const Value& actions, const Utility& utility) {
    const Value& action = at(actions, utility.name);
    const Value& parameters = at(action, "parameters");
    if (!parameters.is_array() || parameters.size() != utility.parameters.size())
        return invalid("Apple utility parameter inventory changed");
    bool unchanged = same(at(action, "identifier"), utility.name) &&
                     same(at(action, "fullyQualifiedTypeName"), fmt::format("VeskIntentsBridge.{}", utility.name)) &&
                     same(at(action, "openAppWhenRun"), false) && same(at(action, "isDiscoverable"), true) &&
                     same(at(action, "supportedModes"), 1) && same(at(action, "outputType"), primitive(0));
    for (std::size_t i = 0; unchanged && i < utility.parameters.size(); ++i) {
        const Value& parameter = parameters[i];
        // Parameters are compared by position, so a reordered parameter fails just as a renamed or
        // optional one does.
        unchanged = same(at(parameter, "name"), utility.parameters[i].name) && same(at(parameter, "isOptional"), false) &&
                    same(at(parameter, "valueType"), primitive(utility.parameters[i].type_identifier));
    }
    if (!unchanged) return invalid("Apple utility declaration changed");
    return {};
}

// The declarations that carry a containing identity: (member of the document, declared names).
std::vector<std::pair<std::string_view, std::vector<std::string_view>>> identity_holders(Inventory inventory) {
    // Actions, entities and queries carry effectiveBundleIdentifiers; containing_identity and
    // normal_form both walk this same list.
    return {{"actions", stage_actions(inventory)}, {"entities", stage_entities(inventory)}, {"queries", stage_queries(inventory)}};
}

Status containing_identity(Inventory inventory, const Value& document, std::optional<std::string_view> identity) {
    for (const auto& [member, names] : identity_holders(inventory))
        for (std::string_view name : names) {
            // Reads the identifiers of each declared name through at, so a missing step gives null
            // instead of a member.
            const Value& identifiers = at(document, {member, name, "effectiveBundleIdentifiers"});
            // Either no containing app at all, or, only when an identity was given, a one-element
            // array holding exactly that identity.
            const bool allowed = same(identifiers, Value::array()) ||
                                 (identity && same(identifiers, Value::array({std::string(*identity)})));
            if (!allowed) return invalid("Apple metadata declares an unexpected containing identity");
        }
    return {};
}

Status automatic_shortcut(const Value& document) {
    const Value& shortcuts = at(document, "autoShortcuts");
    // Exactly one entry, checked before shortcuts[0] is indexed.
    if (!shortcuts.is_array() || shortcuts.size() != 1) return invalid("Zur Odoz needs exactly one automatic shortcut");
    const Value& shortcut = shortcuts[0];
    // Both phrase templates must match in this order, each with no alternatives.
    const Value phrases = Value::array({Value{{"alternatives", Value::array()}, {"key", "Start a new chat in ${applicationName}"}},
                                        Value{{"alternatives", Value::array()}, {"key", "Zur odoz in ${applicationName}"}}});
    const bool unchanged = same(at(shortcut, "actionIdentifier"), "StartNewVeskChatIntent") &&
                           same(at(shortcut, {"shortTitle", "key"}), "Zur Odoz") &&
                           same(at(shortcut, "systemImageName"), "square.and.pencil") && same(at(shortcut, "phraseTemplates"), phrases);
    if (!unchanged) return invalid("Apple automatic Zur Odoz shortcut changed");
    return {};
}

}  // namespace

std::string_view name(Inventory inventory) { return NAMES[static_cast<std::size_t>(inventory)]; }

// Indexes settings::PROBE_PRODUCERS by stage, so that table must also follow the enum order.
const settings::ProbeProducerPins& pins(Inventory inventory) {
    return settings::PROBE_PRODUCERS[static_cast<std::size_t>(inventory)];
}

Result<std::string> normal_form(Inventory inventory, const Value& actionsdata) {
    // Works on a copy, so the caller's document keeps its identities.
    Value normal = actionsdata;
    for (const auto& [member, names] : identity_holders(inventory)) {
        // A missing or non-object holder, or a declared name that is absent or not an object, is
        // left as it is rather than failing here.
        Value* holder = normal.is_object() && normal.contains(member) ? &normal[std::string(member)] : nullptr;
        for (std::string_view name : names)
            if (holder && holder->is_object() && holder->contains(name) && (*holder)[std::string(name)].is_object())
                (*holder)[std::string(name)]["effectiveBundleIdentifiers"] = Value::array();
    }
    // compact can fail; its error is passed on as an invalid result.
    auto text = json::compact(normal);
    if (!text) return invalid(text.error());
    return std::move(*text);
}

Result<Value> validate_metadata(Inventory inventory, std::string_view version_json, std::string_view actionsdata,
                                std::optional<std::string_view> identity) {
    const Value version = TRY(json_value(version_json));
    // version.json must consist of exactly these two members and values.
    if (!same(version, Value{{"toolsVersion", TOOLS_VERSION}, {"version", "3.0"}}))
        return invalid("Unsupported Apple App Intents metadata version");
    Value document = TRY(json_value(actionsdata));
    TRY(fields(document, {"actions", "assistantEntities", "assistantIntentNegativePhrases", "assistantIntents",
                          "autoShortcutProviderMangledName", "autoShortcuts", "entities", "enums", "generator",
                          "negativePhrases", "queries", "shortcutTileColor", "version"}));
    TRY_VOID(fixed_values(document));
    const Value& actions = at(document, "actions");
    // The stage's own lists are what actions, entities and queries are checked against.
    TRY(fields(actions, stage_actions(inventory)));
    TRY(fields(at(document, "entities"), stage_entities(inventory)));
    TRY(fields(at(document, "queries"), stage_queries(inventory)));
    // Stage index plus one, capped at three: new_chat_probe checks one declaration,
    // new_chat_open_probe two, and every later stage all three.
    const std::size_t declared = std::min<std::size_t>(static_cast<std::size_t>(inventory) + 1, DECLARED.size());
    for (std::size_t i = 0; i < declared; ++i) TRY_VOID(declared_action(actions, DECLARED[i]));
    // Relies on enum order: this stage and native_intents_probe both check the two utility
    // actions.
    if (inventory >= Inventory::new_chat_open_continue_utilities_probe) {
        // Parameters are given by name and typeIdentifier, in their declared order.
        TRY_VOID(utility_action(actions, {"ConvertUnitsIntent", {{"value", 7}, {"fromUnit", 0}, {"toUnit", 0}}}));
        TRY_VOID(utility_action(actions, {"DateTimeIntent", {{"operation", 0}}}));
    }
    TRY_VOID(containing_identity(inventory, document, identity));
    TRY_VOID(automatic_shortcut(document));
    // The digest is compared last, so the earlier checks report which part of a wrong document
    // differs; only a document that passes all of them reaches the pinned digest.
    if (digest(TRY(normal_form(inventory, document))) != pins(inventory).declaration_sha256)
        return invalid("Apple declaration differs from the pinned producer metadata");
    return document;
}

}  // namespace package::macos::app_intents_payload::probe
