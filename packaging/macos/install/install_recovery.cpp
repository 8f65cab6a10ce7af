// Rollback, guarded removal, settling of a held previous app and the text receipt.
#include <fmt/format.h>

#include <filesystem>

#include "packaging/macos/files.hpp"
#include "packaging/macos/install/install_transaction.hpp"
#include "packaging/macos/install/installer_host.hpp"
#include "packaging/macos/install/installer_origin.hpp"
#include "formats/utf8.hpp"

namespace package::macos::installer {

namespace fs = std::filesystem;

namespace {

// Has one slot for the inspection error and is passed through fmt::runtime because it is not a
// literal at the call sites.
const char* const WITHHELD_FOR_INSPECTION = "Cleanup was withheld because process inspection did not confirm an idle app: {}";

std::string held_path(const Layout& layout) { return layout.previous + "/Vesk.app"; }

}  // namespace

std::string Recovery::message() const {
    // A verified recovery names the held app itself; otherwise only the place where cleanup
    // stopped is reported.
    if (verified) return fmt::format("Your previous app is preserved at {}.", (fs::path(path) / "Vesk.app").string());
    return fmt::format("Cleanup could not be completed at {}. The previous app could not be verified.", path);
}

// Removal runs only after require_idle succeeds. A failed inspection becomes one issue for the
// path, and a failed removal is split into issues by cleanup_issues. An empty result means the
// path was removed.
std::vector<CleanupIssue> cleanup_if_idle(Operations& operations, const std::string& path, DirectoryIdentity identity) {
    if (auto idle = require_idle(operations); !idle)
        return {{path, fmt::format(fmt::runtime(WITHHELD_FOR_INSPECTION), idle.error().text())}};
    if (auto removed = operations.remove_owned(path, identity); !removed) return cleanup_issues(removed.error(), path);
    return {};
}

std::vector<CleanupIssue> cleanup_empty(Operations& operations, const std::string& path) {
    if (auto removed = operations.remove_empty(path); !removed) return {{path, removed.error().text()}};
    return {};
}

InstallError cleanup_error(const std::string& path, const std::string& message) {
    return InstallError::cleanup({path, message});
}

InstallError retained_after_failure(InstallError error, const std::string& path) {
    return with_cleanup(std::move(error),
                        {{path, "Cleanup was withheld to preserve paths after the installation safety check failed."}});
}

// The checks run in order: idle processes, a safe destination under the parent, `from` still
// carrying the recorded identity, and `to` absent. Only then is `from` renamed, so the rename
// never replaces an existing entry.
Step move_owned(Operations& operations, const std::string& checked, const std::string& from, const std::string& to,
                DirectoryIdentity identity) {
    TRY_VOID(require_idle(operations));
    TRY_VOID(operations.safe_destination(operations.parent(), checked));
    TRY_VOID(directory_is(operations, from, identity));
    if (TRY(operations.exists_path(to))) return fail(InstallError::unsafe_destination());
    return operations.rename(from, to);
}

// Swaps the held previous app with the target, but only after each still has the identity the
// caller expects.
Step exchange_owned(Operations& operations, const Layout& layout, DirectoryIdentity held, DirectoryIdentity target) {
    TRY_VOID(require_idle(operations));
    TRY_VOID(operations.safe_destination(operations.parent(), layout.target));
    TRY_VOID(directory_is(operations, held_path(layout), held));
    TRY_VOID(directory_is(operations, layout.target, target));
    return operations.exchange(held_path(layout), layout.target);
}

// Puts the previous app back at the target. If an installed app occupies the target, the two are
// exchanged; otherwise the held app is moved in. The result is then proved, and a failed proof
// reverses the same step. If the reversal succeeds, the proof's error is returned; if both fail,
// one error names both paths to preserve.
Step restore_previous(Operations& operations, const Layout& layout, const PreviousApp& previous,
                      std::optional<DirectoryIdentity> installed) {
    const std::string held = held_path(layout);
    TRY_VOID(matches_previous(operations, held, previous));
    const bool swapped = TRY(operations.exists_path(layout.target));
    if (swapped) {
        // Without the installed app's identity there is no way to confirm what the exchange would
        // move out, so the step is refused.
        if (!installed) return fail(InstallError::unsafe_destination());
        TRY_VOID(exchange_owned(operations, layout, previous.identity, *installed));
        const DirectoryIdentity now = TRY(operations.identity(held));
        // After the exchange the held path should hold the installed app. Any other identity means
        // a different directory was displaced.
        if (now != *installed) return fail(repair_displaced_directory(operations, layout, now, previous.identity));
    } else {
        TRY_VOID(move_owned(operations, layout.target, held, layout.target, previous.identity));
    }
    Step proved = matches_previous(operations, layout.target, previous);
    // After an exchange the proof also requires the installed app to be the one now held.
    if (proved && swapped) proved = directory_is(operations, held, *installed);
    if (proved) return {};
    Step undone = swapped ? exchange_owned(operations, layout, *installed, previous.identity)
                          : move_owned(operations, layout.target, layout.target, held, previous.identity);
    if (undone) return proved;
    return fail(PackageError::invalid(fmt::format("{}; {}; preserve {} and {}", proved.error().text(),
                                                  undone.error().text(), layout.target, layout.previous)));
}

Step restore(Operations& operations, const Layout& layout, const std::optional<PreviousApp>& previous,
             std::optional<DirectoryIdentity> installed) {
    // With no previous app, a missing target already counts as restored. Otherwise the target is
    // removed only when it carries the installed identity.
    if (previous) return restore_previous(operations, layout, *previous, installed);
    TRY_VOID(require_idle(operations));
    TRY_VOID(operations.safe_destination(operations.parent(), layout.target));
    if (!TRY(operations.exists_path(layout.target))) return {};
    if (!installed) return fail(InstallError::unsafe_destination());
    return operations.remove_owned(layout.target, *installed);
}

// Both builders root operations at the held parent with the held expectations. They differ only in
// the path list and the optional target they pass.
SystemOperations discarding(Host& host, const HeldRecovery& held, darwin::Platform& queries) {
    const Layout& layout = held.held.layout;
    return SystemOperations(held.parent, {layout.staging, layout.previous}, layout.target, host, held.expected, queries);
}

SystemOperations restoring(Host& host, const HeldRecovery& held, darwin::Platform& queries) {
    return SystemOperations(held.parent, held.protected_paths, std::nullopt, host, held.expected, queries);
}

std::pair<std::optional<Recovery>, std::vector<CleanupIssue>> discard_recovery(Host& host, const HeldRecovery& held,
                                                                               darwin::Platform& queries) {
    SystemOperations operations = discarding(host, held, queries);
    return discard_recovery(operations, held);
}

// Tries to remove the held previous directory. If nothing was removed and there are no issues,
// that counts as success. Otherwise the first issue's path is judged: it is verified only if it
// keeps the previous directory's identity, processes are idle, the app inside matches the previous
// app, and the identity still holds afterwards.
std::pair<std::optional<Recovery>, std::vector<CleanupIssue>> discard_recovery(Operations& operations,
                                                                               const HeldRecovery& held) {
    const Layout& layout = held.held.layout;
    if (auto idle = require_idle(operations); !idle)
        return {Recovery{layout.previous, false},
                {{layout.previous, fmt::format(fmt::runtime(WITHHELD_FOR_INSPECTION), idle.error().text())}}};
    auto removed = operations.remove_owned(layout.previous, held.held.previous_directory);
    if (removed) return {std::nullopt, {}};
    std::vector<CleanupIssue> issues = cleanup_issues(removed.error(), layout.previous);
    if (issues.empty()) return {std::nullopt, {}};
    const std::string where = issues.front().path;
    bool verified = static_cast<bool>(directory_is(operations, where, held.held.previous_directory));
    // The && chain skips later checks once one fails.
    verified = verified && require_idle(operations) && operations.ensure_idle(where);
    verified = verified && matches_previous(operations, where + "/Vesk.app", held.held.previous);
    // The identity is checked again last, so the verdict applies to the same directory the app
    // check saw.
    verified = verified && directory_is(operations, where, held.held.previous_directory);
    return {Recovery{where, verified}, issues};
}

Result<Restored> restore_recovery(Host& host, const HeldRecovery& held, darwin::Platform& queries) {
    SystemOperations operations = restoring(host, held, queries);
    return restore_recovery(operations, held);
}

Result<Restored> restore_recovery(Operations& operations, const HeldRecovery& held) {
    const Layout& layout = held.held.layout;
    // A failed restore returns before anything is removed. Removing the previous directory
    // afterwards is best effort, and its failures become issues beside the restored target.
    TRY_VOID(unpackaged(restore_previous(operations, layout, held.held.previous, held.held.installed)));
    std::vector<CleanupIssue> issues;
    if (auto removed = operations.remove_owned(layout.previous, held.held.previous_directory); !removed)
        issues = cleanup_issues(removed.error(), layout.previous);
    return Restored{layout.target, issues};
}

Receipt Installed::settled(Host& host, darwin::Platform& queries) && {
    // The member is rvalue-qualified and consumes the Installed. With no held recovery, the
    // receipt is returned unchanged.
    if (!held) return std::move(receipt);
    SystemOperations operations = discarding(host, *held, queries);
    return std::move(*this).settled(operations);
}

Receipt Installed::settled(Operations& operations) && {
    if (!held) return std::move(receipt);
    auto [recovery, issues] = discard_recovery(operations, *held);
    receipt.recovery = recovery;
    // New issues are appended after any cleanup entries the receipt already holds.
    receipt.cleanup.insert(receipt.cleanup.end(), issues.begin(), issues.end());
    return std::move(receipt);
}

std::string installer_message(const Receipt& receipt) {
    // The first line is "Installed <path>", then the recovery message if any, then one line per
    // cleanup issue.
    std::string text = "Installed " + receipt.installed;
    if (receipt.recovery) text += "\n" + receipt.recovery->message();
    for (const CleanupIssue& issue : receipt.cleanup) text += "\n" + issue.text();
    return text;
}

// Arguments: source, destination, then version, build, commit and tree at indices 2 to 5, the
// scope at 6, and an optional bundle identifier at 7. The scope is validated first. "universal"
// expects {"arm64", "x86_64"}, while "arm64" expects {"arm64"}.
Status install_command(const std::vector<std::string>& arguments) {
    if (arguments.size() != 7 && arguments.size() != 8)
        return invalid("package --install source.app destination-directory version build commit tree "
                       "arm64|universal [bundle-identifier]");
    const std::string& scope = arguments[6];
    if (!formats::utf8::valid(scope)) return invalid("Installer metadata must be UTF-8");
    if (scope != "arm64" && scope != "universal")
        return invalid("Installer architecture scope must be arm64 or universal");
    for (std::size_t index = 2; index < 6; ++index)
        if (!formats::utf8::valid(arguments[index])) return invalid("Installer metadata must be UTF-8");
    std::vector<std::string> architectures{"arm64"};
    if (scope == "universal") architectures.push_back("x86_64");
    Expected expected =
        TRY(Expected::create(arguments[2], arguments[3], arguments[4], arguments[5], std::move(architectures)));
    if (arguments.size() == 8) {
        if (!formats::utf8::valid(arguments[7])) return invalid("Installer metadata must be UTF-8");
        expected = TRY(Expected::with_identifier(std::move(expected), arguments[7]));
    }
    SystemHost system;
    RuntimeHost host(system);
    Installed installed = TRY(install(host, arguments[0], arguments[1], expected));
    // Settling discards or reports the previous app that install held back, before the receipt is
    // printed.
    const Receipt receipt = std::move(installed).settled(host);
    return print_line(installer_message(receipt));
}

}  // namespace package::macos::installer
