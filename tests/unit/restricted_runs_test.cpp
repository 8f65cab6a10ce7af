/*
 * Tests for the restricted ways commands are run: the installer's allow-list, the fixed
 * environment of the idleness probe, path checks and routing for the disk-image origin
 * inspections, and the bounded runner that starts a real child under limits on time and output.
 * The Bounded fixture points TMPDIR at a private directory for each test so the runner's scratch
 * directories can be counted, and restores the previous value afterwards. Failures are compared by
 * their exact error text.
 */
#include <gtest/gtest.h>
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "packaging/macos/bundle_safety.hpp"
#include "packaging/macos/install/installer_origin.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos {
namespace {

using testing::TempDir;

// Builds an invocation with a clean environment by default; overrides fill its environment field.
Invocation invocation(std::string program, std::vector<std::string> arguments = {}, bool clean = true,
                      Environment overrides = {}) {
    Invocation i;
    i.program = std::move(program);
    i.arguments = std::move(arguments);
    i.clean_environment = clean;
    i.environment = std::move(overrides);
    return i;
}

TEST(AllowList, AcceptsOnlyCleanAllowListedPrograms) {
    EXPECT_TRUE(installer::command_allowed(invocation("/usr/bin/ditto")));
    // Arguments are not judged, and LANG may be overridden with any value.
    EXPECT_TRUE(installer::command_allowed(invocation("/usr/bin/ditto", {"anything"}, true, {{"LANG", "whatever"}})));
    for (const auto& program : installer::ALLOWED_PROGRAMS)
        EXPECT_TRUE(installer::command_allowed(invocation(std::string(program))));
    // Refused: a bare program name, an environment that is not clean, a PATH override, and LANG
    // together with another variable.
    const std::vector<Invocation> refused = {
        invocation("ditto"),
        invocation("/usr/bin/ditto", {}, false),
        invocation("/usr/bin/ditto", {}, true, {{"PATH", "/x"}}),
        invocation("/usr/bin/ditto", {}, true, {{"LANG", "C"}, {"HOME", "/"}}),
        invocation("/usr/bin/curl"),
    };
    for (const auto& i : refused) {
        auto result = installer::command_allowed(i);
        ASSERT_FALSE(result) << i.program;
        EXPECT_EQ(result.error().text(),
                  "Installer command is not available in the supported macOS environment: " + i.program);
    }
    // A program name that is not UTF-8 is reported with the bad byte replaced rather than copied
    // raw into the message.
    EXPECT_EQ(installer::command_allowed(invocation("/usr/bin/\xff")).error().text(),
              "Installer command is not available in the supported macOS environment: /usr/bin/\xef\xbf\xbd");
}

TEST(IdlenessCommand, ChildSeesOnlyPathAndLang) {
    auto prepared = bundle_safety::command("/bin/ps", {"-axo", "comm="});
    ASSERT_TRUE(prepared);
    // Exactly these two variables with these values, nothing more.
    Environment expected = {{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}, {"LANG", "C"}};
    EXPECT_EQ(prepared->environment, expected);
    // A program outside the probe's own set is refused.
    EXPECT_FALSE(bundle_safety::command("/usr/bin/env", {}));
}

TEST(IdlenessCheck, MissingBundleIsAnIoError) {
    auto result = bundle_safety::ensure_idle("/no/such/Vesk.app");
    ASSERT_FALSE(result);
    // I/O errors read as the path, the system message and the errno number in parentheses.
    EXPECT_EQ(result.error().text(), "/no/such/Vesk.app: No such file or directory (os error 2)");
}

TEST(OriginPath, Rules) {
    EXPECT_EQ(*installer::origin::absolute_path("/Volumes/Vesk/Install Vesk.app"), "/Volumes/Vesk/Install Vesk.app");
    // A path of 4096 bytes in all passes and one of 4097 fails, so the length limit is inclusive.
    EXPECT_TRUE(installer::origin::absolute_path("/" + std::string(4095, 'a')));
    for (const std::string& bad : {std::string(), std::string("relative/path"), "/" + std::string(4096, 'a'),
                                   std::string("/with\ttab"), std::string("/with\xc2\x85next"),
                                   std::string("/bad\xff")}) {
        auto result = installer::origin::absolute_path(bad);
        ASSERT_FALSE(result) << bad;
        EXPECT_EQ(result.error().text(), "Disk image inspection returned an invalid path");
    }
}

TEST(OriginRouting, OnlyTheTwoExactInspectionsAreBounded) {
    using installer::origin::run_origin_command;
    // Only hdiutil info -plist and security translocate-original-path with one path argument are
    // routed; a reordered, shortened or extended list, or a relative program, returns an empty
    // answer.
    EXPECT_FALSE(run_origin_command(invocation("/usr/bin/hdiutil", {"info"})));
    EXPECT_FALSE(run_origin_command(invocation("/usr/bin/hdiutil", {"-plist", "info"})));
    EXPECT_FALSE(run_origin_command(invocation("/usr/bin/hdiutil", {"info", "-plist", "x"})));
    EXPECT_FALSE(run_origin_command(invocation("hdiutil", {"info", "-plist"})));
    EXPECT_FALSE(run_origin_command(invocation("/usr/bin/security", {"translocate-original-path"})));
    // A bad translocation argument fails before anything runs.
    for (const std::string& bad : {std::string("relative"), "/" + std::string(4096, 'a'), std::string("/a\tb")}) {
        // A routed call with a bad path is answered with an error instead of an empty answer, and
        // nothing is run.
        auto answer = run_origin_command(invocation("/usr/bin/security", {"translocate-original-path", bad}));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->error().text(), "Disk image inspection returned an invalid path");
    }
    auto answer = run_origin_command(invocation("/usr/bin/security", {"translocate-original-path", "/a\xff"}));
    ASSERT_TRUE(answer);
    // A path that is not UTF-8 gets its own message rather than the invalid-path one.
    EXPECT_EQ(answer->error().text(), "Original helper path is not UTF-8");
}

// The bounded runner with real children, in a private temporary directory.
class Bounded : public ::testing::Test {
protected:
    // Keeps unset apart from set, so TearDown either restores the old value or unsets TMPDIR
    // again.
    void SetUp() override {
        const char* old = getenv("TMPDIR");
        saved_ = old ? std::optional<std::string>(old) : std::nullopt;
        setenv("TMPDIR", dir_.path().c_str(), 1);
    }
    void TearDown() override {
        if (saved_) setenv("TMPDIR", saved_->c_str(), 1);
        else unsetenv("TMPDIR");
    }
    Result<std::string> shell(const std::string& body, unsigned seconds, std::uint64_t limit) {
        // Runs body through /bin/sh -c without a clean environment.
        return installer::origin::bounded(invocation("/bin/sh", {"-c", body}, false), seconds, limit);
    }
    // Nothing of an inspection may stay behind.
    int leftovers() const {
        int count = 0;
        DIR* d = opendir(dir_.path().c_str());
        while (dirent* e = readdir(d))
            if (std::string(e->d_name).starts_with("vesk-origin-")) ++count;
        closedir(d);
        return count;
    }
    TempDir dir_;
    std::optional<std::string> saved_;
};

TEST_F(Bounded, ReturnsStandardOutputAlone) {
    // Standard error is read but left out of the result.
    EXPECT_EQ(*shell("printf out; printf err >&2", 5, 100), "out");
    EXPECT_EQ(leftovers(), 0);
}

TEST_F(Bounded, OutputLimitIsInclusive) {
    // 8192 bytes pass at a limit of 8192, while 8193 fail, with either of two messages accepted
    // for the overflow.
    EXPECT_EQ(shell("head -c 8192 /dev/zero | tr '\\0' a", 5, 8192)->size(), 8192u);
    auto over = shell("head -c 8193 /dev/zero | tr '\\0' a", 5, 8192);
    ASSERT_FALSE(over);
    EXPECT_TRUE(over.error().text() == "Origin inspection exceeded its time or output limit" ||
                over.error().text() == "Origin inspection output is too large");
    EXPECT_EQ(leftovers(), 0);
}

TEST_F(Bounded, ErrorStreamLimit) {
    // Standard error has its own cap, separate from the limit argument: 65536 bytes pass even with
    // a limit of 10, and 65537 fail.
    EXPECT_TRUE(shell("head -c 65536 /dev/zero >&2", 5, 10));
    EXPECT_EQ(shell("head -c 65537 /dev/zero >&2", 5, 10).error().text(),
              "Origin inspection exceeded its time or output limit");
}

TEST_F(Bounded, FloodAndHangAreStoppedAndReaped) {
    TempDir marker_dir;
    const std::string pidfile = marker_dir / "pid";
    // The shell records its pid and then writes without end, so the runner must stop it by the
    // output or the time limit.
    auto flood = shell("echo $$ > " + pidfile + "; exec yes", 10, 2097152);
    ASSERT_FALSE(flood);
    EXPECT_EQ(flood.error().text(), "Origin inspection exceeded its time or output limit");
    const std::string pid = testing::read_file(pidfile);
    struct stat info {};
    // After the failure the child's process entry must be gone, so it was both killed and reaped.
    EXPECT_NE(stat(("/proc/" + pid.substr(0, pid.find('\n'))).c_str(), &info), 0) << "child still exists";

    // A child that never exits is stopped by the one-second limit.
    auto hang = shell("exec sleep infinity", 1, 100);
    ASSERT_FALSE(hang);
    EXPECT_EQ(hang.error().text(), "Origin inspection exceeded its time or output limit");
    EXPECT_EQ(leftovers(), 0);
}

TEST_F(Bounded, FailuresAndEncoding) {
    EXPECT_EQ(shell("exit 3", 5, 100).error().text(), "Native origin inspection failed");
    // Death by a signal is reported the same way as a nonzero exit.
    EXPECT_EQ(shell("kill -9 $$", 5, 100).error().text(), "Native origin inspection failed");
    EXPECT_EQ(shell("printf '\\377'", 5, 100).error().text(), "Origin inspection did not return UTF-8");
    // A program that cannot be started gives the I/O error for its path.
    auto missing = installer::origin::bounded(invocation("/no/such/tool"), 5, 100);
    EXPECT_EQ(missing.error().text(), "/no/such/tool: No such file or directory (os error 2)");
    EXPECT_EQ(leftovers(), 0);
}

TEST_F(Bounded, TakenNamesAreSkippedUpToALimit) {
    // Occupy the next 32 names: the runner gives up without running anything.
    const auto next = installer::origin::NEXT.load();
    for (std::uint64_t n = next; n < next + 32; ++n)
        mkdir((dir_.path() + "/vesk-origin-" + std::to_string(getpid()) + "-" + std::to_string(n)).c_str(), 0700);
    EXPECT_EQ(shell("echo ran", 5, 100).error().text(), "No private origin-inspection directory is available");
    EXPECT_EQ(*shell("echo ran", 5, 100), "ran\n");
}

}  // namespace
}  // namespace package::macos
