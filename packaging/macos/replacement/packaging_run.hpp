#pragma once
#include <optional>
#include <string>

#include "formats/json.hpp"
#include "formats/plist.hpp"
#include "packaging/macos/build/build_settings.hpp"
#include "packaging/macos/error.hpp"
#include "packaging/macos/host.hpp"
#include "packaging/macos/replacement/payload_manifest.hpp"
#include "packaging/macos/signing/release_manifest.hpp"
#include "packaging/macos/signing/signing_input.hpp"
#include "packaging/macos/source_state.hpp"

namespace package::macos::replacement {

// What the release gates hand to the packaging run, all owned by the gates.
struct RunInputs {
    Host& host;
    const payload_manifest::PayloadManifest& payload;
    const SigningScratch& scratch;
    const std::string& root;
    const BuildSettings& settings;
    bool universal = false;
    bool bundle_created = false;  // set by the run once the build made the bundle
    std::string destination;
    const Manifest& manifest;
    const std::string& profile;  // the provisioning profile's bytes
    const SourceState& source;
    const formats::json::Value& document;
    const std::optional<verification_profile_contract::CandidateQualification>& admitted;
};

// Stamps the replacement metadata and the channel keys into the built app's Info.plist.
Status apply_metadata(formats::plist::Dictionary& info, const Manifest& manifest, bool candidate);

// What `finish` leaves for the rest of the run: the verification record bound before signing.
struct Finished {
    std::optional<verification_profile_contract::Record> record;
};

// The run from the built bundle to its application proof: the metadata, the staged payloads, the
// signatures and their proofs. `prepared` is the prepared Zur Odoz probe, when one is declared.
Result<Finished> finish(RunInputs& inputs, const app_intents_payload::probe::Prepared* prepared);

// Builds, stamps, signs, proves and publishes the replacement release; prints the receipt path.
Status packaging_run(RunInputs& inputs);

}  // namespace package::macos::replacement
