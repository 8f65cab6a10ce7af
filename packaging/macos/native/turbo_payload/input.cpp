/*
 * Parses and checks the Zadar inventory and the external input manifest that feeds it.
 * Inventory::parse_with_catalog pins the producer, toolchain and model records and validates each
 * file entry's path and digests into a sorted map. It then requires exactly the helpers plus the
 * catalog rows built from the notice and resource lists. verify_files proves each listed file on
 * disk by digest, Mach-O content and mode. Input::read checks a staged manifest against its pinned
 * digest, then parses and verifies its inventory against the source root.
 */
#include "packaging/macos/native/turbo_payload/input.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "formats/digest.hpp"
#include "formats/utf8.hpp"
#include "packaging/macos/files.hpp"
#include "packaging/macos/payload_io.hpp"
#include "packaging/settings.hpp"

namespace package::macos::turbo_payload {

namespace json = formats::json;

namespace {

// Caps: manifest bytes, manifest text fields, hex digest length, inventory entry path length, and
// the number of inventory entries.
constexpr std::uint64_t MANIFEST_LIMIT = 1'048'576;
constexpr std::size_t PATH_TEXT = 4096;
constexpr std::size_t DIGEST_TEXT = 64;
constexpr std::size_t ENTRY_PATH_TEXT = 1024;
constexpr std::size_t MAX_ENTRIES = 4096;

// Notice files relative to NOTICES_DIRECTORY; catalog() pairs them, in this order, with the first
// 23 entries of settings::ZADAR_CATALOG_SHA256.
constexpr std::string_view NOTICE_FILES[23] = {
    "TurboBrackwing-LICENSE.txt",
    "THIRD_PARTY_NOTICES.md",
    "Package.resolved",
    "Dependencies/EventSource-LICENSE.md",
    "Dependencies/swift-asn1-LICENSE.txt",
    "Dependencies/swift-asn1-NOTICE.txt",
    "Dependencies/swift-atomics-LICENSE.txt",
    "Dependencies/swift-collections-LICENSE.txt",
    "Dependencies/swift-crypto-LICENSE.txt",
    "Dependencies/swift-crypto-NOTICE.txt",
    "Dependencies/swift-huggingface-LICENSE.txt",
    "Dependencies/swift-jinja-LICENSE.txt",
    "Dependencies/swift-nio-LICENSE.txt",
    "Dependencies/swift-nio-NOTICE.txt",
    "Dependencies/swift-system-LICENSE.txt",
    "Dependencies/swift-transformers-LICENSE.txt",
    "Dependencies/SwiftMath-LICENSE.txt",
    "Dependencies/SwiftMath-fonts-LICENSE.txt",
    "Dependencies/SwiftMath-fonts-OFL.txt",
    "Dependencies/SwiftMath-fonts-GUST-LICENSE.txt",
    "Dependencies/yyjson-LICENSE.txt",
    "Dependencies/swift-nio-llhttp-LICENSE.txt",
    "Dependencies/swift-nio-cpp-magic-LICENSE.txt",
};

// Resource files relative to RESOURCE_DIRECTORY; catalog() pairs them with the next 18 pinned
// digests, so the settings array is read at indexes 0 through 40 and must keep this order.
constexpr std::string_view RESOURCE_FILES[18] = {
    "TurboBrackwing_TurboBrackwing.bundle/Contents/Resources/Metal/Attention/attention.metal",
    "TurboBrackwing_TurboBrackwing.bundle/Contents/Resources/Metal/Fusions/fused.metal",
    "TurboBrackwing_TurboBrackwing.bundle/Contents/Resources/Metal/MoE/moe.metal",
    "TurboBrackwing_TurboBrackwing.bundle/Contents/Resources/Metal/Prefill/prefill.metal",
    "TurboBrackwing_TurboBrackwing.bundle/Contents/Resources/Metal/Primitives/rmsnorm.metal",
    "TurboBrackwing_TurboBrackwing.bundle/Contents/Resources/Metal/Primitives/rope.metal",
    "TurboBrackwing_TurboBrackwing.bundle/Contents/Resources/Metal/Primitives/utility.metal",
    "TurboBrackwing_TurboBrackwing.bundle/Contents/Resources/Metal/Quant/dequant_int4.metal",
    "TurboBrackwing_TurboBrackwing.bundle/Contents/Resources/Metal/Quant/dequant_int8.metal",
    "TurboBrackwing_TurboBrackwing.bundle/Contents/Resources/Metal/Sampling/logit.metal",
    "TurboBrackwing_TurboBrackwing.bundle/Contents/Resources/Metal/TensorCore/tensorops.metal",
    "TurboBrackwing_TurboBrackwing.bundle/Contents/Resources/Metal/Vision/vision.metal",
    "TurboBrackwing_TurboBrackwing.bundle/Contents/Resources/Metal/Vision/vision_register_gemm.metal",
    "TurboBrackwing_TurboBrackwing.bundle/Contents/Resources/Metal/Vision/vision_resize.metal",
    "swift-transformers_Hub.bundle/Contents/Resources/gpt2_tokenizer_config.json",
    "swift-transformers_Hub.bundle/Contents/Resources/t5_tokenizer_config.json",
    "swift-crypto_Crypto.bundle/Contents/Resources/PrivacyInfo.xcprivacy",
    "swift-nio_NIOPosix.bundle/Contents/Resources/PrivacyInfo.xcprivacy",
};

// The producer keys in the order they are checked, with their pins.
struct ProducerPin {
    // The producer key as it appears in the inventory.
    std::string_view key;
    // Member pointer selecting the matching field of settings::ZADAR_PRODUCER.
    std::string_view settings::ZadarProducer::*pin;
};
// verify_producer walks these rows in order and stops at the first row that fails.
constexpr ProducerPin PRODUCER_PINS[8] = {
    {"helper_commit", &settings::ZadarProducer::helper_commit},
    {"helper_tree", &settings::ZadarProducer::helper_tree},
    {"helper_lock_sha256", &settings::ZadarProducer::helper_lock_sha256},
    {"native_commit", &settings::ZadarProducer::native_commit},
    {"native_tree", &settings::ZadarProducer::native_tree},
    {"supervisor_source_sha256", &settings::ZadarProducer::supervisor_source_sha256},
    {"helper_entitlements_sha256", &settings::ZadarProducer::helper_entitlements_sha256},
    {"native_recipe_sha256", &settings::ZadarProducer::native_recipe_sha256},
};

// A pin of zeros stands for a value not pinned yet; nothing may match it.
bool placeholder(std::string_view pin) {
    return pin.empty() || std::all_of(pin.begin(), pin.end(), [](char c) { return c == '0'; });
}

// Non-empty components split at "/", as a path compares with another; "." parts are skipped.
std::vector<std::string_view> path_components(std::string_view path) {
    // Scans with start up to and including size() so a final component without a trailing slash is
    // taken: "a//./b/" gives {"a", "b"}. ".." is kept as a component.
    std::vector<std::string_view> parts;
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(start, end - start);
        if (!part.empty() && part != ".") parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

// Component-wise prefix, so "ab/c" does not start with "a" while "a/./c" starts with "a/"; equal
// paths count as a prefix.
bool starts_with_components(std::string_view path, std::string_view prefix) {
    const auto parts = path_components(path);
    const auto head = path_components(prefix);
    return parts.size() >= head.size() && std::equal(head.begin(), head.end(), parts.begin());
}

// Strictly below the directory, component by component.
bool below(std::string_view path, std::string_view directory) {
    return starts_with_components(path, directory) &&
           path_components(path).size() > path_components(directory).size();
}

// Equal component lists: "a/b", "a//b/" and "./a/b" are the same path.
bool same_path(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

bool ordinary(std::string_view component) { return !component.empty() && component != "." && component != ".."; }

bool is_absolute(std::string_view path) { return path.starts_with('/'); }

bool bounded_text(std::string_view text, std::size_t max) {
    // Nonempty, at most `max` bytes, valid UTF-8 and free of control characters.
    return !text.empty() && text.size() <= max && formats::utf8::valid(text) && !formats::utf8::has_control(text);
}

// Every "/"-separated component of the text is an ordinary name.
bool normal_relative(std::string_view path) {
    // Unlike path_components, empty and "." components fail: "", "/a", "a/", "a//b" and "a/../b"
    // are all rejected. When no slash remains, the rest of the text is the last component.
    for (std::size_t start = 0;;) {
        const std::size_t end = path.find('/', start);
        if (!ordinary(path.substr(start, end == std::string_view::npos ? end : end - start))) return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

// An inventory path must be bounded text without backslashes, purely relative with ordinary
// components, and inside one of the reserved roots. reserved() also accepts the receipt path,
// hence the last test.
bool entry_path(std::string_view path) {
    return path.size() <= ENTRY_PATH_TEXT && bounded_text(path, ENTRY_PATH_TEXT) &&
           path.find('\\') == std::string_view::npos && normal_relative(path) && reserved(path) &&
           !same_path(path, RECEIPT_PATH);
}

// A helper path, or a path strictly below the notices directory or strictly below one of the
// resource bundles' directories.
bool placed(std::string_view path) {
    if (helper(path)) return true;
    if (below(path, NOTICES_DIRECTORY)) return true;
    for (std::string_view bundle : RESOURCE_BUNDLES)
        if (below(path, fmt::format("{}/{}", RESOURCE_DIRECTORY, bundle))) return true;
    return false;
}

// The exact model record the inventory must carry, with its digest and revision taken from
// settings; `embedded` false is part of the pin.
json::Value expected_model() {
    return json::Value{
        {"catalog_id", "turbo-brackwing-gemma-4-26b-a4b"},
        {"embedded", false},
        {"index_sha256", std::string(settings::ZADAR_MODEL_INDEX_SHA256)},
        {"recipe", "gemma4_a4b_4bit_v1"},
        {"repository", "mlx-community/gemma-4-26b-a4b-it-4bit"},
        {"revision", std::string(settings::ZADAR_MODEL_REVISION)},
    };
}

Status verify_producer(const json::Value& producer) {
    // Exactly these eight keys; each value must then equal its non-placeholder pin.
    TRY_VOID(exact(producer, {"helper_commit", "helper_tree", "helper_lock_sha256", "native_commit", "native_tree",
                              "supervisor_source_sha256", "helper_entitlements_sha256", "native_recipe_sha256"}));
    for (const ProducerPin& row : PRODUCER_PINS) {
        const std::string_view pin = settings::ZADAR_PRODUCER.*row.pin;
        const auto value = json::string_member(producer, row.key);
        if (placeholder(pin) || !value || value->size() != pin.size() || *value != pin)
            return invalid("Zadar external producer provenance mismatch");
    }
    return {};
}

Status verify_toolchain(const json::Value& toolchain) {
    // The four version fields need only be bounded text; the build-log digest must be a
    // well-formed SHA-256 hex string.
    TRY_VOID(exact(toolchain, {"swift_version", "clang_version", "sdk_version", "sdk_build", "build_log_sha256"}));
    for (std::string_view key : {"swift_version", "clang_version", "sdk_version", "sdk_build"})
        TRY(text(toolchain, key, PATH_TEXT));
    if (!digest(TRY(text(toolchain, "build_log_sha256", DIGEST_TEXT)))) return invalid("Zadar build log digest missing");
    return {};
}

Status verify_model(const json::Value* model) {
    const json::Value expected = expected_model();
    // A null model, either placeholder setting, or any difference from expected_model fails.
    if (!model || placeholder(settings::ZADAR_MODEL_INDEX_SHA256) || placeholder(settings::ZADAR_MODEL_REVISION) ||
        !json::identical(*model, expected))
        return invalid("Zadar model identity or nonembedded policy mismatch");
    return {};
}

Status add_entry(std::map<std::string, FileDigests>& files, const json::Value& entry, bool signed_helpers) {
    // Each entry holds exactly path, input_sha256 and sha256.
    TRY_VOID(exact(entry, {"path", "input_sha256", "sha256"}));
    std::string path = TRY(text(entry, "path", ENTRY_PATH_TEXT));
    if (!entry_path(path)) return invalid("Invalid Zadar bundle-relative payload path");
    std::string input_sha256 = TRY(text(entry, "input_sha256", DIGEST_TEXT));
    std::string sha256 = TRY(text(entry, "sha256", DIGEST_TEXT));
    FileDigests digests{std::move(input_sha256), std::move(sha256)};
    // The two digests may differ only for a helper when signed_helpers is set, the state
    // refresh_signed_digests produces; every other file must still hold its input bytes.
    const bool unchanged = digests.input_sha256 == digests.sha256;
    if (!digest(digests.input_sha256) || !digest(digests.sha256) || (!unchanged && !(signed_helpers && helper(path))))
        return invalid("Zadar payload digest is invalid or changed outside signing");
    if (!placed(path)) return invalid("Zadar inventory contains an unrecognized payload");
    // Paths are compared as exact strings here; entry_path has already refused "." and empty
    // components, so two spellings of one file cannot both pass.
    if (!files.emplace(std::move(path), std::move(digests)).second) return invalid("Duplicate Zadar payload path");
    return {};
}

// Tests the first four bytes against a fixed list of Mach-O header values; files shorter than four
// bytes are not code.
bool is_macho(std::string_view bytes) {
    static constexpr std::string_view MAGICS[] = {
        "\xca\xfe\xba\xbe", "\xca\xfe\xba\xbf", "\xbe\xba\xfe\xca", "\xbf\xba\xfe\xca",
        "\xfe\xed\xfa\xce", "\xfe\xed\xfa\xcf", "\xce\xfa\xed\xfe", "\xcf\xfa\xed\xfe",
    };
    return bytes.size() >= 4 && std::ranges::find(MAGICS, bytes.substr(0, 4)) != std::end(MAGICS);
}

// lstat, so a final symlink is described rather than followed.
Result<struct stat> link_metadata(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return io_error(path, errno);
    return info;
}

}  // namespace

// Bundle-relative path of the helper inside HELPER_DIRECTORY.
std::string Helper::path() const { return fmt::format("{}/{}", HELPER_DIRECTORY, name); }

// Maps each bundle-relative notice and resource path to its pinned digest, consuming the settings
// digests in list order.
Catalog catalog() {
    Catalog rows;
    std::size_t pin = 0;
    for (std::string_view file : NOTICE_FILES)
        rows.emplace(fmt::format("{}/{}", NOTICES_DIRECTORY, file), settings::ZADAR_CATALOG_SHA256[pin++]);
    for (std::string_view file : RESOURCE_FILES)
        rows.emplace(fmt::format("{}/{}", RESOURCE_DIRECTORY, file), settings::ZADAR_CATALOG_SHA256[pin++]);
    return rows;
}

// Missing, non-string or unbounded values all fail with a message naming the key.
Result<std::string> text(const json::Value& object, std::string_view key, std::size_t max) {
    const auto value = json::string_member(object, key);
    if (!value || !bounded_text(*value, max)) return invalid(fmt::format("Zadar payload needs bounded {}", key));
    return std::string(*value);
}

Status exact(const json::Value& value, std::initializer_list<std::string_view> keys) {
    if (!json::exact_keys(value, keys)) return invalid("Zadar payload has missing or unknown fields");
    return {};
}

// Exactly 64 lowercase hex digits and not a placeholder; uppercase digits are refused.
bool digest(std::string_view text) {
    return text.size() == 64 && std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }) &&
           !placeholder(text);
}

std::string bytes_digest(std::string_view bytes) { return formats::digest::sha256_hex(bytes); }

// Returns the HELPERS row whose path equals `path` component by component.
std::optional<Helper> helper(std::string_view path) {
    for (const Helper& row : HELPERS)
        if (same_path(path, row.path())) return row;
    return std::nullopt;
}

// True for the receipt path and for any path at or below one of the three Zadar directories.
bool reserved(std::string_view path) {
    if (same_path(path, RECEIPT_PATH)) return true;
    for (std::string_view directory : {HELPER_DIRECTORY, RESOURCE_DIRECTORY, NOTICES_DIRECTORY})
        if (starts_with_components(path, directory)) return true;
    return false;
}

Status verify_catalog(const std::map<std::string, FileDigests>& files, const Catalog& catalog) {
    // Every helper must be listed, and every catalog row must be listed with both digests equal to
    // its pin.
    for (const Helper& row : HELPERS)
        if (!files.contains(row.path())) return invalid("Zadar executable inventory is incomplete");
    for (const auto& [path, pinned] : catalog) {
        const auto found = files.find(path);
        if (found == files.end() || found->second.input_sha256 != pinned || found->second.sha256 != pinned)
            return invalid(fmt::format("Missing or changed original Zadar resource or license: {}", path));
    }
    // After those checks, the count leaves no room for an entry beyond the helpers and catalog
    // rows.
    if (files.size() != catalog.size() + HELPERS.size()) return invalid("Zadar inventory has additional unqualified files");
    return {};
}

Result<Inventory> Inventory::parse(json::Value value, bool signed_helpers) {
    return parse_with_catalog(std::move(value), signed_helpers, catalog());
}

Result<Inventory> Inventory::parse_with_catalog(json::Value value, bool signed_helpers, const Catalog& catalog) {
    // Checks in order: exact top-level keys, schema 1, the producer, toolchain and model pins,
    // then 1 to 4096 file entries, then the catalog.
    TRY_VOID(exact(value, {"schema_version", "producer", "toolchain", "model", "files"}));
    // exact() has run, so every member indexed here exists.
    if (json::as_unsigned(value["schema_version"]) != 1u) return invalid("Unsupported Zadar payload schema");
    TRY_VOID(verify_producer(value["producer"]));
    TRY_VOID(verify_toolchain(value["toolchain"]));
    TRY_VOID(verify_model(json::member(value, "model")));
    const json::Value* entries = json::array_member(value, "files");
    if (!entries || entries->empty() || entries->size() > MAX_ENTRIES)
        return invalid("Zadar file inventory missing or oversized");
    std::map<std::string, FileDigests> files;
    for (const json::Value& entry : *entries) TRY_VOID(add_entry(files, entry, signed_helpers));
    TRY_VOID(verify_catalog(files, catalog));
    // Keeps the raw JSON beside the parsed map.
    return Inventory{std::move(value), std::move(files)};
}

Result<PathSet> Inventory::verify_files(const std::string& root, std::uint64_t total_limit) const {
    std::uint64_t total = 0;
    PathSet helpers;
    for (const auto& [path, digests] : files) {
        // regular() refuses symlinks along the way and files with more than one link, and returns
        // the walked path below the canonical root; that path is what lands in the returned helper
        // set.
        const std::string file = TRY(regular(root, path));
        const struct stat metadata = TRY(link_metadata(file));
        // Sizes are summed from lstat before reading; an overflowing sum fails at once, and a
        // total above total_limit fails after the read.
        if (__builtin_add_overflow(total, static_cast<std::uint64_t>(metadata.st_size), &total))
            return invalid("Zadar input size overflow");
        const std::string canonical_root = TRY(canonical(root));
        payload_io::Opened opened = TRY(payload_io::Opened::input(canonical_root, path, MAX_FILE_BYTES));
        const std::string bytes = TRY(std::move(opened).read(MAX_FILE_BYTES));
        if (total > total_limit || bytes_digest(bytes) != digests.sha256)
            return invalid("Zadar payload size or digest mismatch");
        // Mach-O content must coincide exactly with the helper list: helpers are 0755, every other
        // file 0644.
        const bool code = is_macho(bytes);
        const bool is_helper = helper(path).has_value();
        const mode_t permissions = metadata.st_mode & 07777;
        if (code != is_helper || permissions != (code ? 0755 : 0644))
            return invalid("Zadar payload code/data or executable mode mismatch");
        if (code) helpers.insert(file);
    }
    return helpers;
}

Result<std::string> regular(const std::string& root, std::string_view relative) {
    // Walks from the canonical root one component at a time and lstats each prefix, so a symlink
    // anywhere in the relative part fails.
    const std::string base = TRY(canonical(root));
    if (!normal_relative(relative)) return invalid("Invalid Zadar relative file");
    std::string walked = base;
    struct stat metadata {};
    for (std::string_view component : path_components(relative)) {
        walked += "/";
        walked += component;
        metadata = TRY(link_metadata(walked));
        if (S_ISLNK(metadata.st_mode)) return invalid("Zadar input traverses a symlink");
    }
    // The final file must be regular with a single link, and its canonical form must lie under the
    // base; a root of "/" uses "/" as the prefix rather than "//".
    const auto resolved = canonical(walked);
    const std::string prefix = base == "/" ? base : base + "/";
    if (!S_ISREG(metadata.st_mode) || metadata.st_nlink != 1 || !resolved || !resolved->starts_with(prefix))
        return invalid("Zadar input must be an unaliased contained regular file");
    return walked;
}

// Splits an absolute path into a canonical parent and a final name, then reads the name below that
// parent with payload_io. "/a/b/" trims to "/a/b" with name "b" and parent "/a"; "/x" reads x
// below "/"; "/" leaves an empty name and fails.
Result<std::string> read_absolute(const std::string& path, std::uint64_t limit) {
    if (!is_absolute(path)) return invalid("Zadar file must have an absolute path");
    std::string_view trimmed = path;
    while (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.remove_suffix(1);
    const std::size_t slash = trimmed.rfind('/');
    const std::string_view name = trimmed.substr(slash + 1);
    if (name.empty()) return invalid("Zadar input parent missing");
    if (name == "..") return invalid("Zadar input name missing");
    // slash is 0 when the parent is the filesystem root.
    const std::string parent = TRY(canonical(slash == 0 ? std::string("/") : std::string(trimmed.substr(0, slash))));
    return payload_io::read(parent, name, limit);
}

// The reference holds the manifest's absolute path and its pinned SHA-256.
Result<Input> Input::read(const json::Value& reference) {
    TRY_VOID(exact(reference, {"manifest", "sha256"}));
    const std::string manifest = TRY(text(reference, "manifest", PATH_TEXT));
    const std::string pinned = TRY(text(reference, "sha256", DIGEST_TEXT));
    if (!is_absolute(manifest) || !digest(pinned)) return invalid("Zadar external manifest digest or absolute path mismatch");
    // The manifest itself must be a regular, single-link file, checked with lstat so a final
    // symlink is refused.
    const struct stat metadata = TRY(link_metadata(manifest));
    if (!S_ISREG(metadata.st_mode) || metadata.st_nlink != 1)
        return invalid("Zadar manifest is not a regular unaliased file");
    const std::string bytes = TRY(read_absolute(manifest, MANIFEST_LIMIT));
    // The bytes are matched against the pin before parsing, so only the pinned manifest is ever
    // interpreted.
    if (bytes_digest(bytes) != pinned) return invalid("Zadar manifest digest mismatch");
    auto parsed = json::parse(bytes);
    if (!parsed) return invalid(fmt::format("Invalid Zadar input manifest: {}", parsed.error().text));
    const json::Value& document = *parsed;
    TRY_VOID(exact(document, {"source_root", "inventory", "evidence"}));
    const json::Value& evidence = document["evidence"];
    TRY_VOID(exact(evidence, {"helper_source", "native_source", "build_log"}));
    // Evidence paths are only checked for being absolute here; they are carried into Input without
    // being opened.
    for (std::string_view key : {"helper_source", "native_source", "build_log"})
        if (!is_absolute(TRY(text(evidence, key, PATH_TEXT)))) return invalid("Zadar evidence paths must be absolute");
    const std::string source_root = TRY(text(document, "source_root", PATH_TEXT));
    if (!is_absolute(source_root)) return invalid("Zadar source root must be an absolute directory");
    // The source root itself must not be a symlink; the later canonical() resolves any links above
    // it.
    if (S_ISLNK(TRY(link_metadata(source_root)).st_mode)) return invalid("Zadar source root must be an absolute directory");
    // With signed_helpers false, every file in a staged input, helpers included, must still match
    // its input digest.
    Inventory inventory = TRY(Inventory::parse(document["inventory"], false));
    TRY(inventory.verify_files(source_root));
    // Returns the canonical source root, the parsed inventory and the evidence object.
    return Input{TRY(canonical(source_root)), std::move(inventory), evidence};
}

}  // namespace package::macos::turbo_payload
