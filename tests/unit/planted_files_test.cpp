// What a user or an attacker with write access to the build directory can plant there: the tool
// must refuse it without hanging, exhausting memory or writing through it.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "packaging/build_output.hpp"
#include "packaging/settings.hpp"
#include "tests/support/temp_dir.hpp"

namespace package {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// AddressSanitizer reserves terabytes of address space for its shadow, so the address-space
// limit is left to the plain build; the alarm still catches a hang there. (g++ names the sanitizer
// with a macro, clang through __has_feature.)
#if defined(__has_feature)
#define VESK_HAS_ADDRESS_SANITIZER __has_feature(address_sanitizer)
#else
#define VESK_HAS_ADDRESS_SANITIZER 0
#endif
#if defined(__SANITIZE_ADDRESS__) || VESK_HAS_ADDRESS_SANITIZER
constexpr bool LIMIT_ADDRESS_SPACE = false;
#else
constexpr bool LIMIT_ADDRESS_SPACE = true;
#endif

// Runs the check in a child with a 5-second alarm and a 1 GiB address-space limit, so that a
// hang or an unbounded read ends the child instead of the test run. The child's status: 0 when
// the check held, 1 when it did not; a signal when it hung or ran out of memory.
int in_child(const std::function<bool()>& check) {
    const pid_t child = fork();
    if (child == 0) {
        alarm(5);
        const rlimit limit{1UL << 30, 1UL << 30};
        if (LIMIT_ADDRESS_SPACE) setrlimit(RLIMIT_AS, &limit);
        _exit(check() ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

struct Plant {
    const char* name;
    std::function<void(const std::string& plist)> make;
};

TEST(PlantedPreviousBundle, AnInfoPlistThatIsNoPlainFileIsRefusedAtOnce) {
    const Plant plants[] = {
        {"endless device", [](const std::string& plist) { fs::create_symlink("/dev/zero", plist); }},
        {"FIFO", [](const std::string& plist) { ASSERT_EQ(mkfifo(plist.c_str(), 0600), 0); }},
        {"oversized", [](const std::string& plist) {
             testing::write_file(plist, "<key>CFBundleIdentifier</key><string>" +
                                            std::string(settings::DIRECT_APP_IDENTIFIER) + "</string>" +
                                            std::string(262144, ' '));
         }},
    };
    for (const Plant& plant : plants) {
        TempDir temp;
        const std::string bundle = temp / "Vesk.app";
        fs::create_directories(bundle + "/Contents");
        plant.make(bundle + "/Contents/Info.plist");
        const std::string refusal =
            bundle + " exists but is not a Vesk bundle produced by this packager; move it aside first";
        const int status = in_child([&] {
            auto answer = macos::previous_output(bundle);
            return !answer && answer.error().text() == refusal;
        });
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << plant.name << ": status " << status;
    }
}

TEST(BuildDirectoryPlacement, OnlyRealDirectoriesOfTheBuildDirectoryAreWrittenInto) {
    TempDir temp;
    const std::string elsewhere = temp / "elsewhere";
    fs::create_directories(elsewhere + "/release/Vesk.app");
    fs::create_directories(temp / "real");
    fs::create_directory_symlink(temp / "real", temp / "linked-target");
    const std::string target = temp / "linked-target";
    EXPECT_EQ(macos::directory_in_build(target, "macos/debug"), target + "/macos/debug");
    EXPECT_TRUE(fs::is_directory(temp / "real/macos/debug"));

    fs::create_directory_symlink(elsewhere + "/release", target + "/macos/release");
    fs::create_directory_symlink(elsewhere, target + "/sparkle");
    testing::write_file(target + "/native-licenses", "");
    const std::string refusal = " is not a real directory inside the build directory; move it aside first";
    EXPECT_EQ(macos::directory_in_build(target, "macos/release").error().text(), target + "/macos/release" + refusal);
    EXPECT_EQ(macos::directory_in_build(target, "sparkle").error().text(), target + "/sparkle" + refusal);
    EXPECT_EQ(macos::directory_in_build(target, "native-licenses").error().text(),
              target + "/native-licenses: Not a directory (os error 20)");
    EXPECT_TRUE(fs::exists(elsewhere + "/release/Vesk.app"));
    EXPECT_FALSE(fs::exists(elsewhere + "/Sparkle-2.10.0.tar.xz"));
}

}  // namespace
}  // namespace package
