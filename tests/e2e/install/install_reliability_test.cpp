// `package --install` as the real binary, stopped or killed at each step of its transaction through
// the step seam, raced by a second installation and by other processes; the checks run in process
// inside the same simulated Mac.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "packaging/macos/install/installer.hpp"
#include "packaging/macos/install/installer_host.hpp"
#include "packaging/settings.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/release_build.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos::installer {
namespace {

namespace fs = std::filesystem;
using testing::RunResult;

// Builds a path under the simulated Mac's root, using the fixed root when VESK_SIMULATED_ROOT is
// unset; for example "hdiutil/attached" gives "<root>/hdiutil/attached", and an empty name gives
// the root followed by "/".
std::string state(const std::string& name) {
    const char* root = std::getenv("VESK_SIMULATED_ROOT");
    return std::string(root ? root : "/var/lib/vesk-simulated/root") + "/" + name;
}

// Uses lstat, so a symlink at the path reports its own inode rather than its target's. The tests
// compare inodes to tell whether Vesk.app is still the same directory, because a rename keeps a
// directory's inode.
std::optional<ino_t> inode(const std::string& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) return std::nullopt;
    return info.st_ino;
}

// The one leftover folder of the transaction that begins with `prefix`, or nothing.
std::string folder(const std::string& destination, const std::string& prefix) {
    // A second match fails the expectation but does not stop the loop, so the last match is
    // returned; an empty string means no such folder exists yet.
    std::string found;
    for (const auto& entry : fs::directory_iterator(destination))
        if (entry.path().filename().string().starts_with(prefix)) {
            EXPECT_TRUE(found.empty()) << "two folders " << prefix;
            found = entry.path().string();
        }
    return found;
}

// A release built in this simulated Mac, on an attached image, and the installations of it.
class Installation {
public:
    // Builds a release, copies it onto a simulated volume and records that volume as an attached
    // image. It then builds the Expected release for arm64 with the direct identifier and
    // fingerprints the copy. Any failing step returns early with fingerprint_ empty, so ready() is
    // false.
    Installation() {
        release_ = testing::build_release(testing::run_here, state(""), testing::environment_here(), work_.path());
        // An empty bundle path means the build failed; nothing else can be set up.
        if (release_.bundle.empty()) return;
        const std::string volume = work_ / "Volumes/Vesk";
        fs::create_directories(volume);
        source_ = volume + "/Vesk.app";
        // cp -a keeps the bundle's links, modes and times, so the copy is the same signed bundle.
        EXPECT_EQ(std::system(("cp -a '" + release_.bundle + "' '" + source_ + "'").c_str()), 0);
        // Writes one line, image path then a tab then mount point, to the simulated hdiutil state.
        // This is what makes the source count as being on an attached image.
        testing::write_file(state("hdiutil/attached"), work_ / "Vesk.dmg" + "\t" + volume + "\n");
        auto expected = Expected::create(release_.version, release_.build, release_.commit, release_.tree, {"arm64"});
        EXPECT_TRUE(expected);
        if (expected) expected = Expected::with_identifier(*expected, std::string(settings::DIRECT_APP_IDENTIFIER));
        EXPECT_TRUE(expected);
        if (!expected) return;
        expected_ = *expected;
        // This fingerprint of the image copy is the reference that whole() compares every other
        // app against.
        auto fingerprint = verified_app(host_, source_, expected_);
        EXPECT_TRUE(fingerprint) << fingerprint.error().text();
        if (fingerprint) fingerprint_ = *fingerprint;
    }

    // Ready only once the last constructor step has succeeded.
    bool ready() const { return !fingerprint_.empty(); }
    const testing::TempDir& work() const { return work_; }

    // A fresh installation folder (canonical); for an update it holds a copy of the release already.
    std::string destination(bool update) {
        // The counter gives each call its own folder (Applications-1, Applications-2, …), so the
        // loops and rows of a test never share a destination.
        const std::string path = work_ / ("Applications-" + std::to_string(++folders_));
        fs::create_directories(path);
        // Resolved with canonical, so texts built from it, such as "Installed <folder>/Vesk.app",
        // use the same resolved path the run is given.
        const std::string folder = fs::canonical(path).string();
        if (update) {
            // The pre-installed copy is the same release, so it also passes whole(); its inode is
            // what the tests call "old".
            EXPECT_EQ(std::system(("cp -a '" + source_ + "' '" + folder + "/Vesk.app'").c_str()), 0);
        }
        return folder;
    }

    // `package --install` into the folder, with the seam set to `step` when one is given.
    RunResult install(const std::string& destination, const std::string& step = "") const {
        testing::Environment environment = testing::environment_here();
        // The seam value is the step followed by an action, for example "copied:kill" or
        // "target-checked:pause:<markers>".
        if (!step.empty()) environment.emplace_back(std::string(settings::INSTALL_STEP_VARIABLE), step);
        // Arguments are positional: source app, destination, version, build, commit, tree,
        // architecture and identifier. The run happens in the work directory.
        return testing::run_here({VESK_PACKAGE_BINARY, "--install", source_, destination, release_.version,
                                  release_.build, release_.commit, release_.tree, "arm64",
                                  std::string(settings::DIRECT_APP_IDENTIFIER)},
                                 environment, work_.path());
    }

    // The app at `app` passes the candidate check as the very release on the image.
    ::testing::AssertionResult whole(const std::string& app) {
        // Passing the candidate check is not enough; the fingerprint must also equal the image
        // copy's, so a valid but different bundle is rejected.
        auto fingerprint = verified_app(host_, app, expected_);
        if (!fingerprint) return ::testing::AssertionFailure() << app << ": " << fingerprint.error().text();
        if (*fingerprint != fingerprint_) return ::testing::AssertionFailure() << app << " is another bundle";
        return ::testing::AssertionSuccess();
    }

    // What `Vesk.app` in the folder holds: "none", "old" (the directory `old` names) or "new".
    std::string held(const std::string& destination, std::optional<ino_t> old) {
        // Any app that is found must also be whole. For a first install, old is nullopt, so any
        // app found compares unequal and reads as "new".
        const std::string app = destination + "/Vesk.app";
        const std::optional<ino_t> found = inode(app);
        if (!found) return "none";
        EXPECT_TRUE(whole(app));
        return found == old ? "old" : "new";
    }

    // The transaction folders in `destination`, without their ids, each with what it holds down to
    // an app ("install", "previous/Vesk.app=old", "discard/owned-bundle/Vesk.app=new"), sorted.
    std::vector<std::string> leftovers(const std::string& destination, std::optional<ino_t> old) const {
        // Only entries starting with ".Vesk-" count; the user's Vesk.app and the test's own
        // Moved.app are ignored.
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(destination)) {
            const std::string name = entry.path().filename().string();
            if (!name.starts_with(".Vesk-")) continue;
            // Takes the text between ".Vesk-" (6 characters) and the next '-'; for
            // ".Vesk-install-7" the '-' sits at 13, so substr(6, 7) gives "install". Dropping the
            // id keeps the rows' expected strings stable.
            const std::string kind = name.substr(6, name.find('-', 6) - 6);
            std::vector<std::string> inside;
            describe(entry.path(), kind, old, inside);
            found.insert(found.end(), inside.begin(), inside.end());
        }
        // Sorted because directory_iterator gives no order.
        std::sort(found.begin(), found.end());
        return found;
    }

private:
    // Recurses until it reaches a ".app" entry, which is tagged "=old" or "=new" by inode. A
    // non-empty directory adds only its leaves, and an empty directory adds its own path. So
    // "discard/owned-bundle" means an empty claimed folder, while
    // "discard/owned-bundle/Vesk.app=old" means one still holding an app.
    static void describe(const fs::path& path, const std::string& shown, std::optional<ino_t> old,
                         std::vector<std::string>& out) {
        if (path.extension() == ".app") {
            out.push_back(shown + (inode(path.string()) == old ? "=old" : "=new"));
            return;
        }
        bool empty = true;
        for (const auto& entry : fs::directory_iterator(path)) {
            empty = false;
            describe(entry.path(), shown + "/" + entry.path().filename().string(), old, out);
        }
        if (empty) out.push_back(shown);
    }

    testing::TempDir work_;
    testing::Release release_;
    std::string source_;
    Expected expected_;
    std::string fingerprint_;
    SystemHost system_;
    // host_ wraps system_, which is declared just above it so that system_ is constructed first.
    RuntimeHost host_{system_};
    // Counter behind the numbered destination folders.
    int folders_ = 0;
};

// A `package --install` on its own thread, stopped at a step until it is resumed.
class Paused {
public:
    // The thread captures the installation by reference and this object by pointer, so the
    // Installation must outlive it and the object must not be moved. The constructor returns only
    // when the run has either created the marker for its step or ended.
    Paused(const Installation& installation, const std::string& destination, const std::string& step,
           const std::string& markers)
        : marker_(markers + "/" + step) {
        fs::create_directories(markers);
        // The destination, step and marker folder are captured by copy, because the constructor's
        // reference arguments may not outlive the thread.
        thread_ = std::thread([&installation, destination, step, markers, this] {
            result_ = installation.install(destination, step + ":pause:" + markers);
            done_ = true;
        });
        testing::eventually("the install stopping at " + step + " or ending",
                            [this] { return done_ || fs::exists(marker_); });
    }
    // Resumes and joins on destruction, so a test that stops early never destroys a joinable
    // std::thread, which would call std::terminate.
    ~Paused() { finish(); }

    // Whether the run stopped at its step (rather than ending before it).
    bool stopped() const { return !done_ && fs::exists(marker_); }

    // Writing "<marker>.resume" releases the paused run. Later calls find the thread already
    // joined and return the stored result without writing again.
    RunResult finish() {
        if (thread_.joinable()) {
            testing::write_file(marker_ + ".resume", "");
            thread_.join();
        }
        return result_;
    }

private:
    std::string marker_;
    std::thread thread_;
    // Atomic because the run's thread sets it while the test thread polls it.
    std::atomic<bool> done_ = false;
    // Written only by the run's thread; read after join, so no further synchronisation is needed.
    RunResult result_;
};

// An update stopped at a step, with the folders its transaction made so far.
struct StoppedUpdate {
    // Members are initialised in declaration order, and the order matters. old is read before the
    // run starts, while the folder still holds the pre-installed copy. staging and previous are
    // looked up only after the Paused constructor has waited for the stop, so they name whatever
    // the transaction had made by then, or are empty.
    StoppedUpdate(Installation& installation, const std::string& step)
        : destination(installation.destination(true)), target(destination + "/Vesk.app"), old(inode(target)),
          run(std::make_unique<Paused>(installation, destination, step, installation.work() / "markers")),
          staging(folder(destination, ".Vesk-install-")), previous(folder(destination, ".Vesk-previous-")) {}

    std::string destination;
    std::string target;
    std::optional<ino_t> old;  // the app installed before
    std::unique_ptr<Paused> run;
    std::string staging;
    std::string previous;
};

struct Kill {
    const char* step;                // the seam's step, with "@N" for a later arrival
    const char* app;                 // what the target holds afterwards
    std::vector<std::string> left;  // what the killed run leaves behind
    bool update = false;             // into a folder that holds the release already
};

// Killed at its step, the run leaves the folder holding one whole app, and the next install
// takes it. One row per step, each over its own copy of the shared release.
class KilledInstall : public ::testing::TestWithParam<Kill> {};

// Kills the real binary at the row's step and records what it left. It then runs a plain install
// into the same folder, which must succeed and leave the killed run's leftovers exactly as they
// were.
TEST_P(KilledInstall, LeavesNoAppOrAWholeOneAndTheNextInstallSucceeds) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    const Kill& kill = GetParam();
    Installation installation;
    ASSERT_TRUE(installation.ready());
    const std::string destination = installation.destination(kill.update);
    const std::optional<ino_t> old = inode(destination + "/Vesk.app");
    // A run ended by SIGKILL is expected to report 128 + 9 = 137.
    RunResult killed = installation.install(destination, std::string(kill.step) + ":kill");
    EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.describe();
    const std::string app = installation.held(destination, old);
    const std::vector<std::string> left = installation.leftovers(destination, old);
    EXPECT_EQ(app, kill.app);
    EXPECT_EQ(left, kill.left);
    // Joins the leftovers into one line, so each row prints the state it found.
    std::string shown;
    for (const std::string& entry : left) shown += " " + entry;
    std::cout << (kill.update ? "update" : "first install") << ", killed at " << kill.step << ": Vesk.app " << app
              << "; left:" << (shown.empty() ? " nothing" : shown) << "\n";

    RunResult next = installation.install(destination);
    EXPECT_EQ(next.status, 0) << next.describe();
    EXPECT_EQ(next.standard_output, "Installed " + destination + "/Vesk.app\n");
    // Compared with the inode from before the kill, so the successful run must have put a
    // different directory in place.
    EXPECT_EQ(installation.held(destination, old), "new");
    // The next run touches nothing the killed one left.
    EXPECT_EQ(installation.leftovers(destination, old), left);
}

// gtest uses this overload to print a row's parameter in failure messages.
void PrintTo(const Kill& kill, std::ostream* out) { *out << (kill.update ? "update killed at " : "first install killed at ") << kill.step; }

// Makes a valid test name from the step by turning '@' into "_at_" and any other non-alphanumeric
// character into '_'; "candidate-checked@2" becomes "candidate_checked_at_2".
std::string row_name(const ::testing::TestParamInfo<Kill>& info) {
    std::string name;
    for (const char c : std::string(info.param.step)) name += c == '@' ? std::string("_at_") : std::string(1, std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
    return name;
}

// A first install leaves no app or the whole new one.
INSTANTIATE_TEST_SUITE_P(FirstInstall, KilledInstall,
                         ::testing::Values(Kill{"candidate-checked@1", "none", {}},
                                           Kill{"staging-created", "none", {"install"}},
                                           Kill{"copied", "none", {"install/Vesk.app=new"}},
                                           Kill{"candidate-checked@2", "none", {"install/Vesk.app=new"}},
                                           Kill{"copy-verified", "none", {"install/Vesk.app=new"}},
                                           Kill{"target-checked", "none", {"install/Vesk.app=new"}},
                                           Kill{"placed", "new", {"install"}},
                                           Kill{"candidate-checked@3", "new", {"install"}},
                                           Kill{"installed-checked", "new", {"install"}},
                                           Kill{"discard-claimed", "new", {"discard/owned-bundle"}},
                                           Kill{"staging-removed", "new", {}}),
                         row_name);

// An update leaves the whole old app or the whole new one.
INSTANTIATE_TEST_SUITE_P(
    Update, KilledInstall,
    ::testing::Values(Kill{"candidate-checked@1", "old", {}, true},
                      Kill{"staging-created", "old", {"install"}, true},
                      Kill{"copied", "old", {"install/Vesk.app=new"}, true},
                      Kill{"candidate-checked@2", "old", {"install/Vesk.app=new"}, true},
                      Kill{"copy-verified", "old", {"install/Vesk.app=new"}, true},
                      Kill{"target-checked", "old", {"install/Vesk.app=new", "previous"}, true},
                      Kill{"moved-aside", "old", {"install", "previous/Vesk.app=new"}, true},
                      Kill{"swapped", "new", {"install", "previous/Vesk.app=old"}, true},
                      Kill{"candidate-checked@3", "new", {"install", "previous/Vesk.app=old"}, true},
                      Kill{"installed-checked", "new", {"install", "previous/Vesk.app=old"}, true},
                      Kill{"discard-claimed@1", "new", {"discard/owned-bundle", "previous/Vesk.app=old"}, true},
                      Kill{"staging-removed", "new", {"previous/Vesk.app=old"}, true},
                      Kill{"discard-claimed@2", "new", {"discard/owned-bundle/Vesk.app=old"}, true}),
    row_name);

// The installer's exact sentence for a cleanup it held back; the tests compare whole error texts
// against it.
const char* const WITHHELD = "Cleanup was withheld to preserve paths after an active app or failed rollback.";

// Starts with a newline because each cleanup issue is appended as its own line after the main
// message.
std::string cleanup_line(const std::string& path, const std::string& message) {
    return "\nCleanup could not be completed at " + path + ": " + message;
}

// Both runs stop after checking the target, so each has checked it before either moves anything.
// The first one resumed completes; the second then meets a target it did not expect.
TEST(InstallReliability, OfTwoInstallsIntoOneFolderTheFirstToMoveWinsAndTheOtherFailsWithASentence) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    Installation installation;
    ASSERT_TRUE(installation.ready());
    for (const bool update : {false, true}) {
        SCOPED_TRACE(update ? "update" : "first install");
        const std::string destination = installation.destination(update);
        const std::string target = destination + "/Vesk.app";
        const std::optional<ino_t> old = inode(target);
        // Separate marker folders per loop pass and per run keep the two pauses' markers and
        // resume files apart.
        const std::string markers = installation.work() / ("markers-" + std::to_string(update));
        Paused one(installation, destination, "target-checked", markers + "/one");
        ASSERT_TRUE(one.stopped());
        Paused other(installation, destination, "target-checked", markers + "/other");
        ASSERT_TRUE(other.stopped());

        RunResult won = one.finish();
        EXPECT_EQ(won.status, 0) << won.describe();
        EXPECT_EQ(won.standard_output, "Installed " + target + "\n");
        // Read once the winner has ended, so the transaction folders still present belong to the
        // loser, which its error names.
        const std::optional<ino_t> winner = inode(target);
        const std::string staging = folder(destination, ".Vesk-install-");
        const std::string previous = folder(destination, ".Vesk-previous-");

        RunResult lost = other.finish();
        EXPECT_EQ(lost.status, 1) << lost.describe();
        EXPECT_EQ(lost.standard_output, "");
        // In an update, the loser's error names its own previous and staging folders. In a first
        // install, it refuses and leaves no transaction folder.
        if (update) {
            // Its swap took the winner's app for a stranger's and put it back.
            EXPECT_EQ(lost.standard_error, "Installation could not be rolled back. Preserve " + previous +
                                               ": A foreign directory raced installation; original paths restored "
                                               "and both copies preserved" +
                                               cleanup_line(staging, WITHHELD) + "\n");
            EXPECT_TRUE(installation.whole(previous + "/Vesk.app"));
        } else {
            EXPECT_EQ(lost.standard_error, "The installation destination is not safe.\n");
            EXPECT_EQ(installation.leftovers(destination, old), std::vector<std::string>{});
        }
        // The target must be the winner's app, not the pre-existing one, and the loser must not
        // have replaced it.
        EXPECT_NE(winner, old);
        EXPECT_EQ(inode(target), winner);
        EXPECT_TRUE(installation.whole(target));
    }
}

TEST(InstallReliability, AForeignDirectoryRacedInAtTheTargetIsSwappedBackAndBothCopiesAreKept) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    Installation installation;
    ASSERT_TRUE(installation.ready());
    // Stops the update after its moved-aside step.
    StoppedUpdate update(installation, "moved-aside");
    ASSERT_TRUE(update.run->stopped());
    // References into the struct, so run is the same Paused the struct owns.
    const auto& [destination, target, old, run, staging, previous] = update;
    // The directory at the target is renamed rather than deleted, so its wholeness can still be
    // checked after the run.
    fs::rename(target, destination + "/Moved.app");
    fs::create_directory(target);
    testing::write_file(target + "/foreign", "not ours");
    // The foreign directory's inode shows below that the run put the stranger's directory back at
    // the target.
    const std::optional<ino_t> foreign = inode(target);

    RunResult raced = run->finish();
    EXPECT_EQ(raced.status, 1) << raced.describe();
    EXPECT_EQ(raced.standard_error, "Installation could not be rolled back. Preserve " + previous +
                                        ": A foreign directory raced installation; original paths restored and both "
                                        "copies preserved" +
                                        cleanup_line(staging, WITHHELD) + "\n");
    EXPECT_EQ(inode(target), foreign);
    EXPECT_EQ(testing::read_file(target + "/foreign"), "not ours");
    EXPECT_TRUE(installation.whole(previous + "/Vesk.app"));
    // The staging folder is kept, as the cleanup line appended to the error says.
    EXPECT_TRUE(fs::is_directory(staging));
    EXPECT_TRUE(installation.whole(destination + "/Moved.app"));
}

TEST(InstallReliability, AFileHeldOpenInThePreviousAppBecomesACleanupIssueOfTheReceipt) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    Installation installation;
    ASSERT_TRUE(installation.ready());
    // Stopped after the installed app has been checked; the old app already sits in the previous
    // folder.
    StoppedUpdate update(installation, "installed-checked");
    ASSERT_TRUE(update.run->stopped());
    const auto& [destination, target, old, run, staging, previous] = update;
    // A file inside the previous app is kept open for the rest of the run, so process inspection
    // sees it in use; O_CLOEXEC keeps the descriptor out of any program started by exec.
    const int held = ::open((previous + "/Vesk.app/Contents/Info.plist").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);

    // The descriptor is closed only after the run has ended, so it stays open during the whole
    // resumed run.
    RunResult installed = run->finish();
    ::close(held);
    // The install itself still succeeds; only the cleanup of the staging and previous folders is
    // withheld, and each is reported on its own line.
    EXPECT_EQ(installed.status, 0) << installed.describe();
    const std::string busy = "Cleanup was withheld because process inspection did not confirm an idle app: " +
                             previous + " is running or has open files; leave it in place until it is idle";
    EXPECT_EQ(installed.standard_output, "Installed " + target + "\nCleanup could not be completed at " + previous +
                                             ". The previous app could not be verified." +
                                             cleanup_line(staging, busy) + cleanup_line(previous, busy) + "\n");
    EXPECT_EQ(installation.held(destination, old), "new");
    // Both folders are left: the empty staging folder and the previous folder still holding the
    // old app.
    EXPECT_EQ(installation.leftovers(destination, old), (std::vector<std::string>{"install", "previous/Vesk.app=old"}));
}

TEST(InstallReliability, AnAppStartedDuringTheInstallStopsItAndKeepsTheStaging) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    Installation installation;
    ASSERT_TRUE(installation.ready());
    StoppedUpdate update(installation, "target-checked");
    ASSERT_TRUE(update.run->stopped());
    const auto& [destination, target, old, run, staging, previous] = update;
    // Lists Vesk as running from the target in the simulated workspace state, while the run is
    // stopped after its target check.
    testing::write_file(state("workspace/running-applications.json"),
                        "[{\"bundle_identifier\":\"" + std::string(settings::DIRECT_APP_IDENTIFIER) +
                            "\",\"bundle_path\":\"" + target + "\"}]");

    RunResult running = run->finish();
    // Removed at once so later tests do not see a running app.
    fs::remove(state("workspace/running-applications.json"));
    EXPECT_EQ(running.status, 1) << running.describe();
    EXPECT_EQ(running.standard_error,
              "Vesk is running. Quit Vesk before installing." +
                  cleanup_line(previous, "Cleanup was withheld to preserve paths after the installation safety check "
                                         "failed.") +
                  cleanup_line(staging, WITHHELD) + "\n");
    // The old app stays in place, the staging keeps the whole new app, and the previous folder is
    // left empty.
    EXPECT_EQ(installation.held(destination, old), "old");
    EXPECT_EQ(installation.leftovers(destination, old), (std::vector<std::string>{"install/Vesk.app=new", "previous"}));
    EXPECT_TRUE(installation.whole(staging + "/Vesk.app"));
}

// Changes the newly placed app before the final check. The run must reject it and restore what was
// there before (nothing, or the old app), with no rollback or cleanup text and no folders left.
TEST(InstallReliability, AFailedFinalCheckPutsBackWhatWasThereAndLeavesNothingElse) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    Installation installation;
    ASSERT_TRUE(installation.ready());
    for (const bool update : {false, true}) {
        SCOPED_TRACE(update ? "update" : "first install");
        const std::string destination = installation.destination(update);
        const std::string target = destination + "/Vesk.app";
        const std::optional<ino_t> old = inode(target);
        // Pauses at the point where the new app first sits at the target: "placed" for a first
        // install, "swapped" for an update.
        Paused paused(installation, destination, update ? "swapped" : "placed",
                      installation.work() / ("markers-" + std::to_string(update)));
        ASSERT_TRUE(paused.stopped());
        const std::string notices = target + "/Contents/Resources/THIRD_PARTY_NOTICES.txt";
        std::string text = testing::read_file(notices);
        // Flips the lowest bit of the first byte; the size stays the same but the signed content
        // no longer matches.
        text[0] ^= 1;
        testing::write_file(notices, text);

        RunResult rejected = paused.finish();
        EXPECT_EQ(rejected.status, 1) << rejected.describe();
        // The check's own error, not a rollback's.
        EXPECT_TRUE(rejected.standard_error.starts_with("/usr/bin/codesign: exit status: 1"))
            << rejected.standard_error;
        EXPECT_EQ(rejected.standard_error.find("rolled back"), std::string::npos) << rejected.standard_error;
        EXPECT_EQ(rejected.standard_error.find("Cleanup"), std::string::npos) << rejected.standard_error;
        EXPECT_EQ(installation.held(destination, old), update ? "old" : "none");
        EXPECT_EQ(installation.leftovers(destination, old), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace package::macos::installer
