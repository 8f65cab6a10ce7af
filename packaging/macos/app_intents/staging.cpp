// The probe carried through signing: staging into the bundle, the signed re-extraction and the
// release receipt's final proof.
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "formats/plist.hpp"
#include "packaging/macos/app_intents/probe.hpp"
#include "packaging/macos/files.hpp"

namespace package::macos::app_intents_payload::probe {

namespace json = formats::json;

namespace {

// Bundle-relative paths of the extracted executable, the probe declaration and the two extraction
// outputs.
constexpr std::string_view EXECUTABLE = "Contents/MacOS/vesk";
constexpr std::string_view DECLARATION = "Contents/Resources/VeskNewChatProbe.json";
constexpr std::string_view VERSION_FILE = "Contents/Resources/Metadata.appintents/version.json";
constexpr std::string_view ACTIONSDATA_FILE = "Contents/Resources/Metadata.appintents/extract.actionsdata";

// Fixed order: the four locale files at positions 0 to 3, then version.json, then
// extract.actionsdata; stage and verify_staged both index by this order.
std::array<std::string, 6> resource_paths() {
    std::array<std::string, 6> paths;
    for (std::size_t i = 0; i < 4; ++i) paths[i] = fmt::format("Contents/Resources/{}", LOCALE_FILES[i]);
    paths[4] = std::string(VERSION_FILE);
    paths[5] = std::string(ACTIONSDATA_FILE);
    return paths;
}

// Compares whole path components after splitting, so "a/bc" is not inside "a/b".
bool inside(std::string_view path, std::string_view root) {
    const auto parts = components(path);
    const auto head = components(root);
    return parts.size() >= head.size() && std::equal(head.begin(), head.end(), parts.begin());
}

// The deepest ancestor of `path` that exists (as anything, links included).
std::string deepest_existing(std::string path) {
    struct stat status {};
    // Walks upward with lstat until some entry exists; when no ancestor is left, it returns the
    // top path whatever lstat reported.
    while (::lstat(path.c_str(), &status) != 0) {
        const auto up = ancestor(path, 1);
        if (!up) break;
        path = *up;
    }
    return path;
}

// Both the path and the bundle pass through canonical before the prefix test, so an entry inside
// the bundle is judged by where it resolves.
Status contained(const std::string& path, const std::string& bundle) {
    const std::string resolved = TRY(canonical(path));
    const std::string root = TRY(canonical(bundle));
    if (!inside(resolved, root)) return invalid("Zur Odoz resource escaped the containing bundle");
    return {};
}

// Creates the parent of a staged file inside the bundle. What exists of it is proved inside the
// bundle before anything is created, so a linked directory makes nothing outside it.
Status staged_parent(const std::string& parent, const std::string& bundle) {
    TRY_VOID(contained(deepest_existing(parent), bundle));
    TRY_VOID(create_directories(parent));
    // The full parent is checked again once it exists, covering the directories just created.
    return contained(parent, bundle);
}

// 40 lowercase hex digits, not all zeros.
bool commit_text(std::string_view text) {
    return text.size() == 40 && text != std::string(40, '0') &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

const Value& at(const Value& object, std::string_view key) {
    static const Value null;
    const Value* found = json::member(object, key);
    return found ? *found : null;
}

}  // namespace

// Extracts metadata from the unsigned executable, writes the six resources and then the
// declaration, and reads everything back through verify_staged; write_new refuses existing files,
// so staging twice into one bundle fails.
Status Prepared::stage(Host& host, const std::string& bundle, std::string_view source_commit, std::string_view source_tree) const {
    const Extraction extraction = TRY(extract(host, join(bundle, EXECUTABLE), "before-signing"));
    const auto paths = resource_paths();
    Value records = Value::array();
    for (std::size_t i = 0; i < paths.size(); ++i) {
        // Positions 0 to 3 take the locale bytes that prepare kept in LOCALE_FILES order; 4 and 5
        // take the extraction's version JSON and actionsdata.
        const std::string& bytes = i < 4 ? resources[i].second : i == 4 ? extraction.version_json : extraction.actionsdata;
        const std::string path = join(bundle, paths[i]);
        const auto parent = ancestor(path, 1);
        if (!parent) return invalid("Zur Odoz resource parent is missing");
        // Each parent is proved inside the bundle before its file is created.
        TRY_VOID(staged_parent(*parent, bundle));
        TRY_VOID(write_new(path, bytes));
        records.push_back({{"bytes", bytes.size()}, {"path", paths[i]}, {"sha256", digest(bytes)}});
    }
    // final_ready and os_discovery_verified are written as false, and verify_staged requires both
    // to still be false.
    const Value declaration = {
        {"bundle_identifier", settings::STORE_APP_IDENTIFIER},
        {"extraction", extraction.object},
        {"final_ready", false},
        {"os_discovery_verified", false},
        {"producer_descriptor_sha256", descriptor_sha256},
        {"resources", records},
        {"schema_version", 1},
        {"source_commit", source_commit},
        {"source_tree", source_tree},
        {"stage", name(inventory)},
    };
    auto text = json::compact(declaration);
    if (!text) return invalid(text.error());
    TRY_VOID(write_new(join(bundle, DECLARATION), *text));
    // Rereads from disk, so the files actually written are checked rather than the values held in
    // memory.
    TRY(verify_staged(bundle, descriptor_sha256, inventory));
    return {};
}

// Returns the parsed declaration so verify_final_receipt can compare its extraction, source and
// identity fields.
Result<Value> verify_staged(const std::string& bundle, std::string_view descriptor_sha256, Inventory inventory) {
    Value declaration = TRY(json_value(TRY(regular(join(bundle, DECLARATION), JSON_LIMIT))));
    TRY(fields(declaration, {"bundle_identifier", "extraction", "final_ready", "os_discovery_verified", "producer_descriptor_sha256",
                             "resources", "schema_version", "source_commit", "source_tree", "stage"}));
    const auto changed = [] { return invalid("Signed Zur Odoz probe declaration changed"); };
    if (!declaration["schema_version"].is_number_integer() || json::as_unsigned(declaration["schema_version"]) != 1 ||
        json::string_member(declaration, "stage") != name(inventory) ||
        json::string_member(declaration, "producer_descriptor_sha256") != descriptor_sha256 ||
        json::string_member(declaration, "bundle_identifier") != settings::STORE_APP_IDENTIFIER ||
        !json::identical(declaration["os_discovery_verified"], false) || !json::identical(declaration["final_ready"], false))
        return changed();
    const std::string_view commit = TRY(text(declaration, "source_commit"));
    if (!commit_text(commit)) return changed();
    const std::string_view tree = TRY(text(declaration, "source_tree"));
    if (!commit_text(tree)) return changed();

    // Info.plist must carry the same source commit, source tree and bundle identifier as the
    // declaration.
    const auto info = formats::plist::parse(TRY(regular(join(bundle, "Contents/Info.plist"), PLIST_LIMIT)));
    if (!info) return invalid(info.error());
    const auto* dictionary = info->as_dictionary();
    if (!dictionary) return invalid("Zur Odoz containing app metadata is missing");
    const auto string_of = [&](std::string_view key) -> std::optional<std::string> {
        const auto* value = dictionary->find(key);
        return value && value->as_string() ? std::optional(*value->as_string()) : std::nullopt;
    };
    if (string_of("VeskSourceCommit") != commit || string_of("VeskSourceTree") != tree ||
        string_of("CFBundleIdentifier") != json::string_member(declaration, "bundle_identifier"))
        return invalid("Zur Odoz payload belongs to another application source or identity");
    const Value& extraction = declaration["extraction"];
    // The declaration's extraction was taken before signing and is validated with the
    // "before_signing" state.
    TRY_VOID(validate_extraction(inventory, extraction, descriptor_sha256, "before_signing"));

    const Value& records = declaration["resources"];
    // Exactly six records, each a known resource path used only once, so all six resources are
    // covered.
    if (!records.is_array() || records.size() != 6) return invalid("Zur Odoz resource closure differs");
    const auto paths = resource_paths();
    std::vector<std::string_view> seen;
    for (const Value& record : records) {
        TRY(fields(record, {"path", "sha256", "bytes"}));
        const std::string_view path = TRY(text(record, "path"));
        const auto known = std::find(paths.begin(), paths.end(), path);
        if (known == paths.end() || std::find(seen.begin(), seen.end(), path) != seen.end())
            return invalid("Zur Odoz resource ownership changed");
        seen.push_back(path);
        const std::string bytes = TRY(regular(join(bundle, path), BINARY_LIMIT));
        const std::string sha256 = digest(bytes);
        if (json::string_member(record, "sha256") != sha256 || json::unsigned_member(record, "bytes") != bytes.size())
            return invalid("Zur Odoz sealed resource changed");
        const std::size_t index = static_cast<std::size_t>(known - paths.begin());
        // Locales must match locale_pin by position; version.json must match the extraction's
        // version_sha256, and actionsdata its metadata_sha256.
        if (index < 4 && sha256 != locale_pin(inventory, index))
            return invalid("Zur Odoz localization differs from its production source");
        if (index >= 4 && !json::identical(record["sha256"], at(extraction, path.ends_with("version.json") ? "version_sha256" : "metadata_sha256")))
            return invalid("Zur Odoz extraction output differs from its sealed resources");
    }
    // The staged metadata files are validated again, this time with the store app identifier.
    const std::string version_json = TRY(regular(join(bundle, VERSION_FILE), VERSION_LIMIT));
    const std::string actionsdata = TRY(regular(join(bundle, ACTIONSDATA_FILE), BINARY_LIMIT));
    TRY(validate_metadata(inventory, version_json, actionsdata, settings::STORE_APP_IDENTIFIER));
    return declaration;
}

// After signing, checks the staged state again, extracts from the signed executable and requires
// its outputs to be byte-identical to the sealed metadata files.
Result<Value> Prepared::verify_signed(Host& host, const std::string& bundle) const {
    TRY(verify_staged(bundle, descriptor_sha256, inventory));
    Extraction extraction = TRY(extract(host, join(bundle, EXECUTABLE), "after-signing"));
    if (TRY(regular(join(bundle, VERSION_FILE), VERSION_LIMIT)) != extraction.version_json ||
        TRY(regular(join(bundle, ACTIONSDATA_FILE), BINARY_LIMIT)) != extraction.actionsdata)
        return invalid("Signed executable extraction differs from its sealed App Intents metadata");
    return std::move(extraction.object);
}

// Checks the release receipt's final extraction against the staged declaration field by field and
// with the "signed" state.
Status verify_final_receipt(const std::string& bundle, std::string_view descriptor_sha256, Inventory inventory, const Value& receipt) {
    const Value declaration = TRY(verify_staged(bundle, descriptor_sha256, inventory));
    const Value& final_extraction = at(receipt, "app_intents_probe_final");
    const Value& staged = declaration["extraction"];
    TRY_VOID(validate_extraction(inventory, final_extraction, descriptor_sha256, "signed"));
    for (std::string_view key : {"stage", "producer_descriptor_sha256", "archive_sha256", "static_metadata_sha256", "bundle_identifier",
                                 "module", "extractor_sha256", "extractor_version", "exit_code", "version_sha256", "metadata_sha256",
                                 "os_discovery_verified", "final_ready"})
        if (!json::identical(at(final_extraction, key), at(staged, key)))
            return invalid("Signed Zur Odoz extraction differs from the sealed producer and metadata");
    const auto unbound = [] { return invalid("Final Zur Odoz proof is not bound to this signed Rust executable"); };
    // The final extraction must be marked signed, and its binary digest must equal both the
    // receipt's executable digest and a fresh digest of the bundle's executable.
    if (json::string_member(final_extraction, "binary_state") != "signed" ||
        !json::identical(at(final_extraction, "binary_sha256"), at(receipt, "executable_sha256")))
        return unbound();
    if (json::string_member(final_extraction, "binary_sha256") != TRY(binary_digest(join(bundle, EXECUTABLE)))) return unbound();
    // The receipt's source commit, source tree and bundle id must be identical to the
    // declaration's.
    if (!json::identical(at(receipt, "source_commit"), declaration["source_commit"]) ||
        !json::identical(at(receipt, "source_tree"), declaration["source_tree"]) ||
        !json::identical(at(receipt, "bundle_id"), declaration["bundle_identifier"]))
        return unbound();
    return {};
}

}  // namespace package::macos::app_intents_payload::probe
