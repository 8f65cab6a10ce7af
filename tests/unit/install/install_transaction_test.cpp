// The install transaction, its rollback, clean-up and recovery through an in-memory folder tree:
// every step of `Operations` is recorded, can be made to fail, and can let another process
// change the tree just before it runs.
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "darwin/scripted/scripted_platform.hpp"
#include "packaging/macos/install/install_transaction.hpp"
#include "packaging/settings.hpp"
#include "tests/support/scripted_host.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos::installer {
namespace {

using testing::ScriptedHost;
using testing::TempDir;

// The destination parent. Every path the installer may touch lies under it or on the mounted
// image.
const std::string D = "/Apps";
const std::string TARGET = D + "/Vesk.app";
// The staging and previous folder names carry the fixed "-7-1" suffix that LAYOUT passes in.
const std::string STAGING = D + "/.Vesk-install-7-1";
const std::string PREVIOUS = D + "/.Vesk-previous-7-1";
const std::string STAGED = STAGING + "/Vesk.app";
const std::string HELD = PREVIOUS + "/Vesk.app";
const std::string SOURCE = "/Volumes/Vesk/Vesk.app";
const std::string MOVED = D + "/Moved.app";
// Removal folders are named by the real process id and counter: matched by this prefix.
const std::string CLAIM = D + "/.Vesk-discard-*";
// Staging or previous folders are renamed into a claim folder as "owned-bundle" before they are
// deleted.
const std::string OWNED = CLAIM + "/owned-bundle";

const std::string RUNNING = "Vesk is running. Quit Vesk before installing.";
const std::string UNSAFE = "The installation destination is not safe.";
const std::string MISMATCH = "The copied Vesk app does not match the verified candidate.";
const std::string CHANGED = "The previous Vesk app changed during installation.";
const std::string FOREIGN = "A foreign directory raced installation; original paths restored and both copies preserved";
const std::string WITHHELD_ACTIVE = "Cleanup was withheld to preserve paths after an active app or failed rollback.";
const std::string WITHHELD_SAFETY = "Cleanup was withheld to preserve paths after the installation safety check failed.";
// Ends in ": " because the cause that blocked the inspection follows, for example RUNNING.
const std::string WITHHELD_INSPECTION = "Cleanup was withheld because process inspection did not confirm an idle app: ";

std::string issue(const std::string& path, const std::string& message) {
    // The leading newline matches how cleanup issues are appended to a main message, one per line.
    return "\nCleanup could not be completed at " + path + ": " + message;
}
std::string rolled_back(const std::string& path, const std::string& detail) {
    return "Installation could not be rolled back. Preserve " + path + ": " + detail;
}
// Builds the same error type the code under test returns, so io_text matches its text exactly.
InstallError io(const std::string& path, int code) { return PackageError::io(path, IoError::from_errno(code)); }
std::string io_text(const std::string& path, int code) { return io(path, code).text(); }
std::string busy(const std::string& path) {
    return path + " is running or has open files; leave it in place until it is idle";
}

// Removal folder names in a text, made comparable with CLAIM.
std::string normal(const std::string& text) {
    // Replaces the pid-counter suffix, so ".Vesk-discard-4321-0" becomes ".Vesk-discard-*" in both
    // actual and expected texts.
    static const std::regex claim(R"(\.Vesk-discard-[0-9]+-[0-9]+)");
    return std::regex_replace(text, claim, ".Vesk-discard-*");
}

template <typename T>
std::string outcome(const Installing<T>& result) {
    return result ? std::string("ok") : normal(result.error().text());
}
template <typename T>
std::string outcome(const Result<T>& result) {
    return result ? std::string("ok") : normal(result.error().text());
}

// The scripted platform with the workspace's answers replaced.
class FakeQueries : public darwin::ScriptedPlatform {
public:
    // Starts from an empty script; running_applications is the only query answered differently
    // here.
    FakeQueries() : ScriptedPlatform(formats::json::Value::object()) {}
    // Instances of the direct app, by bundle path; none for an instance without one.
    std::vector<darwin::RunningApplication> direct;
    std::vector<std::string> asked;

    // Records every identifier asked for. Only the direct app's identifier sees the instances in
    // `direct`; any other gets none.
    Result<std::vector<darwin::RunningApplication>> running_applications(std::string_view identifier) override {
        asked.emplace_back(identifier);
        if (identifier == settings::DIRECT_APP_IDENTIFIER) return direct;
        return std::vector<darwin::RunningApplication>{};
    }
};

// Folders and files by full path. An app is a folder with a fingerprint, which is what the checks of
// a candidate or a previous app answer for it.
class FakeOperations : public Operations {
public:
    // One entry of the tree. A non-empty fingerprint marks an app bundle, and identity is what
    // identity() reports for a directory.
    struct Node {
        bool directory = true;
        DirectoryIdentity identity;
        std::string fingerprint;
    };

    // The destination parent and the image's folders exist from the start, so only apps and
    // installer folders need adding.
    FakeOperations(std::vector<std::string> protected_paths, std::optional<std::string> installed_app = std::nullopt)
        : protected_(std::move(protected_paths)), installed_app_(std::move(installed_app)) {
        add(D);
        add("/Volumes");
        add("/Volumes/Vesk");
        // The copy step: the third and fourth arguments are taken as source and destination. The
        // destination gets a new app whose fingerprint is `copied` if set, otherwise the source's.
        host_.on("/usr/bin/ditto", std::nullopt, [this](const Invocation& invocation) -> Result<std::string> {
            calls.push_back("ditto " + invocation.arguments.at(2) + " " + invocation.arguments.at(3));
            // A set ditto_error makes the copy fail before anything is added.
            if (ditto_error) return std::unexpected(*ditto_error);
            add_app(invocation.arguments.at(3), copied.value_or(nodes.at(invocation.arguments.at(2)).fingerprint));
            return std::string();
        });
    }

    // ----- the tree -----
    std::map<std::string, Node> nodes;
    // Every Operations call in order, as "operation path [second path]", including calls that a
    // hook then fails.
    std::vector<std::string> calls;
    // A path counts as in use if it equals, or lies under, the path given to ensure_idle.
    std::vector<std::string> busy_paths;
    std::optional<std::string> copied;  // what the copy's checks answer, when not the source's
    std::optional<PackageError> ditto_error;
    FakeQueries fake_queries;

    // Each call gives a fresh identity {1, n}, with n counting up from 101. Adding an existing
    // path replaces its node but not the nodes below it.
    DirectoryIdentity add(const std::string& path, std::string fingerprint = "", bool directory = true) {
        const DirectoryIdentity identity{1, ++inodes_};
        nodes[path] = Node{directory, identity, std::move(fingerprint)};
        return identity;
    }
    // An app is a bundle folder holding the fingerprint, a Contents folder, and a non-directory
    // executable.
    DirectoryIdentity add_app(const std::string& path, const std::string& fingerprint) {
        const DirectoryIdentity identity = add(path, fingerprint);
        add(path + "/Contents");
        add(path + "/Contents/MacOS/vesk", "", false);
        return identity;
    }
    DirectoryIdentity id(const std::string& path) const { return nodes.at(path).identity; }
    // Another directory with the same contents now stands at the path.
    void renumber(const std::string& path) { nodes.at(path).identity = {1, ++inodes_}; }
    // Another process moves the app away and puts a foreign directory in its place.
    void displace(const std::string& path) {
        // Moves the whole subtree to MOVED, then creates a new app with the same path but a
        // different identity and fingerprint.
        move(path, MOVED);
        add_app(path, "foreign");
    }
    void run_instance(std::optional<std::string> bundle_path = "/Elsewhere/Vesk.app") {
        // Adds a running instance with false in its first member. A case that sets it to true is
        // not counted as running.
        fake_queries.direct.push_back({false, std::move(bundle_path), std::nullopt, std::nullopt});
    }

    // What the destination folder holds: every path below it down to the apps, "=fingerprint" for an app.
    std::string state() const {
        // For the update success tree, this gathers ".Vesk-previous-7-1",
        // ".Vesk-previous-7-1/Vesk.app=old" and "Vesk.app=new". It hides each app's Contents, then
        // keeps only leaves, which gives ".Vesk-previous-7-1/Vesk.app=old Vesk.app=new". The map
        // is ordered, so the output is sorted.
        std::vector<std::string> shown;
        for (const auto& [path, node] : nodes) {
            if (!path.starts_with(D + "/")) continue;
            bool inside_app = false;
            for (const auto& [other, outer] : nodes)
                inside_app = inside_app || (!outer.fingerprint.empty() && path.starts_with(other + "/"));
            if (inside_app) continue;
            shown.push_back(path.substr(D.size() + 1) + (node.fingerprint.empty() ? "" : "=" + node.fingerprint));
        }
        // A folder that holds something shown is named by what it holds.
        std::vector<std::string> leaves;
        for (const std::string& entry : shown) {
            // The "=fingerprint" part is stripped before testing whether another entry lies below
            // this one.
            const std::string name = entry.substr(0, entry.find('='));
            const bool parent = std::any_of(shown.begin(), shown.end(),
                                            [&](const std::string& other) { return other.starts_with(name + "/"); });
            if (!parent) leaves.push_back(entry);
        }
        std::string text;
        for (const std::string& leaf : leaves) text += (text.empty() ? "" : " ") + leaf;
        return normal(text);
    }

    // Calls that change the tree.
    std::vector<std::string> changes() const {
        // Keeps only the verbs that add, move or delete paths. "remove " with its space does not
        // match "remove_empty", which is listed separately.
        std::vector<std::string> found;
        for (const std::string& call : calls)
            for (const char* verb : {"ditto ", "create_directory ", "rename ", "exchange ", "remove ", "remove_empty "})
                if (call.starts_with(verb)) found.push_back(normal(call));
        return found;
    }

    // Before the `nth` call (from 0) of `operation` whose first path matches the pattern `path` (a "*"
    // matches any run of characters), runs `action`; an error it gives is the call's answer.
    void before(std::string operation, std::string path, std::function<Step()> action, int nth = 0) {
        // The counter `seen` starts at 0 for each hook, so nth = 2 fires on the third matching
        // call.
        hooks_.push_back({std::move(operation), std::move(path), nth, 0, std::move(action)});
    }
    void fail_call(std::string operation, std::string path, InstallError error, int nth = 0) {
        // The failure replaces the call's effect, because gate returns before the operation acts.
        before(std::move(operation), std::move(path), [error] { return Step(fail(error)); }, nth);
    }
    void then(std::string operation, std::string path, std::function<void()> change, int nth = 0) {
        // The change runs just before the call, and the call then proceeds on the changed tree.
        before(std::move(operation), std::move(path), [change] { change(); return Step(); }, nth);
    }

    // ----- Operations -----
    const std::string& parent() const override { return D; }
    // Also passed to recovery records, so the tests compare it with HeldRecovery::protected_paths.
    const std::vector<std::string>& protected_paths() const override { return protected_; }
    const std::optional<std::string>& installed_app() const override { return installed_app_; }
    Host& host() override { return host_; }
    const Expected& expected() const override { return expected_; }
    darwin::Platform& queries() override { return fake_queries; }

    // Accepts only the expected parent and target, and only if the target is absent or a
    // directory.
    Step safe_destination(const std::string& parent, const std::string& target) override {
        TRY_VOID(gate("safe_destination", target));
        if (parent != D || target != TARGET) return fail(InstallError::unsafe_destination());
        if (nodes.count(target) && !nodes.at(target).directory) return fail(InstallError::unsafe_destination());
        return {};
    }
    Installing<std::string> verify_candidate(const std::string& path) override { return checked("verify_candidate", path); }
    Installing<std::string> verify_previous(const std::string& path) override { return checked("verify_previous", path); }
    Step create_directory(const std::string& path) override {
        TRY_VOID(gate("create_directory", path));
        // Refuses an existing path with EEXIST, so staging and claim folders are never reused.
        if (nodes.count(path)) return fail(io(path, EEXIST));
        add(path);
        return {};
    }
    Installing<DirectoryIdentity> identity(const std::string& path) override {
        TRY_VOID(gate("identity", path));
        if (!nodes.count(path)) return fail(io(path, ENOENT));
        // A non-directory has no usable identity and is reported as an unsafe destination.
        if (!nodes.at(path).directory) return fail(InstallError::unsafe_destination());
        return nodes.at(path).identity;
    }
    Step rename(const std::string& from, const std::string& to) override {
        TRY_VOID(gate("rename", from, to));
        // Refuses to overwrite, reporting an unsafe destination as soon as `to` exists, which is
        // checked before `from`. A path raced in at the target is therefore never replaced.
        if (nodes.count(to)) return fail(InstallError::unsafe_destination());
        if (!nodes.count(from)) return fail(io(from, ENOENT));
        move(from, to);
        return {};
    }
    // Swaps two subtrees in one step. Both are removed before either is reinserted, so their paths
    // cannot collide, and either one missing fails with ENOENT on `a`.
    Step exchange(const std::string& a, const std::string& b) override {
        TRY_VOID(gate("exchange", a, b));
        if (!nodes.count(a) || !nodes.count(b)) return fail(io(a, ENOENT));
        std::map<std::string, Node> first = take(a), second = take(b);
        for (auto& [path, node] : first) nodes[b + path.substr(a.size())] = node;
        for (auto& [path, node] : second) nodes[a + path.substr(b.size())] = node;
        return {};
    }
    Step release_quarantine(const std::string& app) override { return gate("release_quarantine", app); }
    Step remove(const std::string& path) override {
        TRY_VOID(gate("remove", path));
        // Recursive, and a missing path is not an error.
        take(path);
        return {};
    }
    Step remove_empty(const std::string& path) override {
        TRY_VOID(gate("remove_empty", path));
        if (!nodes.count(path)) return fail(io(path, ENOENT));
        // below counts the path itself, so more than one entry means the folder still has
        // children.
        if (below(path).size() > 1) return fail(io(path, ENOTEMPTY));
        nodes.erase(path);
        return {};
    }
    Step remove_owned(const std::string& path, DirectoryIdentity identity) override {
        TRY_VOID(gate("remove_owned", path));
        // Hands the work to the guarded_removal under test, so its own guard logic runs over this
        // tree.
        return guarded_removal(*this, path, identity);
    }
    Installing<bool> exists_path(const std::string& path) override {
        TRY_VOID(gate("exists_path", path));
        return nodes.count(path) > 0;
    }
    Step ensure_idle(const std::string& path) override {
        TRY_VOID(gate("ensure_idle", path));
        for (const std::string& used : busy_paths)
            if (used == path || used.starts_with(path + "/")) return fail(PackageError::invalid(busy(path)));
        return {};
    }

private:
    // Counts the calls whose operation and first path match, and fires on the nth.
    struct Hook {
        std::string operation;
        std::string path;
        int nth;
        int seen;
        std::function<Step()> action;
    };

    static bool matches(const std::string& pattern, const std::string& path) {
        return fnmatch(pattern.c_str(), path.c_str(), 0) == 0;
    }

    Step gate(const std::string& operation, const std::string& path, const std::string& second = "") {
        // A call is recorded before any hook runs, so even a failed call appears in `calls`.
        calls.push_back(operation + " " + path + (second.empty() ? "" : " " + second));
        // Several hooks may match one call. Each counts the call, and the first hook whose action
        // returns an error ends the call.
        for (Hook& hook : hooks_) {
            if (hook.operation != operation || !matches(hook.path, path)) continue;
            if (hook.seen++ == hook.nth) TRY_VOID(hook.action());
        }
        return {};
    }

    Installing<std::string> checked(const std::string& operation, const std::string& path) {
        TRY_VOID(gate(operation, path));
        // A missing path or a plain file fails the check with ENOENT on its Info.plist. Otherwise
        // the fingerprint is returned, which may be empty.
        if (!nodes.count(path) || !nodes.at(path).directory) return fail(io(path + "/Contents/Info.plist", ENOENT));
        return nodes.at(path).fingerprint;
    }

    std::vector<std::string> below(const std::string& root) const {
        std::vector<std::string> found;
        for (const auto& [path, node] : nodes)
            if (path == root || path.starts_with(root + "/")) found.push_back(path);
        return found;
    }
    // Removes the path and everything below it, returning them with their full paths.
    std::map<std::string, Node> take(const std::string& root) {
        std::map<std::string, Node> taken;
        for (const std::string& path : below(root)) {
            taken[path] = nodes.at(path);
            nodes.erase(path);
        }
        return taken;
    }
    // Keeps each node's identity, so a renamed folder is still the same directory.
    void move(const std::string& from, const std::string& to) {
        for (auto& [path, node] : take(from)) nodes[to + path.substr(from.size())] = node;
    }

    std::vector<std::string> protected_;
    std::optional<std::string> installed_app_;
    ScriptedHost host_;
    Expected expected_ = *Expected::create("1.0", "1", std::string(40, 'a'), std::string(40, 'b'), {"arm64"});
    std::vector<Hook> hooks_;
    // The first identity handed out is {1, 101}.
    std::uint64_t inodes_ = 100;
};

// Destination parent, final app path, staging folder and previous folder, in that order.
const Layout LAYOUT{D, TARGET, STAGING, PREVIOUS};

// The operations of an installation: the source on its image and, for an update, the old app installed.
struct Installation {
    // The source, the target and both installer folders are protected.
    FakeOperations operations{{SOURCE, TARGET, STAGING, PREVIOUS}};
    explicit Installation(bool update) {
        operations.add_app(SOURCE, "new");
        if (update) operations.add_app(TARGET, "old");
    }
    // A success becomes "ok: " followed by the receipt's message; a failure becomes its normalised
    // error text.
    std::string run() {
        auto installed = installation(operations, SOURCE, LAYOUT);
        return installed ? "ok: " + normal(installer_message(installed->receipt)) : outcome(installed);
    }
};

// Names the constructor's flag so that case tables read as first install or update.
const bool FIRST = false, UPDATE = true;

TEST(InstallTransaction, SucceedsAsFirstInstallationAndAsUpdate) {
    Installation first(FIRST);
    auto placed = installation(first.operations, SOURCE, LAYOUT);
    ASSERT_TRUE(placed) << placed.error().text();
    EXPECT_EQ(installer_message(placed->receipt), "Installed " + TARGET);
    EXPECT_FALSE(placed->held);
    EXPECT_EQ(first.operations.state(), "Vesk.app=new");
    // A first install copies into staging and renames the copy into place. It then claims the
    // now-empty staging folder into a discard folder, deletes it there and removes the claim
    // folder.
    EXPECT_EQ(first.operations.changes(),
              (std::vector<std::string>{"create_directory " + STAGING, "ditto " + SOURCE + " " + STAGED,
                                        "rename " + STAGED + " " + TARGET, "create_directory " + CLAIM,
                                        "rename " + STAGING + " " + OWNED, "remove " + OWNED, "remove_empty " + CLAIM}));

    Installation update(UPDATE);
    const DirectoryIdentity old = update.operations.id(TARGET);
    auto swapped = installation(update.operations, SOURCE, LAYOUT);
    ASSERT_TRUE(swapped) << swapped.error().text();
    // Nothing is deleted on update: the old app stays in the previous folder and the receipt says
    // where.
    EXPECT_EQ(installer_message(swapped->receipt),
              "Installed " + TARGET + "\nYour previous app is preserved at " + HELD + ".");
    EXPECT_EQ(update.operations.state(), ".Vesk-previous-7-1/Vesk.app=old Vesk.app=new");
    ASSERT_TRUE(swapped->held);
    const HeldRecovery& held = *swapped->held;
    EXPECT_EQ(held.parent, D);
    // The held record carries everything a later recovery needs: the protected paths, the old
    // app's fingerprint and identity, and the identities of the previous folder and the newly
    // installed app.
    EXPECT_EQ(held.protected_paths, (std::vector<std::string>{SOURCE, TARGET, STAGING, PREVIOUS}));
    EXPECT_EQ(held.held.previous.fingerprint, "old");
    EXPECT_EQ(held.held.previous.identity, old);
    EXPECT_EQ(held.held.previous_directory, update.operations.id(PREVIOUS));
    EXPECT_EQ(held.held.installed, update.operations.id(TARGET));
    EXPECT_EQ(held.held.layout.previous, PREVIOUS);
    EXPECT_EQ(held.expected, update.operations.expected());
    // The copy is released from quarantine before anything is moved into place.
    const auto& calls = update.operations.calls;
    // std::find returns end() for a missing call. If both calls are missing they compare equal and
    // EXPECT_LT fails.
    const auto released = std::find(calls.begin(), calls.end(), "release_quarantine " + STAGED);
    const auto swap = std::find(calls.begin(), calls.end(), "exchange " + HELD + " " + TARGET);
    EXPECT_LT(released, swap);
}

// Each case sets up one fault and checks the message and the tree left behind. Failures before the
// swap leave the old app in place. After a folder's identity is known, the folder is kept and
// named in the message.
TEST(InstallTransaction, EveryFailureLeavesTheFolderAsThePartsSay) {
    const PackageError refused = PackageError::invalid("Installer candidate has unexpected CFBundleVersion");
    const PackageError unsigned_app = PackageError::invalid("Code signature invalid");
    const PackageError ditto = PackageError::command("/usr/bin/ditto", "exit status 1");
    const std::string old_kept = "Vesk.app=old";
    // An empty state string means nothing remains under the destination parent.
    const struct {
        const char* name;
        bool update;
        std::function<void(FakeOperations&)> arrange;
        std::string outcome;
        std::string state;
    } cases[] = {
        {"an instance runs before anything", UPDATE, [](FakeOperations& o) { o.run_instance(); }, RUNNING, old_kept},
        {"an instance without bundle path runs", FIRST, [](FakeOperations& o) { o.run_instance(std::nullopt); },
         RUNNING, ""},
        {"a terminated instance does not count", FIRST,
         [](FakeOperations& o) { o.fake_queries.direct.push_back({true, "/Elsewhere/Vesk.app", std::nullopt, std::nullopt}); },
         "ok: Installed " + TARGET, "Vesk.app=new"},
        {"the source app is in use", FIRST, [](FakeOperations& o) { o.busy_paths.push_back(SOURCE + "/Contents"); },
         busy(SOURCE), ""},
        {"the source fails its checks", FIRST,
         [&](FakeOperations& o) { o.fail_call("verify_candidate", SOURCE, refused); }, refused.text(), ""},
        {"the source has no fingerprint", FIRST, [](FakeOperations& o) { o.nodes.at(SOURCE).fingerprint.clear(); },
         MISMATCH, ""},
        {"the staging folder already exists", UPDATE, [](FakeOperations& o) { o.add(STAGING); },
         io_text(STAGING, EEXIST), ".Vesk-install-7-1 Vesk.app=old"},
        {"the staging folder cannot be identified", FIRST,
         [](FakeOperations& o) { o.fail_call("identity", STAGING, io(STAGING, EIO)); },
         io_text(STAGING, EIO) + issue(STAGING, WITHHELD_SAFETY), ".Vesk-install-7-1"},
        {"the copy fails", UPDATE, [&](FakeOperations& o) { o.ditto_error = ditto; }, ditto.text(), old_kept},
        {"the copy differs from the candidate", UPDATE, [](FakeOperations& o) { o.copied = "tampered"; }, MISMATCH,
         old_kept},
        {"the copy is replaced while it is checked", UPDATE,
         [](FakeOperations& o) { o.then("verify_candidate", STAGED, [&o] { o.renumber(STAGED); }); }, UNSAFE,
         old_kept},
        {"the quarantine cannot be released", FIRST,
         [](FakeOperations& o) { o.fail_call("release_quarantine", STAGED, PackageError::invalid("no quarantine")); },
         "no quarantine", ""},
        {"the installed app is replaced while it is verified", UPDATE,
         [](FakeOperations& o) { o.then("verify_previous", TARGET, [&o] { o.renumber(TARGET); }); }, UNSAFE,
         old_kept},
        {"the installed app does not verify", UPDATE,
         [](FakeOperations& o) { o.fail_call("verify_previous", TARGET, InstallError::previous_changed()); }, CHANGED,
         old_kept},
        {"the installed app has no fingerprint", UPDATE, [](FakeOperations& o) { o.nodes.at(TARGET).fingerprint = ""; },
         CHANGED, "Vesk.app/Contents/MacOS/vesk"},
        {"the previous folder cannot be made", UPDATE,
         [](FakeOperations& o) { o.fail_call("create_directory", PREVIOUS, io(PREVIOUS, EACCES)); },
         io_text(PREVIOUS, EACCES), old_kept},
        {"the previous folder cannot be identified", UPDATE,
         [](FakeOperations& o) { o.fail_call("identity", PREVIOUS, io(PREVIOUS, EIO)); },
         io_text(PREVIOUS, EIO) + issue(PREVIOUS, WITHHELD_SAFETY), ".Vesk-previous-7-1 Vesk.app=old"},
        {"the app starts before a first placement", FIRST,
         [](FakeOperations& o) { o.then("release_quarantine", STAGED, [&o] { o.run_instance(); }); },
         RUNNING + issue(STAGING, WITHHELD_ACTIVE), ".Vesk-install-7-1/Vesk.app=new"},
        {"the app starts before the swap", UPDATE,
         [](FakeOperations& o) { o.then("release_quarantine", STAGED, [&o] { o.run_instance(); }); },
         RUNNING + issue(PREVIOUS, WITHHELD_SAFETY) + issue(STAGING, WITHHELD_ACTIVE),
         ".Vesk-install-7-1/Vesk.app=new .Vesk-previous-7-1 Vesk.app=old"},
        {"the destination turns unsafe before the swap", UPDATE,
         [](FakeOperations& o) { o.fail_call("safe_destination", TARGET, InstallError::unsafe_destination(), 2); },
         UNSAFE + issue(PREVIOUS, WITHHELD_SAFETY), ".Vesk-previous-7-1 Vesk.app=old"},
        {"another process creates Vesk.app before the first placement", FIRST,
         [](FakeOperations& o) { o.then("rename", STAGED, [&o] { o.add_app(TARGET, "foreign"); }); }, UNSAFE,
         "Vesk.app=foreign"},
        {"the move aside fails", UPDATE, [](FakeOperations& o) { o.fail_call("rename", STAGED, io(STAGED, EXDEV)); },
         io_text(STAGED, EXDEV), old_kept},
        {"the swap fails", UPDATE, [](FakeOperations& o) { o.fail_call("exchange", HELD, io(HELD, EINVAL)); },
         io_text(HELD, EINVAL), old_kept},
        {"a foreign directory takes the app's place before the swap", UPDATE,
         [](FakeOperations& o) { o.then("exchange", HELD, [&o] { o.displace(TARGET); }); },
         rolled_back(PREVIOUS, FOREIGN) + issue(STAGING, WITHHELD_ACTIVE),
         ".Vesk-install-7-1 .Vesk-previous-7-1/Vesk.app=new Moved.app=old Vesk.app=foreign"},
        {"the swapped-out app cannot be identified", UPDATE,
         [](FakeOperations& o) { o.fail_call("identity", HELD, io(HELD, EIO)); },
         rolled_back(PREVIOUS, io_text(HELD, EIO) + "; preserve " + TARGET) + issue(STAGING, WITHHELD_ACTIVE),
         ".Vesk-install-7-1 .Vesk-previous-7-1/Vesk.app=old Vesk.app=new"},
        {"the first installation fails its final check", FIRST,
         [&](FakeOperations& o) { o.fail_call("verify_candidate", TARGET, unsigned_app); }, unsigned_app.text(), ""},
        {"the placed app is replaced before its final check", FIRST,
         [](FakeOperations& o) { o.then("verify_candidate", TARGET, [&o] { o.renumber(TARGET); }); },
         rolled_back(TARGET, UNSAFE + "; " + UNSAFE + "; preserve " + TARGET) + issue(STAGING, WITHHELD_ACTIVE),
         ".Vesk-install-7-1 Vesk.app=new"},
        {"the update fails its final check", UPDATE,
         [&](FakeOperations& o) { o.fail_call("verify_candidate", TARGET, unsigned_app); }, unsigned_app.text(),
         old_kept},
        {"the update's final fingerprint differs", UPDATE,
         [](FakeOperations& o) { o.then("verify_candidate", TARGET, [&o] { o.nodes.at(TARGET).fingerprint = "x"; }); },
         MISMATCH, old_kept},
        {"the rejected update's folder cannot be removed", UPDATE,
         [&](FakeOperations& o) {
             // The rejected new app is moved into a claim folder for deletion. Because that
             // deletion also fails, it is left there and the path is named as a cleanup issue.
             o.fail_call("verify_candidate", TARGET, unsigned_app);
             o.fail_call("remove", OWNED, io(OWNED, EACCES));
         },
         unsigned_app.text() + issue(OWNED, io_text(OWNED, EACCES)),
         ".Vesk-discard-*/owned-bundle/Vesk.app=new Vesk.app=old"},
        {"the update fails its final check and the held app changed", UPDATE,
         [&](FakeOperations& o) {
             // The old app no longer verifies while it is held, so it is not moved back. Both
             // locations are left as they are and named in the error.
             o.fail_call("verify_candidate", TARGET, unsigned_app);
             o.fail_call("verify_previous", HELD, InstallError::previous_changed());
         },
         rolled_back(PREVIOUS, unsigned_app.text() + "; " + CHANGED + "; preserve " + TARGET) +
             issue(STAGING, WITHHELD_ACTIVE),
         ".Vesk-install-7-1 .Vesk-previous-7-1/Vesk.app=old Vesk.app=new"},
        {"the first installation fails its final check and is in use", FIRST,
         [&](FakeOperations& o) {
             // The hook marks the new app busy and fails its check in one step, so the rollback
             // cannot remove it and must name it instead.
             o.before("verify_candidate", TARGET, [&o, &unsigned_app] {
                 o.busy_paths.push_back(TARGET);
                 return Step(fail(unsigned_app));
             });
         },
         rolled_back(TARGET, unsigned_app.text() + "; " + busy(TARGET) + "; preserve " + TARGET) +
             issue(STAGING, WITHHELD_ACTIVE),
         ".Vesk-install-7-1 Vesk.app=new"},
        {"the held app changes before the end", UPDATE,
         [](FakeOperations& o) { o.fail_call("verify_previous", HELD, InstallError::previous_changed()); },
         rolled_back(PREVIOUS, CHANGED + "; preserve " + TARGET) + issue(STAGING, WITHHELD_ACTIVE),
         ".Vesk-install-7-1 .Vesk-previous-7-1/Vesk.app=old Vesk.app=new"},
        {"the staging folder cannot be removed after success", FIRST,
         [](FakeOperations& o) { o.fail_call("remove", OWNED, io(OWNED, EBUSY)); },
         "ok: Installed " + TARGET + issue(OWNED, io_text(OWNED, EBUSY)), ".Vesk-discard-*/owned-bundle Vesk.app=new"},
        {"the staging folder is busy after success", UPDATE,
         [](FakeOperations& o) { o.fail_call("ensure_idle", OWNED, PackageError::invalid(busy(OWNED))); },
         "ok: Installed " + TARGET + "\nYour previous app is preserved at " + HELD + "." + issue(STAGING, busy(OWNED)),
         ".Vesk-install-7-1 .Vesk-previous-7-1/Vesk.app=old Vesk.app=new"},
    };
    // Each case gets a fresh tree, so hooks and counters from one case never reach the next.
    for (const auto& c : cases) {
        Installation installation(c.update);
        c.arrange(installation.operations);
        EXPECT_EQ(installation.run(), normal(c.outcome)) << c.name;
        EXPECT_EQ(installation.operations.state(), c.state) << c.name;
    }
}

// The folder right after a successful swap: the new app installed, the old one held aside.
struct Swapped {
    // Starts from the state right after a swap: the old app held in the previous folder and the
    // new app at the target.
    FakeOperations operations;
    PreviousApp previous;
    DirectoryIdentity installed;
    DirectoryIdentity previous_directory;

    // Defaults to the protected paths that installation uses and to no installed_app. The recovery
    // tests narrow both.
    explicit Swapped(std::vector<std::string> protected_paths = {SOURCE, TARGET, STAGING, PREVIOUS},
                     std::optional<std::string> installed_app = std::nullopt)
        : operations(std::move(protected_paths), std::move(installed_app)) {
        // The previous folder, the held app and the installed app are added in this order, so each
        // gets a distinct identity.
        previous_directory = operations.add(PREVIOUS);
        previous = {"old", operations.add_app(HELD, "old")};
        installed = operations.add_app(TARGET, "new");
    }
    HeldRecovery held() const {
        // Builds the recovery record the way installation hands it back after an update.
        return {operations.expected(), D, {SOURCE, TARGET, STAGING, PREVIOUS},
                Held{LAYOUT, previous, previous_directory, installed}};
    }
};

// The state after a swap, and the state after a swap back.
const std::string SWAPPED = ".Vesk-previous-7-1/Vesk.app=old Vesk.app=new";
const std::string RESTORED = ".Vesk-previous-7-1/Vesk.app=new Vesk.app=old";

TEST(InstallRollback, RestorePreviousProvesEveryMoveAndUndoesWhatItCannotProve) {
    const struct {
        const char* name;
        std::function<void(Swapped&)> arrange;
        bool installed_known;
        std::string outcome;
        std::string state;
    } cases[] = {
        {"swaps back", [](Swapped&) {}, true, "ok", RESTORED},
        {"the held app changed", [](Swapped& s) { s.operations.nodes.at(HELD).fingerprint = "edited"; }, true, CHANGED,
         ".Vesk-previous-7-1/Vesk.app=edited Vesk.app=new"},
        {"the held app is another directory", [](Swapped& s) { s.operations.renumber(HELD); }, true, UNSAFE, SWAPPED},
        {"the target is another directory", [](Swapped& s) { s.operations.renumber(TARGET); }, true, UNSAFE, SWAPPED},
        {"without the installed identity the target stays", [](Swapped&) {}, false, UNSAFE, SWAPPED},
        {"an instance runs", [](Swapped& s) { s.operations.run_instance(); }, true, RUNNING, SWAPPED},
        {"a foreign directory races the swap back",
         [](Swapped& s) { s.operations.then("exchange", HELD, [&s] { s.operations.displace(TARGET); }); }, true,
         rolled_back(PREVIOUS, FOREIGN), ".Vesk-previous-7-1/Vesk.app=old Moved.app=new Vesk.app=foreign"},
        {"the restored app fails its proof and is swapped again",
         [](Swapped& s) { s.operations.fail_call("verify_previous", TARGET, InstallError::previous_changed()); }, true,
         CHANGED, SWAPPED},
        {"the swap back fails",
         [](Swapped& s) { s.operations.fail_call("exchange", HELD, io(HELD, EIO)); }, true, io_text(HELD, EIO),
         SWAPPED},
        {"the restored app fails its proof and cannot be swapped again",
         [](Swapped& s) {
             // With nth = 1 the first exchange succeeds and only the second fails. The restored
             // app fails its proof, the swap back fails, and the error asks to preserve both
             // paths.
             s.operations.fail_call("verify_previous", TARGET, InstallError::previous_changed());
             s.operations.fail_call("exchange", HELD, io(HELD, EIO), 1);
         },
         true, CHANGED + "; " + io_text(HELD, EIO) + "; preserve " + TARGET + " and " + PREVIOUS, RESTORED},
        {"the swapped-out new app is replaced before its proof",
         [](Swapped& s) { s.operations.then("verify_previous", TARGET, [&s] { s.operations.renumber(HELD); }); }, true,
         UNSAFE + "; " + UNSAFE + "; preserve " + TARGET + " and " + PREVIOUS, RESTORED},
        {"no target: the held app moves back", [](Swapped& s) { s.operations.remove(TARGET); }, false, "ok",
         ".Vesk-previous-7-1 Vesk.app=old"},
        {"no target: a target raced in is not replaced",
         [](Swapped& s) {
             // The third identity query of HELD is made to find a foreign app already standing at
             // the target.
             s.operations.remove(TARGET);
             s.operations.then("identity", HELD, [&s] { s.operations.add_app(TARGET, "foreign"); }, 2);
         },
         false, UNSAFE, ".Vesk-previous-7-1/Vesk.app=old Vesk.app=foreign"},
        {"no target: the moved app fails its proof and moves back",
         [](Swapped& s) {
             // The old app moved back to the target fails its proof, so it goes back to the
             // previous folder and the target is left empty.
             s.operations.remove(TARGET);
             s.operations.fail_call("verify_previous", TARGET, InstallError::previous_changed());
         },
         false, CHANGED, ".Vesk-previous-7-1/Vesk.app=old"},
    };
    for (const auto& c : cases) {
        // Each case starts from a freshly built swapped tree.
        Swapped swapped;
        c.arrange(swapped);
        // Calls made while arranging, such as remove(TARGET), are cleared, so only the calls made
        // by restore remain.
        swapped.operations.calls.clear();
        // Without the installed identity, restore cannot prove the target is the app it placed, so
        // it must leave the target alone.
        const std::optional<DirectoryIdentity> installed =
            c.installed_known ? std::optional(swapped.installed) : std::nullopt;
        EXPECT_EQ(outcome(restore(swapped.operations, LAYOUT, swapped.previous, installed)), normal(c.outcome))
            << c.name;
        EXPECT_EQ(swapped.operations.state(), c.state) << c.name;
    }
}

TEST(InstallRollback, FirstInstallationRollbackRemovesOnlyTheAppItPlaced) {
    const struct {
        const char* name;
        std::function<void(FakeOperations&)> arrange;
        bool installed_known;
        std::string outcome;
        std::string state;
    } cases[] = {
        {"removes the new app", [](FakeOperations&) {}, true, "ok", ""},
        {"nothing to do when the target is gone", [](FakeOperations& o) { o.remove(TARGET); }, true, "ok", ""},
        {"without the installed identity", [](FakeOperations&) {}, false, UNSAFE, "Vesk.app=new"},
        {"another directory took the target", [](FakeOperations& o) { o.renumber(TARGET); }, true, UNSAFE,
         "Vesk.app=new"},
        {"an instance runs", [](FakeOperations& o) { o.run_instance(); }, true, RUNNING, "Vesk.app=new"},
        {"the destination is unsafe",
         [](FakeOperations& o) { o.fail_call("safe_destination", TARGET, InstallError::unsafe_destination()); }, true,
         UNSAFE, "Vesk.app=new"},
    };
    for (const auto& c : cases) {
        FakeOperations operations({SOURCE, TARGET, STAGING, PREVIOUS});
        // A first install holds no previous app. Rollback may only delete the target, and only
        // when the target is provably the app that was installed.
        const DirectoryIdentity installed = operations.add_app(TARGET, "new");
        c.arrange(operations);
        // std::nullopt for the previous app selects the first-install rollback.
        EXPECT_EQ(outcome(restore(operations, LAYOUT, std::nullopt, c.installed_known ? std::optional(installed)
                                                                                         : std::nullopt)),
                  normal(c.outcome))
            << c.name;
        EXPECT_EQ(operations.state(), c.state) << c.name;
    }
}

TEST(InstallRollback, RepairOfADisplacedDirectoryPutsEveryCopyBackOrNamesThem) {
    const std::string raced = ".Vesk-previous-7-1/Vesk.app=foreign Moved.app=old Vesk.app=new";
    const struct {
        const char* name;
        std::function<void(FakeOperations&)> arrange;
        std::string outcome;
        std::string state;
    } cases[] = {
        {"swaps the foreign directory back", [](FakeOperations&) {}, rolled_back(PREVIOUS, FOREIGN),
         ".Vesk-previous-7-1/Vesk.app=new Moved.app=old Vesk.app=foreign"},
        {"the swap fails", [](FakeOperations& o) { o.fail_call("exchange", HELD, io(HELD, EIO)); },
         rolled_back(PREVIOUS, io_text(HELD, EIO) + "; preserve " + TARGET + " and " + PREVIOUS), raced},
        {"the target changed again", [](FakeOperations& o) { o.renumber(TARGET); },
         rolled_back(PREVIOUS, UNSAFE + "; preserve " + TARGET + " and " + PREVIOUS), raced},
        {"the swapped paths do not prove", [](FakeOperations& o) { o.then("exchange", HELD, [&o] { o.renumber(HELD); }); },
         rolled_back(PREVIOUS, UNSAFE + "; preserve " + TARGET + " and " + PREVIOUS),
         ".Vesk-previous-7-1/Vesk.app=new Moved.app=old Vesk.app=foreign"},
        {"an instance runs", [](FakeOperations& o) { o.run_instance(); },
         rolled_back(PREVIOUS, RUNNING + "; preserve " + TARGET + " and " + PREVIOUS), raced},
    };
    for (const auto& c : cases) {
        FakeOperations operations({SOURCE, TARGET, STAGING, PREVIOUS});
        // Builds the tree after a race: the foreign directory was swapped into the held slot, the
        // old app was moved aside to MOVED, and the new app is at the target.
        operations.add(PREVIOUS);
        const DirectoryIdentity foreign = operations.add_app(HELD, "foreign");
        operations.add_app(MOVED, "old");
        const DirectoryIdentity installed = operations.add_app(TARGET, "new");
        c.arrange(operations);
        // Repair returns an error in every case, because a race happened even when every copy is
        // put back.
        const InstallError error = repair_displaced_directory(operations, LAYOUT, foreign, installed);
        EXPECT_EQ(error.kind(), InstallError::Kind::RollbackFailed) << c.name;
        EXPECT_EQ(normal(error.text()), normal(c.outcome)) << c.name;
        EXPECT_EQ(operations.state(), c.state) << c.name;
    }
}

TEST(InstallCleanup, RemovesOnlyAnIdleFolderItStillOwnsAndNamesWhatStays) {
    const std::string kept = ".Vesk-install-7-1/Vesk.app=new";
    const struct {
        const char* name;
        std::function<void(FakeOperations&)> arrange;
        std::vector<std::string> issues;
        std::string state;
    } cases[] = {
        {"an idle folder is removed", [](FakeOperations&) {}, {}, ""},
        {"an instance runs", [](FakeOperations& o) { o.run_instance(); }, {issue(STAGING, WITHHELD_INSPECTION + RUNNING)},
         kept},
        {"a protected path is in use", [](FakeOperations& o) { o.busy_paths.push_back(SOURCE); },
         {issue(STAGING, WITHHELD_INSPECTION + busy(SOURCE))}, kept},
        {"another directory stands there", [](FakeOperations& o) { o.renumber(STAGING); }, {issue(STAGING, UNSAFE)},
         kept},
        {"the claim folder cannot be made",
         [](FakeOperations& o) { o.fail_call("create_directory", CLAIM, io(CLAIM, EACCES)); },
         {issue(STAGING, io_text(CLAIM, EACCES))}, kept},
        {"another directory is swapped in before the move",
         [](FakeOperations& o) { o.then("rename", STAGING, [&o] { o.renumber(STAGING); }); }, {issue(STAGING, UNSAFE)},
         kept},
        {"the folder is in use once moved",
         [](FakeOperations& o) { o.fail_call("ensure_idle", OWNED, PackageError::invalid(busy(OWNED))); },
         {issue(STAGING, busy(OWNED))}, kept},
        {"an instance starts while it is moved",
         [](FakeOperations& o) { o.then("rename", STAGING, [&o] { o.run_instance(); }); }, {issue(STAGING, RUNNING)},
         kept},
        {"the tree cannot be removed", [](FakeOperations& o) { o.fail_call("remove", OWNED, io(OWNED, EACCES)); },
         {issue(OWNED, io_text(OWNED, EACCES))}, ".Vesk-discard-*/owned-bundle/Vesk.app=new"},
        {"the claim folder cannot be removed",
         [](FakeOperations& o) { o.fail_call("remove_empty", CLAIM, io(CLAIM, EBUSY)); },
         {issue(CLAIM, io_text(CLAIM, EBUSY))}, ".Vesk-discard-*"},
        {"the move fails", [](FakeOperations& o) { o.fail_call("rename", STAGING, io(STAGING, EXDEV)); },
         {issue(STAGING, io_text(STAGING, EXDEV))}, kept},
        {"the move fails and the claim folder stays",
         [](FakeOperations& o) {
             o.fail_call("rename", STAGING, io(STAGING, EXDEV));
             o.fail_call("remove_empty", CLAIM, io(CLAIM, EBUSY));
         },
         {issue(STAGING, io_text(STAGING, EXDEV)), issue(CLAIM, io_text(CLAIM, EBUSY))}, ".Vesk-discard-* " + kept},
        {"in use once moved and the move back fails",
         [](FakeOperations& o) {
             o.fail_call("ensure_idle", OWNED, PackageError::invalid(busy(OWNED)));
             o.fail_call("rename", OWNED, io(OWNED, EIO));
         },
         {issue(OWNED, busy(OWNED) + "; " + io_text(OWNED, EIO))}, ".Vesk-discard-*/owned-bundle/Vesk.app=new"},
        {"moved back but the claim folder stays",
         [](FakeOperations& o) {
             o.fail_call("ensure_idle", OWNED, PackageError::invalid(busy(OWNED)));
             o.fail_call("remove_empty", CLAIM, io(CLAIM, EBUSY));
         },
         {issue(STAGING, busy(OWNED)), issue(CLAIM, io_text(CLAIM, EBUSY))}, ".Vesk-discard-* " + kept},
    };
    for (const auto& c : cases) {
        FakeOperations operations({SOURCE, TARGET, STAGING, PREVIOUS});
        operations.add_app(SOURCE, "new");
        // The staging identity is recorded before arranging, so renumber later makes the folder
        // fail to match it.
        const DirectoryIdentity staging = operations.add(STAGING);
        operations.add_app(STAGED, "new");
        c.arrange(operations);
        std::vector<std::string> issues;
        // Each CleanupIssue's text is prefixed with "\n" so it compares with the issue() strings.
        for (const CleanupIssue& found : cleanup_if_idle(operations, STAGING, staging))
            issues.push_back(normal("\n" + found.text()));
        std::vector<std::string> expected;
        for (const std::string& text : c.issues) expected.push_back(normal(text));
        EXPECT_EQ(issues, expected) << c.name;
        EXPECT_EQ(operations.state(), c.state) << c.name;
        // Nothing but the claim folder's own tree is ever removed.
        for (const std::string& change : operations.changes()) {
            if (change.starts_with("remove ")) {
                // Every "remove" call must target the owned bundle inside the claim folder.
                EXPECT_EQ(change, "remove " + OWNED) << c.name;
            }
        }
    }
}

TEST(InstallRecovery, DiscardingTheHeldAppReportsWhereItStaysAndWhetherItIsIntact) {
    const std::string receipt_head = "Installed " + TARGET;
    const struct {
        const char* name;
        std::function<void(Swapped&)> arrange;
        std::string message;  // the settled receipt's text
        std::string state;
    } cases[] = {
        {"an idle previous app is removed", [](Swapped&) {}, receipt_head, "Vesk.app=new"},
        {"another instance runs", [](Swapped& s) { s.operations.run_instance(); },
         receipt_head + "\nCleanup could not be completed at " + PREVIOUS + ". The previous app could not be verified." +
             issue(PREVIOUS, WITHHELD_INSPECTION + RUNNING),
         SWAPPED},
        {"the previous app cannot be deleted once moved",
         [](Swapped& s) { s.operations.fail_call("remove", OWNED, io(OWNED, EACCES)); },
         receipt_head + "\nYour previous app is preserved at " + OWNED + "/Vesk.app." + issue(OWNED, io_text(OWNED, EACCES)),
         ".Vesk-discard-*/owned-bundle/Vesk.app=old Vesk.app=new"},
        {"the previous app cannot be deleted and changed",
         [](Swapped& s) {
             // The claimed old app cannot be deleted and no longer verifies. The message names the
             // claim folder without offering the old app as a preserved copy.
             s.operations.fail_call("remove", OWNED, io(OWNED, EACCES));
             s.operations.fail_call("verify_previous", OWNED + "/Vesk.app", InstallError::previous_changed());
         },
         receipt_head + "\nCleanup could not be completed at " + OWNED + ". The previous app could not be verified." +
             issue(OWNED, io_text(OWNED, EACCES)),
         ".Vesk-discard-*/owned-bundle/Vesk.app=old Vesk.app=new"},
        {"the previous app is in use once moved",
         [](Swapped& s) { s.operations.fail_call("ensure_idle", OWNED, PackageError::invalid(busy(OWNED))); },
         receipt_head + "\nYour previous app is preserved at " + HELD + "." + issue(PREVIOUS, busy(OWNED)), SWAPPED},
        {"the previous folder is another directory", [](Swapped& s) { s.operations.renumber(PREVIOUS); },
         receipt_head + "\nCleanup could not be completed at " + PREVIOUS + ". The previous app could not be verified." +
             issue(PREVIOUS, UNSAFE),
         SWAPPED},
    };
    for (const auto& c : cases) {
        // The installed app is given as TARGET, and only the staging and previous folders are
        // protected.
        Swapped swapped({STAGING, PREVIOUS}, TARGET);
        c.arrange(swapped);
        // The receipt lists no earlier issues and a verified recovery at PREVIOUS. settled then
        // tries to discard the held app.
        Installed installed{Receipt{TARGET, {}, Recovery{PREVIOUS, true}}, swapped.held()};
        // settled consumes the Installed, hence std::move.
        EXPECT_EQ(normal(installer_message(std::move(installed).settled(swapped.operations))), normal(c.message))
            << c.name;
        EXPECT_EQ(swapped.operations.state(), c.state) << c.name;
    }
}

TEST(InstallRecovery, SettlingKeepsEarlierIssuesAndANothingHeldReceipt) {
    const CleanupIssue earlier{STAGING, "kept"};
    Swapped untouched({STAGING, PREVIOUS}, TARGET);
    Installed plain{Receipt{TARGET, {earlier}, std::nullopt}, std::nullopt};
    // A receipt with no held record settles without a single Operations call.
    const Receipt same = std::move(plain).settled(untouched.operations);
    EXPECT_EQ(same.cleanup, std::vector<CleanupIssue>{earlier});
    EXPECT_FALSE(same.recovery);
    EXPECT_TRUE(untouched.operations.calls.empty());

    Swapped swapped({STAGING, PREVIOUS}, TARGET);
    swapped.operations.run_instance();
    Installed held{Receipt{TARGET, {earlier}, Recovery{PREVIOUS, true}}, swapped.held()};
    const Receipt settled = std::move(held).settled(swapped.operations);
    EXPECT_EQ(settled.cleanup,
              (std::vector<CleanupIssue>{earlier, {PREVIOUS, WITHHELD_INSPECTION + RUNNING}}));
    ASSERT_TRUE(settled.recovery);
    EXPECT_EQ(settled.recovery->path, PREVIOUS);
    EXPECT_FALSE(settled.recovery->verified);
}

TEST(InstallRecovery, TheNewAppRunningFromTheTargetDoesNotBlockTheDiscard) {
    // The running instance's path is canonicalized, so it must exist.
    TempDir real;
    std::filesystem::create_directories(real / "Vesk.app");
    // The canonical path makes the installed app and the running instance compare equal.
    const std::string app = std::filesystem::canonical(real / "Vesk.app").string();
    Swapped swapped({STAGING, PREVIOUS}, app);
    // An instance running the newly installed app at the target does not block discarding the old
    // one.
    swapped.operations.run_instance(app);
    auto [recovery, issues] = discard_recovery(swapped.operations, swapped.held());
    EXPECT_FALSE(recovery);
    EXPECT_TRUE(issues.empty());
    EXPECT_EQ(swapped.operations.state(), "Vesk.app=new");
    Swapped again({STAGING, PREVIOUS}, app);
    // An instance at a path that does not exist blocks the discard with one issue, and nothing is
    // moved.
    again.operations.run_instance(real.path() + "/missing/Vesk.app");
    EXPECT_EQ(discard_recovery(again.operations, again.held()).second.size(), 1u);
    EXPECT_EQ(again.operations.state(), SWAPPED);
}

TEST(InstallRecovery, RestoringTheHeldAppCanBeTriedAgainAfterAFailure) {
    const struct {
        const char* name;
        std::function<void(Swapped&)> arrange;
        std::string outcome;
        std::string state;
    } cases[] = {
        {"restores and removes the new app", [](Swapped&) {}, "ok", "Vesk.app=old"},
        {"the new app runs", [](Swapped& s) { s.operations.run_instance(TARGET); }, RUNNING, SWAPPED},
        {"the held app changed", [](Swapped& s) { s.operations.nodes.at(HELD).fingerprint = "edited"; }, CHANGED,
         ".Vesk-previous-7-1/Vesk.app=edited Vesk.app=new"},
        {"the swap fails once", [](Swapped& s) { s.operations.fail_call("exchange", HELD, io(HELD, EIO)); },
         io_text(HELD, EIO), SWAPPED},
    };
    for (const auto& c : cases) {
        Swapped swapped;
        c.arrange(swapped);
        const HeldRecovery held = swapped.held();
        // Swaps the held app back to the target, then removes the new app through the claim
        // folder.
        auto restored = restore_recovery(swapped.operations, held);
        EXPECT_EQ(outcome(restored), normal(c.outcome)) << c.name;
        EXPECT_EQ(swapped.operations.state(), c.state) << c.name;
        if (restored) {
            EXPECT_EQ(restored->restored, TARGET) << c.name;
            EXPECT_TRUE(restored->cleanup.empty()) << c.name;
        }
    }
    // The same record restores once the swap works.
    Swapped swapped;
    swapped.operations.fail_call("exchange", HELD, io(HELD, EIO));
    const HeldRecovery held = swapped.held();
    EXPECT_FALSE(restore_recovery(swapped.operations, held));
    EXPECT_EQ(outcome(restore_recovery(swapped.operations, held)), "ok");
    EXPECT_EQ(swapped.operations.state(), "Vesk.app=old");

    Swapped stuck;
    // The restore itself succeeds, and the new app that could not be deleted is reported as the
    // only cleanup issue.
    stuck.operations.fail_call("remove", OWNED, io(OWNED, EACCES));
    auto restored = restore_recovery(stuck.operations, stuck.held());
    ASSERT_TRUE(restored);
    ASSERT_EQ(restored->cleanup.size(), 1u);
    EXPECT_EQ(normal(restored->cleanup.front().path), OWNED);
    EXPECT_EQ(stuck.operations.state(), ".Vesk-discard-*/owned-bundle/Vesk.app=new Vesk.app=old");
}

TEST(InstallError, EveryVariantHasItsText) {
    const struct {
        InstallError error;
        InstallError::Kind kind;
        std::string text;
    } cases[] = {
        {InstallError::running(), InstallError::Kind::Running, RUNNING},
        {InstallError::unsafe_destination(), InstallError::Kind::UnsafeDestination, UNSAFE},
        {InstallError::copy_mismatch(), InstallError::Kind::CopyMismatch, MISMATCH},
        {InstallError::previous_changed(), InstallError::Kind::PreviousChanged, CHANGED},
        {PackageError::invalid("plain"), InstallError::Kind::Package, "plain"},
        {InstallError::rollback_failed("/A/p", "why"), InstallError::Kind::RollbackFailed,
         "Installation could not be rolled back. Preserve /A/p: why"},
        {InstallError::cleanup({"/A/c", "stuck"}), InstallError::Kind::Cleanup,
         "Cleanup could not be completed at /A/c: stuck"},
        {with_cleanup(InstallError::copy_mismatch(), {{"/A/c", "stuck"}, {"/A/d", "held"}}),
         InstallError::Kind::WithCleanup,
         MISMATCH + "\nCleanup could not be completed at /A/c: stuck\nCleanup could not be completed at /A/d: held"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind) << c.text;
        EXPECT_EQ(c.error.text(), c.text);
        // Converting to a PackageError keeps the exact text.
        EXPECT_EQ(c.error.to_package().text(), c.text);
    }
}

}  // namespace
}  // namespace package::macos::installer
