#pragma once
// The graphical installer's own proofs: that the running "Install Vesk.app" is ours and came from
// a mounted image, which release it carries, and what this Mac already holds.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "darwin/platform.hpp"
#include "packaging/macos/bundle_seal.hpp"
#include "packaging/macos/host.hpp"
#include "packaging/macos/installer.hpp"
#include "packaging/macos/installer_host.hpp"
#include "packaging/macos/installer_origin.hpp"
#include "packaging/settings.hpp"

namespace package::macos::installer_app {

// Where a Mac keeps the apps every account shares.
inline constexpr std::string_view SYSTEM_APPLICATIONS = "/Applications";

// The installer's own designated requirement: our identifier, our team, a Developer ID leaf.
std::string helper_requirement();

// A codesign run of the self-check: clean environment, both outputs, no overrides.
Invocation helper_invocation(std::vector<std::string> arguments);

// The one "CDHash=" value of a codesign display, exactly as printed.
Result<std::string> helper_digest(std::string_view text);

// Proves the bundle satisfies the installer's requirement and gives its code-directory digest; the
// bundle must not move while that happens. Any host with `run` will do.
template <typename H>
Result<std::string> verify_helper(H& host, const std::string& bundle) {
    const std::string before = TRY(replacement::bundle_fingerprint(bundle));
    TRY(host.run(
        helper_invocation({"--verify", "--deep", "--strict", "--all-architectures", "-R", helper_requirement(), bundle})));
    const std::string display = TRY(host.run(helper_invocation({"-d", "--verbose=4", bundle})));
    std::string digest = TRY(helper_digest(display));
    const std::string after = TRY(replacement::bundle_fingerprint(bundle));
    if (after != before) return invalid("The installer changed while its signature was verified.");
    return digest;
}

// The release the installer carries, from the bytes of its Info.plist.
Result<installer::Expected> expected_metadata(std::string_view bytes);

// The attribution claim in the backing image's file name ("Vesk-<64 hex>[ N| (N)].dmg").
std::optional<std::string> image_claim(std::string_view image_path);

// Whether this Mac shows an earlier installation; apps registered only inside the image or the
// installer do not count.
bool previous_installation(darwin::Platform& platform, const installer::origin::HelperOrigin& origin,
                           std::string_view applications = SYSTEM_APPLICATIONS);

// An existing copy in the shared Applications folder that the installer must leave alone.
struct ProtectedCopy {
    std::string path;
    bool app_store = false;
    bool operator==(const ProtectedCopy&) const = default;
};

std::optional<ProtectedCopy> protected_copy(Host& host, std::string_view applications = SYSTEM_APPLICATIONS);

// What verification proved, kept for the later steps.
struct Prepared {
    installer::origin::HelperOrigin origin;
    installer::Expected expected;
    std::string fingerprint;
    std::optional<std::string> claim;
    bool has_previous = false;
};

class Installation {
public:
    virtual ~Installation() = default;
    // Proves the installer and its payload; on success the prepared state is replaced.
    virtual Result<std::optional<ProtectedCopy>> verify() = 0;
};

class SystemInstallation : public Installation {
public:
    SystemInstallation(Host& host, darwin::Platform& platform, std::string bundle,
                       std::string applications = std::string(SYSTEM_APPLICATIONS))
        : host_(host), platform_(platform), bundle_(std::move(bundle)), applications_(std::move(applications)) {}

    Result<std::optional<ProtectedCopy>> verify() override;

    const std::optional<Prepared>& prepared() const { return prepared_; }
    std::optional<Prepared>& prepared() { return prepared_; }
    installer::RuntimeHost& host() { return host_; }
    const std::string& bundle() const { return bundle_; }

private:
    installer::RuntimeHost host_;
    darwin::Platform& platform_;
    std::string bundle_;
    std::string applications_;
    std::optional<Prepared> prepared_;
};

}  // namespace package::macos::installer_app
