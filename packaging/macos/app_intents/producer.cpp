// The probe producer's reference, its qualification and the retained copies of its inputs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "formats/digest.hpp"
#include "packaging/macos/app_intents/probe.hpp"
#include "packaging/macos/files.hpp"
#include "platform/sync.hpp"

namespace package::macos::app_intents_payload::probe {

namespace json = formats::json;

namespace {

// Upper bound in bytes on a file hashed by binary_digest; a larger st_size is rejected before
// anything is read.
constexpr std::uint64_t BINARY_DIGEST_LIMIT = 1073741824;
// Largest size in bytes accepted for each locale resource snapshot in prepare.
constexpr std::uint64_t LOCALE_LIMIT = 65536;
// Names of the retained archive and static metadata copies; prepare builds Prepared::archive and
// Prepared::static_metadata from these same names, so retained_name has to give exactly these
// names to the snapshots with the pinned digests.
constexpr std::string_view ARCHIVE_NAME = "libVeskIntentsBridge.a";
constexpr std::string_view STATIC_METADATA_NAME = "static-extract.actionsdata";

// Evidence keys that every stage requires; evidence_keys appends the per-stage additions from
// ADDED_EVIDENCE after these, keeping this order.
constexpr std::array<std::string_view, 13> BASE_EVIDENCE = {
    "production_receipt", "build_command", "build_log", "extraction_command", "extraction_exit", "extraction_log", "const_values",
    "sources", "compiler_strings_new_chat", "compiler_strings_provider", "compiler_strings_transport", "protocols",
    "compiler_environment",
};

// The keys each stage adds to those of the stage before it.
const std::array<std::vector<std::string_view>, INVENTORY_COUNT> ADDED_EVIDENCE = {{
    {},
    {"compiler_strings_open"},
    {"compiler_strings_continue"},
    {"compiler_strings_convert_units", "compiler_strings_date_time"},
    {"compiler_strings_ask", "compiler_strings_voice_conversation", "compiler_strings_voice_capture",
     "compiler_strings_quick_reminder", "compiler_strings_quick_calendar", "compiler_strings_today_reminders",
     "compiler_strings_entities", "compiler_strings_payload", "compiler_strings_request"},
}};

// The part of a path before its last separator; "/" for a name in the root.
std::optional<std::string> parent(std::string_view path) {
    // Example: "a/b/c" gives "a/b", "/c" gives "/", and "c" has no separator and gives no value,
    // which prepare reports as a missing parent.
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
}

// With no separator, rfind yields npos and npos + 1 wraps to 0 in unsigned arithmetic, so the
// whole path is the name: "clang" stays "clang" and "/x/clang" gives "clang".
std::string_view file_name(std::string_view path) { return path.substr(path.rfind('/') + 1); }

// A descriptor with an inventory member must carry schema_version 2 and one without it
// schema_version 1; stage, module, deployment and architecture must equal their fixed values.
Status exact_stage(const Value& descriptor, bool with_inventory) {
    const bool exact = json::identical(descriptor["schema_version"], with_inventory ? 2 : 1) &&
                       json::string_member(descriptor, "stage") == "static_producer" &&
                       json::string_member(descriptor, "module") == "VeskIntentsBridge" &&
                       json::string_member(descriptor, "minimum_macos") == "14.0" &&
                       json::string_member(descriptor, "architecture") == "arm64";
    if (!exact) return invalid("App Intents probe requires its exact arm64 static-producer stage");
    return {};
}

// Returns the extractor's path, digest and size so Prepared::verify can later check that the file
// is unchanged.
Result<PinnedFile> extractor(const Value& record) {
    TRY(fields(record, {"path", "sha256", "version", "sdk_root", "sdk_settings_sha256", "linker_sha256"}));
    const std::string path(TRY(text(record, "path")));
    const std::string bytes = TRY(regular(path, BINARY_LIMIT));
    // canonical is only resolved when the name matches, so a misnamed path fails without being
    // resolved; same_path then requires the given path to already equal its canonical form.
    const bool named = file_name(path) == "appintentsmetadataprocessor";
    const std::string resolved = named ? TRY(canonical(path)) : std::string();
    const std::string sha256 = digest(bytes);
    // The recorded version must be the fixed pin, and the recorded sha256 must equal the digest of
    // the bytes just read.
    if (!named || !same_path(resolved, path) || json::string_member(record, "version") != "27A266a" ||
        json::string_member(record, "sha256") != sha256)
        return invalid("Zur Odoz extractor is not the pinned Apple tool");
    return PinnedFile{path, sha256, bytes.size()};
}

// The pinned linker digest must be in sealed form and must equal a fresh binary_digest of the
// linker; the pinned text is returned so Prepared::verify can hash the linker again and compare.
Result<std::string> linker_digest(const Value& record, const std::string& linker) {
    const auto pinned_digest = text(record, "linker_sha256");
    const auto differs = [] { return invalid("Zur Odoz linker differs from its pinned Apple toolchain"); };
    if (!pinned_digest || !sealed_digest(*pinned_digest)) return differs();
    if (TRY(binary_digest(linker)) != *pinned_digest) return differs();
    return std::string(*pinned_digest);
}

}  // namespace

// Maps the locale position used by prepare and verify_staged to its pin: positions 0 and 2 come
// from the inventory's pins, while 1 and every higher position come from fixed settings.
std::string_view locale_pin(Inventory inventory, std::size_t index) {
    switch (index) {
        case 0: return pins(inventory).en_localizable_sha256;
        case 1: return settings::PROBE_EN_APP_SHORTCUTS_SHA256;
        case 2: return pins(inventory).es_localizable_sha256;
        default: return settings::PROBE_ES_APP_SHORTCUTS_SHA256;
    }
}

namespace {

// Archive and static metadata snapshots are recognized by digest; every other snapshot gets
// "input-" plus its position in the snapshot vector, so the first evidence snapshot is "input-0".
// If two snapshots share one of the pinned digests, both get the same name and write_new fails on
// the second because the file exists.
std::string retained_name(Inventory inventory, const Snapshot& snapshot, std::size_t position) {
    if (snapshot.file.sha256 == pins(inventory).archive_sha256) return std::string(ARCHIVE_NAME);
    if (snapshot.file.sha256 == pins(inventory).static_metadata_sha256) return std::string(STATIC_METADATA_NAME);
    return fmt::format("input-{}", position);
}

}  // namespace

namespace inventory {

// Linear search by name over every inventory value; text that names none of them is an error.
Result<Inventory> parse(std::string_view text) {
    for (std::size_t i = 0; i < INVENTORY_COUNT; ++i)
        if (name(static_cast<Inventory>(i)) == text) return static_cast<Inventory>(i);
    return invalid("Unknown App Intents probe inventory");
}

// A reference that is not an object, or that has no inventory member, is the two-member form and
// means new_chat_probe; a reference that names new_chat_probe explicitly is rejected, so that
// stage has only one spelling.
Result<Inventory> reference(const Value& reference) {
    if (!reference.is_object() || !reference.contains("inventory")) {
        TRY(fields(reference, {"descriptor_path", "descriptor_sha256"}));
        return Inventory::new_chat_probe;
    }
    TRY(fields(reference, {"descriptor_path", "descriptor_sha256", "inventory"}));
    const Inventory stage = TRY(parse(TRY(text(reference, "inventory"))));
    if (stage == Inventory::new_chat_probe) return invalid("App Intents reference inventory changed");
    return stage;
}

}  // namespace inventory

// Keys accumulate: stage n gets the base keys plus every ADDED_EVIDENCE entry from 0 through n.
// For example, the stage with value 3 gets 13 + 0 + 1 + 1 + 2 = 17 keys.
std::vector<std::string_view> evidence_keys(Inventory inventory) {
    std::vector<std::string_view> keys(BASE_EVIDENCE.begin(), BASE_EVIDENCE.end());
    for (std::size_t i = 0; i <= static_cast<std::size_t>(inventory); ++i)
        keys.insert(keys.end(), ADDED_EVIDENCE[i].begin(), ADDED_EVIDENCE[i].end());
    return keys;
}

// True for the paths the probe itself writes into the bundle: the declaration, anything under
// Metadata.appintents, and each locale file; the prefix test compares whole components.
bool reserved(std::string_view path) {
    const auto parts = components(path);
    const auto below = [&](std::string_view prefix) {
        const auto head = components(prefix);
        return parts.size() >= head.size() && std::equal(head.begin(), head.end(), parts.begin());
    };
    if (same_path(path, "Contents/Resources/VeskNewChatProbe.json") || below("Contents/Resources/Metadata.appintents")) return true;
    return std::any_of(std::begin(LOCALE_FILES), std::end(LOCALE_FILES),
                       [&](std::string_view name) { return same_path(path, fmt::format("Contents/Resources/{}", name)); });
}

// The descriptor path must be absolute and equal to its canonical form, and its digest must be in
// sealed form; the file itself is read and checked later, in prepare.
Result<Input> Input::read(const Value& reference) {
    const Inventory stage = TRY(inventory::reference(reference));
    const std::string path(TRY(text(reference, "descriptor_path")));
    const std::string_view sha256 = TRY(text(reference, "descriptor_sha256"));
    const auto unpinned = [] { return invalid("Zur Odoz producer needs an independently pinned canonical descriptor"); };
    if (!path.starts_with('/')) return unpinned();
    if (!same_path(TRY(canonical(path)), path) || !sealed_digest(sha256)) return unpinned();
    return Input{path, std::string(sha256), stage};
}

// Checks and pins every input of the probe build, then copies each input into work/RETAINED_INPUTS
// so that later steps use the copies; the descriptor bytes read here are compared with a second
// read at the end.
Result<Prepared> Input::prepare(Host& host, const std::string& work) const {
    const std::string descriptor_bytes = TRY(regular(descriptor_path, JSON_LIMIT));
    // The digest is checked before parsing, so every later check applies to exactly the descriptor
    // that the reference pinned.
    if (digest(descriptor_bytes) != descriptor_sha256) return invalid("Zur Odoz producer descriptor changed");
    const Value descriptor = TRY(json_value(descriptor_bytes));

    std::vector<std::string_view> members = {"schema_version", "stage", "module", "minimum_macos", "architecture",
                                             "external_source", "archive", "abi_header", "metadata_version",
                                             "static_metadata", "extractor", "resources", "evidence"};
    // Only stages other than new_chat_probe carry an inventory member; it must name this stage and
    // becomes a required field.
    const bool with_inventory = inventory != Inventory::new_chat_probe;
    if (with_inventory) {
        if (json::string_member(descriptor, "inventory") != name(inventory))
            return invalid("Static producer inventory differs from its reference");
        members.push_back("inventory");
    }
    TRY(fields(descriptor, members));
    TRY_VOID(exact_stage(descriptor, with_inventory));
    const auto& pin = pins(inventory);
    TRY_VOID(source(descriptor["external_source"], pin.source_commit, pin.source_tree));
    // Every snapshot named in the descriptor is resolved relative to the descriptor's own
    // directory.
    const auto directory = parent(descriptor_path);
    if (!directory) return invalid("Zur Odoz producer parent is missing");

    Snapshot archive = TRY(pinned(*directory, descriptor["archive"]));
    Snapshot abi_header = TRY(pinned(*directory, descriptor["abi_header"]));
    Snapshot static_metadata = TRY(pinned(*directory, descriptor["static_metadata"]));
    Snapshot metadata_version = TRY(pinned(*directory, descriptor["metadata_version"]));
    // The archive, ABI header and static metadata must match their pins, and the archive's file
    // name must also be ARCHIVE_NAME.
    if (archive.file.sha256 != pin.archive_sha256 || file_name(archive.file.path) != ARCHIVE_NAME ||
        abi_header.file.sha256 != settings::PROBE_ABI_HEADER_SHA256 || static_metadata.file.sha256 != pin.static_metadata_sha256)
        return invalid("Zur Odoz producer differs from its qualified source, archive, ABI or Apple metadata");
    TRY_VOID(archive_container(archive.contents));
    TRY(validate_metadata(inventory, metadata_version.contents, static_metadata.contents, std::nullopt));
    // The host then checks the pinned archive against an architecture list holding arm64 alone.
    TRY_VOID(host.verify_architectures(archive.file.path, {Architecture::arm64}));

    const Value& tool = descriptor["extractor"];
    PinnedFile extractor_file = TRY(extractor(tool));
    const auto compiler_directory = parent(extractor_file.path);
    if (!compiler_directory) return invalid("Missing Apple compiler directory");
    // The linker is not named by the descriptor; it is the file "clang" in the extractor's own
    // directory.
    const std::string linker = join(*compiler_directory, "clang");
    std::string linker_sha256 = TRY(linker_digest(tool, linker));
    const std::string sdk_root = TRY(canonical(std::string(TRY(text(tool, "sdk_root")))));
    PinnedFile sdk_settings = TRY(qualified_sdk(sdk_root, TRY(text(tool, "sdk_settings_sha256"))));

    // Collects every snapshot to retain in a fixed order: evidence keys, then locale files, then
    // archive, ABI header, static metadata and metadata version; retained_name numbers the copies
    // by this order.
    std::vector<Snapshot> snapshots;
    const Value& evidence = descriptor["evidence"];
    if (!evidence.is_object()) return invalid("Zur Odoz compiler evidence is missing");
    const auto keys = evidence_keys(inventory);
    // The evidence members must match this stage's keys; each one is pinned and checked by
    // validate_evidence against its key.
    TRY(fields(evidence, keys));
    for (std::string_view key : keys) {
        Snapshot snapshot = TRY(pinned(*directory, evidence[std::string(key)]));
        TRY_VOID(validate_evidence(inventory, key, snapshot.contents));
        snapshots.push_back(std::move(snapshot));
    }

    const Value& resources = descriptor["resources"];
    if (!resources.is_object()) return invalid("Zur Odoz resources are missing");
    TRY(fields(resources, LOCALE_FILES));
    std::vector<std::pair<std::string, std::string>> locale_files;
    for (std::size_t i = 0; i < std::size(LOCALE_FILES); ++i) {
        Snapshot snapshot = TRY(pinned(*directory, resources[std::string(LOCALE_FILES[i])]));
        // Each locale must be at most LOCALE_LIMIT bytes and match locale_pin for its position in
        // LOCALE_FILES.
        if (snapshot.file.bytes > LOCALE_LIMIT || snapshot.file.sha256 != locale_pin(inventory, i))
            return invalid("Zur Odoz locale exceeds its bounded resource contract");
        locale_files.emplace_back(std::string(LOCALE_FILES[i]), snapshot.contents);
        snapshots.push_back(std::move(snapshot));
    }
    // The production receipt is pinned a second time here so it can be parsed and its recorded
    // resource pins compared with the descriptor's resources.
    const Snapshot receipt = TRY(pinned(*directory, evidence["production_receipt"]));
    TRY_VOID(verify_resource_pins(resources, TRY(json_value(receipt.contents))));
    // The four top-level snapshots are appended only after the evidence and locale loops; their
    // contents are moved, and those local snapshots are not used afterwards.
    for (Snapshot* snapshot : {&archive, &abi_header, &static_metadata, &metadata_version}) snapshots.push_back(std::move(*snapshot));

    const std::string inputs = join(work, RETAINED_INPUTS);
    // mkdir fails if the directory already exists, so a second prepare into the same work
    // directory stops here rather than mixing two sets of copies.
    if (::mkdir(inputs.c_str(), 0700) != 0) return io_error(inputs, errno);
    std::vector<std::pair<std::string, std::string>> retained;
    for (std::size_t i = 0; i < snapshots.size(); ++i) {
        // Each source is checked again just before it is copied, so a file that changed after
        // being pinned is not retained.
        TRY_VOID(unchanged(snapshots[i].file));
        const std::string path = join(inputs, retained_name(inventory, snapshots[i], i));
        TRY_VOID(write_new(path, snapshots[i].contents));
        retained.emplace_back(path, std::move(snapshots[i].contents));
    }
    // The descriptor is read again after all copies are written; any difference from the first
    // read fails the whole preparation.
    if (TRY(regular(descriptor_path, JSON_LIMIT)) != descriptor_bytes)
        return invalid("Zur Odoz descriptor changed while retaining build inputs");

    // resources holds the locale bytes in LOCALE_FILES order, and Prepared::stage writes its first
    // four records from it by position.
    return Prepared{
        .inputs = inputs,
        .descriptor_sha256 = descriptor_sha256,
        .archive = join(inputs, ARCHIVE_NAME),
        .static_metadata = join(inputs, STATIC_METADATA_NAME),
        .resources = std::move(locale_files),
        .extractor = std::move(extractor_file),
        .sdk_root = sdk_root,
        .sdk_settings = std::move(sdk_settings),
        .linker = linker,
        .linker_sha256 = std::move(linker_sha256),
        .retained = std::move(retained),
        .inventory = inventory,
    };
}

// Checks before use that the extractor, SDK settings, linker digest and every retained copy still
// match what prepare recorded; the first mismatch fails.
Status Prepared::verify() const {
    TRY_VOID(unchanged(extractor));
    TRY_VOID(unchanged(sdk_settings));
    if (TRY(binary_digest(linker)) != linker_sha256) return invalid("Zur Odoz compiler changed during packaging");
    for (const auto& [path, bytes] : retained)
        if (TRY(regular(path, BINARY_LIMIT)) != bytes) return invalid("Retained Zur Odoz build input changed");
    return {};
}

// Every check and read goes through one open descriptor, so the size and link checks apply to the
// same file that is hashed.
Result<std::string> binary_digest(const std::string& path) {
    platform::Descriptor file = TRY(open_input(path));
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return io_error(path, errno);
    // Requires a regular file with a single link and a size from 1 through BINARY_DIGEST_LIMIT
    // bytes.
    if (!S_ISREG(status.st_mode) || status.st_nlink != 1 || status.st_size < 1 ||
        static_cast<std::uint64_t>(status.st_size) > BINARY_DIGEST_LIMIT)
        return invalid("Zur Odoz final binary is not a bounded regular file");
    const auto size = static_cast<std::uint64_t>(status.st_size);
    formats::digest::Sha256 sha256;
    std::uint64_t total = 0;
    char buffer[65536];
    // Reads until end of file and retries on EINTR. A running total above the stat size means the
    // file grew during hashing; a total below it at end of file means it shrank. Both fail.
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return io_error(path, errno);
        }
        if (got == 0) break;
        total += static_cast<std::uint64_t>(got);
        if (total > size) return invalid("Zur Odoz binary changed while hashing");
        sha256.update(std::string_view(buffer, static_cast<std::size_t>(got)));
    }
    if (total != size) return invalid("Zur Odoz binary changed while hashing");
    return formats::digest::hex(sha256.finish());
}

// Creates a new file with mode 0600; O_EXCL fails if the path already exists, and O_NOFOLLOW
// refuses a symbolic link as the final component.
Status write_new(const std::string& path, std::string_view bytes) {
    platform::Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return io_error(path, errno);
    // write may store fewer bytes than asked, so the loop continues from the written offset, and
    // it retries after EINTR.
    for (std::size_t written = 0; written < bytes.size();) {
        const ssize_t put = ::write(file.get(), bytes.data() + written, bytes.size() - written);
        if (put < 0) {
            if (errno == EINTR) continue;
            return io_error(path, errno);
        }
        written += static_cast<std::size_t>(put);
    }
    // The contents are synced to storage before close, and a failing close is reported as an I/O
    // error too.
    TRY_VOID(io_at(path, platform::full_sync(file.get())));
    if (::close(file.release()) != 0) return io_error(path, errno);
    return {};
}

}  // namespace package::macos::app_intents_payload::probe
