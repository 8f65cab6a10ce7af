#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "formats/plist.hpp"
#include "packaging/macos/signing/release_manifest.hpp"
#include "tests/support/signing_kit.hpp"
#include "tests/support/simulated_mac.hpp"

// What `package --replacement` needs in a simulated Mac: the checkout, the payload and release
// manifests, and the provisioning profiles of the three channels.
namespace package::testing {

using macos::replacement::DistributionChannel;
using ProfileChange = std::function<void(formats::plist::Dictionary&)>;

// A provisioning profile for the channel, signed like Apple's with the kit's profile signer and
// valid for a year from now, written to `path`; `change` edits the property list before signing.
std::string replacement_profile(const SigningKit& kit, DistributionChannel channel, const ProfileChange& change,
                                const std::string& path,
                                const std::vector<std::string>& certificates = {"developer-id", "development",
                                                                                "distribution"});

// The tool's own source at the commit it was built from, with the sample app's manifest and lock
// beside it kept out of git's view: the checkout a release engineer packages from.
struct ToolCheckout {
    std::string directory;
    std::string commit;
    std::string tree;
    nlohmann::json provenance;  // what --packager-provenance printed
};
ToolCheckout tool_checkout(const SimulatedMac& mac, const std::string& directory);

// The SHA-256 of the runtime library as a replacement build leaves it before the release signature:
// linked like the simulated dx and cargo link it, signed ad hoc, its slices joined by lipo. Those
// steps are deterministic, so the library is made here the same way.
std::string runtime_library_sha256(const SimulatedMac& mac, const std::vector<std::string>& architectures);

// A payload manifest that is admitted for an ordinary release: the four owners ready at the
// given commit and tree, universal or arm64-candidate scope; owner 02 declares the runtime library
// when `library_sha256` is not empty.
nlohmann::json payload_manifest(const std::string& commit, const std::string& tree, bool arm64_candidate = false,
                                const std::string& library_sha256 = "");

// A payload manifest admitted for an arm64 candidate: owner 08 blocked as "incomplete" without
// payloads, owner 02 declaring the arm64 runtime library, and the App Intents probe reference
// (null for none).
nlohmann::json candidate_payload_manifest(const std::string& commit, const std::string& tree,
                                          const std::string& library_sha256, const nlohmann::json& probe);

// The release manifest's `verification_profile` member; with a qualification, a candidate's.
nlohmann::json verification_profile(const nlohmann::json& qualification = nullptr);

// The candidate qualification of an App Intents probe of `purpose` made from the producer
// descriptor with this SHA-256.
nlohmann::json probe_qualification(const std::string& purpose, const std::string& descriptor_sha256);

// A release manifest for the channel whose baseline was observed `baseline_age` seconds ago.
struct ReleaseManifest {
    DistributionChannel channel = DistributionChannel::development;
    std::string source_commit;
    std::string certificate_sha1;
    std::string profile;
    std::string payload_manifest;
    std::string installer_certificate_sha1;  // written when not empty
    std::int64_t baseline_age = 60;

    nlohmann::json document() const;
};

// The bundle seal recomputed from the files, apart from the tool: every entry below the bundle,
// sorted by path, as the receipt's `signed_payload_seal` records it.
nlohmann::json bundle_seal_of(const std::string& bundle);

// How many "replacement-signing-" directories the build directory `target` holds.
int signing_scratches(const std::string& target);

// One simulated Mac with the signing kit, the tool checkout, a payload manifest and a valid
// profile per channel, shared by a table of `package --replacement` runs.
class ReplacementWorld {
public:
    ReplacementWorld();

    const SimulatedMac& mac() const { return mac_; }
    const SigningKit& kit() const { return kit_; }
    const ToolCheckout& checkout() const { return checkout_; }
    const std::string& target() const { return target_; }
    // Whether this build of the tool may become the direct channel's installer helper.
    bool helper_provenance() const;

    // A valid release for the channel.
    ReleaseManifest release(DistributionChannel channel) const;
    // A profile for the channel, changed, under its own name.
    std::string profile(DistributionChannel channel, const ProfileChange& change, const std::string& name) const;
    // Writes a file under the world's manifest directory and gives its absolute path.
    std::string write(const std::string& name, const std::string& bytes) const;

    // `package --notices` in the checkout: the crate licences a build bundles.
    RunResult notices(const Environment& extra = {}) const;
    // `package --replacement MANIFEST` in the checkout, with the extra variables.
    RunResult replacement(const std::string& manifest, const Environment& extra = {}) const;
    // The build of the tool that `notices` and `replacement` run from now on.
    void use_package(const std::string& binary) { package_ = binary; }
    // How many "replacement-signing-" directories the world's build directory holds.
    int signing_scratches() const;

private:
    Environment environment(const Environment& extra) const;

    SimulatedMac mac_;
    SigningKit kit_{mac_.root()};
    ToolCheckout checkout_;
    std::string target_ = mac_.work() + "/target";
    std::string files_ = mac_.work() + "/files";
    std::string payload_manifest_;
    std::string package_ = VESK_PACKAGE_BINARY;
};

// Why `binary` cannot be the installer helper of a "direct" release packaged from `checkout`: it
// is missing, or its provenance is not that of a clean release build of the checkout's commit and
// tree. The sentence says what to build; nothing when the binary can.
std::optional<std::string> release_package_unusable(const SimulatedMac& mac, const ToolCheckout& checkout,
                                                    const std::string& binary = VESK_RELEASE_PACKAGE_BINARY);

}  // namespace package::testing
