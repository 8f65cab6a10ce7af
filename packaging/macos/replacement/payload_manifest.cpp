/*
 * Parses and bounds a JSON payload manifest. read accepts only an absolute path to a regular file,
 * reads it under MANIFEST_LIMIT and hands the bytes to parse. parse fixes the allowed top-level
 * keys by schema version, checks the minimum macOS, the scope and the main architectures, then
 * parses exactly four owners. parse_owner shares an OwnerContext across owners to catch duplicate
 * sessions and payload paths, and parse_payload validates each entry. The exported helpers text,
 * array, fields, architectures and relative hold the bounds used here and by the admission checks.
 */
#include "packaging/macos/replacement/payload_manifest.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <set>

#include "formats/digest.hpp"
#include "formats/utf8.hpp"
#include "packaging/macos/files.hpp"
#include "packaging/macos/macho.hpp"
#include "packaging/settings.hpp"

namespace package::macos::replacement::payload_manifest {

namespace {

constexpr std::string_view SCHEMA_MESSAGE = "Payload schema version 1, 2 or 3 and native minimum macOS 14.0 are required";
constexpr std::string_view PATH_MESSAGE = "Payload path must be a normal bundle-relative Contents path";

// Shared error for a member that is missing, mistyped, empty or over its bound.
std::unexpected<PackageError> bounded(std::string_view key) {
    return invalid(fmt::format("Payload manifest needs bounded {}", key));
}

// At least U+0020 and outside U+007F to U+009F.
bool printable(std::string_view text) { return formats::utf8::valid(text) && !formats::utf8::has_control(text); }

// Only these exact lowercase names map to a kind.
std::optional<Kind> kind_named(std::string_view text) {
    if (text == "framework_binary") return Kind::framework_binary;
    if (text == "data") return Kind::data;
    if (text == "license") return Kind::license;
    if (text == "executable_helper") return Kind::executable_helper;
    return std::nullopt;
}

// Executable kinds must declare architectures and a minimum macOS; the other kinds must not.
bool executable_kind(Kind kind) { return kind == Kind::framework_binary || kind == Kind::executable_helper; }

// These are paths the packager writes itself. Any path containing "/_CodeSignature/", such as one
// inside a nested framework, is refused as well.
bool packager_owned(std::string_view path) {
    return path == "Contents/Info.plist" || path == "Contents/MacOS/vesk" || path == "Contents/embedded.provisionprofile" ||
           path.find("/_CodeSignature/") != std::string_view::npos;
}

// The identifier must start with STORE_APP_IDENTIFIER followed by a dot, and every character,
// prefix included, must be an ASCII letter, digit, dot or hyphen.
bool helper_identifier(std::string_view identifier) {
    const std::string prefix = std::string(settings::STORE_APP_IDENTIFIER) + ".";
    if (!identifier.starts_with(prefix)) return false;
    for (char c : identifier) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && !(c >= '0' && c <= '9') && c != '.' && c != '-') return false;
    }
    return true;
}

// A non-negative JSON integer; anything else leaves the manifest without a version.
std::optional<std::uint64_t> schema_version(const Value& document) {
    const Value* value = formats::json::member(document, "schema_version");
    if (!value || !value->is_number_integer()) return std::nullopt;
    return formats::json::as_unsigned(*value);
}

// An absent member and an explicit null count the same.
bool null_member(const Value& object, std::string_view key) {
    const Value* value = formats::json::member(object, key);
    return !value || value->is_null();
}

// Carried across owners: version gates deferral, and the two sets reject a session or payload path
// repeated in another owner.
struct OwnerContext {
    std::uint64_t version = 0;
    std::set<std::string> sessions;
    std::set<std::string> paths;
};

// Requires exactly the six owner fields. Deferral is honored only from schema 2 on and only for
// sessions 02 and 03; any other "deferred" falls to the blocked test and is refused.
Result<Owner> parse_owner(const Value& record, OwnerContext& context) {
    TRY_VOID(fields(record, {"session", "state", "source_commit", "source_tree", "blockers", "payloads"}));
    Owner owner;
    owner.session = TRY(text(record, "session", 2));
    const bool known = owner.session == "02" || owner.session == "03" || owner.session == "08" || owner.session == "09";
    if (owner.session.size() != 2 || !known || !context.sessions.insert(owner.session).second)
        return invalid("Payload owners must be unique sessions 02, 03, 08 and 09");
    const bool deferral_allowed = context.version >= 2 && formats::json::string_member(record, "state") == "deferred" &&
                                  (owner.session == "02" || owner.session == "03");
    // The bound of 8 fits "deferred" exactly; "blocked" is 7.
    const std::string state = TRY(text(record, "state", 8));
    if (state == "ready") owner.ready = true;
    else if (state == "deferred" && deferral_allowed) owner.deferred = true;
    else if (state != "blocked") return invalid("Payload owner state must be ready or blocked");

    const Value::array_t& blockers = *TRY(array(record, "blockers", 32));
    // Starts true only when a ready owner has no blockers or a non-ready owner has some, so a
    // blocked owner with [] fails. Each reason must then be a printable string of 1 to 1024 bytes.
    bool bounded_reasons = blockers.empty() == owner.ready;
    for (const Value& blocker : blockers) {
        const std::string* reason = blocker.get_ptr<const std::string*>();
        bounded_reasons = bounded_reasons && reason && !reason->empty() && reason->size() <= 1024 && printable(*reason);
    }
    if (!bounded_reasons) return invalid("Ready owners have no blockers; blocked owners require a bounded reason");

    owner.source_commit = TRY(text(record, "source_commit", 40));
    owner.source_tree = TRY(text(record, "source_tree", 40));
    if (!formats::digest::lowercase_hex(owner.source_commit, 40) || !formats::digest::lowercase_hex(owner.source_tree, 40))
        return invalid("Owner source commit and tree must be exact lowercase hashes");

    for (const Value& payload : *TRY(array(record, "payloads", 1024))) owner.payloads.push_back(TRY(parse_payload(payload)));
    // A deferred owner carries no payload, and reserved turbo and probe paths belong to their own
    // producer inputs. A path owned twice is refused by exact string, which leaves aliases to the
    // inode check in verify_payloads.
    if (owner.deferred && !owner.payloads.empty()) return invalid("Deferred runtime owners cannot carry a payload");
    for (const Payload& payload : owner.payloads) {
        if (turbo_payload::reserved(payload.path)) return invalid("Zadar payloads must use the dedicated producer contract");
        if (app_intents_payload::probe::reserved(payload.path))
            return invalid("App Intents resources require the dedicated Zur Odoz producer input");
        if (!context.paths.insert(payload.path).second) return invalid("Payload path has duplicate ownership");
    }
    return owner;
}

}  // namespace

// Returns a copy. Fails when the member is absent, not a string, empty, longer than most bytes or
// not printable.
Result<std::string> text(const Value& object, std::string_view key, std::size_t most) {
    const std::string* value = nullptr;
    if (const Value* member = formats::json::member(object, key)) value = member->get_ptr<const std::string*>();
    if (!value || value->empty() || value->size() > most || !printable(*value)) return bounded(key);
    return *value;
}

// Fails when the member is absent, not an array or longer than most elements.
Result<const Value::array_t*> array(const Value& object, std::string_view key, std::size_t most) {
    const Value* member = formats::json::array_member(object, key);
    if (!member || member->size() > most) return bounded(key);
    return member->get_ptr<const Value::array_t*>();
}

// Matching sizes plus every key being present mean the object has exactly these keys, with none
// extra and none missing.
Status fields(const Value& value, std::initializer_list<std::string_view> keys) {
    if (!value.is_object()) return invalid("Payload record must be an object");
    bool every = value.size() == keys.size();
    for (std::string_view key : keys) every = every && value.contains(key);
    if (!every) return invalid("Payload manifest has missing or unknown fields");
    return {};
}

// Accepts at most two names, exactly ["arm64"] or ["arm64", "x86_64"] in that order. ["x86_64",
// "arm64"] fails, and an empty list passes only with allow_empty.
Result<std::vector<std::string>> architectures(const Value& object, std::string_view key, bool allow_empty) {
    const Value* member = formats::json::array_member(object, key);
    if (!member || member->size() > 2) return bounded(key);
    std::vector<std::string> names;
    for (const Value& element : *member) {
        if (!element.is_string()) return invalid("Architecture must be a string");
        names.push_back(element.get<std::string>());
    }
    const bool fits = names == std::vector<std::string>{"arm64"} || names == std::vector<std::string>{"arm64", "x86_64"} ||
                      (allow_empty && names.empty());
    if (!fits) return invalid("Payload architectures must be arm64 or ordered arm64 and x86_64");
    return names;
}

// The path must be at most 1024 bytes, contain no backslash, be printable, start with "Contents/"
// (9 bytes, hence the size test) and have no trailing slash. Each slash-separated part must be
// non-empty and neither "." nor "..", with at most 48 parts, so "Contents//a" and "Contents/../a"
// both fail.
Result<std::filesystem::path> relative(std::string_view path) {
    if (path.size() > 1024 || path.find('\\') != std::string_view::npos || !printable(path) || path.size() < 9 ||
        !path.starts_with("Contents/") || path.ends_with("/"))
        return invalid(std::string(PATH_MESSAGE));
    std::size_t components = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find('/', start);
        const std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part.empty() || part == "." || part == ".." || ++components > 48) return invalid(std::string(PATH_MESSAGE));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return std::filesystem::path(path);
}

// Requires all seven fields. Executable kinds need an allowed architecture list and a parseable
// minimum of at most 16 bytes, while data and licenses need an empty list and a null minimum. Only
// a helper may set sandbox_inherit true and name a bundle identifier, and it must do both.
Result<Payload> parse_payload(const Value& record) {
    TRY_VOID(fields(record, {"path", "kind", "sha256", "architectures", "minimum_macos", "bundle_identifier", "sandbox_inherit"}));
    Payload payload;
    payload.path = TRY(text(record, "path", 1024));
    TRY(relative(payload.path));
    if (packager_owned(payload.path)) return invalid("Owner payload cannot replace packager-owned metadata or executable");
    const std::optional<Kind> kind = kind_named(TRY(text(record, "kind", 32)));
    if (!kind) return invalid("Unknown payload kind");
    payload.kind = *kind;
    payload.sha256 = TRY(text(record, "sha256", 64));
    if (!formats::digest::lowercase_hex(payload.sha256, 64)) return invalid("Payload SHA-256 must be lowercase hexadecimal");
    payload.architectures = TRY(architectures(record, "architectures", !executable_kind(payload.kind)));
    const std::optional<bool> inherit = formats::json::bool_member(record, "sandbox_inherit");
    if (!inherit) return invalid("Sandbox inheritance must be boolean");

    if (!executable_kind(payload.kind)) {
        if (!payload.architectures.empty() || !null_member(record, "minimum_macos"))
            return invalid("Data and licenses cannot declare executable requirements");
    } else {
        payload.minimum_macos = TRY(text(record, "minimum_macos", 16));
        TRY(mac_version(*payload.minimum_macos));
    }
    if (payload.kind == Kind::executable_helper) {
        const std::string identifier = TRY(text(record, "bundle_identifier", 255));
        if (!*inherit || !helper_identifier(identifier))
            return invalid("Executable helper requires native child identity and sandbox inheritance");
    } else if (*inherit || !null_member(record, "bundle_identifier")) {
        return invalid("Only executable helpers declare inherited sandbox identity");
    }
    return payload;
}

// lstat does not follow links, so a symlinked manifest path is refused as not regular.
Result<PayloadManifest> PayloadManifest::read(const std::string& path) {
    struct stat status{};
    if (!std::filesystem::path(path).is_absolute()) return invalid("Payload manifest must be an absolute regular file");
    if (lstat(path.c_str(), &status) != 0) return io_error(path, errno);
    if (!S_ISREG(status.st_mode)) return invalid("Payload manifest must be an absolute regular file");
    return parse(TRY(limited_file(path, MANIFEST_LIMIT)));
}

Result<PayloadManifest> PayloadManifest::parse(std::string_view bytes) {
    // With duplicate keys the last value wins. The digest is taken over the raw bytes, so it
    // hashes exactly what was read.
    auto parsed = formats::json::parse(bytes, formats::json::Keys::LastWins);
    if (!parsed) return invalid(fmt::format("Invalid payload manifest: {}", parsed.error().text));

    PayloadManifest manifest;
    manifest.document = std::move(*parsed);
    manifest.manifest_sha256 = formats::digest::sha256_hex(bytes);
    const Value& document = manifest.document;

    const std::optional<std::uint64_t> version = schema_version(document);
    const bool zadar_key = version == 2 || version == 3;
    const bool probe_key = version == 3;
    // The key set is chosen before the version is validated. A missing or unsupported version is
    // checked against the five base keys and fails either there or at the version test.
    if (probe_key) TRY_VOID(fields(document, {"schema_version", "scope", "main_architectures", "minimum_macos", "owners", "turbo_payload", "app_intents_probe"}));
    else if (zadar_key) TRY_VOID(fields(document, {"schema_version", "scope", "main_architectures", "minimum_macos", "owners", "turbo_payload"}));
    else TRY_VOID(fields(document, {"schema_version", "scope", "main_architectures", "minimum_macos", "owners"}));
    if (!version || *version < 1 || *version > 3) return invalid(std::string(SCHEMA_MESSAGE));
    if (TRY(text(document, "minimum_macos", 16)) != "14.0") return invalid(std::string(SCHEMA_MESSAGE));
    // A turbo payload is read only under schema 2 or 3 and only when its member is not null.
    const bool zadar = zadar_key && !document.at("turbo_payload").is_null();

    manifest.scope = TRY(text(document, "scope", 32));
    const std::vector<std::string> main = TRY(architectures(document, "main_architectures", false));
    // universal_replacement must list two architectures and arm64_candidate one; any other scope
    // is refused.
    if (!(manifest.scope == "universal_replacement" && main.size() == 2) && !(manifest.scope == "arm64_candidate" && main.size() == 1))
        return invalid("Architecture scope must explicitly preserve Intel or label an arm64 candidate");

    OwnerContext context{*version, {}, {}};
    for (const Value& owner : *TRY(array(document, "owners", 4))) manifest.owners.push_back(TRY(parse_owner(owner, context)));
    // Up to four owners are read, and all four distinct sessions must appear.
    if (context.sessions.size() != 4) return invalid("Final packaging requires owner requirements from sessions 02, 03, 08 and 09");

    // A deferred session 03 cannot coexist with a turbo producer payload.
    if (zadar) {
        for (const Owner& owner : manifest.owners)
            if (owner.session == "03" && owner.deferred) return invalid("Deferred Zadar Brackwing cannot carry a producer payload");
        manifest.turbo_payload = TRY(turbo_payload::Input::read(document.at("turbo_payload")));
    }
    if (probe_key && !document.at("app_intents_probe").is_null())
        manifest.app_intents_probe = TRY(app_intents_payload::probe::Input::read(document.at("app_intents_probe")));
    return manifest;
}

// Any scope other than arm64_candidate yields both architectures; parse admits only the two
// scopes.
std::vector<Architecture> PayloadManifest::main_architectures() const {
    if (scope == "arm64_candidate") return {Architecture::arm64};
    return {Architecture::arm64, Architecture::x86_64};
}

}  // namespace package::macos::replacement::payload_manifest
