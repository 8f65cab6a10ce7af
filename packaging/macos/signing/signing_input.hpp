#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "packaging/macos/build_settings_record.hpp"
#include "packaging/macos/environment_lookup.hpp"
#include "packaging/macos/error.hpp"
#include "packaging/macos/host.hpp"

namespace package::macos {

// Reads VESK_MAC_SIGNING_IDENTITY, VESK_MAC_PROVISIONING_PROFILE and VESK_MAC_ENTITLEMENTS:
// none set gives no input.
Result<std::optional<SigningInput>> signing_arguments(const EnvironmentLookup& lookup);

// The Developer ID value check: 40 hex digits of VESK_MAC_DEVELOPER_ID, upper-cased.
Result<std::string> developer_id_value(std::string_view value);

// The one Developer ID Application identity of the Keychain, upper-cased, asked through the host.
Result<std::string> keychain_developer_id(Host& host);

struct BuildSettings;

// The next value of the process-wide counter that names signing scratch directories (and build
// receipts): 0, 1, 2 ... never reset.
std::size_t next_signing();

// A private directory "signing-input-{pid}-{counter}" in the build directory, removed with all
// its contents when its owner ends (a failed removal is ignored). Moves, never copies.
class SigningScratch {
public:
    // Creates the build directory and its parents, clears scratch directories left there by killed
    // runs, then makes the scratch directory new under the first free counter value.
    static Result<SigningScratch> create(const std::string& target);
    // The directory at `path`, created new with mode 0700 (not its parents), owned from then on.
    static Result<SigningScratch> create_new(std::string path);
    ~SigningScratch();
    SigningScratch(SigningScratch&& other) noexcept;
    SigningScratch& operator=(SigningScratch&& other) noexcept;
    SigningScratch(const SigningScratch&) = delete;
    SigningScratch& operator=(const SigningScratch&) = delete;

    const std::string& path() const { return path_; }
    std::string file(std::string_view name) const;

private:
    explicit SigningScratch(std::string path) : path_(std::move(path)) {}
    void remove();
    std::string path_;
};

// A validated provisioned signing.
struct PreparedSigning {
    std::string identity;      // 40 upper-case hex digits
    std::string team;          // from the profile
    std::string profile;       // the profile file's bytes as read
    std::string entitlements;  // app.entitlements in the scratch directory
    SigningScratch scratch;
    bool distribution = false;  // a profile for all Macs without development access
};

// A prepared Developer ID signing, optionally with its matching provisioned signing.
struct DeveloperIdSigning {
    std::string identity;  // the Developer ID SHA-1
    std::string team;      // from the certificate's name in the Keychain
    SigningScratch scratch;  // holds app.entitlements with the three capabilities
    std::optional<PreparedSigning> provisioned;
};

// What signs the app: provisioned or Developer ID. No prepared signature means ad hoc.
using PreparedSignature = std::variant<PreparedSigning, DeveloperIdSigning>;

// Prepares the signature of the build's settings before anything is built; no settings give none.
Result<std::optional<PreparedSignature>> prepare_signing(Host& host, const BuildSettings& settings);

// The team of a decoded provisioning profile after every profile check; `now` as "YYYY-MM-DDTHH:MM:SSZ".
Result<std::string> profile_team(std::string_view profile, std::string_view now);

// Whether the decoded profile provisions all Macs without development access.
bool distribution_profile(std::string_view profile);

// The team of the Keychain identity whose SHA-1 is `identity`, from `security find-identity` output.
Result<std::string> developer_id_team(std::string_view identities, std::string_view identity);

// The codesign arguments that sign the app bundle at `path`; none signs ad hoc.
std::vector<std::string> app_signing_arguments(const std::string& path, const PreparedSignature* signature);

// Whether `openssl x509 -fingerprint` output names the SHA-1, colons and letter case aside.
bool fingerprint_is(std::string_view output, std::string_view sha1);

// Whether the two texts are equal when ASCII letter case is ignored.
bool same_ignoring_case(std::string_view a, std::string_view b);

// The lines of a tool's output: split at line feeds, a carriage return before one dropped.
std::vector<std::string_view> output_lines(std::string_view text);

}  // namespace package::macos
