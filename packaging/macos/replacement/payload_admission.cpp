/*
 * Proves that a parsed payload manifest is admissible for the release and matches both the git
 * checkout and the built bundle. require_admitted chooses between a full release and a
 * verification candidate and ends in require_payload_contracts. verify_payloads calls it first,
 * then checks the main executable, the staged turbo and probe files and each declared owner
 * payload, and finally that the bundle's Mach-O set equals the declared set.
 * require_candidate_owners is shared by admission and by verify_candidate_summary, which re-checks
 * the summary written into a receipt.
 */
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "packaging/macos/bundle_seal.hpp"
#include "packaging/macos/files.hpp"
#include "packaging/macos/macho.hpp"
#include "packaging/macos/replacement/payload_manifest.hpp"
#include "packaging/macos/signing/runtime_closure.hpp"

// Admission of a payload manifest for a release, and its proof against the checkout and the
// built bundle.
namespace package::macos::replacement::payload_manifest {

namespace {

// The latest minimum macOS a payload may declare; framework binaries must also have every slice's
// minimum equal to the declared value.
constexpr MacVersion NEWEST_MINIMUM{14, 0, 0};

// A static null lets member_or_null return a reference for absent members.
const Value NULL_VALUE = nullptr;

// A missing member reads as null.
const Value& member_or_null(const Value& object, std::string_view key) {
    const Value* found = formats::json::member(object, key);
    return found ? *found : NULL_VALUE;
}

// Strips ASCII whitespace at both ends, so git output "abc\n" becomes "abc"; all-whitespace input
// gives an empty string.
std::string trimmed(std::string_view text) {
    constexpr std::string_view WHITE = " \t\n\r\f\v";
    const std::size_t start = text.find_first_not_of(WHITE);
    if (start == std::string_view::npos) return {};
    return std::string(text.substr(start, text.find_last_not_of(WHITE) + 1 - start));
}

// Checks one raw owner record for a candidate. Session 08 must be exactly blocked, with blockers
// equal to a one-element array holding the candidate's blocker and with no payloads. Other
// sessions pass when ready with no blockers, or when deferred as 02 or 03 with 1 to 32 blockers
// and no payloads; everything else is refused.
Status candidate_owner(const Value& record, std::string_view session, std::string_view blocker) {
    const auto refused = [] {
        return invalid("Verification candidate permits only its exact declared blocked App Intents owner without payloads");
    };
    const Value& state = member_or_null(record, "state");
    const Value& blockers = member_or_null(record, "blockers");
    const Value& payloads = member_or_null(record, "payloads");
    const Value none = Value::array();
    if (session == "08") {
        if (state != "blocked" || blockers != Value::array({std::string(blocker)}) || payloads != none) return refused();
        return {};
    }
    if (!state.is_string()) return refused();
    // A ready owner's payloads are not constrained here.
    if (state == "ready") return blockers == none ? Status{} : refused();
    if (state == "deferred" && (session == "02" || session == "03")) {
        if (!blockers.is_array() || blockers.size() > 32) return invalid("Payload manifest needs bounded blockers");
        if (blockers.empty() || payloads != none) return refused();
        return {};
    }
    return refused();
}

}  // namespace

// Requires exactly four records, each with a known session seen once, so all of 02, 03, 08 and 09
// are present; a repeated "02" fails as changed records.
Status require_candidate_owners(const Value& owners, std::string_view blocker) {
    if (!owners.is_array() || owners.size() != 4) return invalid("Verification candidate needs every original owner record");
    std::set<std::string> seen;
    for (const Value& record : owners) {
        const std::string session = TRY(text(record, "session", 2));
        constexpr std::string_view SESSIONS[] = {"02", "03", "08", "09"};
        const bool known = std::ranges::find(SESSIONS, std::string_view(session)) != std::end(SESSIONS);
        if (!known || !seen.insert(session).second) return invalid("Verification candidate owner records changed");
        TRY_VOID(candidate_owner(record, session, blocker));
    }
    return {};
}

// Makes three passes over every owner's payloads. Any executable helper is refused. Every
// framework binary must list the main architectures in the same order, so under universal scope an
// arm64-only binary fails. Any declared minimum above 14.0.0 is refused.
Status PayloadManifest::require_payload_contracts() const {
    for (const Owner& owner : owners)
        for (const Payload& payload : owner.payloads)
            if (payload.kind == Kind::executable_helper)
                return invalid("Executable helper declared but its signing and runtime consumer are not qualified");
    std::vector<std::string> main;
    for (Architecture architecture : main_architectures()) main.emplace_back(name(architecture));
    for (const Owner& owner : owners)
        for (const Payload& payload : owner.payloads)
            if (payload.kind == Kind::framework_binary && payload.architectures != main)
                return invalid("Optional runtime slices need a qualified architecture-specific consumer; every declared "
                               "binary must match the main scope");
    for (const Owner& owner : owners)
        for (const Payload& payload : owner.payloads)
            if (payload.minimum_macos && TRY(mac_version(*payload.minimum_macos)) > NEWEST_MINIMUM)
                return invalid("Newer-OS payload requires a qualified optional runtime consumer");
    return {};
}

// Without a candidate this is a full release: no probe is allowed, and every owner must be ready
// or deferred. Blocked sessions are reported joined by ", ", for example "02, 08". A candidate
// needs arm64_candidate scope, and its probe declaration must agree with the signed qualification
// before the raw owner records are checked.
Status PayloadManifest::require_admitted(const std::optional<CandidateQualification>& candidate) const {
    if (!candidate) {
        if (app_intents_probe) return invalid("Zur Odoz probe does not satisfy full App Intents parity");
        std::string blocked;
        for (const Owner& owner : owners)
            if (!owner.ready && !owner.deferred) blocked += (blocked.empty() ? "" : ", ") + owner.session;
        if (!blocked.empty()) return invalid(fmt::format("Final payload requirements blocked for sessions {}", blocked));
        return require_payload_contracts();
    }
    if (scope != "arm64_candidate") return invalid("Verification candidate requires arm64 candidate scope");
    const std::optional<std::string> inventory = candidate->app_intents_inventory();
    // If the qualification pins a payload digest, the probe must exist with the same inventory
    // name and descriptor digest; if it pins none, neither a probe nor an inventory may be
    // present.
    const bool agree = candidate->app_intents_payload_sha256
                           ? app_intents_probe && inventory &&
                                 *inventory == app_intents_payload::probe::name(app_intents_probe->inventory) &&
                                 *candidate->app_intents_payload_sha256 == app_intents_probe->descriptor_sha256
                           : !app_intents_probe && !inventory;
    if (!agree) return invalid("Signed candidate purpose and exact App Intents producer input differ");
    TRY_VOID(require_candidate_owners(member_or_null(document, "owners"), candidate->blocker));
    return require_payload_contracts();
}

// For each owner, the commit's tree must equal the declared source_tree and the commit must be an
// ancestor of HEAD. The ancestry call's output is discarded, and only its success counts.
Status PayloadManifest::verify_sources(Host& host, const std::string& root) const {
    for (const Owner& owner : owners) {
        const std::string tree =
            TRY(run(host, "git", {"-C", root, "rev-parse", "--verify", owner.source_commit + "^{tree}"}));
        if (trimmed(tree) != owner.source_tree)
            return invalid(fmt::format("Session {} payload source tree mismatch", owner.session));
        TRY(run(host, "git", {"-C", root, "merge-base", "--is-ancestor", owner.source_commit, "HEAD"}));
    }
    return {};
}

// Walks the declared path one component at a time with lstat, so a symlink at any level, including
// the file itself, is refused; a missing component reports errno. The final entry must be a
// regular file with a single link, and its canonical path must stay inside the bundle.
Result<std::string> regular_payload(const std::string& bundle, std::string_view declared) {
    const std::filesystem::path path = TRY(relative(declared));
    std::string current = bundle;
    struct stat status{};
    for (const auto& component : path) {
        current += "/" + component.string();
        if (lstat(current.c_str(), &status) != 0) return io_error(current, errno);
        if (S_ISLNK(status.st_mode)) return invalid("Declared payload traverses a symlink");
    }
    const auto uncontained = [] { return invalid("Declared payload must be a contained regular file"); };
    if (!S_ISREG(status.st_mode) || status.st_nlink != 1) return uncontained();
    if (!within(TRY(canonical(current)), bundle)) return uncontained();
    return current;
}

// unsigned_bundle selects the pre-signing pass. The declared set starts with the main executable
// and gains the staged turbo files and every framework binary. Each payload is checked for unique
// file identity, digest, code/data kind, architectures and per-slice minimum macOS, and then the
// bundle's full Mach-O set is compared with the declared set.
Status PayloadManifest::verify_payloads(Host& host, const std::string& bundle, bool unsigned_bundle,
                                        const std::optional<CandidateQualification>& candidate) const {
    TRY_VOID(require_admitted(candidate));
    const std::string root = TRY(canonical(bundle));
    // Only the seal's success matters here; its value is discarded.
    TRY(seal(root));
    const std::vector<Architecture> main = main_architectures();
    const std::string executable = root + "/Contents/MacOS/vesk";
    TRY_VOID(host.verify_architectures(executable, main));

    PathSet declared{TRY(canonical(executable))};
    if (turbo_payload) {
        const PathSet staged = TRY(turbo_payload->verify_staged(root, !unsigned_bundle));
        declared.insert(staged.begin(), staged.end());
    }
    // With no declared probe, the probe resource file must be absent; otherwise the staged probe
    // must match the declared descriptor digest and inventory.
    if (!app_intents_probe) {
        struct stat status{};
        if (stat((root + "/Contents/Resources/VeskNewChatProbe.json").c_str(), &status) == 0)
            return invalid("Ordinary candidate contains an undeclared Zur Odoz probe");
    } else {
        TRY(app_intents_payload::probe::verify_staged(root, app_intents_probe->descriptor_sha256, app_intents_probe->inventory));
    }

    std::set<std::pair<dev_t, ino_t>> identities;
    for (const Owner& owner : owners) {
        for (const Payload& payload : owner.payloads) {
            const std::string file = TRY(regular_payload(root, payload.path));
            struct stat status{};
            if (stat(file.c_str(), &status) != 0) return io_error(file, errno);
            // Device and inode pairs catch two declared paths that reach the same file.
            if (!identities.emplace(status.st_dev, status.st_ino).second)
                return invalid("Payload file has duplicate ownership through a path alias");
            // Signing rewrites framework binaries, so after signing only data, licenses and
            // helpers are digest-checked.
            if ((unsigned_bundle || payload.kind != Kind::framework_binary) && TRY(sparkle::digest(file)) != payload.sha256)
                return invalid(fmt::format("Owner payload digest mismatch: {}", payload.path));
            const bool code = TRY(macho(file));
            if (code != (payload.kind == Kind::framework_binary))
                return invalid(fmt::format("Payload code/data kind mismatch: {}", payload.path));
            if (payload.kind != Kind::framework_binary) continue;

            declared.insert(TRY(canonical(file)));
            const std::string archs = TRY(run(host, "/usr/bin/lipo", {"-archs", file}));
            if (!architecture::validate(archs, main))
                return invalid(fmt::format("Payload architecture differs from candidate scope: {}", payload.path));
            const std::string commands = TRY(run(host, "/usr/bin/otool", {"-arch", "all", "-l", file}));
            const MacVersion minimum = TRY(mac_version(payload.minimum_macos.value_or("")));
            const std::size_t slices = TRY(macho_slices(file));
            // exact starts false for a declared minimum above 14.0, and every slice must then
            // equal the declared minimum; a binary declared at 13.0 with slices at 13.0 and 12.0
            // fails.
            bool exact = minimum <= NEWEST_MINIMUM;
            for (const MacVersion& slice : TRY(deployment_minima(commands, file, slices))) exact = exact && slice == minimum;
            if (!exact) return invalid(fmt::format("Payload minimum macOS mismatch: {}", payload.path));
        }
    }
    // Fails on any nested Mach-O that was not declared and on any declared one that is missing.
    if (TRY(bundled_machos(root)) != declared) return invalid("Bundle contains undeclared nested Mach-O payloads");
    return {};
}

// Receipt summary of the manifest. native_intel_parity_verified and owner_source_ancestry_verified
// are written as fixed values, and the owner requirements are the raw document records.
Value PayloadManifest::summary() const {
    Value main = Value::array();
    for (Architecture architecture : main_architectures()) main.push_back(name(architecture));
    return {
        {"app_intents_probe", member_or_null(document, "app_intents_probe")},
        {"main_architectures", main},
        {"manifest_sha256", manifest_sha256},
        {"native_intel_parity_verified", false},
        {"owner_requirements", member_or_null(document, "owners")},
        {"owner_source_ancestry_verified", true},
        {"scope", scope},
        {"turbo_input", member_or_null(document, "turbo_payload")},
    };
}

// The receipt must keep arm64_candidate scope with ["arm64"]. When the qualification holds both a
// digest and an inventory, the summary's probe must name the same inventory and digest; when it
// holds neither, the probe must be null; holding only one is refused. The owner records are then
// checked as they were at admission.
Status verify_candidate_summary(const Value& summary, const CandidateQualification& candidate) {
    if (member_or_null(summary, "scope") != "arm64_candidate" || member_or_null(summary, "main_architectures") != Value::array({"arm64"}))
        return invalid("Verification candidate receipt scope changed");
    const std::optional<std::string> inventory = candidate.app_intents_inventory();
    const Value& probe = member_or_null(summary, "app_intents_probe");
    if (candidate.app_intents_payload_sha256 && inventory) {
        const app_intents_payload::probe::Inventory named = TRY(app_intents_payload::probe::inventory::reference(probe));
        if (app_intents_payload::probe::name(named) != *inventory ||
            formats::json::string_member(probe, "descriptor_sha256") != *candidate.app_intents_payload_sha256)
            return invalid("Signed App Intents producer inventory or pin changed in the final receipt");
    } else if (candidate.app_intents_payload_sha256 || inventory || !probe.is_null()) {
        return invalid("Final candidate receipt changed App Intents scope");
    }
    return require_candidate_owners(member_or_null(summary, "owner_requirements"), candidate.blocker);
}

}  // namespace package::macos::replacement::payload_manifest
