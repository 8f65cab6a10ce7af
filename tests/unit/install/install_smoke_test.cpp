/*
 * Tests the macOS install smoke helpers against real files and real child processes. A Workspace
 * creates a private run root, names its folders, and builds invocations that run with a clean
 * environment, either plainly or wrapped in sandbox-exec with the workspace profile. A SmokeHost
 * runs each invocation and writes a numbered command file and output log for it. It reports time
 * limits, output limits, exit status, start failures and non-UTF-8 output as errors that name both
 * files. The release record's artifact checks and the proof document built from that record are
 * tested last.
 */
#include "packaging/macos/install/install_smoke.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "formats/digest.hpp"
#include "tests/support/cut_release.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos::install_smoke {
namespace {

namespace json = formats::json;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Turns a Result into "ok" or its error text, so one EXPECT_EQ checks both success and the exact
// message.
template <typename T>
std::string outcome(const Result<T>& result) {
    return result ? std::string("ok") : result.error().text();
}

// Uses lstat, so a symlink reports its own mode rather than its target's. The 07777 mask drops the
// file-type bits: a 0700 directory reads 040700, and 040700 & 07777 gives 0700. A failed lstat
// records a non-fatal failure and yields 0 from the zeroed struct.
unsigned mode_of(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Uses lstat, so a dangling symlink still counts as existing.
bool exists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

// ---- Workspace

TEST(InstallSmokeWorkspace, CreatesAPrivateRootWithItsFourDirectories) {
    TempDir dir;
    // The root name has the shape run_name produces, with 1 and 2 in place of the pid and
    // nanoseconds.
    const std::string root = dir / "vesk-install-smoke-1-2";
    auto workspace = Workspace::create(root);
    ASSERT_TRUE(workspace) << workspace.error().text();
    // The root must be private to its owner, with no group or other bits.
    EXPECT_EQ(mode_of(root), 0700u);
    EXPECT_EQ(workspace->home, root + "/home");
    EXPECT_EQ(workspace->tmp, root + "/tmp");
    EXPECT_EQ(workspace->installed, root + "/installed");
    EXPECT_EQ(workspace->volume, root + "/volume");
    EXPECT_EQ(workspace->image, root + "/Vesk.dmg");
    EXPECT_EQ(workspace->profile_path, root + "/no-developer-tools.sb");
    for (const auto& directory : {workspace->home, workspace->tmp, workspace->installed, workspace->volume})
        EXPECT_TRUE(std::filesystem::is_directory(directory)) << directory;
    // The image and the sandbox profile are only named here; create makes neither file.
    EXPECT_FALSE(exists(workspace->image));
    EXPECT_FALSE(exists(workspace->profile_path));

    // An existing root is never taken over.
    EXPECT_EQ(outcome(Workspace::create(root)), root + ": File exists (os error 17)");
}

TEST(InstallSmokeWorkspace, RemovesEverythingUnlessTheImageIsStillMounted) {
    TempDir dir;
    auto workspace = Workspace::create(dir / "run");
    ASSERT_TRUE(workspace);
    // The installed tree gets content so the refused removal below can be shown to leave it
    // untouched.
    write_file(workspace->installed + "/Vesk.app/Contents/Info.plist", "x");

    // A mount point on another file system: /proc stands in for the attached image.
    std::filesystem::remove(workspace->volume);
    std::filesystem::create_directory_symlink("/proc", workspace->volume);
    EXPECT_EQ(outcome(workspace->remove()), "Install smoke image remains mounted at " + workspace->volume);
    // The refusal happens before anything is deleted.
    EXPECT_TRUE(exists(workspace->installed + "/Vesk.app/Contents/Info.plist"));

    std::filesystem::remove(workspace->volume);
    // With the volume path gone, remove fails on it with ENOENT instead of skipping the mount
    // check, so the volume folder must exist for a removal to go ahead.
    EXPECT_EQ(outcome(workspace->remove()), workspace->volume + ": No such file or directory (os error 2)");
    std::filesystem::create_directory(workspace->volume);
    // An ordinary empty volume folder lets the whole root be removed.
    ASSERT_TRUE(workspace->remove());
    EXPECT_FALSE(exists(workspace->root));
}

TEST(InstallSmokeWorkspace, CommandsRunCleanWithTheWorkspaceHomeAndTheSandboxProfile) {
    // The fields are set in the same order that create fills them: root, home, tmp, installed,
    // volume, image, profile.
    Workspace workspace{"/w", "/w/home", "/w/tmp", "/w/installed", "/w/volume", "/w/Vesk.dmg", "/w/no-developer-tools.sb"};
    // The environment holds exactly these four variables. PATH is not among them, yet the logged
    // command and the child's $PATH both show a fixed system PATH, so it is added when the command
    // runs.
    const Environment environment{{"HOME", "/w/home"}, {"TMPDIR", "/w/tmp"}, {"LANG", "C"}, {"VESK_TELEMETRY", "off"}};
    Invocation plain = workspace.invocation("/usr/bin/hdiutil", {"detach", "/w/volume"});
    EXPECT_EQ(plain.program, "/usr/bin/hdiutil");
    EXPECT_EQ(plain.arguments, (std::vector<std::string>{"detach", "/w/volume"}));
    EXPECT_EQ(plain.environment, environment);
    EXPECT_TRUE(plain.clean_environment);
    EXPECT_TRUE(plain.capture_stderr);

    // Sandboxing moves the real program into the arguments of /usr/bin/sandbox-exec, after "-f"
    // and the profile path, and keeps the same environment and flags.
    Invocation boxed = workspace.sandbox("/usr/bin/lipo", {"-version"});
    EXPECT_EQ(boxed.program, "/usr/bin/sandbox-exec");
    EXPECT_EQ(boxed.arguments, (std::vector<std::string>{"-f", "/w/no-developer-tools.sb", "/usr/bin/lipo", "-version"}));
    EXPECT_EQ(boxed.environment, environment);
    EXPECT_TRUE(boxed.clean_environment && boxed.capture_stderr);
}

TEST(InstallSmokeWorkspace, RunNamesCarryTheProcessAndTheNanoseconds) {
    // (2^64 − 1) × 10 + 5 = 18446744073709551615 × 10 + 5 = 184467440737095516155, which shows
    // that run_name prints the full wider value without truncation.
    const Nanoseconds large = static_cast<Nanoseconds>(UINT64_MAX) * 10 + 5;  // beyond 64 bits
    EXPECT_EQ(run_name(large), "vesk-install-smoke-" + std::to_string(getpid()) + "-184467440737095516155");
    auto now = clock_nanoseconds();
    ASSERT_TRUE(now);
    // This is a lower bound in seconds since the epoch, scaled to nanoseconds, so a clock that
    // returned seconds or a small uptime count would fail it.
    EXPECT_GT(*now, static_cast<Nanoseconds>(1700000000) * 1000000000u);
}

// ---- SmokeHost with real children

struct Logged {
    // Members initialise in declaration order, so dir must come first for workspace and logs to
    // use its path.
    TempDir dir;
    Workspace workspace{dir.path(), dir / "home", dir / "tmp", dir / "installed", dir / "volume", dir / "Vesk.dmg",
                        dir / "profile.sb"};
    std::string logs = dir / "logs";
    // The 20 s time limit is loose enough for the real children. Tests that need a tighter limit
    // change host.limits afterwards.
    SmokeHost host{logs, CommandLimits{std::chrono::seconds(20), install_launch::OUTPUT_LIMIT, std::chrono::milliseconds(2)}};

    // The logs folder has to exist before the first run writes into it.
    Logged() { std::filesystem::create_directories(logs); }

    Result<std::string> shell(const std::string& script) { return host.run(workspace.invocation("/bin/sh", {"-c", script})); }

    // Builds the text SmokeHost gives a failed /bin/sh command: the failure, then the paths of its
    // command file and log. The default number "01" is that of a fixture's first command.
    std::string wrapped(std::string_view failure, const std::string& number = "01") const {
        return fmt::format("/bin/sh: {}; command: {}/{}.command.txt; output: {}/{}.log", failure, logs, number, logs, number);
    }
};

TEST(InstallSmokeHost, LogsTheCommandAndItsInterleavedOutput) {
    Logged run;
    // The ambient variable proves the environment is clean: ${VESK_SMOKE_AMBIENT-unset} prints
    // "unset" only if the child did not inherit it.
    setenv("VESK_SMOKE_AMBIENT", "leaked", 1);
    auto log = run.shell("echo out; echo err >&2; echo \"$HOME|$TMPDIR|$LANG|$VESK_TELEMETRY|$PATH|${VESK_SMOKE_AMBIENT-unset}\"");
    // The variable is removed at once so it cannot reach later tests.
    unsetenv("VESK_SMOKE_AMBIENT");
    ASSERT_TRUE(log) << log.error().text();
    // stdout and stderr share one stream, so "out" and "err" appear in the order they were
    // written.
    EXPECT_EQ(*log, "out\nerr\n" + run.dir / "home" + "|" + run.dir / "tmp" + "|C|off|/usr/bin:/bin:/usr/sbin:/sbin|unset\n");
    EXPECT_EQ(run.host.count, 1u);
    // The returned text is exactly the log's contents.
    EXPECT_EQ(read_file(run.logs + "/01.log"), *log);
    EXPECT_EQ(mode_of(run.logs + "/01.log"), 0600u);
    EXPECT_EQ(mode_of(run.logs + "/01.command.txt"), 0600u);
    // The command file is one line that can be replayed: `env -i`, then PATH, then the four
    // variables, then the program and its quoted arguments.
    EXPECT_EQ(read_file(run.logs + "/01.command.txt"),
              "env -i PATH=/usr/bin:/bin:/usr/sbin:/sbin HOME=" + run.dir / "home" + " TMPDIR=" + run.dir / "tmp" +
                  " LANG=C VESK_TELEMETRY=off /bin/sh -c 'echo out; echo err >&2; echo \"$HOME|$TMPDIR|$LANG|$VESK_TELEMETRY|$PATH|${VESK_SMOKE_AMBIENT-unset}\"'\n");
}

TEST(InstallSmokeHost, CommandLinesStayOneLineWhateverTheArguments) {
    Logged run;
    // The arguments include a single quote, a newline, a byte that is not valid UTF-8, and an
    // empty string.
    ASSERT_TRUE(run.host.run(run.workspace.invocation("/bin/sh", {"-c", "exit 0", "it's", "a\nb", "\xff", ""})));
    // Plain words go in single quotes, an embedded quote becomes '\'' , newline and 0xFF become
    // $'\xNN' escapes, and the empty argument becomes '', so the line never breaks.
    EXPECT_EQ(read_file(run.logs + "/01.command.txt").substr(read_file(run.logs + "/01.command.txt").find(" /bin/sh")),
              " /bin/sh -c 'exit 0' 'it'\\''s' $'a\\x0ab' $'\\xff' ''\n");
}

TEST(InstallSmokeHost, NumbersCommandsFromOneWithAtLeastTwoDigits) {
    Logged run;
    // One hundred runs push the counter past two digits.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(run.host.run(run.workspace.invocation("/bin/true", {})));
    // Numbers are padded to at least two digits: 1 becomes "01" and 99 becomes "99", but 100 stays
    // "100" rather than "0100".
    for (const char* name : {"01", "09", "10", "99", "100"}) {
        EXPECT_TRUE(exists(run.logs + "/" + name + ".command.txt")) << name;
        EXPECT_TRUE(exists(run.logs + "/" + name + ".log")) << name;
    }
    EXPECT_FALSE(exists(run.logs + "/1.log"));
    EXPECT_FALSE(exists(run.logs + "/0100.log"));
    // 100 commands × 2 files = 200 entries, so nothing else is written to the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(run.logs), std::filesystem::directory_iterator()), 200);
}

TEST(InstallSmokeHost, OutputUpToTheLimitPassesAndOneByteMoreFails) {
    Logged run;
    // 4194304 bytes is 4 × 1024 × 1024. Output of exactly that size passes, and 4194305 bytes
    // fails as the fixture's second command, "02".
    auto exact = run.shell("head -c 4194304 /dev/zero");
    ASSERT_TRUE(exact) << exact.error().text();
    EXPECT_EQ(exact->size(), 4194304u);
    EXPECT_EQ(outcome(run.shell("head -c 4194305 /dev/zero")),
              run.wrapped("Installation check exceeded its output limit", "02"));
}

TEST(InstallSmokeHost, AChildPastItsTimeLimitIsKilledAndReaped) {
    Logged run;
    // The time limit is lowered so the killed child returns quickly.
    run.host.limits.time = std::chrono::milliseconds(300);
    // In `sh -c`, $$ is the shell's pid, and `exec` turns that same process into sleep, so the
    // file holds the pid that the time limit must kill.
    const std::string pid_file = run.dir / "child.pid";
    // The child never ends by itself: only the kill at the limit lets the run return.
    EXPECT_EQ(outcome(run.shell("echo $$ > " + pid_file + "; exec sleep infinity")),
              run.wrapped("Installation check exceeded its time limit"));
    const pid_t child = std::stoi(read_file(pid_file));
    // Reaped, not a zombie: the pid is gone and is no child of ours any more.
    EXPECT_EQ(kill(child, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1);
}

TEST(InstallSmokeHost, NonZeroExitsCarryTheirStatusAndLog) {
    Logged run;
    // The failure text carries the exit status and everything the command printed.
    EXPECT_EQ(outcome(run.shell("echo out; echo err >&2; exit 3")),
              run.wrapped("Installation check command exited with exit status: 3: out\nerr\n"));
    // The shell kills itself with SIGKILL, printing nothing, so the message ends right after the
    // signal name. It is the fixture's second command, "02".
    EXPECT_EQ(outcome(run.shell("kill -9 $$")),
              run.wrapped("Installation check command exited with signal: 9 (SIGKILL): ", "02"));
}

TEST(InstallSmokeHost, OutputThatIsNotUtf8IsAnIoErrorAtTheLog) {
    Logged run;
    // printf writes "a" followed by byte 0xFF, which is invalid UTF-8. The error names the log,
    // not the command.
    EXPECT_EQ(outcome(run.shell("printf 'a\\377'")),
              run.wrapped(run.logs + "/01.log: stream did not contain valid UTF-8"));
}

TEST(InstallSmokeHost, StartFailuresAreWrappedAndLogFilesAreNeverReused) {
    Logged run;
    // Even a program that cannot start gets its command file and log paths in the error, so both
    // are numbered before the start.
    EXPECT_EQ(outcome(run.host.run(run.workspace.invocation("/nonexistent/tool", {}))),
              "/nonexistent/tool: <installation check process>: No such file or directory (os error 2); command: " +
                  run.logs + "/01.command.txt; output: " + run.logs + "/01.log");
    // A log already there is refused before anything starts.
    write_file(run.logs + "/02.log", "earlier");
    // The log is created exclusively: an existing 02.log makes the run fail, wrapped like any
    // other failure, and leaves the old content in place.
    EXPECT_EQ(outcome(run.shell("exit 0")), run.wrapped(run.logs + "/02.log: File exists (os error 17)", "02"));
    EXPECT_EQ(read_file(run.logs + "/02.log"), "earlier");
    // A command file already there is the write's own error.
    write_file(run.logs + "/03.command.txt", "earlier");
    // An existing command file gives the bare write error without the wrapping. Because no 03.log
    // appears, the command file is written before the log is opened. Failed runs still use up a
    // number, which is why the numbers keep climbing.
    EXPECT_EQ(outcome(run.shell("exit 0")), run.logs + "/03.command.txt: File exists (os error 17)");
    EXPECT_FALSE(exists(run.logs + "/03.log"));
}

TEST(InstallSmokeLaunch, AnOwnedProcessIsKilledAndReapedWhenItEnds) {
    TempDir dir;
    // Runs sleep forever, so only the owner's destruction can end it.
    const PreparedCommand sleeper{"/bin/sleep", {"infinity"}, {}};
    pid_t child = 0;
    {
        // The process object lives only inside this block, and leaving the block destroys it.
        auto process = install_launch::start(sleeper, dir / "sleep.log");
        ASSERT_TRUE(process) << process.error().text();
        child = process->child();
        EXPECT_EQ(kill(child, 0), 0);
    }
    // After the scope ends, the child is both killed and reaped.
    EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1);
    EXPECT_EQ(kill(child, 0), -1);

    auto quick = install_launch::start(PreparedCommand{"/bin/true", {}, {}}, dir / "true.log");
    ASSERT_TRUE(quick);
    // Polls until try_wait reports an exit status. .value() throws if try_wait itself returned an
    // error.
    ASSERT_TRUE(testing::eventually("/bin/true ending", [&] { return quick->try_wait().value().has_value(); }));
    EXPECT_TRUE(quick->stop());  // already reaped: nothing more to do
    EXPECT_EQ(mode_of(dir / "true.log"), 0600u);
    // check_output on a log that does not exist reports ENOENT for that path.
    EXPECT_EQ(outcome(install_launch::check_output(dir / "missing.log")),
              dir / "missing.log" + ": No such file or directory (os error 2)");
}

// ---- Artifacts and the proof

// The release record with a member that neither reader uses.
struct Release : testing::CutRelease {
    // The extra "notes" member must not affect any check or the proof.
    Release() { record["notes"] = 7; }
};

TEST(InstallSmokeArtifacts, RegularFilesOnly) {
    Release release;
    // A symlink to a valid image must still be refused.
    std::filesystem::create_symlink(release.image, release.dir / "link.dmg");
    const std::string refused = "Install smoke requires absolute regular artifact files";
    // Only an absolute path to a regular file, not a symlink or directory, is accepted. A missing
    // absolute file gives the filesystem error instead of the refusal.
    EXPECT_EQ(outcome(regular(release.image)), "ok");
    EXPECT_EQ(outcome(regular("Vesk.dmg")), refused);
    EXPECT_EQ(outcome(regular(release.dir / "link.dmg")), refused);
    EXPECT_EQ(outcome(regular(release.dir.path())), refused);
    EXPECT_EQ(outcome(regular(release.dir / "gone")), release.dir / "gone" + ": No such file or directory (os error 2)");
}

TEST(InstallSmokeArtifacts, DigestsMustBeExactLowercaseHex) {
    Release release;
    // The CutRelease image holds the bytes "disk image", so this digest matches it.
    const std::string digest = formats::digest::sha256_hex("disk image");
    std::string upper = digest;
    // Upper-casing keeps the hex value but must still count as a different digest.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string differs = "Install smoke artifact digest differs: " + release.image;
    EXPECT_EQ(outcome(exact_file(release.image, digest)), "ok");
    EXPECT_EQ(outcome(exact_file(release.image, upper)), differs);
    EXPECT_EQ(outcome(exact_file(release.image, formats::digest::sha256_hex("other"))), differs);
    // A digest one character longer also differs; there is no prefix match.
    EXPECT_EQ(outcome(exact_file(release.image, digest + "0")), differs);
    // A relative path is refused before any hashing.
    EXPECT_EQ(outcome(exact_file("relative", digest)), "Install smoke requires absolute regular artifact files");
}

TEST(InstallSmokeArtifacts, TheRecordNamesEachMemberItLacks) {
    Release release;
    EXPECT_EQ(outcome(artifacts(release.record)), "ok");
    EXPECT_EQ(outcome(text(release.record, "version")), "ok");
    // A whitespace-only value counts as present and is returned as is.
    EXPECT_EQ(*text(json::Value{{"version", " "}}, "version"), " ");  // not trimmed
    struct Row {
        const char* key;
        json::Value value;
        std::string error;
    };
    // A null row means the member is erased. An empty string, a number or an array all count as
    // missing, while a well-formed but wrong digest reports a mismatch that names the file.
    const std::vector<Row> rows = {
        {"disk_image", nullptr, "Install smoke release is missing disk_image"},
        {"disk_image_sha256", "", "Install smoke release is missing disk_image_sha256"},
        {"executable", 3, "Install smoke release is missing executable"},
        {"executable_sha256", std::string(64, '0'), "Install smoke artifact digest differs: " + release.executable},
        {"version", "", "Install smoke release is missing version"},
        {"build", json::Value::array(), "Install smoke release is missing build"},
        {"commit", nullptr, "Install smoke release is missing commit"},
    };
    for (const Row& row : rows) {
        json::Value record = release.record;
        if (row.value.is_null()) record.erase(row.key);
        else record[row.key] = row.value;
        EXPECT_EQ(outcome(artifacts(record)), row.error) << row.key;
    }
    // Rewriting the image after the record was made shows that artifacts hashes the files again.
    write_file(release.image, "changed");
    EXPECT_EQ(outcome(artifacts(release.record)), "Install smoke artifact digest differs: " + release.image);
}

TEST(InstallSmokeProof, NamesTheReleaseAndEveryPassedStage) {
    Release release;
    // The time is taken before and after, so the proof's timestamp must fall between the two.
    const auto before = static_cast<std::uint64_t>(std::time(nullptr));
    auto made = proof(release.record);
    ASSERT_TRUE(made) << made.error().text();
    const auto after = static_cast<std::uint64_t>(std::time(nullptr));
    const json::Value& value = *made;
    const std::uint64_t at = value["completed_at_unix_seconds"].get<std::uint64_t>();
    EXPECT_TRUE(value["completed_at_unix_seconds"].is_number_unsigned());
    EXPECT_TRUE(at >= before && at <= after);
    // schema must be the integer 1, not a string or a float.
    EXPECT_TRUE(value["schema"].is_number_integer() && value["schema"] == 1);

    json::Value fixed = value;
    // Pinning the timestamp makes the whole document comparable as one string.
    fixed["completed_at_unix_seconds"] = 1700000000u;
    // The pretty form lists members in key order, nested "checks" included.
    EXPECT_EQ(json::pretty(fixed).value(), R"({
  "build": "45",
  "checks": {
    "app_launch": true,
    "fresh_install": true,
    "local_runtime": true,
    "quarantine_released": true,
    "replacement_install": true,
    "signature": true,
    "tools_blocked": true
  },
  "commit": "0123456789abcdef0123456789abcdef01234567",
  "completed_at_unix_seconds": 1700000000,
  "disk_image_sha256": ")" + formats::digest::sha256_hex("disk image") + R"(",
  "environment": "developer-tools-denied",
  "executable_sha256": ")" + formats::digest::sha256_hex("executable") + R"(",
  "host_architecture": "aarch64",
  "result": "passed",
  "scenario": "packaged-macos-install-without-developer-tools",
  "schema": 1,
  "version": "1.2.3"
})");

    json::Value lacking = release.record;
    lacking["build"] = "";
    // proof rejects an empty build just as artifacts does.
    EXPECT_EQ(outcome(proof(lacking)), "Install smoke release is missing build");
}

}  // namespace
}  // namespace package::macos::install_smoke
