/*
 * Audits and maintains the Zadar helper payload inside an app bundle. read_receipt parses the
 * receipt and proves its commit and tree against the app's Info.plist.
 * verify_inventory_with_catalog then parses the inventory and checks each listed file's digest and
 * mode. It also walks the three Zadar roots so that nothing unlisted remains beside the generated
 * resource Info.plist files and helper-directory aliases. refresh_signed_digests rewrites helper
 * digests after signing and reruns that audit; verify_bundle adds binary and signature checks, or
 * accepts a bundle with no receipt only when no Zadar root exists.
 */
#include "packaging/macos/native/turbo_payload.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ranges>
#include <set>
#include <vector>

#include "formats/utf8.hpp"
#include "packaging/macos/files.hpp"
#include "packaging/macos/payload_io.hpp"
#include "packaging/macos/signing/helper_signature.hpp"
#include "packaging/settings.hpp"

namespace package::macos::turbo_payload {

namespace json = formats::json;
namespace plist = formats::plist;

namespace {

// Read caps in bytes for the receipt, the app's Info.plist and each generated resource-bundle
// Info.plist.
constexpr std::uint64_t RECEIPT_LIMIT = 1'048'576;
constexpr std::uint64_t APP_METADATA_LIMIT = 262'144;
constexpr std::uint64_t RESOURCE_METADATA_LIMIT = 65'536;
// Walk limits: a path deeper than 48 components, or reaching an 8193rd examined path, fails the
// audit instead of running unbounded.
constexpr std::size_t MAX_WALK_DEPTH = 48;
constexpr std::size_t MAX_WALK_PATHS = 8192;
constexpr std::string_view APP_METADATA = "Contents/Info.plist";
// The walk starts from these three bundle-relative directories; verify_bundle also probes them to
// decide whether a bundle without a receipt carries a stray payload.
constexpr std::string_view ROOTS[3] = {HELPER_DIRECTORY, RESOURCE_DIRECTORY, NOTICES_DIRECTORY};

std::string joined(std::string_view a, std::string_view b) { return fmt::format("{}/{}", a, b); }

// Bundle-relative Info.plist of a resource bundle; the walk recognizes this exact path as
// generated metadata rather than an inventoried file.
std::string metadata_path(std::string_view resource_bundle) {
    return fmt::format("{}/{}/Contents/Info.plist", RESOURCE_DIRECTORY, resource_bundle);
}

// Each resource bundle has an alias of the same name in the helper directory.
std::string alias_path(std::string_view resource_bundle) { return joined(HELPER_DIRECTORY, resource_bundle); }

// The exact link text an alias must hold, relative to the alias's own directory; verify_alias
// compares this text literally before resolving it.
std::string alias_target(std::string_view resource_bundle) {
    return fmt::format("../../Resources/TurboBrackwing/{}", resource_bundle);
}

// Forty hex digits of either case, since isxdigit also accepts A-F; used for the commit and tree
// identities.
bool hex_identity(std::string_view text) {
    return text.size() == 40 && std::ranges::all_of(text, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Fails when the bytes do not parse or when the top-level value is not a dictionary.
Result<plist::Dictionary> property_list(std::string_view bytes) {
    auto parsed = plist::parse(bytes);
    if (!parsed) return invalid(parsed.error());
    const plist::Dictionary* dictionary = parsed->as_dictionary();
    if (!dictionary) return invalid("Application metadata missing");
    return *dictionary;
}

// The app's Info.plist, read below the bundle's real location.
Result<plist::Dictionary> app_metadata(const std::string& bundle) {
    // Canonicalizing first lets payload_io read Contents/Info.plist relative to the bundle's
    // resolved directory.
    const std::string root = TRY(canonical(bundle));
    return property_list(TRY(payload_io::read(root, APP_METADATA, APP_METADATA_LIMIT)));
}

// Reads `key` from the receipt as at most 40 bytes and requires a 40-digit hex identity equal,
// byte for byte, to the string under `plist_key` in the app's Info.plist; a missing or non-string
// plist value fails too.
Status provenance(const json::Value& receipt, const plist::Dictionary& app, std::string_view key, std::string_view plist_key) {
    const std::string value = TRY(text(receipt, key, 40));
    const plist::Value* recorded = app.find(plist_key);
    const std::string* stamped = recorded ? recorded->as_string() : nullptr;
    if (!hex_identity(value) || !stamped || *stamped != value)
        return invalid("Zadar receipt application provenance mismatch");
    return {};
}

// Every Zadar directory that holds an inventory file, with the directories in between.
std::set<std::string> declared_directories(const Inventory& inventory) {
    // For each file path, cuts one trailing component at a time: R/a/b.txt below a root R yields
    // R/a, then R. Each ancestor that reserved() accepts is kept, so the walk refuses any
    // directory that leads to no inventoried file.
    std::set<std::string> declared;
    for (const auto& [path, digests] : inventory.files) {
        std::string ancestor = path;
        for (std::size_t slash; (slash = ancestor.rfind('/')) != std::string::npos;) {
            ancestor.resize(slash);
            if (reserved(ancestor)) declared.insert(ancestor);
        }
    }
    return declared;
}

// Component count: "a/b" gives 2.
std::size_t depth(std::string_view path) { return static_cast<std::size_t>(std::ranges::count(path, '/')) + 1; }

Status verify_metadata_file(const std::string& bundle, const std::string& path, const struct stat& info,
                            std::string_view resource_bundle) {
    // A generated metadata file must be mode 0644 and a single-link regular file reachable without
    // symlinks. It must also parse to exactly the dictionary resource_metadata builds for this
    // bundle and the app's identity.
    if ((info.st_mode & 07777) != 0644) return invalid("Zadar resource metadata mode mismatch");
    if (!formats::utf8::valid(path)) return invalid("Zadar metadata path encoding");
    const std::string bytes = TRY(read_absolute(TRY(regular(bundle, path)), RESOURCE_METADATA_LIMIT));
    auto parsed = plist::parse(bytes);
    if (!parsed) return invalid(parsed.error());
    const plist::Value expected = resource_metadata(resource_bundle, TRY(application_identity(bundle)));
    if (!(*parsed == expected)) return invalid("Zadar resource bundle metadata differs from native contract");
    return {};
}

Status verify_alias(const std::string& bundle, const std::string& path, std::string_view resource_bundle) {
    // Both checks are needed: the literal link text must be the expected relative target, and its
    // resolution must equal the canonical resource-bundle directory, so a link that reads right
    // but resolves elsewhere still fails.
    const std::string link = joined(bundle, path);
    const std::string escapes = "Zadar resource alias escapes or targets the wrong bundle";
    if (TRY(link_text(link)) != alias_target(resource_bundle)) return invalid(escapes);
    const std::string resolved = TRY(canonical(link));
    if (resolved != TRY(canonical(joined(bundle, joined(RESOURCE_DIRECTORY, resource_bundle))))) return invalid(escapes);
    return {};
}

// Walks the three Zadar roots, last pushed first, and returns the ordinary files found.
Result<std::set<std::string>> walk(const std::string& bundle, const std::set<std::string>& declared) {
    // Depth-first from the roots using a stack; every path popped counts toward MAX_WALK_PATHS,
    // directories included.
    std::vector<std::string> pending(std::begin(ROOTS), std::end(ROOTS));
    std::set<std::string> found;
    for (std::size_t examined = 0; !pending.empty(); ++examined) {
        const std::string path = std::move(pending.back());
        pending.pop_back();
        if (examined == MAX_WALK_PATHS || depth(path) > MAX_WALK_DEPTH) return invalid("Zadar inventory exceeds limits");
        const std::string full = joined(bundle, path);
        struct stat info {};
        // lstat keeps links as links, so a symlinked directory is classified as a link and never
        // descended.
        if (::lstat(full.c_str(), &info) != 0) return io_error(full, errno);
        // Returns the resource bundle whose path under `form` (metadata_path or alias_path) equals
        // the current path, if any.
        const auto resource_bundle = [&](auto form) -> std::optional<std::string_view> {
            for (std::string_view candidate : RESOURCE_BUNDLES)
                if (form(candidate) == path) return candidate;
            return std::nullopt;
        };
        if (S_ISDIR(info.st_mode)) {
            // Every directory reached, the roots included, must lead to an inventoried file; its
            // entries are pushed for later visits.
            if (!declared.contains(path)) return invalid("Zadar bundle has an undeclared directory");
            for (const std::string& name : TRY(directory_entries(full))) pending.push_back(joined(path, name));
        } else if (S_ISREG(info.st_mode)) {
            // Generated metadata is verified in place and left out of `found`; any other regular
            // file is recorded, in lossy UTF-8, for comparison with the inventory keys.
            if (const auto owner = resource_bundle(metadata_path)) TRY_VOID(verify_metadata_file(bundle, path, info, *owner));
            else found.insert(formats::utf8::lossy(path));
        } else if (S_ISLNK(info.st_mode)) {
            // The only links allowed are the per-bundle aliases in the helper directory.
            const auto owner = resource_bundle(alias_path);
            if (!owner) return invalid("Unexpected Zadar resource symlink");
            TRY_VOID(verify_alias(bundle, path, *owner));
        } else {
            // Devices, sockets, FIFOs and any other file type are refused.
            return invalid("Unsupported Zadar file type");
        }
    }
    return found;
}

}  // namespace

// Reads the receipt through regular(), so no path component may be a symlink and the file must
// have one link, then parses it as JSON.
Result<json::Value> read_receipt(const std::string& bundle) {
    const std::string bytes = TRY(read_absolute(TRY(regular(bundle, RECEIPT_PATH)), RECEIPT_LIMIT));
    auto parsed = json::parse(bytes);
    if (!parsed) return invalid(fmt::format("Invalid Zadar receipt: {}", parsed.error().text));
    json::Value receipt = std::move(*parsed);
    // Exactly these four keys; once exact() passes, the member lookup below finds schema_version.
    TRY_VOID(exact(receipt, {"schema_version", "application_commit", "application_tree", "inventory"}));
    const json::Value* version = json::member(receipt, "schema_version");
    // Only schema version 1 is accepted; the inventory itself is checked later by
    // verify_inventory_with_catalog.
    if (json::as_unsigned(*version) != 1u) return invalid("Unsupported Zadar receipt version");
    const plist::Dictionary app = TRY(app_metadata(bundle));
    // Both identities must match what the app's Info.plist was stamped with, tying the receipt to
    // this app's source commit and tree.
    TRY_VOID(provenance(receipt, app, "application_commit", "VeskSourceCommit"));
    TRY_VOID(provenance(receipt, app, "application_tree", "VeskSourceTree"));
    return receipt;
}

// Serializes with json::pretty and writes mode 0644 below the canonical bundle; `create` picks
// payload_io::create over payload_io::replace.
Status write_receipt(const std::string& bundle, const json::Value& receipt, bool create) {
    auto bytes = json::pretty(receipt);
    if (!bytes) return invalid(bytes.error());
    const std::string root = TRY(canonical(bundle));
    if (create) return payload_io::create(root, RECEIPT_PATH, *bytes, 0644);
    return payload_io::replace(root, RECEIPT_PATH, *bytes, 0644);
}

// Opens Contents/Info.plist through payload_io below the canonical bundle. Returns its
// CFBundleIdentifier only when it is one of the two identifiers in settings; a non-dictionary
// plist, a missing key or a non-string value fails the same way.
Result<std::string> application_identity(const std::string& bundle) {
    const std::string root = TRY(canonical(bundle));
    payload_io::Opened opened = TRY(payload_io::Opened::input(root, APP_METADATA, APP_METADATA_LIMIT));
    const std::string bytes = TRY(std::move(opened).read(APP_METADATA_LIMIT));
    auto parsed = plist::parse(bytes);
    if (!parsed) return invalid(parsed.error());
    const plist::Dictionary* dictionary = parsed->as_dictionary();
    const plist::Value* value = dictionary ? dictionary->find("CFBundleIdentifier") : nullptr;
    const std::string* identity = value ? value->as_string() : nullptr;
    if (!identity || (*identity != settings::STORE_APP_IDENTIFIER && *identity != settings::DEBUG_APP_IDENTIFIER))
        return invalid("Zadar containing application identity differs from native contract");
    return *identity;
}

plist::Dictionary resource_metadata(std::string_view resource_bundle, std::string_view identity) {
    std::string stem(resource_bundle);
    while (stem.ends_with(".bundle")) stem.resize(stem.size() - 7);
    std::ranges::replace(stem, '_', '-');
    plist::Dictionary metadata;
    metadata.insert("CFBundleDevelopmentRegion", "en");
    metadata.insert("CFBundleIdentifier", fmt::format("{}.turbobrackwing.resources.{}", identity, stem));
    metadata.insert("CFBundleInfoDictionaryVersion", "6.0");
    metadata.insert("CFBundleName", resource_bundle);
    metadata.insert("CFBundlePackageType", "BNDL");
    metadata.insert("CFBundleShortVersionString", "1.0");
    metadata.insert("CFBundleVersion", "1");
    return metadata;
}

// Helper signing identifier: the identity, a dot, then the helper's name.
std::string identifier(std::string_view identity, std::string_view helper_name) {
    return fmt::format("{}.{}", identity, helper_name);
}

// The audit order matters: read_receipt proves provenance, parse_with_catalog pins the inventory,
// and verify_files checks digests and modes. Only then does the walk run over the directories the
// inventory declares.
Result<PathSet> verify_inventory_with_catalog(const std::string& bundle, bool signed_helpers, const Catalog& catalog) {
    const json::Value receipt = TRY(read_receipt(bundle));
    const Inventory inventory = TRY(Inventory::parse_with_catalog(*json::member(receipt, "inventory"), signed_helpers, catalog));
    PathSet helpers = TRY(inventory.verify_files(bundle));
    const std::set<std::string> found = TRY(walk(bundle, declared_directories(inventory)));
    // Both the set and the map's keys are sorted, so an element-wise equal proves the walk found
    // exactly the inventoried files.
    if (!std::ranges::equal(found, inventory.files | std::views::keys))
        return invalid("Zadar bundle has missing or undeclared files");
    // The walk verifies metadata and aliases only when it meets them, so each one's presence is
    // required here separately.
    for (std::string_view resource_bundle : RESOURCE_BUNDLES) {
        TRY(regular(bundle, metadata_path(resource_bundle)));
        const std::string alias = joined(bundle, alias_path(resource_bundle));
        struct stat link {};
        if (::lstat(alias.c_str(), &link) != 0) return io_error(alias, errno);
        if (!S_ISLNK(link.st_mode)) return invalid("Zadar resource alias missing");
    }
    return helpers;
}

Result<PathSet> verify_inventory(const std::string& bundle, bool signed_helpers) {
    return verify_inventory_with_catalog(bundle, signed_helpers, catalog());
}

Status refresh_signed_digests(const std::string& bundle) {
    // The catalog is built once and reused for the closing audit.
    const Catalog rows = catalog();
    json::Value receipt = TRY(read_receipt(bundle));
    // The receipt passed exact(), but the inventory's shape has not been checked yet, so its
    // object form and files array are tested before editing.
    json::Value* inventory = json::member(receipt, "inventory") ? &receipt["inventory"] : nullptr;
    if (!inventory || !inventory->is_object() || !json::array_member(*inventory, "files"))
        return invalid("Zadar files missing");
    for (json::Value& element : (*inventory)["files"]) {
        const std::string path = TRY(text(element, "path", 1024));
        // Only helper entries are rewritten, and only their sha256; input_sha256 keeps the earlier
        // digest, which add_entry lets differ only when signed_helpers is true.
        if (!helper(path)) continue;
        const std::string root = TRY(canonical(bundle));
        payload_io::Opened opened = TRY(payload_io::Opened::input(root, path, MAX_FILE_BYTES));
        element["sha256"] = bytes_digest(TRY(std::move(opened).read(MAX_FILE_BYTES)));
    }
    // Replaces the existing receipt, then audits with signed_helpers set, so the changed helper
    // digests are accepted and every file is re-checked against the new values.
    TRY_VOID(write_receipt(bundle, receipt, false));
    TRY(verify_inventory_with_catalog(bundle, true, rows));
    return {};
}

Result<PathSet> verify_bundle(Host& host, const std::string& bundle) {
    struct stat info {};
    // stat follows links here, unlike the walk.
    const std::string receipt = joined(bundle, RECEIPT_PATH);
    // A missing receipt is accepted only if none of the three Zadar roots exists; any other stat
    // failure is an error.
    if (::stat(receipt.c_str(), &info) != 0) {
        if (errno != ENOENT) return invalid(IoError::from_errno(errno).text());
        for (std::string_view root : ROOTS) {
            struct stat present {};
            if (::lstat(joined(bundle, root).c_str(), &present) == 0) return invalid("Zadar payload has no signed inventory");
        }
        return PathSet{};
    }
    // With a receipt present, the bundle is audited and its binaries checked. Each helper's
    // installed signature is then verified under the identifier built from the app's identity and
    // the helper's name.
    PathSet helpers = TRY(verify_inventory(bundle, true));
    TRY_VOID(verify_binaries(host, bundle));
    for (const Helper& row : HELPERS) {
        const std::string identity = TRY(application_identity(bundle));
        TRY_VOID(replacement::helper_signature::verify_installed(host, joined(bundle, row.path()), bundle,
                                                                 identifier(identity, row.name), false));
    }
    return helpers;
}

}  // namespace package::macos::turbo_payload
