// `package --install` as the real binary in the simulated Mac, from a release on an attached image.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "packaging/settings.hpp"
#include "tests/support/release_build.hpp"
#include "tests/support/simulated_mac.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::testing {
namespace {

namespace fs = std::filesystem;

// Runs the package binary's --install command inside the simulated Mac and checks its exit status
// and exact output. release_on_image builds a release, copies it onto a folder recorded as an
// attached image, and prepares the argument list: --install, source, destination, version, build,
// commit, tree, scope and identifier. Tests change single entries of that list to trigger each
// refusal. leftovers lists the hidden .Vesk- folders a transaction leaves in the destination, so
// the tests can tell clean runs from interrupted ones. USAGE is the exact message for a wrong
// number of words.
const std::string USAGE =
    "package --install source.app destination-directory version build commit tree arm64|universal "
    "[bundle-identifier]\n";

// What the destination folder holds besides the installed app: transaction folders left behind.
std::vector<std::string> leftovers(const std::string& folder) {
    std::vector<std::string> names;
    // Only names starting with .Vesk- count; directory order is unspecified, so tests that compare
    // these lists sort them first.
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with(".Vesk-")) names.push_back(entry.path().filename().string());
    return names;
}

// A release built in the simulated Mac, copied onto an attached image, and the words that install
// it into an Applications folder.
struct OnImage {
    // A default OnImage with empty fields means the release could not be built.
    std::string volume;
    std::string source;
    std::string applications;
    std::string installed;  // the canonical target
    std::vector<std::string> arguments;
};

OnImage release_on_image(const SimulatedMac& mac) {
    const Release release = build_release(mac);
    // An empty result marks the failed build, and callers check source before going on.
    if (release.bundle.empty()) return {};
    OnImage image;
    image.volume = mac.work() + "/Volumes/Vesk";
    fs::create_directories(image.volume);
    image.source = image.volume + "/Vesk.app";
    EXPECT_EQ(std::system(("cp -a '" + release.bundle + "' '" + image.source + "'").c_str()), 0);
    // The record names the image file, a tab and the mount folder, which puts the copied source on
    // a mounted image as far as the command can tell.
    write_file(mac.root() + "/hdiutil/attached", mac.work() + "/Vesk.dmg\t" + image.volume + "\n");
    image.applications = mac.work() + "/Applications";
    fs::create_directories(image.applications);
    // The expected path is canonical, matching the path the command prints after "Installed".
    image.installed = fs::canonical(image.applications).string() + "/Vesk.app";
    image.arguments = {"--install", image.source, image.applications, release.version, release.build,
                       release.commit, release.tree, "arm64", std::string(settings::DIRECT_APP_IDENTIFIER)};
    return image;
}

TEST(InstallCommand, EveryUsageErrorHasItsSentence) {
    VESK_REQUIRE_SIMULATED_MAC();
    SimulatedMac mac;
    const std::string commit(40, 'a');
    // Counting the words after --install, seven or eight are accepted and any other count gets
    // USAGE; the rest of the cases show which check answers first, such as scope before UTF-8
    // metadata.
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        std::string message;
    } cases[] = {
        {"six words", {"--install", "a", "b", "1.0", "1", commit, commit}, USAGE},
        {"nine words", {"--install", "a", "b", "1.0", "1", commit, commit, "arm64", "x", "y"}, USAGE},
        {"scope in capitals", {"--install", "a", "b", "1.0", "1", commit, commit, "Universal"},
         "Installer architecture scope must be arm64 or universal\n"},
        {"scope not UTF-8", {"--install", "a", "b", "1.0", "1", commit, commit, "\xff"}, "Installer metadata must be UTF-8\n"},
        {"version not UTF-8", {"--install", "a", "b", "1.\xff", "1", commit, commit, "arm64"},
         "Installer metadata must be UTF-8\n"},
        {"no words", {"--install"}, USAGE},
        {"seven words short by one", {"--install", "a", "b", "1.0", "1", commit, "arm64"}, USAGE},
        {"build not UTF-8", {"--install", "a", "b", "1.0", "\xc3", commit, commit, "arm64"},
         "Installer metadata must be UTF-8\n"},
        {"commit not UTF-8", {"--install", "a", "b", "1.0", "1", "\xfe" + commit.substr(1), commit, "universal"},
         "Installer metadata must be UTF-8\n"},
        {"tree not UTF-8", {"--install", "a", "b", "1.0", "1", commit, commit.substr(1) + "\x80", "arm64"},
         "Installer metadata must be UTF-8\n"},
        {"identifier not UTF-8", {"--install", "a", "b", "1.0", "1", commit, commit, "arm64", "app.\xff"},
         "Installer metadata must be UTF-8\n"},
        {"scope checked before the metadata", {"--install", "a", "b", "1.\xff", "1", commit, commit, "x86_64"},
         "Installer architecture scope must be arm64 or universal\n"},
        {"five-part build", {"--install", "a", "b", "1.0", "1.2.3.4.5", commit, commit, "arm64"},
         "Invalid expected installer release metadata\n"},
        {"commit in capitals", {"--install", "a", "b", "1.0", "1", std::string(40, 'A'), commit, "arm64"},
         "Invalid expected installer release metadata\n"},
        {"short tree", {"--install", "a", "b", "1.0", "1", commit, commit.substr(1), "universal"},
         "Invalid expected installer release metadata\n"},
        {"one-part version", {"--install", "a", "b", "1", "1", commit, commit, "arm64"},
         "Invalid expected installer release metadata\n"},
        {"debug identifier", {"--install", "a", "b", "1.0", "1", commit, commit, "arm64", "app.vesk.mac.debug"},
         "Invalid expected installer app identity\n"},
        {"source on no image", {"--install", "/tmp", "b", "1.0", "1", commit, commit, "arm64"},
         "Open the Vesk installer directly from its mounted disk image\n"},
    };
    for (const auto& c : cases) {
        RunResult result = mac.run_package(c.arguments);
        // Every case must exit with status 1, print nothing on standard output and give exactly
        // its own sentence on standard error.
        EXPECT_EQ(result.status, 1) << c.name << result.describe();
        EXPECT_EQ(result.standard_output, "") << c.name;
        EXPECT_EQ(result.standard_error, c.message) << c.name;
    }
}

TEST(InstallCommand, InstallsAReleaseFromAnImageReplacesItAndRefusesWhileItRuns) {
    VESK_REQUIRE_SIMULATED_MAC();
    SimulatedMac mac;
    const OnImage release = release_on_image(mac);
    ASSERT_FALSE(release.source.empty());
    const std::string& source = release.source;
    const std::string& volume = release.volume;
    // The attribute is set on the source so the install can be checked for dropping it from the
    // copy it makes.
    const std::string quarantine = "0083;00000000;Safari;";
    // The user. prefix puts the attribute in the namespace that unprivileged processes may set on
    // Linux.
    ASSERT_EQ(setxattr((source + "/Contents/Info.plist").c_str(), "user.com.apple.quarantine", quarantine.data(),
                       quarantine.size(), 0), 0);
    const std::string& applications = release.applications;
    const std::vector<std::string>& arguments = release.arguments;
    const std::string& installed = release.installed;

    RunResult first = mac.run_package(arguments);
    ASSERT_EQ(first.status, 0) << first.describe();
    EXPECT_EQ(first.standard_output, "Installed " + installed + "\n");
    EXPECT_TRUE(leftovers(applications).empty());
    // A negative return means that the installed Info.plist has no such attribute.
    EXPECT_LT(getxattr((installed + "/Contents/Info.plist").c_str(), "user.com.apple.quarantine", nullptr, 0), 0);
    RunResult verified = mac.run({"codesign", "--verify", "--deep", "--strict", installed});
    EXPECT_EQ(verified.status, 0) << verified.describe();

    // Running again over an existing install must replace it and still leave no .Vesk- folder
    // behind.
    RunResult second = mac.run_package(arguments);
    ASSERT_EQ(second.status, 0) << second.describe();
    EXPECT_EQ(second.standard_output, "Installed " + installed + "\n");
    EXPECT_TRUE(leftovers(applications).empty());
    EXPECT_TRUE(fs::is_directory(installed + "/Contents/MacOS"));

    // This file makes the simulated Mac report the app as running at its installed path, so the
    // command must refuse without leaving a transaction folder.
    write_file(mac.root() + "/workspace/running-applications.json",
               "[{\"bundle_identifier\":\"" + std::string(settings::DIRECT_APP_IDENTIFIER) + "\",\"bundle_path\":\"" +
                   installed + "\"}]");
    RunResult running = mac.run_package(arguments);
    EXPECT_EQ(running.status, 1) << running.describe();
    EXPECT_EQ(running.standard_error, "Vesk is running. Quit Vesk before installing.\n");
    EXPECT_TRUE(leftovers(applications).empty());
    fs::remove(mac.root() + "/workspace/running-applications.json");

    std::vector<std::string> on_image = arguments;
    // Index 2 is the destination, and pointing it inside the image volume must be refused.
    on_image[2] = volume + "/Apps";
    RunResult refused = mac.run_package(on_image);
    EXPECT_EQ(refused.standard_error, "Choose an installation folder outside the source disk image\n");

    std::vector<std::string> other_build = arguments;
    // Index 4 is the build number; appending 0 makes it disagree with the source app's
    // CFBundleVersion.
    other_build[4] += "0";
    RunResult mismatch = mac.run_package(other_build);
    EXPECT_EQ(mismatch.standard_error, "Installer candidate has unexpected CFBundleVersion\n");
    EXPECT_TRUE(leftovers(applications).empty());
}

// Every run in the simulated Mac has the same process id, so a killed run's folders carry the names
// the next run would choose first.
TEST(InstallCommand, FoldersOfKilledRunsDoNotStandInTheWayOfTheNext) {
    VESK_REQUIRE_SIMULATED_MAC();
    SimulatedMac mac;
    const OnImage release = release_on_image(mac);
    ASSERT_FALSE(release.source.empty());
    RunResult first = mac.run_package(release.arguments);
    ASSERT_EQ(first.status, 0) << first.describe();
    // Each run is killed at one named step through INSTALL_STEP_VARIABLE with a value such as
    // "moved-aside:kill"; the first install gives every run an existing app to replace.
    for (const char* step : {"discard-claimed@1", "moved-aside", "staging-created"}) {
        Environment environment = mac.environment();
        environment.emplace_back(std::string(settings::INSTALL_STEP_VARIABLE), std::string(step) + ":kill");
        RunResult killed = mac.run_package(release.arguments, environment, mac.work());
        // 137 is 128 plus 9, the status of a process ended by SIGKILL.
        EXPECT_EQ(killed.status, 128 + 9) << step << killed.describe();
    }
    std::vector<std::string> left = leftovers(release.applications);
    std::sort(left.begin(), left.end());
    // discard + previous, install + previous, install: no kill reused a name.
    EXPECT_EQ(left.size(), 5u);

    // After the kills, a normal run must still succeed, choosing names that avoid all five
    // leftovers, and the installed app must verify.
    RunResult next = mac.run_package(release.arguments);
    EXPECT_EQ(next.status, 0) << next.describe();
    EXPECT_EQ(next.standard_output, "Installed " + release.installed + "\n");
    std::vector<std::string> after = leftovers(release.applications);
    std::sort(after.begin(), after.end());
    // Equal sorted lists show that the next run neither removed the killed runs' folders nor left
    // any of its own.
    EXPECT_EQ(after, left);
    RunResult verified = mac.run({"codesign", "--verify", "--deep", "--strict", release.installed});
    EXPECT_EQ(verified.status, 0) << verified.describe();
}

}  // namespace
}  // namespace package::testing
