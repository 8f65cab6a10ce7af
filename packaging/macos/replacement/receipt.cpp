/*
 * Proves a replacement receipt against the built bundle and publishes it beside the bundle.
 * verify_receipt_inputs checks the receipt against the bundle: the live seal, the signed profile's
 * source binding, the exact Info.plist encoding, any candidate admission and App Intents probe,
 * and any notarization preparation. publish_receipt runs that proof, stages the pretty JSON in the
 * scratch directory, proves again, and only then hard-links the staged file into the destination
 * directory.
 */
#include "packaging/macos/replacement/receipt.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "packaging/macos/app_intents/probe.hpp"
#include "packaging/macos/bundle_seal.hpp"
#include "packaging/macos/files.hpp"
#include "packaging/macos/plist_dictionary.hpp"
#include "packaging/macos/replacement/notarization.hpp"
#include "packaging/macos/replacement/payload_manifest.hpp"
#include "packaging/macos/replacement/release_gates.hpp"
#include "packaging/macos/replacement/verification_staging.hpp"
#include "platform/descriptor.hpp"
#include "platform/sync.hpp"

namespace package::macos::replacement {

namespace {

namespace json = formats::json;
namespace contract = verification_profile_contract;
namespace probe = app_intents_payload::probe;
using json::Value;

// Info.plist is read whole up to 256 KiB; a larger file is refused before parsing.
constexpr std::uint64_t INFO_PLIST_LIMIT = 262'144;
constexpr std::string_view RECEIPT = "replacement-receipt.json";

// A missing member reads as JSON null, so callers treat absent and explicit null alike.
Value member_or_null(const Value& object, std::string_view key) {
    const Value* found = json::member(object, key);
    return found ? *found : Value(nullptr);
}

// An absent or null verification_profile yields an empty optional, meaning an ordinary receipt;
// otherwise the member is re-serialized compactly and parsed by the contract's Record.
Result<std::optional<contract::Record>> receipt_record(const Value& receipt) {
    const Value profile = member_or_null(receipt, "verification_profile");
    if (profile.is_null()) return std::optional<contract::Record>();
    const auto bytes = json::compact(profile);
    if (!bytes) return invalid(bytes.error());
    auto record = contract::Record::parse(*bytes);
    if (!record) return invalid(std::string(contract::message(record.error())));
    return std::optional<contract::Record>(std::move(*record));
}

// Created new, written, flushed and closed; after any failure no partial receipt stays.
Status stage(const std::string& path, std::string_view bytes) {
    // O_EXCL makes an existing file at the path a failure instead of overwriting it.
    platform::Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!file) return io_error(path, errno);
    Status staged = io_at(path, write_bytes(file.get(), bytes));
    if (staged) staged = io_at(path, platform::full_sync(file.get()));
    if (staged && ::close(file.release()) != 0) staged = io_error(path, errno);
    // On any failure the descriptor is dropped first and the half-written file unlinked, so a
    // retry can create the path anew under O_EXCL.
    if (!staged) {
        file.reset();
        ::unlink(path.c_str());
    }
    return staged;
}

}  // namespace

// The qualification may only come from the signed profile record, never from a top-level member.
Status verify_candidate_receipt(const Value& receipt, const std::optional<contract::Record>& record) {
    if (json::member(receipt, "candidate_qualification"))
        return invalid("Candidate qualification must remain inside its signed profile");
    const Value probe_final = member_or_null(receipt, "app_intents_probe_final");
    // Without a candidate qualification, the candidate-only members final_parity and
    // app_intents_probe_final must be absent.
    if (!record || !record->candidate_qualification()) {
        if (json::member(receipt, "final_parity") || !probe_final.is_null())
            return invalid("Undeclared verification candidate receipt");
        return {};
    }
    const contract::CandidateQualification& qualification = *record->candidate_qualification();
    const Value* architectures = json::member(receipt, "architectures");
    // A candidate receipt must state incomplete parity, direct channel, beta telemetry and exactly
    // the one architecture arm64.
    if (json::string_member(receipt, "final_parity") != "incomplete" || json::string_member(receipt, "channel") != "direct" ||
        json::string_member(receipt, "telemetry_channel") != "beta" || !architectures ||
        !json::identical(*architectures, Value::array({"arm64"})))
        return invalid("Verification candidate receipt admission changed");
    // With an App Intents inventory, the final probe's descriptor digest must equal the
    // qualification's payload digest, its binary must be signed, and its binary digest must equal
    // executable_sha256.
    if (qualification.app_intents_inventory()) {
        const Value descriptor = member_or_null(probe_final, "producer_descriptor_sha256");
        if (!descriptor.is_string() || !qualification.app_intents_payload_sha256 ||
            descriptor.get<std::string>() != *qualification.app_intents_payload_sha256 ||
            json::string_member(probe_final, "binary_state") != "signed" ||
            !json::identical(member_or_null(probe_final, "binary_sha256"), member_or_null(receipt, "executable_sha256")))
            return invalid("Signed Zur Odoz candidate lacks its exact final executable extraction");
    } else if (!probe_final.is_null()) {
        return invalid("Ordinary candidate cannot declare an App Intents probe");
    }
    return payload_manifest::verify_candidate_summary(member_or_null(receipt, "payload_requirements"), qualification);
}

Status verify_receipt_inputs(const std::string& bundle, const std::string& directory, const Value& receipt) {
    // The seal is recomputed from the bundle on disk, so any change after signing shows as a
    // mismatch with signed_payload_seal.
    const payload_manifest::BundleSeal sealed = TRY(payload_manifest::seal(bundle));
    if (!json::identical(sealed.value(), member_or_null(receipt, "signed_payload_seal")))
        return invalid("Replacement payload changed before receipt publication");
    const std::optional<contract::Record> record = TRY(receipt_record(receipt));
    // A signed profile must be bound to the receipt's own source commit, tree and bundle
    // identifier; a missing or empty one is refused.
    if (record) {
        const std::string commit = TRY(text(receipt, "source_commit"));
        const std::string tree = TRY(text(receipt, "source_tree"));
        const std::string identifier = TRY(text(receipt, "bundle_id"));
        if (auto bound = record->validate_binding(commit, tree, identifier); !bound)
            return invalid(std::string(contract::message(bound.error())));
    }
    const std::string bytes = TRY(limited_file(bundle + "/Contents/Info.plist", INFO_PLIST_LIMIT));
    const formats::plist::Dictionary info = TRY(dictionary(bytes));
    // With a profile, re-encoding the parsed dictionary must reproduce the file byte for byte.
    if (record && TRY(plist_bytes(info)) != bytes)
        return invalid("Signed verification property list is not the exact staged encoding");
    TRY_VOID(verify_verification_profile(bundle, info, record));
    TRY_VOID(verify_candidate_receipt(receipt, record));
    if (record && record->candidate_qualification()) {
        const contract::CandidateQualification& qualification = *record->candidate_qualification();
        const auto inventory_name = qualification.app_intents_inventory();
        // The final probe receipt is checked only when the qualification has both a payload digest
        // and an inventory name.
        if (qualification.app_intents_payload_sha256 && inventory_name) {
            const probe::Inventory inventory = TRY(probe::inventory::parse(*inventory_name));
            TRY_VOID(probe::verify_final_receipt(bundle, *qualification.app_intents_payload_sha256, inventory, receipt));
        }
    }
    const Value notarization = member_or_null(receipt, "notarization_preparation");
    if (!notarization.is_null())
        TRY_VOID(notarization::verify_published(directory, notarization, member_or_null(receipt, "signed_payload_seal")));
    return {};
}

Result<std::string> publish_receipt(const std::string& bundle, const std::string& directory,
                                    const std::string& scratch, const Value& receipt) {
    // The first proof refuses before anything is written; the second confirms the bundle still
    // matches after the receipt was written and synced.
    TRY_VOID(verify_receipt_inputs(bundle, directory, receipt));
    const auto bytes = json::pretty(receipt);
    if (!bytes) return invalid(bytes.error());
    const std::string staged = scratch + "/" + std::string(RECEIPT);
    TRY_VOID(stage(staged, *bytes));
    TRY_VOID(verify_receipt_inputs(bundle, directory, receipt));
    const std::string published = directory + "/" + std::string(RECEIPT);
    // link fails if a receipt is already published there, so an existing one is never replaced;
    // the staged copy stays in the scratch.
    if (::link(staged.c_str(), published.c_str()) != 0) return io_error(published, errno);
    return published;
}

}  // namespace package::macos::replacement
