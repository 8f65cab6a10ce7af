// The candidate check on a release that `package --build --release` made, copied onto an attached
// image, through the installer's restricted host over the real system host.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "packaging/macos/install/installer.hpp"
#include "packaging/macos/install/installer_host.hpp"
#include "packaging/macos/install/installer_origin.hpp"
#include "packaging/settings.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/release_build.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos::installer {
namespace {

namespace fs = std::filesystem;
using testing::Release;

// Builds a path under the simulated root, using the fixed root when VESK_SIMULATED_ROOT is unset.
std::string state(const std::string& name) {
    const char* root = std::getenv("VESK_SIMULATED_ROOT");
    return std::string(root ? root : "/var/lib/vesk-simulated/root") + "/" + name;
}

// A copy of the release on its own volume, attached as an image.
std::string on_image(const Release& release, const std::string& volume) {
    // Each call appends a line to the attached list instead of replacing it, so several images
    // stay attached together. For example, volume "…/Volumes/Case 1" adds "…/Volumes/Case
    // 1.dmg<TAB>…/Volumes/Case 1".
    fs::create_directories(volume);
    const std::string app = volume + "/Vesk.app";
    EXPECT_EQ(std::system(("cp -a '" + release.bundle + "' '" + app + "'").c_str()), 0);
    std::string attached;
    // On the first call the state file does not exist yet, so the list starts empty.
    if (fs::exists(state("hdiutil/attached"))) attached = testing::read_file(state("hdiutil/attached"));
    testing::write_file(state("hdiutil/attached"), attached + volume + ".dmg\t" + volume + "\n");
    return app;
}

// The candidate check with the seam paused between the two fingerprints, running `during`.
Result<std::string> checked_with_pause(Host& host, const std::string& app, const Expected& expected,
                                       const std::string& markers, const std::function<void()>& during) {
    // The check runs on a thread of this process, not in a child, so the pause seam is set in this
    // process's environment.
    setenv(std::string(settings::INSTALL_STEP_VARIABLE).c_str(), ("candidate-checked:pause:" + markers).c_str(), 1);
    // Placeholder, overwritten by the check's thread before done is set.
    Result<std::string> result = invalid("not run");
    std::atomic<bool> done = false;
    std::thread check([&] {
        result = verified_app(host, app, expected);
        done = true;
    });
    testing::eventually("the candidate check pausing between its fingerprints or ending",
                        [&] { return done || fs::exists(markers + "/candidate-checked"); });
    // during runs only if the check really stopped at the seam; if the check ended first, its
    // result is returned unchanged.
    if (!done && fs::exists(markers + "/candidate-checked")) during();
    // Written unconditionally, so a check that stops just after the wait can still continue and
    // join.
    testing::write_file(markers + "/candidate-checked.resume", "");
    check.join();
    // Cleared so later verified_app calls in the same process run without the pause.
    unsetenv(std::string(settings::INSTALL_STEP_VARIABLE).c_str());
    return result;
}

TEST(InstallerCandidate, AReleaseOnAnImagePassesAndEachBreachFailsWithItsSentence) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    testing::TempDir work;
    const Release release =
        testing::build_release(testing::run_here, std::getenv("VESK_SIMULATED_ROOT"), testing::environment_here(), work.path());
    ASSERT_FALSE(release.bundle.empty());
    SystemHost system;
    RuntimeHost host(system);
    auto expected = Expected::create(release.version, release.build, release.commit, release.tree, {"arm64"});
    ASSERT_TRUE(expected) << expected.error().text() << " " << release.version << " " << release.build;
    expected = Expected::with_identifier(*expected, std::string(settings::DIRECT_APP_IDENTIFIER));
    ASSERT_TRUE(expected);

    const std::string app = on_image(release, work / "Volumes/Vesk");
    // The source image must be found from the app's path through the simulated hdiutil list.
    auto image = origin::source_image(host, app);
    ASSERT_TRUE(image) << image.error().text();
    EXPECT_EQ(image->mount_point, fs::canonical(work / "Volumes/Vesk").string());
    auto fingerprint = verified_app(host, app, *expected);
    ASSERT_TRUE(fingerprint) << fingerprint.error().text();
    EXPECT_EQ(fingerprint->size(), 64u);
    // A destination inside the image, here the app's own Contents, is refused, while a folder
    // outside it is accepted even before it exists.
    EXPECT_FALSE(image->validate_destination(app + "/Contents"));
    EXPECT_TRUE(image->validate_destination(work / "Applications-to-be"));

    testing::write_file(work / "outside/file", "x");
    const testing::Environment environment = testing::environment_here();
    const struct {
        const char* name;
        std::function<void(const std::string& app, Expected& expected)> breach;
        // Each case damages a fresh copy or the wanted Expected, then must fail with its message.
        std::string message;  // the whole text, or its beginning when it ends in "..."
    } cases[] = {
        {"one changed byte",
         [](const std::string& a, Expected&) {
             std::string notices = testing::read_file(a + "/Contents/Resources/THIRD_PARTY_NOTICES.txt");
             notices[0] ^= 1;
             testing::write_file(a + "/Contents/Resources/THIRD_PARTY_NOTICES.txt", notices);
         },
         "/usr/bin/codesign: exit status: 1..."},
        {"a changed Info.plist value",
         [](const std::string& a, Expected&) {
             std::string info = testing::read_file(a + "/Contents/Info.plist");
             // Renames the plist key in place; 25 is the length of "<key>VeskSourceTree</key>", so
             // the file keeps its size.
             info.replace(info.find("<key>VeskSourceTree</key>"), 25, "<key>VeskSourceTreX</key>");
             testing::write_file(a + "/Contents/Info.plist", info);
         },
         "/usr/bin/codesign: exit status: 1..."},
        {"another build expected", [](const std::string&, Expected& e) { e.build += "0"; },
         "Installer candidate has unexpected CFBundleVersion"},
        {"universal expected", [](const std::string&, Expected& e) { e.architectures.push_back("x86_64"); },
         "Installer candidate architecture scope differs from the expected release"},
        {"a link out of the bundle",
         [&](const std::string& a, Expected&) { fs::create_directory_symlink(work / "outside", a + "/Contents/Resources/out"); },
         "Installer bundle contains an external symlink"},
        {"a pipe", [](const std::string& a, Expected&) { mkfifo((a + "/Contents/Resources/pipe").c_str(), 0600); },
         "Installer bundle contains an unsupported file type"},
        {"another team's signature",
         [&](const std::string& a, Expected&) {
             // Re-signs with another identity, read as the first token of the kit's file up to a
             // space or newline.
             const std::string other = testing::read_file(work / "kit/identities/other-team.sha1");
             const std::string identity = other.substr(0, other.find_first_of(" \n"));
             // The executable is signed before the bundle, so the bundle's signature covers the
             // re-signed executable.
             for (const std::string& code : {a + "/Contents/MacOS/vesk", a}) {
                 auto signed_again = testing::run_here({"codesign", "--force", "--sign", identity, "--options",
                                                        "runtime", "--timestamp", code},
                                                       environment, work.path());
                 EXPECT_EQ(signed_again.status, 0) << signed_again.describe();
             }
         },
         "/usr/bin/codesign: exit status: 3..."},
    };
    // Adds a file to the bundle between the check's two fingerprints; the check must notice that
    // the bundle changed under it.
    const std::string raced = on_image(release, work / "Volumes/Raced");
    fs::create_directories(work / "markers");
    auto changed = checked_with_pause(host, raced, *expected, work / "markers",
                                      [&] { testing::write_file(raced + "/Contents/Resources/late", "x"); });
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().text(), "The copied Vesk app does not match the verified candidate.");

    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own numbered volume, so the breaches do not accumulate on one copy.
        const std::string copy = on_image(release, work / ("Volumes/Case " + std::to_string(++number)));
        // A per-case copy, so a case's change to Expected does not reach later cases.
        Expected wanted = *expected;
        c.breach(copy, wanted);
        auto result = verified_app(host, copy, wanted);
        ASSERT_FALSE(result);
        // A message ending in "..." matches as a prefix, with the three dots removed first.
        if (c.message.ends_with("...")) {
            EXPECT_TRUE(result.error().text().starts_with(c.message.substr(0, c.message.size() - 3)))
                << result.error().text();
        } else {
            EXPECT_EQ(result.error().text(), c.message);
        }
    }

}

}  // namespace
}  // namespace package::macos::installer
