/*
 * Installs the app from a mounted image into a destination folder as a sequence of verified,
 * reversible renames. install proves the source and destination, builds a Layout of hidden sibling
 * folders named by a fresh transaction id, and hands a SystemOperations to installation.
 * installation stages a ditto copy, and transaction proves the copy against the source fingerprint
 * before replace puts it in place. For an update, replace parks the copy in the previous folder
 * and swaps it with the installed app, which keeps the old app there as recovery. Filesystem
 * effects go through Operations, directory identities are rechecked around each move, and
 * reached() marks points where tests stop the process.
 */
#include "packaging/macos/install/install_transaction.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <initializer_list>

#include <fmt/format.h>

#include "packaging/macos/bundle_safety.hpp"
#include "packaging/macos/bundle_seal.hpp"
#include "packaging/macos/files.hpp"
#include "packaging/macos/install/install_steps.hpp"
#include "packaging/macos/install/installer_origin.hpp"
#include "packaging/settings.hpp"
#include "platform/quarantine.hpp"
#include "platform/rename.hpp"

namespace package::macos::installer {

namespace fs = std::filesystem;

// Process-wide and atomic, so concurrent transactions in one process never share a counter value.
std::atomic<std::uint64_t> TRANSACTIONS{0};

std::string transaction_id() {
    // For process 4321, successive ids are "4321-0", "4321-1", and so on.
    return fmt::format("{}-{}", static_cast<std::uint32_t>(getpid()), TRANSACTIONS.fetch_add(1));
}

namespace {

// The next transaction id under which none of the named folders exists yet: a run killed half way
// leaves its folders behind, and the next run may well have the same process id. Any other answer
// than "exists" leaves the name to the exclusive create, which reports it.
std::string free_id(const fs::path& folder, std::initializer_list<std::string_view> prefixes,
                    const std::function<bool(const std::string&)>& taken) {
    // Each turn draws a new id, so the loop ends at the first id whose folders are all absent.
    for (;;) {
        std::string id = transaction_id();
        bool free = true;
        // One taken prefix is enough to reject the id. Once free is false, later prefixes are not
        // probed.
        for (std::string_view prefix : prefixes) free = free && !taken((folder / (std::string(prefix) + id)).string());
        if (free) return id;
    }
}

}  // namespace

Layout Layout::fresh(const std::string& parent) {
    const fs::path folder(parent);
    const std::string id = free_id(folder, {".Vesk-install-", ".Vesk-previous-"}, [](const std::string& path) {
        struct stat info {};
        // lstat counts a symlink or any other entry as taken. An lstat error other than absence
        // reads as free, leaving the exclusive create to report it.
        return lstat(path.c_str(), &info) == 0;
    });
    // The order is parent, target, staging, previous. The staging and previous folders sit beside
    // the target in the same parent, so later renames stay within one filesystem.
    return {parent, (folder / "Vesk.app").string(), (folder / (".Vesk-install-" + id)).string(),
            (folder / (".Vesk-previous-" + id)).string()};
}

namespace {

InstallError io_failure(const std::string& path, int code) { return PackageError::io(path, IoError::from_errno(code)); }

// Component-wise equality of two paths.
bool same_path(const std::string& a, const std::string& b) { return origin::within(a, b) && origin::within(b, a); }

// lstat: a real directory gives its identity, anything else none.
Installing<std::optional<DirectoryIdentity>> real_directory(const std::string& path) {
    struct stat info {};
    // A missing path is an io failure here, while a non-directory yields an empty identity
    // instead.
    if (lstat(path.c_str(), &info) != 0) return fail(io_failure(path, errno));
    if (!S_ISDIR(info.st_mode)) return std::optional<DirectoryIdentity>();
    return std::optional<DirectoryIdentity>(
        DirectoryIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)});
}

Installing<std::string> fingerprint(const std::string& app) { return packaged(replacement::bundle_fingerprint(app)); }

// Syncs the folder that holds a renamed entry, so the rename survives a power loss.
void sync_parent(const std::string& path) {
    const std::string parent = fs::path(path).parent_path().string();
    // A failure to open the parent skips the sync without an error. The rename itself has already
    // happened.
    const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

const char* const WITHHELD_FOR_ACTIVITY = "Cleanup was withheld to preserve paths after an active app or failed rollback.";

}  // namespace

// ----- SystemOperations -----

Step SystemOperations::safe_destination(const std::string& parent, const std::string& target) {
    auto resolved = origin::canonical(parent);
    // The parent must already be canonical. A parent reached through a symlink or a relative form
    // fails the comparison.
    if (!resolved || !same_path(*resolved, parent)) return fail(InstallError::unsafe_destination());
    // The target must sit directly in the parent, and no_symlink then refuses a target that is
    // itself a link.
    if (!same_path(fs::path(target).parent_path().string(), parent)) return fail(InstallError::unsafe_destination());
    return no_symlink(target);
}

Installing<std::string> SystemOperations::verify_candidate(const std::string& path) {
    return installer::verify_candidate(host_, path, expected_);
}

Installing<std::string> SystemOperations::verify_previous(const std::string& path) {
    // The fingerprint is taken on both sides of the signature check. A bundle that changes while
    // codesign reads it gives two different fingerprints and is refused.
    TRY_VOID(verify_tree(path));
    const std::string before = TRY(fingerprint(path));
    TRY_VOID(signature(host_, path, false));
    const std::string after = TRY(fingerprint(path));
    if (after != before) return fail(InstallError::previous_changed());
    return before;
}

Step SystemOperations::create_directory(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0) return fail(io_failure(path, errno));
    // The umask may have taken bits away; the folder is the transaction's own, owner only.
    if (::chmod(path.c_str(), 0700) != 0) return fail(io_failure(path, errno));
    return {};
}

Installing<DirectoryIdentity> SystemOperations::identity(const std::string& path) {
    std::optional<DirectoryIdentity> found = TRY(real_directory(path));
    if (!found) return fail(InstallError::unsafe_destination());
    return *found;
}

Step SystemOperations::rename(const std::string& from, const std::string& to) {
    // Checked first so that an occupied target is reported as unsafe. rename_exclusive also
    // refuses to overwrite if something appears in between.
    if (TRY(exists_path(to))) return fail(InstallError::unsafe_destination());
    auto renamed = platform::rename_exclusive(AT_FDCWD, from, AT_FDCWD, to);
    if (!renamed) return fail(PackageError::io(from, renamed.error()));
    // Only the destination's folder is synced. The source's folder is a sibling in the same parent
    // in this layout.
    sync_parent(to);
    return {};
}

Step SystemOperations::exchange(const std::string& a, const std::string& b) {
    // Swaps both entries in one rename, so no moment exists in which the target path is empty.
    auto swapped = platform::rename_swap(AT_FDCWD, a, AT_FDCWD, b);
    if (!swapped) return fail(PackageError::io(a, swapped.error()));
    sync_parent(a);
    sync_parent(b);
    return {};
}

Step SystemOperations::release_quarantine(const std::string& app) {
    // entries lists the bundle's paths, and each entry's quarantine is removed in turn. The first
    // failure stops the loop and leaves later entries still marked.
    const std::vector<std::string> paths = TRY(packaged(entries(app)));
    for (const std::string& path : paths) {
        auto removed = platform::remove_quarantine(path);
        if (!removed)
            return fail(PackageError::invalid(
                fmt::format("Could not remove the download quarantine from {}: {}", path, removed.error().text())));
    }
    return {};
}

Step SystemOperations::remove(const std::string& path) {
    std::error_code error;
    // remove_all removes links themselves and never follows them.
    fs::remove_all(path, error);
    if (error) return fail(PackageError::io(path, IoError::from_errno(error.value())));
    return {};
}

Step SystemOperations::remove_empty(const std::string& path) {
    // rmdir fails on a non-empty folder, so this never deletes contents.
    if (::rmdir(path.c_str()) != 0) return fail(io_failure(path, errno));
    return {};
}

Installing<bool> SystemOperations::exists_path(const std::string& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) == 0) return true;
    // Only absence is a clean false. A permission or I/O error is a failure, not a "missing".
    if (errno == ENOENT) return false;
    return fail(io_failure(path, errno));
}

Step SystemOperations::ensure_idle(const std::string& path) { return packaged(bundle_safety::ensure_idle(path)); }

Step SystemOperations::remove_owned(const std::string& path, DirectoryIdentity identity) {
    return guarded_removal(*this, path, identity);
}

Step guarded_removal(Operations& operations, const std::string& path, DirectoryIdentity identity) {
    // The discard folder is claimed under a fresh id. A probe that errors counts as free, and
    // create_directory then reports the clash.
    const std::string id = free_id(operations.parent(), {".Vesk-discard-"}, [&](const std::string& name) {
        auto exists = operations.exists_path(name);
        return exists && *exists;
    });
    const std::string claim = (fs::path(operations.parent()) / (".Vesk-discard-" + id)).string();
    const std::string moved = claim + "/owned-bundle";
    // The path must still be the directory recorded earlier, or nothing is moved.
    TRY_VOID(directory_is(operations, path, identity));
    TRY_VOID(operations.create_directory(claim));
    // If the move fails, the empty claim folder is removed again. Its own failure is attached as a
    // cleanup issue to the rename error.
    if (auto renamed = operations.rename(path, moved); !renamed) {
        if (auto removed = operations.remove_empty(claim); !removed)
            return fail(with_cleanup(renamed.error(), cleanup_issues(removed.error(), claim)));
        return renamed;
    }
    reached("discard-claimed");
    // After the move, the identity is checked again, then that no app is running and no protected
    // path is busy, then that the moved bundle itself is idle. Deletion happens only when all
    // three hold.
    Step checked = directory_is(operations, moved, identity);
    if (checked) checked = require_idle(operations);
    if (checked) checked = operations.ensure_idle(moved);
    if (checked) {
        // A removal failure is reported as a cleanup error at the path where the leftovers now
        // sit.
        if (auto removed = operations.remove(moved); !removed) return fail(cleanup_error(moved, removed.error().text()));
        if (auto removed = operations.remove_empty(claim); !removed)
            return fail(cleanup_error(claim, removed.error().text()));
        return {};
    }
    // Not provably ours and idle: put it back where it was.
    if (auto back = operations.rename(moved, path); !back)
        return fail(cleanup_error(moved, fmt::format("{}; {}", checked.error().text(), back.error().text())));
    return fail(with_cleanup(checked.error(), cleanup_empty(operations, claim)));
}

// ----- the transaction -----

Step require_idle(Operations& operations) {
    // Apps under either identifier block the install unless they are terminated, or they run from
    // exactly the path operations.installed_app() names.
    for (std::string_view identifier : {settings::STORE_APP_IDENTIFIER, settings::DIRECT_APP_IDENTIFIER}) {
        const std::vector<darwin::RunningApplication> running =
            TRY(packaged(operations.queries().running_applications(identifier)));
        for (const darwin::RunningApplication& application : running) {
            if (application.terminated) continue;
            const auto& installed = operations.installed_app();
            // With no installed app set, or no known bundle path, any live instance counts as
            // running.
            if (!installed || !application.bundle_path) return fail(InstallError::running());
            auto resolved = origin::canonical(*application.bundle_path);
            if (!resolved || !same_path(*resolved, *installed)) return fail(InstallError::running());
        }
    }
    for (const std::string& path : operations.protected_paths())
        if (TRY(operations.exists_path(path))) TRY_VOID(operations.ensure_idle(path));
    return {};
}

Step directory_is(Operations& operations, const std::string& path, DirectoryIdentity identity) {
    if (TRY(operations.identity(path)) != identity) return fail(InstallError::unsafe_destination());
    return {};
}

Step matches_candidate(Operations& operations, const std::string& path, const std::string& fingerprint) {
    const std::string found = TRY(operations.verify_candidate(path));
    if (found != fingerprint) return fail(InstallError::copy_mismatch());
    return {};
}

Step matches_previous(Operations& operations, const std::string& path, const PreviousApp& previous) {
    // The identity is checked both before and after verification, so a swap during the signature
    // check is caught even when the fingerprint still matches.
    TRY_VOID(directory_is(operations, path, previous.identity));
    const std::string found = TRY(operations.verify_previous(path));
    if (found != previous.fingerprint) return fail(InstallError::previous_changed());
    if (TRY(operations.identity(path)) != previous.identity) return fail(InstallError::unsafe_destination());
    return {};
}

InstallError repair_displaced_directory(Operations& operations, const Layout& layout, DirectoryIdentity displaced,
                                        DirectoryIdentity expected) {
    // The held path holds a directory that was not the recorded old app, and expected is the
    // staged copy's identity, which now sits at the target.
    const std::string held = layout.previous + "/Vesk.app";
    // exchange_owned swaps the two back. The checks that follow confirm that the foreign directory
    // is at the target again and the staged copy is in the held path.
    Step repaired = exchange_owned(operations, layout, displaced, expected);
    if (repaired) repaired = directory_is(operations, layout.target, displaced);
    if (repaired) repaired = directory_is(operations, held, expected);
    // Even a successful repair returns rollback_failed, because the installation did not happen
    // and both copies remain on disk.
    if (repaired)
        return InstallError::rollback_failed(
            layout.previous, "A foreign directory raced installation; original paths restored and both copies preserved");
    return InstallError::rollback_failed(
        layout.previous, fmt::format("{}; preserve {} and {}", repaired.error().text(), layout.target, layout.previous));
}

Installing<Outcome> transaction(Operations& operations, const std::string& source, const Layout& layout,
                                const std::string& fingerprint) {
    const std::string staged = layout.staging + "/Vesk.app";
    // ditto copies resource forks and extended attributes, so the copy keeps the download
    // quarantine until it is released below.
    TRY(command(operations.host(), "/usr/bin/ditto", {"--rsrc", "--extattr", source, staged}, false));
    reached("copied");
    // The identity is taken before verification and compared after it, so a directory swapped in
    // during the check is refused.
    const DirectoryIdentity identity = TRY(operations.identity(staged));
    TRY_VOID(matches_candidate(operations, staged, fingerprint));
    TRY_VOID(directory_is(operations, staged, identity));
    // The quarantine is released only after the copy is proved, so a rejected copy stays
    // quarantined.
    TRY_VOID(operations.release_quarantine(staged));
    reached("copy-verified");
    return replace(operations, layout, fingerprint, identity);
}

Installing<Outcome> replace(Operations& operations, const Layout& layout, const std::string& fingerprint,
                            DirectoryIdentity staged) {
    const std::string& target = layout.target;
    const std::string held_path = layout.previous + "/Vesk.app";
    TRY_VOID(operations.safe_destination(layout.parent, target));
    // An existing target makes this an update. A fresh install uses no previous folder.
    const bool update = TRY(operations.exists_path(target));
    std::optional<PreviousApp> previous;
    std::optional<DirectoryIdentity> previous_directory;
    if (update) {
        const DirectoryIdentity installed = TRY(operations.identity(target));
        const std::string old = TRY(operations.verify_previous(target));
        // An empty fingerprint is treated as an unverifiable old app.
        if (old.empty()) return fail(InstallError::previous_changed());
        TRY_VOID(directory_is(operations, target, installed));
        previous = PreviousApp{old, installed};
        // The previous folder is created only for updates. Once it exists, later failures report
        // it as retained.
        TRY_VOID(operations.create_directory(layout.previous));
        auto made = operations.identity(layout.previous);
        if (!made) return fail(retained_after_failure(made.error(), layout.previous));
        previous_directory = *made;
    }
    reached("target-checked");
    // Checked again just before the move, since an app may have started or the folder may have
    // changed since the first check.
    Step ready = require_idle(operations);
    if (ready) ready = operations.safe_destination(layout.parent, target);
    if (!ready) {
        if (previous_directory) return fail(retained_after_failure(ready.error(), layout.previous));
        return fail(ready.error());
    }
    if (!update) {
        // A plain exclusive rename puts the copy in place. It fails if anything has appeared at
        // the target.
        TRY_VOID(operations.rename(layout.staging + "/Vesk.app", target));
        reached("placed");
    } else {
        // If the copy cannot be parked in the previous folder, that folder, still empty, is
        // removed through the guarded path.
        if (auto moved = operations.rename(layout.staging + "/Vesk.app", held_path); !moved) {
            std::vector<CleanupIssue> issues;
            if (auto removed = operations.remove_owned(layout.previous, *previous_directory); !removed)
                issues = cleanup_issues(removed.error(), layout.previous);
            return fail(with_cleanup(moved.error(), issues));
        }
        reached("moved-aside");
        // After the swap, the target holds the new app and the held path holds the old one.
        if (auto swapped = operations.exchange(held_path, target); !swapped)
            return fail(with_cleanup(swapped.error(), cleanup_if_idle(operations, layout.previous, *previous_directory)));
        reached("swapped");
        auto displaced = operations.identity(held_path);
        if (!displaced)
            return fail(InstallError::rollback_failed(layout.previous,
                                                      fmt::format("{}; preserve {}", displaced.error().text(), target)));
        // A different identity in the held path means the target was replaced by something else
        // after it was checked.
        if (*displaced != previous->identity)
            return fail(repair_displaced_directory(operations, layout, *displaced, staged));
    }
    Step proved = matches_candidate(operations, target, fingerprint);
    // The target is proved by content and by being the very directory that was staged.
    if (proved) proved = directory_is(operations, target, staged);
    reached("installed-checked");
    if (!proved) {
        // restore is handed the previous app, if any, and the staged identity. If rollback fails,
        // the folder still holding copies is named: previous for updates, target for fresh
        // installs.
        if (auto rolled_back = restore(operations, layout, previous, staged); !rolled_back)
            return fail(InstallError::rollback_failed(
                update ? layout.previous : target,
                fmt::format("{}; {}; preserve {}", proved.error().text(), rolled_back.error().text(), target)));
        std::vector<CleanupIssue> issues;
        // After a successful rollback, the previous folder is removed only if it still exists.
        if (previous_directory && TRY(operations.exists_path(layout.previous)))
            if (auto removed = operations.remove_owned(layout.previous, *previous_directory); !removed)
                issues = cleanup_issues(removed.error(), layout.previous);
        return fail(with_cleanup(proved.error(), issues));
    }
    // A fresh install has no recovery and nothing held.
    if (!update) return Outcome{Receipt{target, {}, std::nullopt}, std::nullopt};
    // The old app must still be intact in the held path before it is offered as recovery.
    if (auto kept = matches_previous(operations, held_path, *previous); !kept)
        return fail(InstallError::rollback_failed(layout.previous,
                                                  fmt::format("{}; preserve {}", kept.error().text(), target)));
    return Outcome{Receipt{target, {}, Recovery{layout.previous, true}},
                   Held{layout, *previous, *previous_directory, staged}};
}

namespace {

// The checks before anything is written: where the source and the destination are.
Installing<std::pair<std::string, std::string>> proved_places(Host& host, const std::string& source,
                                                              const std::string& destination) {
    // The source must lie on a mounted image, and that image must accept the destination before
    // any path is resolved.
    const origin::MountedImage image = TRY(packaged(origin::source_image(host, source)));
    TRY_VOID(packaged(image.validate_destination(destination)));
    TRY_VOID(no_symlink(source));
    const std::string canonical_source = TRY(packaged(origin::canonical(source)));
    const std::string canonical_destination = TRY(packaged(origin::canonical(destination)));
    struct stat info {};
    // stat follows links here, but the destination has already been canonicalised, so this tests
    // the real folder.
    const bool directory = ::stat(canonical_destination.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    bool in_app = false;
    for (const auto& component : fs::path(canonical_destination))
        in_app = in_app || component.extension() == ".app";
    const std::string target = (fs::path(canonical_destination) / "Vesk.app").string();
    // The destination is rejected when it is not a folder, when it lies inside an app bundle, or
    // when it and the target are tied to the source by origin::within.
    if (!directory || origin::within(canonical_destination, canonical_source) || in_app ||
        same_path(target, canonical_source) || origin::within(canonical_source, target))
        return fail(InstallError::unsafe_destination());
    return std::pair{canonical_source, canonical_destination};
}

}  // namespace

Installing<Installed> installation(Operations& operations, const std::string& source, const Layout& layout) {
    // Activity and the destination are checked before the staging folder is made, so a refusal
    // here leaves nothing behind.
    TRY_VOID(require_idle(operations));
    TRY_VOID(operations.safe_destination(layout.parent, layout.target));
    const std::string fingerprint = TRY(operations.verify_candidate(source));
    // An empty fingerprint cannot be matched safely, so it is refused as a mismatch.
    if (fingerprint.empty()) return fail(InstallError::copy_mismatch());
    TRY_VOID(operations.create_directory(layout.staging));
    auto staging = operations.identity(layout.staging);
    // A staging folder that cannot be identified is reported as retained rather than removed.
    if (!staging) return fail(retained_after_failure(staging.error(), layout.staging));
    reached("staging-created");
    auto outcome = transaction(operations, source, layout, fingerprint);
    if (!outcome) {
        const InstallError::Kind kind = outcome.error().innermost().kind();
        // After a running-app refusal or a failed rollback, staging is kept with a note rather
        // than removed, so no path the user may need is deleted.
        if (kind == InstallError::Kind::Running || kind == InstallError::Kind::RollbackFailed)
            return fail(with_cleanup(outcome.error(), {{layout.staging, WITHHELD_FOR_ACTIVITY}}));
        return fail(with_cleanup(outcome.error(), cleanup_if_idle(operations, layout.staging, *staging)));
    }
    auto& [receipt, held] = *outcome;
    // Cleanup issues from removing staging are appended to the receipt instead of failing a
    // completed installation.
    std::vector<CleanupIssue> issues = cleanup_if_idle(operations, layout.staging, *staging);
    receipt.cleanup.insert(receipt.cleanup.end(), issues.begin(), issues.end());
    reached("staging-removed");
    Installed installed{std::move(receipt), std::nullopt};
    // held is present only for updates, and it carries what a later recovery needs: the expected
    // release, the parent and the protected paths.
    if (held) installed.held = HeldRecovery{operations.expected(), layout.parent, operations.protected_paths(), *held};
    return installed;
}

Result<Installed> install(Host& host, const std::string& source, const std::string& destination,
                          const Expected& expected, darwin::Platform& queries) {
    auto places = proved_places(host, source, destination);
    // Failures before any writing are returned in plain package error form.
    if (!places) return std::unexpected(places.error().to_package());
    const auto& [canonical_source, parent] = *places;
    // The layout is built under the canonical parent, so its paths match what safe_destination
    // compares.
    const Layout layout = Layout::fresh(parent);
    // The source, target, staging and previous paths are the ones require_idle checks for
    // activity.
    const std::vector<std::string> protected_paths{canonical_source, layout.target, layout.staging, layout.previous};
    SystemOperations operations(parent, protected_paths, std::nullopt, host, expected, queries);
    return unpackaged(installation(operations, canonical_source, layout));
}

}  // namespace package::macos::installer
