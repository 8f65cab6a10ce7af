#pragma once
// Puts a verified app into a folder as Vesk.app in one transaction: staged copy, proof of the
// copy, one exclusive rename or a swap with the installed app, proof of the result, and rollback
// when the result cannot be proved. Every folder is re-identified before it is moved or removed.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "darwin/platform.hpp"
#include "packaging/macos/host.hpp"
#include "packaging/macos/install/install_error.hpp"
#include "packaging/macos/install/installer.hpp"

namespace package::macos::installer {

// Numbers transactions and removal folders across the process.
extern std::atomic<std::uint64_t> TRANSACTIONS;

// "{pid}-{n}" with the next counter value.
std::string transaction_id();

struct Layout {
    std::string parent;    // the canonical destination folder
    std::string target;    // parent/Vesk.app
    std::string staging;   // parent/.Vesk-install-{id}
    std::string previous;  // parent/.Vesk-previous-{id}

    static Layout fresh(const std::string& parent);
};

struct DirectoryIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const DirectoryIdentity&) const = default;
};

// The app installed at the target when the transaction began.
struct PreviousApp {
    std::string fingerprint;
    DirectoryIdentity identity;
};

// The previous app held aside after a successful swap.
struct Held {
    Layout layout;
    PreviousApp previous;
    DirectoryIdentity previous_directory;
    DirectoryIdentity installed;
};

// Where a previous app was left.
struct Recovery {
    std::string path;
    bool verified = false;
    std::string message() const;
};

struct Receipt {
    std::string installed;
    std::vector<CleanupIssue> cleanup;
    std::optional<Recovery> recovery;
};

// What settling or restoring a held previous app needs once the transaction has ended.
struct HeldRecovery {
    Expected expected;
    std::string parent;
    std::vector<std::string> protected_paths;
    Held held;
};

struct Restored {
    std::string restored;
    std::vector<CleanupIssue> cleanup;
};

// The file-system steps of a transaction.
class Operations {
public:
    virtual ~Operations() = default;

    virtual const std::string& parent() const = 0;
    virtual const std::vector<std::string>& protected_paths() const = 0;
    virtual const std::optional<std::string>& installed_app() const = 0;
    virtual Host& host() = 0;
    virtual const Expected& expected() const = 0;
    virtual darwin::Platform& queries() = 0;

    virtual Step safe_destination(const std::string& parent, const std::string& target) = 0;
    // The candidate checks of `verify_candidate` against `expected`, giving the fingerprint.
    virtual Installing<std::string> verify_candidate(const std::string& path) = 0;
    virtual Installing<std::string> verify_previous(const std::string& path) = 0;
    virtual Step create_directory(const std::string& path) = 0;
    virtual Installing<DirectoryIdentity> identity(const std::string& path) = 0;
    virtual Step rename(const std::string& from, const std::string& to) = 0;
    virtual Step exchange(const std::string& a, const std::string& b) = 0;
    virtual Step release_quarantine(const std::string& app) = 0;
    virtual Step remove(const std::string& path) = 0;
    virtual Step remove_empty(const std::string& path) = 0;
    virtual Step remove_owned(const std::string& path, DirectoryIdentity identity) = 0;
    virtual Installing<bool> exists_path(const std::string& path) = 0;
    // No process runs from the path and no file inside it is open.
    virtual Step ensure_idle(const std::string& path) = 0;
};

class SystemOperations : public Operations {
public:
    SystemOperations(std::string parent, std::vector<std::string> protected_paths, std::optional<std::string> installed_app,
                     Host& host, const Expected& expected, darwin::Platform& queries = darwin::workspace())
        : parent_(std::move(parent)), protected_(std::move(protected_paths)), installed_app_(std::move(installed_app)),
          host_(host), expected_(expected), queries_(queries) {}

    const std::string& parent() const override { return parent_; }
    const std::vector<std::string>& protected_paths() const override { return protected_; }
    const std::optional<std::string>& installed_app() const override { return installed_app_; }
    Host& host() override { return host_; }
    const Expected& expected() const override { return expected_; }
    darwin::Platform& queries() override { return queries_; }

    Step safe_destination(const std::string& parent, const std::string& target) override;
    Installing<std::string> verify_candidate(const std::string& path) override;
    Installing<std::string> verify_previous(const std::string& path) override;
    Step create_directory(const std::string& path) override;
    Installing<DirectoryIdentity> identity(const std::string& path) override;
    Step rename(const std::string& from, const std::string& to) override;
    Step exchange(const std::string& a, const std::string& b) override;
    Step release_quarantine(const std::string& app) override;
    Step remove(const std::string& path) override;
    Step remove_empty(const std::string& path) override;
    Step remove_owned(const std::string& path, DirectoryIdentity identity) override;
    Installing<bool> exists_path(const std::string& path) override;
    Step ensure_idle(const std::string& path) override;

private:
    std::string parent_;
    std::vector<std::string> protected_;
    std::optional<std::string> installed_app_;
    Host& host_;
    const Expected& expected_;
    darwin::Platform& queries_;
};

// The success of an installation: its receipt and, after a swap, the held previous app.
struct Installed {
    Receipt receipt;
    std::optional<HeldRecovery> held;

    // Discards a held previous app and gives the final receipt.
    Receipt settled(Host& host, darwin::Platform& queries = darwin::workspace()) &&;
    // The same through the operations `discarding` builds.
    Receipt settled(Operations& discarding) &&;
};

Result<Installed> install(Host& host, const std::string& source, const std::string& destination,
                          const Expected& expected, darwin::Platform& queries = darwin::workspace());

using Outcome = std::pair<Receipt, std::optional<Held>>;

// The installation from its first idleness check on, with the operations of one layout.
Installing<Installed> installation(Operations& operations, const std::string& source, const Layout& layout);

Installing<Outcome> transaction(Operations& operations, const std::string& source, const Layout& layout,
                                const std::string& fingerprint);
Installing<Outcome> replace(Operations& operations, const Layout& layout, const std::string& fingerprint,
                            DirectoryIdentity staged);

Step require_idle(Operations& operations);
Step matches_candidate(Operations& operations, const std::string& path, const std::string& fingerprint);
Step matches_previous(Operations& operations, const std::string& path, const PreviousApp& previous);
InstallError repair_displaced_directory(Operations& operations, const Layout& layout, DirectoryIdentity displaced,
                                        DirectoryIdentity expected);

// A real directory with exactly this identity, else unsafe.
Step directory_is(Operations& operations, const std::string& path, DirectoryIdentity identity);

// Rollback and cleanup.
// The guarded removal: the folder moves into a removal folder of its own, is re-identified there and
// removed only when idle; otherwise it goes back.
Step guarded_removal(Operations& operations, const std::string& path, DirectoryIdentity identity);
std::vector<CleanupIssue> cleanup_if_idle(Operations& operations, const std::string& path, DirectoryIdentity identity);
std::vector<CleanupIssue> cleanup_empty(Operations& operations, const std::string& path);
InstallError cleanup_error(const std::string& path, const std::string& message);
InstallError retained_after_failure(InstallError error, const std::string& path);
Step restore(Operations& operations, const Layout& layout, const std::optional<PreviousApp>& previous,
             std::optional<DirectoryIdentity> installed);
Step restore_previous(Operations& operations, const Layout& layout, const PreviousApp& previous,
                      std::optional<DirectoryIdentity> installed);
Step move_owned(Operations& operations, const std::string& checked, const std::string& from, const std::string& to,
                DirectoryIdentity identity);
Step exchange_owned(Operations& operations, const Layout& layout, DirectoryIdentity held, DirectoryIdentity target);

// The operations that discard a held app: the new app may run, the staging and previous folders must be idle.
SystemOperations discarding(Host& host, const HeldRecovery& held, darwin::Platform& queries);
// The operations that restore a held app: every running instance blocks.
SystemOperations restoring(Host& host, const HeldRecovery& held, darwin::Platform& queries);

std::pair<std::optional<Recovery>, std::vector<CleanupIssue>> discard_recovery(
    Host& host, const HeldRecovery& held, darwin::Platform& queries = darwin::workspace());
std::pair<std::optional<Recovery>, std::vector<CleanupIssue>> discard_recovery(Operations& discarding,
                                                                               const HeldRecovery& held);
Result<Restored> restore_recovery(Host& host, const HeldRecovery& held,
                                  darwin::Platform& queries = darwin::workspace());
Result<Restored> restore_recovery(Operations& restoring, const HeldRecovery& held);

// The text receipt of a command-line installation, without a final line feed.
std::string installer_message(const Receipt& receipt);

// `package --install` with the words after the command.
Status install_command(const std::vector<std::string>& arguments);

}  // namespace package::macos::installer
