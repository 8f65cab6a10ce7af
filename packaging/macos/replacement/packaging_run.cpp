/*
 * Takes a freshly built app bundle at in.destination through stamping, payload staging, signing
 * and proof, then seals it, optionally builds a distributable artifact and publishes a JSON
 * receipt. packaging_run drives the sequence: it prepares the optional App Intents probe, builds,
 * calls finish, re-reads the signed Info.plist, seals the bundle and compares the checkout's
 * source state with in.source twice. Inside finish the stamped Info.plist bytes and the profile
 * bytes are fixed before signing and compared afterwards. Nested Mach-O files are signed by
 * sign_nested before the outer bundle signature and checked by verify_nested after it. RunInputs
 * is the shared state, and the run sets bundle_created once the build succeeds.
 */
#include "packaging/macos/replacement/packaging_run.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "packaging/macos/app_intents/probe.hpp"
#include "packaging/macos/build/universal.hpp"
#include "packaging/macos/build/universal_build.hpp"
#include "packaging/macos/bundle_seal.hpp"
#include "packaging/macos/files.hpp"
#include "packaging/macos/macho.hpp"
#include "packaging/macos/native/turbo_payload.hpp"
#include "packaging/macos/plist_dictionary.hpp"
#include "packaging/macos/replacement/artifact.hpp"
#include "packaging/macos/replacement/metadata.hpp"
#include "packaging/macos/replacement/receipt.hpp"
#include "packaging/macos/replacement/release_gates.hpp"
#include "packaging/macos/replacement/verification_staging.hpp"
#include "packaging/macos/signing/entitlements.hpp"
#include "packaging/macos/signing/helper_signature.hpp"
#include "packaging/macos/signing/release_signature.hpp"
#include "packaging/macos/signing/runtime_closure.hpp"
#include "packaging/macos/signing/sparkle.hpp"
#include "packaging/settings.hpp"

namespace package::macos::replacement {

namespace {

namespace fs = std::filesystem;
namespace json = formats::json;
namespace probe = app_intents_payload::probe;
using formats::plist::Dictionary;
using json::Value;

// Read cap for the Info.plist, 262,144 bytes (256 KiB); the same cap applies when it is read
// before stamping and when it is read back after signing.
constexpr std::uint64_t INFO_PLIST_LIMIT = 262'144;
// Read cap for the embedded provisioning profile when it is read back after signing, 2,097,152
// bytes (2 MiB).
constexpr std::uint64_t PROFILE_LIMIT = 2'097'152;

// True only for exactly 40 hexadecimal characters of either case; a 39-character string, or one
// containing 'g', fails. Used only on the built source tree value.
bool hex40(std::string_view text) {
    return text.size() == 40 && std::ranges::all_of(text, [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// Reads Contents/Info.plist under the INFO_PLIST_LIMIT cap and parses the bytes into a plist
// dictionary.
Result<Dictionary> read_info(const std::string& bundle) {
    return dictionary(TRY(limited_file(bundle + "/Contents/Info.plist", INFO_PLIST_LIMIT)));
}

// Yields null both when the key is absent and when as_string gives null, so callers treat a
// wrong-typed value the same as a missing one.
const std::string* string_at(const Dictionary& info, std::string_view key) {
    const formats::plist::Value* value = info.find(key);
    return value ? value->as_string() : nullptr;
}

// The built app is the clean exact-source build, without the development updater's keys.
Status built_identity(const Dictionary& info, const Manifest& manifest) {
    // Any one failure below gives the same error: a commit differing from the manifest's
    // source_commit, a tree that is not 40 hex digits, an identifier other than
    // DIRECT_APP_IDENTIFIER, or any updater key. This runs on the plist as built, before
    // apply_metadata stamps it.
    const std::string* commit = string_at(info, "VeskSourceCommit");
    const std::string* tree = string_at(info, "VeskSourceTree");
    const std::string* identifier = string_at(info, "CFBundleIdentifier");
    // Any top-level key beginning with "SU", such as "SUFeedURL", counts as a development updater
    // key; the size test is already implied by starts_with.
    const bool updater = std::ranges::any_of(
        info, [](const auto& entry) { return entry.first.size() >= 2 && entry.first.starts_with("SU"); });
    if (!commit || *commit != manifest.source_commit || !tree || !hex40(*tree) || !identifier ||
        *identifier != settings::DIRECT_APP_IDENTIFIER || updater)
        return invalid("Replacement input must be a clean, exact-source package without the Rust development updater");
    return {};
}

// The bundle's Mach-O files plus the canonical bundle root, which is both the containment boundary
// and the base for turbo helper relative paths.
struct Machos {
    std::vector<std::string> files;
    std::string destination;  // canonical
};

bool inside(const std::string& path, const std::string& root) { return within(fs::path(path), fs::path(root)); }

// Universal scope expects arm64 then x86_64, otherwise only arm64. Passed to verify_architectures
// for each nested Mach-O that is not a turbo helper.
std::vector<Architecture> expected_architectures(bool universal) {
    if (universal) return {Architecture::arm64, Architecture::x86_64};
    return {Architecture::arm64};
}

// Returns a signing identifier only when the manifest declares a turbo payload and
// turbo_payload::helper recognizes the file's path relative to the canonical root. The identifier
// combines the app identity with the helper's name, and nullopt sends the file down the ordinary
// signing path.
std::optional<std::string> zadar_identifier(const RunInputs& in, const Machos& machos, const std::string& file,
                                            const std::string& identity) {
    if (!in.payload.turbo_payload) return std::nullopt;
    const std::string relative = fs::path(file).lexically_relative(fs::path(machos.destination)).string();
    const auto helper = turbo_payload::helper(relative);
    if (!helper) return std::nullopt;
    return turbo_payload::identifier(identity, helper->name);
}

// Signs every nested Mach-O before the bundle itself is signed. Turbo helpers get their own
// identifier and are signed and verified through helper_signature. Every other file must carry the
// scope's architectures, and any file other than main must be a loadable bundle or dylib before it
// is signed with the release certificate.
Status sign_nested(RunInputs& in, const Machos& machos, const std::string& identity, const std::string& main) {
    for (const std::string& file : machos.files) {
        if (!inside(file, machos.destination)) return invalid("Signed payload escaped bundle");
        if (const auto identifier = zadar_identifier(in, machos, file, identity)) {
            TRY_VOID(helper_signature::sign_and_verify(in.host, file, in.manifest, in.scratch.path(),
                                                       {*identifier, false}));
            continue;
        }
        TRY_VOID(in.host.verify_architectures(file, expected_architectures(in.universal)));
        if (file != main) {
            // otool -hv prints the Mach-O header file type. A file is accepted only if BUNDLE or
            // DYLIB appears and EXECUTE does not, so a standalone executable nested in the bundle
            // stops packaging.
            const auto words = white_space_words(TRY(run(in.host, "/usr/bin/otool", {"-hv", file})));
            const bool loadable = std::ranges::find(words, "BUNDLE") != words.end() ||
                                  std::ranges::find(words, "DYLIB") != words.end();
            if (!loadable || std::ranges::find(words, "EXECUTE") != words.end())
                return invalid("Undeclared executable helper: services must declare sandbox inheritance before packaging");
        }
        TRY(run(in.host, "/usr/bin/codesign", code_signing_arguments(file, in.manifest.certificate_sha1, true)));
    }
    return {};
}

// Runs after the outer signature. Turbo helpers are re-verified through helper_signature and other
// non-main files as leaves (false); main is skipped in the loop because the last call verifies the
// whole bundle at in.destination with true.
Status verify_nested(RunInputs& in, const Machos& machos, const std::string& identity, const std::string& main) {
    for (const std::string& file : machos.files) {
        if (!inside(file, machos.destination)) return invalid("Signed payload escaped bundle");
        if (const auto identifier = zadar_identifier(in, machos, file, identity)) {
            TRY_VOID(helper_signature::verify(in.host, file, in.manifest, in.scratch.path(), {*identifier, false}));
            continue;
        }
        if (file == main) continue;
        TRY_VOID(verify_signature(in.host, file, in.manifest, false, LeafOptions{in.scratch.path(), in.universal}));
    }
    return verify_signature(in.host, in.destination, in.manifest, true, LeafOptions{in.scratch.path(), in.universal});
}

// Reads assembly.slices[0].provenance.tree and consults only the first slice. Missing or empty
// slices, a non-object provenance or an absent tree give JSON null; a present tree is returned
// whatever its type, so packaging_run checks is_string itself.
Value tree_of(const Value& assembly) {
    const Value* slices = json::array_member(assembly, "slices");
    if (!slices || slices->empty()) return nullptr;
    const Value* provenance = json::object_member((*slices)[0], "provenance");
    const Value* tree = provenance ? json::member(*provenance, "tree") : nullptr;
    return tree ? *tree : Value(nullptr);
}

}  // namespace

// The order of steps matters. Identity is checked on the unstamped plist, and the stamped bytes
// are captured before they are written. Payloads are staged and verified unsigned, and the Mach-O
// list is taken only after staging so that staged binaries are signed too. After signing, the
// plist, the profile, the verification profile, the scope, the payloads and the application are
// all proven again.
Result<Finished> finish(RunInputs& in, const probe::Prepared* prepared) {
    const std::string& bundle = in.destination;
    Dictionary info = TRY(read_info(bundle));
    TRY_VOID(built_identity(info, in.manifest));
    // Candidate mode is chosen by the payload scope string "arm64_candidate"; any other scope
    // stamps the plist as a full replacement.
    TRY_VOID(apply_metadata(info, in.manifest, in.payload.scope == "arm64_candidate"));
    const auto admitted = TRY(payload_admission(in.manifest, in.payload));
    const std::optional<Record> record = TRY(verification_record(in.manifest, info));
    TRY_VOID(stage_verification_profile(bundle, info, record));
    // The exact serialized bytes are kept so that the plist read back after signing can be
    // compared byte for byte.
    const std::string expected_info = TRY(plist_bytes(info));
    TRY_VOID(write_plist(bundle + "/Contents/Info.plist", info));

    if (prepared) {
        const std::string* tree = string_at(info, "VeskSourceTree");
        // The probe is staged against the source tree stored in the stamped plist, so a plist
        // without VeskSourceTree stops the run here.
        if (!tree) return invalid("Zur Odoz source tree is missing");
        TRY_VOID(prepared->stage(in.host, bundle, in.manifest.source_commit, *tree));
    }
    if (in.payload.turbo_payload) TRY_VOID(in.payload.turbo_payload->stage(bundle));
    // First payload check, with unsigned_bundle true. Framework binaries are still digest-checked
    // here because signing will rewrite them, and the second check at the end skips their digests.
    TRY_VOID(in.payload.verify_payloads(in.host, bundle, true, admitted));

    // The identity follows the distribution channel and feeds both the entitlements and every
    // turbo helper identifier.
    const std::string identity(bundle_identifier(in.manifest.channel));
    TRY_VOID(write_whole(bundle + "/Contents/embedded.provisionprofile", in.profile));
    const std::string entitlements = in.scratch.file("replacement.entitlements");
    TRY_VOID(write_plist(entitlements, TRY(replacement_metadata::entitlements(identity))));
    Machos machos;
    // Collected after staging so that the probe and turbo binaries are included; main is
    // canonicalized so it can be compared by string with these paths.
    for (const fs::path& file : TRY(bundled_machos(bundle))) machos.files.push_back(file.string());
    machos.destination = TRY(canonical(bundle));
    const std::string main = TRY(canonical(bundle + "/Contents/MacOS/vesk"));

    TRY_VOID(sign_nested(in, machos, identity, main));
    // Signing the helpers changed their bytes, so the turbo digests are refreshed after
    // sign_nested and before the outer signature covers the bundle.
    if (in.payload.turbo_payload) TRY_VOID(turbo_payload::refresh_signed_digests(bundle));
    std::vector<std::string> signing = {"--generate-entitlement-der", "--entitlements", entitlements};
    for (std::string& argument : code_signing_arguments(bundle, in.manifest.certificate_sha1, true))
        signing.push_back(std::move(argument));
    TRY(run(in.host, "/usr/bin/codesign", std::move(signing)));
    TRY_VOID(verify_nested(in, machos, identity, main));

    // A mismatch means the plist on disk no longer holds the bytes stamped before signing; the
    // profile gets the same check against in.profile.
    if (TRY(limited_file(bundle + "/Contents/Info.plist", INFO_PLIST_LIMIT)) != expected_info)
        return invalid("Signed replacement metadata changed during packaging");
    if (TRY(limited_file(bundle + "/Contents/embedded.provisionprofile", PROFILE_LIMIT)) != in.profile)
        return invalid("Embedded profile changed during signing");
    TRY_VOID(verify_verification_profile(bundle, info, record));
    TRY_VOID(universal::verify_scope(in.host, bundle, in.universal));
    TRY_VOID(in.payload.verify_payloads(in.host, bundle, false, admitted));
    const std::string* tree = string_at(info, "VeskSourceTree");
    if (!tree) return invalid("Signed replacement has no source tree");
    // The final flag is true for every channel except development.
    TRY_VOID(universal::verify_application(in.host, bundle, in.universal, in.manifest.source_commit, *tree,
                                           in.manifest.channel != DistributionChannel::development));
    // Only the record bound before signing leaves finish; packaging_run still recomputes a record
    // from the plist it reads back from disk.
    return Finished{record};
}

namespace {

// Assembles the release receipt from the run's results. The installer_helper object appears only
// for the direct channel, and final_parity only when a candidate qualification was admitted.
// notarized and store_validated are written as false, and the file digests come from the signed
// bundle as it stands when the receipt is built.
Result<Value> receipt(RunInputs& in, const Value& assembly, const Value& probe_final,
                      const std::optional<Record>& record, const payload_manifest::BundleSeal& sealed,
                      const std::optional<Artifact>& made, const Value& artifact_sha256) {
    const std::string& bundle = in.destination;
    const bool direct = in.manifest.channel == DistributionChannel::direct;
    Value architectures = Value::array();
    for (const std::string& name : names(in.universal ? Scope::universal : Scope::arm64)) architectures.push_back(name);
    Value helper = nullptr;
    if (direct) {
        helper = Value::object();
        helper["build"] = made && made->installer_helper ? *made->installer_helper : Value(nullptr);
        helper["bundle_id"] = std::string(settings::INSTALLER_IDENTIFIER);
        helper["executable"] = "VeskInstaller";
        helper["payload"] = "Contents/Resources/Vesk.app";
    }
    const Value* baseline = json::member(in.document, "baseline");
    Value result = Value::object();
    result["app_intents_probe_final"] = probe_final;
    result["architectures"] = std::move(architectures);
    result["artifact"] = made ? Value(made->output) : Value(nullptr);
    result["artifact_sha256"] = artifact_sha256;
    result["assembly"] = assembly;
    result["baseline"] = baseline ? *baseline : Value(nullptr);
    result["build"] = in.manifest.build;
    result["bundle_id"] = std::string(bundle_identifier(in.manifest.channel));
    result["cargo_lock_sha256"] = TRY(lock_digest(in.root));
    result["certificate_sha1"] = in.manifest.certificate_sha1;
    result["channel"] = std::string(name(in.manifest.channel));
    result["executable_sha256"] = TRY(sparkle::digest(bundle + "/Contents/MacOS/vesk"));
    // Present only for an admitted candidate; full releases omit the key entirely.
    if (in.admitted) result["final_parity"] = "incomplete";
    result["info_plist_sha256"] = TRY(sparkle::digest(bundle + "/Contents/Info.plist"));
    result["installer_helper"] = std::move(helper);
    result["notarization_preparation"] = made && made->notarization ? *made->notarization : Value(nullptr);
    result["notarized"] = false;
    result["payload_requirements"] = in.payload.summary();
    result["profile_sha256"] = TRY(sparkle::digest(bundle + "/Contents/embedded.provisionprofile"));
    result["signed_payload_seal"] = sealed.value();
    result["source_commit"] = in.manifest.source_commit;
    result["source_tree"] = tree_of(assembly);
    result["store_validated"] = false;
    result["team"] = std::string(settings::TEAM_IDENTIFIER);
    result["telemetry_channel"] = std::string(name(in.manifest.telemetry_channel));
    result["verification_profile"] = record ? verification_profile_contract::to_json(*record) : Value(nullptr);
    result["version"] = in.manifest.version;
    return result;
}

}  // namespace

// Two refusals apply only when the manifest has no verification profile: a candidate with direct
// marketing, and a direct-channel package that is not a candidate. For example, channel direct
// with no profile and candidate false fails, while the same manifest with a profile proceeds.
Status apply_metadata(Dictionary& info, const Manifest& manifest, bool candidate) {
    const bool profile = manifest.verification_profile.has_value();
    if (!profile && manifest.marketing_policy == MarketingPolicy::direct && candidate)
        return invalid("Candidate packages cannot enable marketing");
    if (!profile && manifest.channel == DistributionChannel::direct && !candidate)
        return invalid("Direct replacement requires a qualified native-identity Sparkle feed and helper contract");
    TRY_VOID(replacement_metadata::metadata(info, bundle_identifier(manifest.channel), manifest.version, manifest.build));
    replacement_metadata::architecture_scope(info, !candidate);
    const bool store = manifest.channel == DistributionChannel::store;
    info.set("VeskTelemetryChannel", std::string(name(manifest.telemetry_channel)));
    info.set("VeskDistributionChannel", std::string(name(manifest.channel)));
    // True only with no verification profile, no candidate and a channel other than development.
    info.set("VeskLoginItemRegistrationAllowed",
             !profile && !candidate && manifest.channel != DistributionChannel::development);
    // "app_store" only for the store channel without a profile; every other combination, including
    // direct non-candidates, is stamped "disabled_candidate".
    info.set("VeskUpdaterPolicy", store && !profile ? "app_store" : "disabled_candidate");
    info.set("VeskMarketingPolicy", manifest.marketing_policy == MarketingPolicy::direct ? "direct" : "disabled");
    return {};
}

// The probe is prepared before the build because the build takes it as input. After finish, the
// signed probe is verified, the plist is re-read and its verification profile proven, and the
// bundle is sealed. The seal is verified again after the artifact is made, and the source state
// must still equal in.source both after sealing and after the artifact.
Status packaging_run(RunInputs& in) {
    std::optional<probe::Prepared> prepared;
    if (in.payload.app_intents_probe) prepared = TRY(in.payload.app_intents_probe->prepare(in.host, in.scratch.path()));
    const Value assembly = TRY(universal::build_application_with_probe(in.host, in.root, in.settings, in.universal,
                                                                       prepared ? &*prepared : nullptr));
    // Set immediately after the build succeeds, before any later step can fail.
    in.bundle_created = true;

    TRY(finish(in, prepared ? &*prepared : nullptr));
    const Value probe_final = prepared ? TRY(prepared->verify_signed(in.host, in.destination)) : Value(nullptr);
    const Dictionary final_info = TRY(read_info(in.destination));
    const std::optional<Record> record = TRY(verification_record(in.manifest, final_info));
    TRY_VOID(verify_verification_profile(in.destination, final_info, record));
    const payload_manifest::BundleSeal sealed = TRY(payload_manifest::seal(in.destination));
    if (TRY(source_state(in.host, in.root)) != in.source) return invalid("Source changed during replacement packaging");

    const Value tree = tree_of(assembly);
    // The artifact step needs the tree as a string, so a null or non-string tree stops the run.
    if (!tree.is_string()) return invalid("Verified assembly has no source tree");
    std::optional<Artifact> made;
    // Development builds make no artifact, so their receipt carries null artifact fields.
    if (in.manifest.channel != DistributionChannel::development)
        made = TRY(artifact(in.host, in.destination, in.manifest,
                            {in.root, in.settings.target, tree.get<std::string>(), in.universal}));
    const Value artifact_sha256 = made ? Value(TRY(sparkle::digest(made->output))) : Value(nullptr);
    TRY_VOID(sealed.verify(in.destination));
    if (TRY(source_state(in.host, in.root)) != in.source)
        return invalid("Source changed during replacement artifact preparation");

    const Value assembled = TRY(receipt(in, assembly, probe_final, record, sealed, made, artifact_sha256));
    // The returned path of the published receipt is what the run prints.
    const std::string published =
        TRY(publish_receipt(in.destination, in.settings.bundle_directory(), in.scratch.path(), assembled));
    return print_line(published);
}

}  // namespace package::macos::replacement
