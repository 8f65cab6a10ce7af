// Carrying a verified Zadar producer input into a freshly built bundle.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "packaging/macos/files.hpp"
#include "packaging/macos/native/turbo_payload.hpp"
#include "packaging/macos/payload_io.hpp"

namespace package::macos::turbo_payload {

namespace json = formats::json;
namespace plist = formats::plist;

namespace {

// The app's Info.plist may hold at most 256 KiB.
constexpr std::uint64_t APP_METADATA_LIMIT = 262'144;

// Uses lstat, so a dangling symlink counts as present. Any lstat failure, not only a missing name,
// counts as absent.
bool present(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Both the open and the read are bounded by MAX_FILE_BYTES. The path is walked below the root
// without following links.
Result<std::string> read_below(const std::string& root, const std::string& path) {
    payload_io::Opened opened = TRY(payload_io::Opened::input(root, path, MAX_FILE_BYTES));
    return std::move(opened).read(MAX_FILE_BYTES);
}

// The source bytes are hashed after reading, to catch a change since verification.
// payload_io::create refuses an existing name, and gives mode 0755 to helpers and 0644 to every
// other file. The copy is then read back and hashed again.
Status copy(const std::string& source_root, const std::string& bundle, const std::string& path, const FileDigests& digests) {
    const std::string bytes = TRY(read_below(source_root, path));
    if (bytes_digest(bytes) != digests.sha256) return invalid("Zadar input changed before copy");
    TRY_VOID(payload_io::create(bundle, path, bytes, helper(path) ? 0755 : 0644));
    if (bytes_digest(TRY(read_below(bundle, path))) != digests.sha256) return invalid("Zadar copied bytes changed");
    return {};
}

// One Info.plist for each of the four bundles, e.g.
// Contents/Resources/TurboBrackwing/swift-nio_NIOPosix.bundle/Contents/Info.plist. The first one
// already present stops staging.
Status stage_resource_metadata(const std::string& bundle, std::string_view identity) {
    for (std::string_view resource_bundle : RESOURCE_BUNDLES) {
        const std::string path = fmt::format("{}/{}/Contents/Info.plist", RESOURCE_DIRECTORY, resource_bundle);
        if (present(fmt::format("{}/{}", bundle, path))) return invalid("Zadar resource metadata already exists");
        auto bytes = plist::write_xml(resource_metadata(resource_bundle, identity));
        if (!bytes) return invalid(bytes.error());
        TRY_VOID(payload_io::create(bundle, path, *bytes, 0644));
    }
    return {};
}

// The app's source identity as its Info.plist was stamped, case kept.
Result<std::string> source_identity(const plist::Dictionary& app, std::string_view key) {
    // Accepts only a string of exactly 40 hex digits. Upper and lower case both pass and are kept
    // as written.
    const plist::Value* value = app.find(key);
    const std::string* text = value ? value->as_string() : nullptr;
    if (!text || text->size() != 40 || !std::ranges::all_of(*text, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
        return invalid("Zadar application source identity missing");
    return *text;
}

// Builds a schema 1 receipt that embeds the inventory value unchanged. Its commit and tree come
// from the app's VeskSourceCommit and VeskSourceTree.
Result<json::Value> first_receipt(const std::string& bundle, const json::Value& inventory) {
    auto parsed = plist::parse(TRY(payload_io::read(bundle, "Contents/Info.plist", APP_METADATA_LIMIT)));
    if (!parsed) return invalid(parsed.error());
    const plist::Dictionary* app = parsed->as_dictionary();
    if (!app) return invalid("Application metadata missing");
    json::Value receipt = {{"schema_version", 1}, {"application_commit", ""}, {"application_tree", ""}, {"inventory", inventory}};
    receipt["application_commit"] = TRY(source_identity(*app, "VeskSourceCommit"));
    receipt["application_tree"] = TRY(source_identity(*app, "VeskSourceTree"));
    return receipt;
}

}  // namespace

// The steps run in order: prove the input again, refuse any existing destination, copy each
// inventory file, add the resource metadata, the aliases and the receipt, then audit. Each failure
// returns at once, and the writes made before it stay in the bundle.
Status Input::stage(const std::string& bundle) const {
    // The catalog is taken once, and the final audit uses this same copy.
    const Catalog rows = catalog();
    TRY(inventory.verify_files(source_root));
    for (std::string_view destination : {HELPER_DIRECTORY, RESOURCE_DIRECTORY, NOTICES_DIRECTORY, RECEIPT_PATH})
        if (present(fmt::format("{}/{}", bundle, destination))) return invalid("Zadar staging destination already exists");
    const std::string root = TRY(canonical(bundle));
    for (const auto& [path, digests] : inventory.files) TRY_VOID(copy(source_root, root, path, digests));
    TRY_VOID(stage_resource_metadata(root, TRY(application_identity(root))));
    // Each alias is a relative symlink in Contents/Helpers/TurboBrackwing. Its two ".." steps
    // climb to Contents, so it resolves to Contents/Resources/TurboBrackwing/<bundle>.
    for (std::string_view resource_bundle : RESOURCE_BUNDLES)
        TRY_VOID(payload_io::alias(root, fmt::format("{}/{}", HELPER_DIRECTORY, resource_bundle),
                                   fmt::format("../../Resources/TurboBrackwing/{}", resource_bundle)));
    TRY_VOID(write_receipt(root, TRY(first_receipt(root, inventory.value)), true));
    // Nothing has been signed at this point, so the audit expects the bundle digests to equal the
    // producer's.
    TRY(verify_inventory_with_catalog(root, false, rows));
    return {};
}

// Each file's sha256 is replaced by its input_sha256, or by null where there is none. The staged
// inventory can then equal the producer's exactly, even after signing changed a helper's bytes.
// The bundle itself is then audited.
Result<PathSet> Input::verify_staged(const std::string& bundle, bool signed_helpers) const {
    const json::Value receipt = TRY(read_receipt(bundle));
    Inventory staged = TRY(Inventory::parse(*json::member(receipt, "inventory"), signed_helpers));
    // Signing aside: the producer's digests stand where the bundle's may differ.
    for (json::Value& element : staged.value["files"]) {
        const json::Value* input = json::member(element, "input_sha256");
        element["sha256"] = input ? *input : json::Value();
    }
    if (!json::identical(staged.value, inventory.value)) return invalid("Staged Zadar producer inventory changed");
    return verify_inventory(bundle, signed_helpers);
}

}  // namespace package::macos::turbo_payload
