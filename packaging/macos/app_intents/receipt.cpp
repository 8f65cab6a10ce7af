// The extractor receipt of the App Intents diagnostic and the grammar of its command line.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "formats/utf8.hpp"
#include "packaging/macos/app_intents/inspect.hpp"
#include "packaging/macos/files.hpp"

namespace package::macos::app_intents_payload {

namespace json = formats::json;

namespace {

// Cap in bytes on the summed sizes of all compiler input snapshots checked in compiler_inputs.
constexpr std::uint64_t SNAPSHOT_TOTAL_LIMIT = 268435456;

// Bare takes no operand; Value takes one and may appear once; Target takes one per use, gathered
// into a set; List takes one per use, gathered per flag.
enum class Kind { Bare, Value, Target, List };

struct Flag {
    std::string_view name;
    Kind kind;
};

// The only flags that arguments accepts, and any other token fails; invocation then requires both
// Bare flags and all eight Value flags.
constexpr std::array<Flag, 17> VOCABULARY = {{
    {"--compile-time-extraction", Kind::Bare},
    {"--deployment-aware-processing", Kind::Bare},
    {"--module-name", Kind::Value},
    {"--bundle-identifier", Kind::Value},
    {"--toolchain-dir", Kind::Value},
    {"--sdk-root", Kind::Value},
    {"--xcode-version", Kind::Value},
    {"--platform-family", Kind::Value},
    {"--deployment-target", Kind::Value},
    {"--output", Kind::Value},
    {"--target-triple", Kind::Target},
    {"--binary-file", Kind::List},
    {"--source-file-list", Kind::List},
    {"--stringsdata-file", Kind::List},
    {"--metadata-file-list", Kind::List},
    {"--swift-const-vals-list", Kind::List},
    {"--static-metadata-file-list", Kind::List},
}};

// A missing key yields a shared null Value, so each check on an absent member fails its
// comparison.
const Value& at(const Value& object, std::string_view key) {
    static const Value null;
    const Value* found = json::member(object, key);
    return found ? *found : null;
}

bool is_integer(const Value& value, std::uint64_t expected) {
    return value.is_number_integer() && json::as_unsigned(value) == expected;
}

// Architecture names for the scope: arm64 alone for Scope::arm64, and arm64 plus x86_64 otherwise;
// identity checks architectures with these, and invocation builds target triples from them.
std::vector<std::string_view> scope_names(Scope scope) {
    return scope == Scope::arm64 ? std::vector<std::string_view>{"arm64"} : std::vector<std::string_view>{"arm64", "x86_64"};
}

std::vector<std::string_view> list(std::initializer_list<std::string_view> items) { return items; }

bool absolute(std::string_view path) { return path.starts_with('/'); }

}  // namespace

// Checks the fixed module, ABI and deployment fields, the bundle identifier, both sources against
// the request, and the architectures against the scope; returns true for native_parity and false
// for new_chat_probe.
Result<bool> identity(const Value& record, const Request& request) {
    const bool same = is_integer(at(record, "schema_version"), 1) && json::string_member(record, "module") == "VeskIntentsBridge" &&
                      is_integer(at(record, "abi_version"), 1) && json::string_member(record, "minimum_macos") == "14.0" &&
                      json::string_member(record, "bundle_identifier") == request.bundle_identifier;
    if (!same) return invalid("App Intents module, ABI, identity or deployment differs");
    TRY_VOID(source(at(record, "main_source"), request.main_commit, request.main_tree));
    TRY_VOID(source(at(record, "external_source"), request.external_commit, request.external_tree));
    TRY_VOID(set(at(record, "architectures"), scope_names(request.scope)));
    const std::string_view stage = TRY(text(record, "stage"));
    if (stage != "new_chat_probe" && stage != "native_parity") return invalid("Unknown App Intents inventory stage");
    const bool native_parity = stage == "native_parity";
    TRY_VOID(inventory(at(record, "inventory"), native_parity));
    return native_parity;
}

// The expected inventory depends on the stage: new_chat_probe expects one action and no queries,
// native_parity expects eleven actions and two queries, and both expect the same two languages.
Status inventory(const Value& value, bool native_parity) {
    TRY(fields(value, {"actions", "queries", "provider", "languages"}));
    const auto actions = native_parity
                             ? list({"AskVeskIntent", "StartNewVeskChatIntent", "StartVoiceConversationIntent", "ConvertUnitsIntent",
                                     "DateTimeIntent", "OpenVeskIntent", "ContinueLastConversationIntent", "VoiceCaptureIntent",
                                     "QuickReminderIntent", "QuickCalendarEventIntent", "ListTodayRemindersIntent"})
                             : list({"StartNewVeskChatIntent"});
    const auto queries = native_parity ? list({"VeskModelEntity/VeskModelQuery", "ConversationEntity/ConversationQuery"}) : list({});
    TRY_VOID(set(value["actions"], actions));
    TRY_VOID(set(value["queries"], queries));
    TRY_VOID(set(value["languages"], list({"en", "es-419"})));
    const Value& provider = value["provider"];
    // The provider needs those three members, the fixed type, the new-chat intent and
    // automatic_shortcuts equal to 1.
    TRY(fields(provider, {"type", "intent", "automatic_shortcuts"}));
    if (json::string_member(provider, "type") != "QuorvainShortcuts" || json::string_member(provider, "intent") != "StartNewVeskChatIntent" ||
        !is_integer(provider["automatic_shortcuts"], 1))
        return invalid("App Intents requires exactly the Zur Odoz provider entry");
    return {};
}

// Validates an extraction receipt against the request and the descriptor, then returns the pinned
// snapshot of each compiler input followed by the extractor itself, for later unchanged checks.
Result<std::vector<PinnedFile>> receipt(const std::string& root, const Value& value, const Value& descriptor,
                                        const Request& request) {
    TRY(fields(value, {"schema_version", "module", "abi_version", "main_source", "external_source", "bundle_identifier",
                       "minimum_macos", "architectures", "stage", "inventory", "archive_sha256", "abi_sha256", "tool",
                       "invocation", "compiler_inputs", "resources", "exit_code", "skipped"}));
    TRY(identity(value, request));
    // A run counts only with exit code 0 and skipped false, archive and ABI digests from the
    // request, and resources, inventory and stage identical to the descriptor's.
    const bool matched = is_integer(value["exit_code"], 0) && json::identical(value["skipped"], false) &&
                         json::string_member(value, "archive_sha256") == request.archive_sha256 &&
                         json::string_member(value, "abi_sha256") == request.abi_sha256 &&
                         json::identical(value["resources"], at(descriptor, "resources")) &&
                         json::identical(value["inventory"], at(descriptor, "inventory")) &&
                         json::identical(value["stage"], at(descriptor, "stage"));
    if (!matched) return invalid("App Intents extraction receipt is failed, skipped or mismatched");

    const Value& tool = value["tool"];
    TRY(fields(tool, {"path", "sha256", "version"}));
    const std::string path(TRY(text(tool, "path")));
    const std::string bytes = TRY(regular(path, BINARY_LIMIT));
    const auto differs = [] { return invalid("App Intents extractor differs from the independently pinned tool"); };
    // The tool path must be absolute and already canonical; its name, recorded digest, recorded
    // version and actual digest must all match the request's pins.
    if (!absolute(path) || !same_path(TRY(canonical(path)), path)) return differs();
    const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
    if (!formats::utf8::valid(name) || name != "appintentsmetadataprocessor" ||
        json::string_member(tool, "sha256") != request.extractor_sha256 ||
        json::string_member(tool, "version") != request.extractor_version || digest(bytes) != request.extractor_sha256)
        return differs();

    const Arguments parsed = TRY(invocation(value["invocation"], descriptor, path, request.scope));
    std::vector<PinnedFile> files = TRY(compiler_inputs(root, value["compiler_inputs"], parsed));
    files.push_back(PinnedFile{path, request.extractor_sha256, bytes.size()});
    return files;
}

Result<Arguments> invocation(const Value& value, const Value& descriptor, std::string_view extractor_path, Scope scope) {
    TRY(fields(value, {"program", "arguments"}));
    const auto texts = TRY(strings(value["arguments"]));
    // The receipt must run /usr/bin/xcrun with the extractor's name as its first argument; the
    // remaining arguments are parsed by arguments.
    if (json::string_member(value, "program") != "/usr/bin/xcrun" || texts.empty() || texts[0] != "appintentsmetadataprocessor")
        return invalid("App Intents extraction receipt does not bind xcrun metadata extraction");
    Arguments parsed = TRY(arguments(std::span(texts).subspan(1)));

    // Complete means both bare flags, the binary, source and const-values lists, and every Value
    // flag; the other three lists may be absent.
    bool complete = parsed.flags.size() == 2 && parsed.lists.contains("--binary-file") &&
                    parsed.lists.contains("--source-file-list") && parsed.lists.contains("--swift-const-vals-list");
    for (const Flag& flag : VOCABULARY)
        if (flag.kind == Kind::Value) complete = complete && parsed.values.contains(flag.name);
    if (!complete) return invalid("App Intents extraction inputs are incomplete");

    const std::string_view bundle_identifier = TRY(text(descriptor, "bundle_identifier"));
    if (parsed.values["--module-name"] != "VeskIntentsBridge" || parsed.values["--bundle-identifier"] != bundle_identifier ||
        parsed.values["--deployment-target"] != "14.0" || parsed.values["--platform-family"] != "macOS")
        return invalid("App Intents extraction target identity changed");

    // T/usr/bin/appintentsmetadataprocessor: the toolchain is the third parent.
    const auto toolchain = ancestor(extractor_path, 3);
    if (!toolchain) return invalid("App Intents extractor toolchain path is incomplete");
    // Example: an extractor at "/T/usr/bin/<extractor>" requires "--toolchain-dir" to name "/T".
    if (!same_path(parsed.values["--toolchain-dir"], *toolchain)) return invalid("App Intents receipt toolchain differs from its extractor");

    // An arm64 scope expects only "arm64-apple-macosx14.0"; comparing the two sets whole requires
    // exactly those targets, no more and no fewer.
    std::set<std::string> triples;
    for (std::string_view name : scope_names(scope)) triples.insert(fmt::format("{}-apple-macosx14.0", name));
    if (!std::equal(parsed.targets.begin(), parsed.targets.end(), triples.begin(), triples.end()))
        return invalid("App Intents extraction target triples differ from architecture scope");
    TRY_VOID(observed_paths(parsed));
    return parsed;
}

// Parses flag and operand pairs; a duplicate Bare flag, a repeated Value flag or Target, or a
// repeated entry within one list fails.
Result<Arguments> arguments(std::span<const std::string_view> texts) {
    Arguments parsed;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto flag = std::find_if(VOCABULARY.begin(), VOCABULARY.end(), [&](const Flag& f) { return f.name == texts[i]; });
        if (flag == VOCABULARY.end()) return invalid("App Intents extraction contains an unsupported argument");
        if (flag->kind == Kind::Bare) {
            if (!parsed.flags.insert(flag->name).second) return invalid("App Intents extraction contains a repeated flag");
            continue;
        }
        // The operand must exist, be nonempty and not begin with "--": ["--output", "--sdk-root",
        // "/s"] fails at --output, while a lone "-" is accepted.
        if (i + 1 >= texts.size() || texts[i + 1].empty() || (texts[i + 1].size() >= 2 && texts[i + 1].starts_with("--")))
            return invalid("App Intents extraction argument has no value");
        const std::string_view value = texts[++i];
        if (flag->kind == Kind::Target) {
            if (!parsed.targets.insert(value).second) return invalid("App Intents extraction repeats an input");
        } else if (flag->kind == Kind::List) {
            auto& values = parsed.lists[flag->name];
            // --binary-file may appear once, while the other lists take any number of distinct
            // entries.
            if (flag->name == "--binary-file" && !values.empty()) return invalid("App Intents extraction repeats its linked binary");
            if (!values.insert(value).second) return invalid("App Intents extraction repeats an input");
        } else if (!parsed.values.emplace(flag->name, value).second) {
            return invalid("App Intents extraction repeats an input");
        }
    }
    return parsed;
}

// Only the three path-valued Value flags and every list entry must be absolute paths; other
// values, such as the module name, are free text.
Status observed_paths(const Arguments& arguments) {
    for (std::string_view flag : {"--toolchain-dir", "--sdk-root", "--output"})
        if (auto found = arguments.values.find(flag); found != arguments.values.end() && !absolute(found->second))
            return invalid("App Intents observed extraction paths must be absolute");
    for (const auto& [flag, values] : arguments.lists)
        if (!std::all_of(values.begin(), values.end(), absolute)) return invalid("App Intents observed compiler paths must be absolute");
    return {};
}

// Binds each listed compiler input to exactly one snapshot; the evidence array must hold from 1 to
// 256 elements.
Result<std::vector<PinnedFile>> compiler_inputs(const std::string& root, const Value& value, const Arguments& arguments) {
    if (!value.is_array() || value.empty() || value.size() > 256) return invalid("App Intents compiler evidence is missing or excessive");
    std::set<std::string_view> inputs;
    std::size_t listed = 0;
    for (const auto& [flag, values] : arguments.lists) {
        inputs.insert(values.begin(), values.end());
        listed += values.size();
    }
    // Each list is already a set, so the union is smaller than the summed sizes only when one path
    // appears under two flags: a file given as both source and const-values gives listed 2 but a
    // union of 1.
    if (inputs.size() != listed) return invalid("App Intents extraction shares a file between compiler input kinds");
    std::set<std::string_view> observed;
    std::set<std::string> sealed;
    std::uint64_t total = 0;
    std::vector<PinnedFile> files;
    // Each element's observed path must be a listed input not seen before; its file is pinned
    // under root, adds to the byte total and may not share a path with another snapshot.
    for (const Value& element : value) {
        TRY(fields(element, {"observed_path", "file"}));
        const std::string_view path = TRY(text(element, "observed_path"));
        if (!inputs.contains(path) || !observed.insert(path).second)
            return invalid("App Intents compiler snapshot does not match extraction inputs");
        PinnedFile file = TRY(pinned(root, element["file"])).file;
        total += file.bytes;
        if (total > SNAPSHOT_TOTAL_LIMIT) return invalid("App Intents compiler evidence exceeds the combined byte limit");
        if (!sealed.insert(file.path).second) return invalid("App Intents compiler snapshots share file ownership");
        files.push_back(std::move(file));
    }
    // The loop alone allows missing inputs, so this equality requires every listed input to have a
    // snapshot.
    if (observed != inputs) return invalid("App Intents extraction is missing a compiler input snapshot");
    return files;
}

}  // namespace package::macos::app_intents_payload
