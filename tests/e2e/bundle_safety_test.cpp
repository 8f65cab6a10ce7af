/*
 * Exercises bundle_safety::ensure_idle and previous_output against app bundles built in a
 * temporary directory, whose real Mach-O keeps running when started with --serve. A bundle is busy
 * when its executable is running or any file inside it is open, and the refusal names the bundle
 * by its canonical path even when it was reached through a symlink and a "." component. A sibling
 * whose name only starts with the bundle's name does not count. A path that does not exist is an
 * I/O error carrying ENOENT rather than a busy verdict.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "packaging/build_output.hpp"
#include "packaging/macos/bundle_safety.hpp"
#include "packaging/settings.hpp"
#include "tests/support/simulated_mac.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos {
namespace {

using testing::Background;
using testing::TempDir;

// An app bundle whose executable is a real Mach-O that, asked to serve, keeps running.
class IdleCheck : public ::testing::Test {
protected:
    // Writes the plist, a data resource and the answers file, then builds the executable with
    // those answers embedded. EXPECT is used because ASSERT cannot return from a function that
    // returns a string. The answers file is shared across bundles and rewritten with the same
    // content on each call.
    std::string bundle(const std::string& name, const std::string& plist = "<plist/>") {
        std::string app = work_ / name;
        testing::write_file(app + "/Contents/Info.plist", plist);
        testing::write_file(app + "/Contents/Resources/data", "data");
        testing::write_file(work_ / "answers.json", R"({"answers": [{"argv": ["--serve"], "hold": "${executable}"}]})");
        EXPECT_TRUE(testing::make_macho(executable(app), {"--section", work_ / "answers.json"}));
        return app;
    }

    static std::string executable(const std::string& app) { return app + "/Contents/MacOS/Vesk"; }

    // The exact refusal text expected for a busy bundle, given its canonical path.
    static std::string busy(const std::string& canonical) {
        return fmt::format("{} is running or has open files; leave it in place until it is idle", canonical);
    }

    TempDir work_;
};

TEST_F(IdleCheck, IdleBundlePasses) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    std::string app = bundle("Vesk.app");
    EXPECT_TRUE(bundle_safety::ensure_idle(app)) << bundle_safety::ensure_idle(app).error().text();
}

TEST_F(IdleCheck, RunningExecutableMakesItBusyByItsCanonicalPath) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    std::string app = bundle("Vesk.app");
    std::filesystem::create_directory_symlink(work_.path(), work_ / "link");
    Background running({executable(app), "--serve"});
    ASSERT_TRUE(running.started());

    // Asked through a symlinked directory and a "." component, the error still names the bundle's
    // real path.
    auto result = bundle_safety::ensure_idle(work_ / "link/./Vesk.app");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), PackageError::invalid(busy(app)));
}

TEST_F(IdleCheck, FileHeldOpenInsideMakesItBusy) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    std::string app = bundle("Vesk.app");
    // O_CLOEXEC keeps the descriptor out of any process started while it is open.
    int fd = ::open((app + "/Contents/Resources/data").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The descriptor is closed right after the check and before any assertion, so a failing ASSERT
    // cannot leave it open.
    auto result = bundle_safety::ensure_idle(app);
    ::close(fd);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), PackageError::invalid(busy(app)));
}

TEST_F(IdleCheck, SiblingWhoseNameOnlyBeginsWithTheBundleNameDoesNotMakeItBusy) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    std::string app = bundle("Vesk.app");
    std::string sibling = bundle("Vesk.app2");
    Background running({executable(sibling), "--serve"});
    ASSERT_TRUE(running.started());
    int fd = ::open((sibling + "/Contents/Resources/data").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // "Vesk.app2" starts with "Vesk.app", so this shows that activity is matched by path
    // component, not by string prefix.
    auto result = bundle_safety::ensure_idle(app);
    auto sibling_result = bundle_safety::ensure_idle(sibling);
    ::close(fd);
    EXPECT_TRUE(result) << result.error().text();
    EXPECT_FALSE(sibling_result) << "the sibling itself is busy";
}

// An earlier build's own bundle is replaced only while nothing runs from it.
TEST_F(IdleCheck, PreviousOutputOfOursIsReplacedOnlyWhenIdle) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    const std::string plist = fmt::format(
        "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>\n<key>CFBundleIdentifier</key>\n"
        "<string>{}</string>\n</dict></plist>\n",
        settings::DIRECT_APP_IDENTIFIER);
    std::string app = bundle("Vesk.app", plist);
    // An idle bundle carrying the app's identifier is reported as an earlier output of ours.
    EXPECT_EQ(previous_output(app), true);

    Background running({executable(app), "--serve"});
    ASSERT_TRUE(running.started());
    // While the executable runs, previous_output fails with the busy error instead of answering.
    auto answer = previous_output(app);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), PackageError::invalid(busy(app)));
}

TEST_F(IdleCheck, MissingPathFailsWithIo) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    std::string missing = work_ / "Missing.app";
    auto result = bundle_safety::ensure_idle(missing);
    ASSERT_FALSE(result);
    // A missing bundle is reported as an I/O error with ENOENT.
    EXPECT_EQ(result.error(), PackageError::io(missing, IoError::from_errno(ENOENT)));
}

}  // namespace
}  // namespace package::macos
