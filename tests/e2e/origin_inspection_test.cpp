/*
 * Runs the origin inspections, hdiutil info -plist and security translocate-original-path, through
 * SystemHost inside the simulated Mac. It checks that a normal answer comes back whole, and that a
 * flooding or hanging tool yields a single limit error, leaves no process behind and leaves no
 * vesk-origin- entries in the temporary folder. Each test sets the simulated tool's behaviour by
 * writing a file under the simulated root before it runs the tool. A plain hdiutil info with the
 * hang behaviour set must still finish normally.
 */
#include <gtest/gtest.h>
#include <dirent.h>
#include <stdlib.h>

#include <string>

#include "packaging/macos/host.hpp"
#include "tests/support/simulated_mac.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos {
namespace {

// The two origin inspections run through the system host, whose hook bounds them; inside the
// simulated Mac they reach the stand-ins over /usr/bin.
class OriginInspection : public ::testing::Test {
protected:
    // A path under the simulated root, or under its default location when VESK_SIMULATED_ROOT is
    // unset; the simulated tools read their behaviour from files there.
    static std::string state(const std::string& name) {
        const char* root = getenv("VESK_SIMULATED_ROOT");
        return std::string(root ? root : "/var/lib/vesk-simulated/root") + "/" + name;
    }

    static Result<std::string> hdiutil_info() {
        SystemHost host;
        return run(host, "/usr/bin/hdiutil", {"info", "-plist"});
    }

    // Counts entries starting with vesk-origin- in TMPDIR, or in /tmp when TMPDIR is unset or
    // empty; if the folder cannot be opened the count is 0.
    static int leftovers() {
        const char* temporary = getenv("TMPDIR");
        int count = 0;
        DIR* d = opendir(temporary && *temporary ? temporary : "/tmp");
        while (dirent* e = d ? readdir(d) : nullptr)
            if (std::string(e->d_name).starts_with("vesk-origin-")) ++count;
        if (d) closedir(d);
        return count;
    }

    // Whether any process still runs the stand-in, as the simulated Mac's ps lists them.
    static bool stand_in_running(const std::string& name) {
        SystemHost host;
        auto listing = run(host, "/bin/ps", {"-axo", "command="});
        // A failed ps counts as still running, so a broken listing fails the check instead of
        // passing it.
        return !listing || listing->find("/usr/bin/" + name) != std::string::npos;
    }
};

TEST_F(OriginInspection, DiskImageListIsReturnedWhole) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    auto answer = hdiutil_info();
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_NE(answer->find("<key>images</key>"), std::string::npos);
    EXPECT_EQ(leftovers(), 0);
}

TEST_F(OriginInspection, FloodingAndHangingInspectionsAreStopped) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    // Both behaviours must end the same way; the behaviour file is overwritten on each pass.
    for (const char* behaviour : {"flood", "hang"}) {
        testing::write_file(state("hdiutil/info-behaviour"), behaviour);
        auto answer = hdiutil_info();
        ASSERT_FALSE(answer) << behaviour;
        EXPECT_EQ(answer.error().text(), "Origin inspection exceeded its time or output limit") << behaviour;
        EXPECT_EQ(leftovers(), 0) << behaviour;
        EXPECT_FALSE(stand_in_running("hdiutil")) << behaviour;
    }
}

TEST_F(OriginInspection, TranslocationNamesTheOriginalPath) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    testing::TempDir apps;
    testing::write_file(apps / "Moved.app/Contents/Info.plist", "<plist/>");
    // The translocation table maps the moved path to the original, separated by a tab, one pair
    // per line.
    testing::write_file(state("security/translocations"), apps / "Moved.app" + "\t/Volumes/Vesk/Install Vesk.app\n");
    SystemHost host;
    auto answer = run(host, "/usr/bin/security", {"translocate-original-path", apps / "Moved.app"});
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(*answer,
              "Original Path: (note if this is what you passed in then that path is not translocated)\n"
              "\t/Volumes/Vesk/Install Vesk.app\n");

    // The same query with the hang behaviour must hit the limit and leave neither a process nor
    // temporary entries behind.
    testing::write_file(state("security/translocate-behaviour"), "hang");
    auto hung = run(host, "/usr/bin/security", {"translocate-original-path", apps / "Moved.app"});
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().text(), "Origin inspection exceeded its time or output limit");
    EXPECT_FALSE(stand_in_running("security"));
    EXPECT_EQ(leftovers(), 0);
}

TEST_F(OriginInspection, OtherHdiutilWordsAreNotBounded) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    testing::write_file(state("hdiutil/info-behaviour"), "hang");
    SystemHost host;
    // "info" alone runs the ordinary way and is not touched by the inspection's behaviour.
    auto answer = run(host, "/usr/bin/hdiutil", {"info"});
    ASSERT_TRUE(answer) << answer.error().text();
    // rfind with position 0 only matches at the start, so this checks that the output begins with
    // "framework".
    EXPECT_EQ(answer->rfind("framework", 0), 0u);
}

}  // namespace
}  // namespace package::macos
