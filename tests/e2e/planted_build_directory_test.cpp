// The main road when someone with write access to the build directory has planted files there:
// links, FIFOs, leftovers of killed runs. The real binary in the simulated Mac must refuse them or
// step around them, never hang, write through them or dirty the checkout.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "packaging/settings.hpp"
#include "tests/support/simulated_mac.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/upstream_fixtures.hpp"
#include "tests/support/vesk_checkout.hpp"

namespace package::testing {
namespace {

namespace fs = std::filesystem;

// Each message is a suffix; expect_refused prepends the refused path and requires the result to be
// the last line of standard error.
const std::string NOT_OURS = " exists but is not a Vesk bundle produced by this packager; move it aside first";
const std::string NOT_REAL = " is not a real directory inside the build directory; move it aside first";
const std::string INSIDE = "Mac build output and application bundles must be outside the source checkout";

class PlantedBuildDirectory : public ::testing::Test {
protected:
    // Runs --notices once first, so the target already holds Rust-Crates.txt, which later tests
    // read or replace.
    void SetUp() override {
        VESK_REQUIRE_SIMULATED_MAC();
        publish_upstream(mac_.root());
        vesk_checkout(checkout_);
        ASSERT_EQ(package({"--notices"}).status, 0);
    }

    // Points the tool at the given target and at the file where the simulated dx records its
    // arguments.
    Environment environment(const std::string& target) const {
        Environment environment = mac_.environment();
        environment.emplace_back("CARGO_TARGET_DIR", target);
        environment.emplace_back("VESK_SIMULATED_DX_RECORD", dx_record_);
        return environment;
    }

    // Bounded, so that a build that hangs fails the test instead of stopping the suite.
    RunResult package(const std::vector<std::string>& arguments, const std::string& target = {}) const {
        // timeout stops a run after 60 seconds, so a hang shows up as a failed status rather than
        // a stalled suite.
        std::vector<std::string> command = {"timeout", "60", VESK_PACKAGE_BINARY};
        command.insert(command.end(), arguments.begin(), arguments.end());
        // An empty target means the fixture's own target_.
        return mac_.run(command, environment(target.empty() ? target_ : target), checkout_);
    }

    std::string git_status() const {
        // --ignored also lists ignored files, so a run that writes into ignored paths still
        // changes this output.
        return mac_.run({"git", "status", "--porcelain", "--ignored"}, environment(target_), checkout_).standard_output;
    }

    // A refusal means status 1, an empty standard output, the message as the final stderr line,
    // and no dx record file, since the run stopped before anything wrote it.
    void expect_refused(const RunResult& result, const std::string& message) const {
        EXPECT_EQ(result.status, 1) << result.describe();
        EXPECT_EQ(result.standard_output, "");
        EXPECT_TRUE(result.standard_error.ends_with(message + "\n")) << result.describe();
        EXPECT_FALSE(fs::exists(dx_record_));
    }

    // A bundle that this tool could have made, with a file of the user's inside.
    void own_bundle(const std::string& bundle) const {
        // Gives the bundle the direct identifier, so it looks like something this tool produced;
        // the user's file inside is what the tests check survives.
        fs::create_directories(bundle + "/Contents");
        write_file(bundle + "/Contents/Info.plist", "<dict><key>CFBundleIdentifier</key><string>" +
                                                        std::string(settings::DIRECT_APP_IDENTIFIER) +
                                                        "</string></dict>");
        write_file(bundle + "/Contents/Resources-of-the-user", "mine");
    }

    // Declared before the paths below, because members are initialized in declaration order and
    // those paths need mac_.work().
    SimulatedMac mac_;
    std::string checkout_ = mac_.work() + "/vesk";
    std::string target_ = mac_.work() + "/target";
    std::string dx_record_ = mac_.work() + "/dx-arguments";
};

TEST_F(PlantedBuildDirectory, APreviousBundleWhoseInfoPlistIsAFifoIsRefusedWithoutWaiting) {
    const std::string bundle = target_ + "/macos/debug/Vesk.app";
    fs::create_directories(bundle + "/Contents");
    // Reading a FIFO blocks until a writer appears, so the refusal must come from inspecting the
    // file type, not from opening it; the timeout catches a hang.
    ASSERT_EQ(mkfifo((bundle + "/Contents/Info.plist").c_str(), 0600), 0);
    expect_refused(package({"--build"}), bundle + NOT_OURS);
    EXPECT_TRUE(fs::exists(bundle + "/Contents/Info.plist"));
}

TEST_F(PlantedBuildDirectory, ABundleDirectoryThatIsALinkIsRefusedAndWhatItReachesIsKept) {
    const std::string elsewhere = mac_.work() + "/elsewhere";
    own_bundle(elsewhere + "/Vesk.app");
    fs::create_directories(target_ + "/macos");
    // The release folder is a link to a directory outside the target that holds a bundle of the
    // tool's own kind.
    fs::create_directory_symlink(elsewhere, target_ + "/macos/release");
    expect_refused(package({"--build", "--release"}), target_ + "/macos/release" + NOT_REAL);
    EXPECT_EQ(read_file(elsewhere + "/Vesk.app/Contents/Resources-of-the-user"), "mine");
}

TEST_F(PlantedBuildDirectory, ALinkIntoAnIgnoredFolderOfTheCheckoutPutsNothingThere) {
    fs::create_directories(checkout_ + "/ignored");
    // Ignored by git, so writes there would not appear in a plain status; the test checks that the
    // folder is still empty instead.
    write_file(checkout_ + "/.git/info/exclude", "/ignored/\n");
    fs::create_directories(target_);
    fs::create_directory_symlink(checkout_ + "/ignored", target_ + "/macos");
    expect_refused(package({"--build"}), target_ + "/macos" + NOT_REAL);
    EXPECT_TRUE(fs::is_empty(checkout_ + "/ignored"));
}

TEST_F(PlantedBuildDirectory, ABuildDirectoryInsideTheCheckoutLeavesTheCheckoutClean) {
    // A second path that reaches the checkout only through a link, so the inside-checkout check
    // must see through links.
    fs::create_directory_symlink(checkout_, mac_.work() + "/through");
    const std::string before = git_status();
    // Two targets times two commands, each refused with the same message and with git status
    // unchanged.
    for (const std::string& target : {checkout_ + "/target", mac_.work() + "/through/target"}) {
        for (const std::vector<std::string>& words : {std::vector<std::string>{"--build"}, {"--notices"}}) {
            RunResult result = package(words, target);
            EXPECT_EQ(result.status, 1) << result.describe();
            EXPECT_TRUE(result.standard_error.ends_with(INSIDE + "\n")) << result.describe();
            EXPECT_EQ(git_status(), before) << target << " " << words[0];
        }
    }
    // After the refusals, the default target outside the checkout still builds.
    RunResult again = package({"--build"});
    EXPECT_EQ(again.status, 0) << again.describe();
}

TEST_F(PlantedBuildDirectory, TheCrateListIsReplacedNotWrittenThroughALink) {
    const std::string users = mac_.work() + "/users-notes.txt";
    write_file(users, "my notes\n");
    fs::remove(target_ + "/Rust-Crates.txt");
    // The crate list becomes a link to a file of the user's, which must not be overwritten.
    fs::create_symlink(users, target_ + "/Rust-Crates.txt");
    RunResult notices = package({"--notices"});
    ASSERT_EQ(notices.status, 0) << notices.describe();
    EXPECT_EQ(read_file(users), "my notes\n");
    // The list was replaced by a regular file, not written through the link.
    EXPECT_FALSE(fs::is_symlink(target_ + "/Rust-Crates.txt"));
    RunResult build = package({"--build"});
    EXPECT_EQ(build.status, 0) << build.describe();
}

TEST_F(PlantedBuildDirectory, AKilledNoticesRunLeavesTheListThatWasThere) {
    const std::string list = read_file(target_ + "/Rust-Crates.txt");
    fs::create_directories(mac_.root() + "/cargo-about");
    // The simulated cargo-about reads this behaviour file and gets killed.
    write_file(mac_.root() + "/cargo-about/behaviour", "killed\n");
    RunResult killed = package({"--notices"});
    // 137 is 128 plus 9, the usual status of a process killed by SIGKILL.
    EXPECT_EQ(killed.status, 128 + 9) << killed.describe();
    fs::remove(mac_.root() + "/cargo-about/behaviour");
    // The list from SetUp is still there unchanged, so the killed run left no partial file in its
    // place.
    EXPECT_EQ(read_file(target_ + "/Rust-Crates.txt"), list);
    RunResult build = package({"--build"});
    EXPECT_EQ(build.status, 0) << build.describe();
}

}  // namespace
}  // namespace package::testing
