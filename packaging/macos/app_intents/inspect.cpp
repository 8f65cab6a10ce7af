/*
 * Verifies a diagnostic request for App Intents inputs and reports on it without ever declaring
 * the payload ready. inspect_request reads the request file and request_input turns it into a
 * Request of pins. read then checks the descriptor, the archive, the ABI header, the extractor
 * receipt, every resource and the files that receipt returns against those pins. After every
 * content check, each file is confirmed unchanged and the descriptor and request are reread byte
 * for byte, so a file replaced during verification fails the run. The report records input
 * integrity only, and its final gate is the fixed refusal of require_final_ready.
 */
#include "packaging/macos/app_intents/inspect.hpp"

#include <unicode/ucasemap.h>

#include <algorithm>
#include <cstdint>
#include <array>
#include <memory>
#include <set>

#include "formats/utf8.hpp"
#include "packaging/macos/files.hpp"

namespace package::macos::app_intents_payload {

namespace json = formats::json;

namespace {

// Cap on the summed byte sizes of all resource files, checked as each one is added in resources.
constexpr std::uint64_t RESOURCE_TOTAL_LIMIT = 268435456;
// Message of the refusal that require_final_ready always returns; inspect_request copies it into
// the report's final_gate.
constexpr std::string_view FINAL_GATE = "App Intents input integrity does not qualify metadata semantics, final linkage or OS discovery";
// Bundle directories that resource destinations may land under; resources requires every
// destination to lie strictly inside one of them and at least one destination inside each.
constexpr std::array<std::string_view, 3> OWNED = {"Contents/Resources/Metadata.appintents", "Contents/Resources/en.lproj",
                                                   "Contents/Resources/es-419.lproj"};

// Whether `path` lies below `directory`, component by component; `strictly` leaves out the
// directory itself.
bool inside(std::string_view path, std::string_view directory, bool strictly) {
    // Only the leading components of path are compared with all of directory's; with strictly,
    // path needs at least one more, so for directory a/b the path a/b/c passes and a/b itself
    // fails.
    const auto parts = components(path);
    const auto head = components(directory);
    return parts.size() >= head.size() + (strictly ? 1 : 0) && std::equal(head.begin(), head.end(), parts.begin());
}

// Accepts a digest or commit text of exactly `length` characters drawn only from lowercase hex;
// uppercase letters, any other length and a text made only of zeros are refused.
bool pin(std::string_view text, std::size_t length) {
    return text.size() == length && text != std::string(length, '0') &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Free-text pins (extractor version, bundle identifier) must be non-empty, at most 256 bytes,
// valid UTF-8 and free of control characters.
bool short_text(std::string_view text) {
    return !text.empty() && text.size() <= 256 && formats::utf8::valid(text) && !formats::utf8::has_control(text);
}

// Runs before read opens any file: every SHA-256 pin must be 64 hex characters, every commit and
// tree 40, and the external source must be explicitly approved.
Status approved(const Request& request) {
    const bool exact = request.external_source_approved && pin(request.descriptor_sha256, 64) && pin(request.archive_sha256, 64) &&
                       pin(request.abi_sha256, 64) && pin(request.receipt_sha256, 64) && pin(request.extractor_sha256, 64) &&
                       pin(request.main_commit, 40) && pin(request.main_tree, 40) && pin(request.external_commit, 40) &&
                       pin(request.external_tree, 40) && short_text(request.extractor_version) && short_text(request.bundle_identifier);
    if (!exact) return invalid("App Intents requires independently approved exact input pins");
    return {};
}

// Builds the proof object stored in VerifiedPayload: hashes come from the files as read, pins and
// versions come from the request, and stage, sources, inventory and resources are copied unchanged
// from the descriptor. Only input_integrity_verified is true; the semantics, link, discovery and
// readiness flags are fixed false.
Value integrity(const Request& request, const Value& descriptor, const PinnedFile& archive, const PinnedFile& abi_header,
                const PinnedFile& extractor_receipt) {
    return {
        {"abi_sha256", abi_header.sha256},
        {"abi_version", 1},
        {"apple_metadata_semantics_verified", false},
        {"architectures", names(request.scope)},
        {"archive_sha256", archive.sha256},
        {"declared_inventory", descriptor["inventory"]},
        {"descriptor_sha256", request.descriptor_sha256},
        {"external_source", descriptor["external_source"]},
        {"extractor_receipt_sha256", extractor_receipt.sha256},
        {"extractor_sha256", request.extractor_sha256},
        {"extractor_version", request.extractor_version},
        {"final_link_verified", false},
        {"final_ready", false},
        {"input_integrity_verified", true},
        {"main_source", descriptor["main_source"]},
        {"module", "VeskIntentsBridge"},
        {"os_discovery_verified", false},
        {"resources", descriptor["resources"]},
        {"stage", descriptor["stage"]},
    };
}

// The file at `path` still holds exactly `bytes` and `path` is still canonical.
Result<bool> reread_equal(const std::string& path, const std::string& bytes) {
    // Resolving again means that a path which no longer resolves to itself yields false, instead
    // of its bytes being compared.
    const std::string resolved = TRY(canonical(path));
    if (!same_path(resolved, path)) return false;
    // The reread uses the same JSON_LIMIT as the first read, and any byte difference yields false.
    return TRY(regular(path, JSON_LIMIT)) == bytes;
}

}  // namespace

Result<std::string> lowercase(std::string_view text) {
    const auto failed = [] { return invalid("App Intents resource destination cannot be compared without regard to case"); };
    // ICU takes lengths as int32_t, and the lower form may be up to three times longer.
    if (text.size() > static_cast<std::size_t>(INT32_MAX / 3 - 4)) return failed();
    UErrorCode status = U_ZERO_ERROR;
    // The empty locale selects root case mappings, so the result does not depend on the process
    // locale; the unique_ptr closes the map on every return.
    std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), ucasemap_close);
    if (U_FAILURE(status)) return failed();
    // Sized to the worst case plus slack, e.g. 10 input bytes give a 34-byte buffer; the guard
    // above keeps this size within int32_t.
    std::string lower(text.size() * 3 + 4, '\0');
    status = U_ZERO_ERROR;
    const int32_t length = ucasemap_utf8ToLower(map.get(), lower.data(), static_cast<int32_t>(lower.size()), text.data(),
                                                static_cast<int32_t>(text.size()), &status);
    // A buffer that is too small sets a failure status in ICU, so a short or failed mapping
    // becomes the error rather than truncated text.
    if (U_FAILURE(status) || length < 0 || static_cast<std::size_t>(length) > lower.size()) return failed();
    // Shrinks the buffer to the mapped length, dropping the unused zero padding.
    lower.resize(static_cast<std::size_t>(length));
    return lower;
}

Status VerifiedPayload::require_final_ready() const { return invalid(std::string(FINAL_GATE)); }

Result<Request> request_input(const Value& value) {
    // The request must carry these members; descriptor_path is listed here but is not stored in
    // Request, so inspect_request reads it separately.
    TRY(fields(value, {"schema_version", "descriptor_path", "external_source_approved", "descriptor_sha256", "archive_sha256",
                       "abi_sha256", "receipt_sha256", "main_commit", "main_tree", "external_commit", "external_tree",
                       "extractor_sha256", "extractor_version", "bundle_identifier", "scope"}));
    // Only the integer 1 is accepted, so 1.0 or "1" are refused before as_unsigned is reached.
    if (!value["schema_version"].is_number_integer() || json::as_unsigned(value["schema_version"]) != 1)
        return invalid("Unsupported App Intents diagnostic request");
    const std::string_view scope = TRY(text(value, "scope"));
    if (scope != "universal" && scope != "arm64") return invalid("Unsupported App Intents diagnostic architecture scope");
    Request request;
    request.scope = scope == "universal" ? Scope::universal : Scope::arm64;
    // Only the JSON literal true approves; "true", 1 or any other value leave the flag false,
    // which approved later refuses.
    request.external_source_approved = json::identical(value["external_source_approved"], true);
    // Copies each text member through a pointer to member, so every pin field is read the same way
    // and any non-text member fails through TRY.
    for (auto [key, field] : std::initializer_list<std::pair<std::string_view, std::string Request::*>>{
             {"descriptor_sha256", &Request::descriptor_sha256}, {"archive_sha256", &Request::archive_sha256},
             {"abi_sha256", &Request::abi_sha256}, {"receipt_sha256", &Request::receipt_sha256},
             {"main_commit", &Request::main_commit}, {"main_tree", &Request::main_tree},
             {"external_commit", &Request::external_commit}, {"external_tree", &Request::external_tree},
             {"extractor_sha256", &Request::extractor_sha256}, {"extractor_version", &Request::extractor_version},
             {"bundle_identifier", &Request::bundle_identifier}})
        request.*field = std::string(TRY(text(value, key)));
    return request;
}

Result<std::vector<Resource>> resources(const std::string& root, const Value& value) {
    // Between 1 and 256 records; the cap also bounds the pairwise collision check below.
    if (!value.is_array() || value.empty() || value.size() > 256) return invalid("App Intents resources are missing or excessive");
    std::vector<Resource> found;
    // Lowercased destinations, so duplicates and collisions are found without regard to case, e.g.
    // .../Foo.strings and .../foo.strings count as the same.
    std::vector<std::string> lowered;
    // Source paths already claimed, so one file cannot back two destinations.
    std::set<std::string> sources;
    std::uint64_t total = 0;
    for (const Value& record : value) {
        TRY(fields(record, {"destination", "file"}));
        const std::string destination(TRY(relative(TRY(text(record, "destination")))));
        std::string lower = TRY(lowercase(destination));
        // Ownership is tested on the destination as written, so a differently cased directory such
        // as contents/resources/en.lproj is not owned.
        const bool owned = std::any_of(OWNED.begin(), OWNED.end(), [&](std::string_view d) { return inside(destination, d, true); });
        if (!owned || std::find(lowered.begin(), lowered.end(), lower) != lowered.end())
            return invalid("App Intents resource destination is unowned or duplicated");
        // pinned reads and hashes the source under root; only its file record is kept, and the
        // bytes are dropped.
        PinnedFile file = TRY(pinned(root, record["file"])).file;
        total += file.bytes;
        // The sum is checked after each addition, so the run stops at the first record that pushes
        // it over the cap.
        if (total > RESOURCE_TOTAL_LIMIT) return invalid("App Intents resources exceed the combined byte limit");
        if (!sources.insert(file.path).second) return invalid("App Intents resource has duplicate source ownership");
        lowered.push_back(std::move(lower));
        found.push_back(Resource{destination, std::move(file)});
    }
    // Compares every pair of lowered destinations: if one lies strictly under another, e.g. a/x
    // and a/x/y, the first would have to be both a file and a directory.
    for (const std::string& a : lowered)
        for (const std::string& b : lowered)
            if (a != b && inside(b, a, true)) return invalid("App Intents resource destinations collide as file and directory");
    // Each owned directory must receive at least one resource, so the metadata and both locales
    // are present.
    for (std::string_view directory : OWNED)
        if (std::none_of(found.begin(), found.end(), [&](const Resource& r) { return inside(r.destination, directory, true); }))
            return invalid("App Intents metadata or required locale is missing");
    return found;
}

// Checks run in a fixed order: pins first, then the descriptor's bytes against their digest before
// parsing, then each sealed file, and last a check that nothing changed. The proof is built only
// after every step has passed.
Result<VerifiedPayload> read(Host& host, const std::string& descriptor_path, const Request& request) {
    TRY_VOID(approved(request));
    if (!descriptor_path.starts_with('/') || !same_path(TRY(canonical(descriptor_path)), descriptor_path))
        return invalid("App Intents descriptor must have a canonical absolute path");
    const std::string bytes = TRY(regular(descriptor_path, JSON_LIMIT));
    // The digest is compared on the raw bytes before parsing, so the JSON parser only sees the
    // pinned descriptor.
    if (digest(bytes) != request.descriptor_sha256) return invalid("App Intents descriptor differs from its independent pin");
    const Value descriptor = TRY(json_value(bytes));
    TRY(fields(descriptor, {"schema_version", "module", "abi_version", "main_source", "external_source", "bundle_identifier",
                            "minimum_macos", "architectures", "stage", "inventory", "archive", "abi_header", "extractor_receipt",
                            "resources"}));
    // identity checks the descriptor against the request and reports whether its stage is
    // native_parity; the flag later selects the report's stage name.
    const bool native_parity = TRY(identity(descriptor, request));
    // Files are resolved against the descriptor's directory; the max keeps a descriptor directly
    // under / at root, e.g. /d.json gives / while /a/b/d.json gives /a/b.
    const std::string root = descriptor_path.substr(0, std::max<std::size_t>(descriptor_path.rfind('/'), 1));

    PinnedBytes archive = TRY(pinned(root, descriptor["archive"]));
    PinnedBytes abi_header = TRY(pinned(root, descriptor["abi_header"]));
    PinnedBytes extractor_receipt = TRY(pinned(root, descriptor["extractor_receipt"]));
    // Takes the last path component of the archive; with no '/', rfind yields npos and npos + 1
    // wraps to 0, giving the whole path.
    const std::string_view archive_name = std::string_view(archive.file.path).substr(archive.file.path.rfind('/') + 1);
    if (archive.file.sha256 != request.archive_sha256 || abi_header.file.sha256 != request.abi_sha256 ||
        extractor_receipt.file.sha256 != request.receipt_sha256 || !formats::utf8::valid(archive_name) ||
        archive_name != "libVeskIntentsBridge.a")
        return invalid("App Intents static archive, ABI or extractor receipt is unqualified");
    // archive_container checks the archive bytes already read, not a fresh read from disk.
    TRY_VOID(archive_container(archive.contents));
    std::vector<Resource> files = TRY(resources(root, descriptor["resources"]));
    const std::vector<PinnedFile> compiler = TRY(receipt(root, TRY(json_value(extractor_receipt.contents)), descriptor, request));
    // arm64 is always required; universal adds x86_64, and the host checks the archive file for
    // that set.
    std::vector<Architecture> architectures = {Architecture::arm64};
    if (request.scope == Scope::universal) architectures.push_back(Architecture::x86_64);
    TRY_VOID(host.verify_architectures(archive.file.path, architectures));

    // Files are rechecked only after every content check, so a replacement made at any point
    // during verification is caught.
    for (const PinnedFile* file : {&archive.file, &abi_header.file, &extractor_receipt.file}) TRY_VOID(unchanged(*file));
    for (const Resource& resource : files) TRY_VOID(unchanged(resource.file));
    for (const PinnedFile& file : compiler) TRY_VOID(unchanged(file));
    // The descriptor is reread last, after every file it sealed.
    if (!TRY(reread_equal(descriptor_path, bytes))) return invalid("App Intents descriptor changed during verification");

    Value proof = integrity(request, descriptor, archive.file, abi_header.file, extractor_receipt.file);
    return VerifiedPayload{archive.file, abi_header.file, std::move(files), std::move(proof), native_parity};
}

// The request file is held to the same rules as the descriptor: a canonical absolute path, a
// bounded read, and a byte-exact reread once read has finished.
Result<Value> inspect_request(Host& host, const std::string& request_path) {
    const auto not_canonical = [] { return invalid("App Intents diagnostic request must have a canonical absolute path"); };
    // The report names the request path in JSON, which only UTF-8 text can be.
    if (!formats::utf8::valid(request_path)) return invalid("App Intents diagnostic request path must be UTF-8");
    if (!request_path.starts_with('/')) return not_canonical();
    if (!same_path(TRY(canonical(request_path)), request_path)) return not_canonical();
    const std::string bytes = TRY(regular(request_path, JSON_LIMIT));
    const Value value = TRY(json_value(bytes));
    const Request request = TRY(request_input(value));
    // descriptor_path was required by request_input but is not part of Request, so it is read from
    // the parsed value here.
    const std::string descriptor_path(TRY(text(value, "descriptor_path")));
    const VerifiedPayload payload = TRY(read(host, descriptor_path, request));
    // The request is reread after the whole descriptor verification, so request_sha256 below
    // describes bytes still on disk at that point.
    if (!TRY(reread_equal(request_path, bytes))) return invalid("App Intents diagnostic request changed during verification");
    // require_final_ready always fails; a success here means the gate itself is broken, and the
    // run refuses instead of reporting.
    const Status gate = payload.require_final_ready();
    if (gate) return invalid("App Intents diagnostic unexpectedly passed final readiness");

    // Lists each destination with its source path, in the descriptor's record order.
    Value resource_paths = Value::array();
    for (const Resource& resource : payload.resources)
        resource_paths.push_back({{"destination", resource.destination}, {"source", resource.file.path}});
    return Value{
        {"abi_header", payload.abi_header.path},
        {"archive", payload.archive.path},
        {"final_gate", gate.error().subject()},
        {"final_ready", false},
        {"integrity", payload.integrity},
        {"native_discovery_verified", false},
        {"request_path", request_path},
        {"request_sha256", digest(bytes)},
        {"resource_paths", resource_paths},
        {"schema_version", 1},
        {"stage", payload.native_parity ? "native_parity" : "new_chat_probe"},
    };
}

}  // namespace package::macos::app_intents_payload
