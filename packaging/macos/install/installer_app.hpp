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
#include "packaging/macos/install/install_transaction.hpp"
#include "packaging/macos/install/installer.hpp"
#include "packaging/macos/install/installer_host.hpp"
#include "packaging/macos/install/installer_origin.hpp"
#include "packaging/settings.hpp"

namespace package::macos::installer_app {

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
                           std::string_view applications = settings::SHARED_APPLICATIONS);

// An existing copy in the shared Applications folder that the installer must leave alone.
struct ProtectedCopy {
    std::string path;
    bool app_store = false;
    bool operator==(const ProtectedCopy&) const = default;
};

std::optional<ProtectedCopy> protected_copy(Host& host, std::string_view applications = settings::SHARED_APPLICATIONS);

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
    // Installs the verified payload into the folder; a previous app stays held until the opened
    // app has been verified.
    virtual Result<installer::Receipt> install(const std::string& folder) = 0;
    // Nothing of the store app runs, and the payload and the installed app still match.
    virtual Status check(const std::string& installed) = 0;
    // Puts the held previous app back.
    virtual Result<installer::Restored> restore() = 0;
};

class SystemInstallation : public Installation {
public:
    SystemInstallation(Host& host, darwin::Platform& platform, std::string bundle,
                       std::string applications = std::string(settings::SHARED_APPLICATIONS))
        : host_(host), platform_(platform), bundle_(std::move(bundle)), applications_(std::move(applications)) {}

    Result<std::optional<ProtectedCopy>> verify() override;
    Result<installer::Receipt> install(const std::string& folder) override;
    Status check(const std::string& installed) override;
    Result<installer::Restored> restore() override;

    // The fingerprint of a verified app at the path, as the prepared release expects it.
    Result<std::string> fingerprint(const std::string& app);
    // Discards the held previous app, if any: where it was left and what could not be cleaned.
    std::pair<std::optional<installer::Recovery>, std::vector<installer::CleanupIssue>> discard_held();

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
    std::optional<installer::HeldRecovery> held_recovery_;
};

// The text of the opened and opening-failed alerts: where the app is, the recovery note and one
// line per cleanup issue.
std::string installation_message(const installer::Receipt& receipt, const PackageError* error = nullptr);

// The text of the restored alert: where the previous app is back and one line per cleanup issue.
std::string restored_message(const installer::Restored& restored);

// Modal responses of an alert's buttons, in order.
inline constexpr long FIRST_BUTTON = 1000;
inline constexpr long SECOND_BUTTON = 1001;

// The flow's dialogs, as AppKit shows them.
class NativeUi {
public:
    explicit NativeUi(darwin::Platform& platform) : platform_(platform) {}
    long alert(std::string_view title, std::string_view text, const std::vector<std::string>& buttons);
    // The failure alert; true only when a retry was offered and taken.
    bool failure(const PackageError& error, bool retry);

private:
    darwin::Platform& platform_;
};

// The graphical installer, started as `executable` ("<name>.app/Contents/MacOS/VeskInstaller").
// Ending through Cancel or Done is success.
Status run(Host& host, const std::string& executable);
Status run(Host& host, darwin::Platform& platform, const std::string& executable,
           std::string applications = std::string(settings::SHARED_APPLICATIONS));

}  // namespace package::macos::installer_app
