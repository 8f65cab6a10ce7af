// `package --test-install` as the real binary in the simulated Mac, on a release directory made
// from a Developer ID release of the sample checkout: its notarized disk image holding
// "Install Vesk.app", the installer app and the app.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "formats/digest.hpp"
#include "formats/json.hpp"
#include "packaging/macos/install/direct_installer.hpp"
#include "packaging/macos/install/install_gate.hpp"
#include "packaging/macos/files.hpp"
#include "tests/support/disk_image.hpp"
#include "tests/support/release_build.hpp"
#include "tests/support/simulated_mac.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos {
namespace {

namespace fs = std::filesystem;
namespace json = formats::json;
using testing::read_file;
using testing::write_file;

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

std::vector<std::string> names_in(const std::string& directory) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(directory, error)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class TestInstall : public ::testing::Test {
protected:
    testing::TempDir work_;
    SystemHost host_;
    std::string root_;
    std::string release_;  // the release directory
    json::Value record_;

    // The release directory: the app, its installer, and a signed, notarized image holding the
    // installer, named by release.json.
    void cut() {
        setenv("VESK_SIMULATED_PACKAGE_BINARY", VESK_PACKAGE_BINARY, 1);
        root_ = std::getenv("VESK_SIMULATED_ROOT");
        const testing::Release release =
            testing::build_release(testing::run_here, root_, testing::environment_here(), work_.path(), true);
        ASSERT_FALSE(release.bundle.empty());
        std::string identity = trimmed(read_file(work_ / "kit/identities/developer-id.sha1"));
        release_ = work_ / "cut";
        fs::create_directories(release_);
        ASSERT_TRUE(run(host_, "/usr/bin/ditto", {release.bundle, release_ + "/Vesk.app"}));
        BuildSettings settings;
        settings.target = work_ / "target";
        settings.developer_id = identity;
        settings.release = true;
        const std::string checkout = work_ / "vesk";
        fs::current_path(checkout);
        setenv("PATH", std::string(CLEAN_PATH).c_str(), 1);
        auto installer = direct_installer::build(host_, checkout, settings, release_ + "/Vesk.app", release_, Scope::universal);
        ASSERT_TRUE(installer) << installer.error().text();
        const std::string staging = work_ / "staging";
        fs::create_directories(staging);
        ASSERT_TRUE(run(host_, "/usr/bin/ditto", {*installer, staging + "/Install Vesk.app"}));
        const std::string image = release_ + "/Vesk.dmg";
        ASSERT_TRUE(testing::make_disk_image(testing::run_here, testing::environment_here(), staging, image));
        // Signed before its digest is recorded: the signature is part of the image file.
        auto signed_image = run(host_, "/usr/bin/codesign", {"--sign", identity, "--timestamp", image});
        ASSERT_TRUE(signed_image) << signed_image.error().text();
        for (const std::string& code : {image, release_ + "/Vesk.app"})
            ASSERT_FALSE(testing::notarize(testing::run_here, testing::environment_here(), root_, code).empty()) << code;
        const std::string executable = release_ + "/Vesk.app/Contents/MacOS/vesk";
        record_ = json::Value{{"version", release.version},
                              {"build", release.build},
                              {"commit", release.commit},
                              {"disk_image", image},
                              {"disk_image_sha256", *sparkle::digest(image)},
                              {"executable", executable},
                              {"executable_sha256", *sparkle::digest(executable)}};
        write_file(release_ + "/release.json", *json::pretty(record_));
    }

    testing::RunResult test_install() {
        testing::Environment environment = testing::environment_here();
        environment.emplace_back("CARGO_TARGET_DIR", work_ / "target");
        // The scripted window server: no fixed windows, the simulated Mac's own records.
        write_file(work_ / "ui.json", "{}");
        environment.emplace_back("VESK_UI_SCRIPT", work_ / "ui.json");
        return testing::run_here({VESK_PACKAGE_BINARY, "--test-install", release_}, environment, work_ / "vesk");
    }

    std::string proof() const { return release_ + "/install-validation.json"; }

    // The log directories of the runs so far, oldest first.
    // The runs' log folders, oldest first: by the time that ends each name, since process ids of
    // different widths do not sort by age.
    std::vector<std::string> runs() const {
        std::vector<std::string> names = names_in(release_ + "/install-smoke-logs");
        const auto started = [](const std::string& name) { return std::stoull(name.substr(name.rfind('-') + 1)); };
        std::stable_sort(names.begin(), names.end(),
                         [&](const std::string& a, const std::string& b) { return started(a) < started(b); });
        return names;
    }

    // Nothing of any run stays in the temporary directory.
    bool workspaces_gone() const {
        for (const std::string& name : names_in(fs::canonical(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp")))
            if (name.starts_with("vesk-install-smoke-")) return false;
        return true;
    }
};

TEST_F(TestInstall, AReleasePassesAndEveryBreachFailsWithItsSentence) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    ASSERT_NO_FATAL_FAILURE(cut());

    testing::RunResult passed = test_install();
    ASSERT_EQ(passed.status, 0) << passed.describe();
    EXPECT_EQ(passed.standard_output, proof() + "\n");
    EXPECT_TRUE(install_gate::verify(record_, release_)) << read_file(proof());
    EXPECT_TRUE(workspaces_gone());
    ASSERT_EQ(runs().size(), 1u);
    const std::string logs = release_ + "/install-smoke-logs/" + runs()[0];
    std::vector<std::string> expected_files = {"app-launch.log", "no-developer-tools.sb"};
    for (int n = 1; n <= 17; ++n) {
        expected_files.push_back(fmt::format("{:02}.command.txt", n));
        expected_files.push_back(fmt::format("{:02}.log", n));
    }
    std::sort(expected_files.begin(), expected_files.end());
    EXPECT_EQ(names_in(logs), expected_files);
    // Each numbered command is the one of its place in the scenario.
    const std::string sandboxed = "/usr/bin/sandbox-exec -f ";
    const std::vector<std::vector<std::string>> commands = {
        {"/usr/bin/xcode-select -p"},
        {sandboxed, "/usr/bin/lipo -version"},
        {sandboxed, "/usr/bin/otool -version"},
        {"/usr/bin/codesign --verify --strict ", "/Vesk.dmg"},
        {"/usr/sbin/spctl --assess --type open ", "/Vesk.dmg"},
        {"/usr/bin/hdiutil attach "},
        {"/usr/bin/codesign --verify --deep --strict --all-architectures -R "},
        {"/usr/bin/codesign -d --verbose=4 "},
        {"/usr/bin/security translocate-policy-check ", "/volume/Install Vesk.app"},
        {sandboxed, "VeskInstaller' --install "},
        {"/usr/bin/security translocate-policy-check ", "/installed/Vesk.app"},
        {sandboxed, "VeskInstaller' --install "},
        {"/usr/bin/security translocate-policy-check ", "/installed/Vesk.app"},
        {"/usr/bin/codesign --verify --strict --deep --all-architectures ", "/installed/Vesk.app"},
        {"/usr/sbin/spctl --assess --type execute ", "/installed/Vesk.app"},
        {sandboxed, "/installed/Vesk.app/Contents/MacOS/vesk --check-local-runtime"},
        {"/usr/bin/hdiutil detach "},
    };
    for (std::size_t n = 0; n < commands.size(); ++n) {
        const std::string text = read_file(fmt::format("{}/{:02}.command.txt", logs, n + 1));
        for (const std::string& part : commands[n]) EXPECT_NE(text.find(part), std::string::npos) << n + 1 << ": " << text;
    }
    EXPECT_NE(read_file(logs + "/16.log").find("Local AI runtime is ready."), std::string::npos);
    // The installer on the volume carries the image copy's download record; the installed app none.
    const std::string workspace =
        fs::canonical(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp").string() + "/" + runs()[0];
    EXPECT_EQ(read_file(root_ + "/security/policy-checks"),
              workspace + "/volume/Install Vesk.app\t0083;6acd62cc;Safari;00000000-0000-0000-0000-000000000000\n" +
                  workspace + "/installed/Vesk.app\t\n" + workspace + "/installed/Vesk.app\t\n");

    // Each breach: the scenario's sentence with the run's logs, no proof, no workspace left.
    const std::string detach_state = root_ + "/hdiutil/detach-behaviour";
    const struct {
        const char* name;
        std::string switch_file;  // a stand-in switch under the simulated root, and its text
        std::string text;
        std::string message;  // the sentence before "; install smoke logs: "
    } breaches[] = {
        {"leaky sandbox", root_ + "/sandbox-exec/not-denied", "/usr/bin/lipo\n",
         "Install smoke did not prove sandbox denial of /usr/bin/lipo"},
        {"image not translocated", root_ + "/security/translocate-policy", "never\n",
         "Install smoke image did not mount as a quarantined download"},
        {"warning before the receipt", root_ + "/sandbox-exec/warning", "warning: low disk space\n",
         "Install smoke installer did not report a clean completed installation"},
    };
    for (const auto& breach : breaches) {
        write_file(breach.switch_file, breach.text);
        testing::RunResult failed = test_install();
        fs::remove(breach.switch_file);
        EXPECT_EQ(failed.status, 1) << breach.name << failed.describe();
        EXPECT_EQ(failed.standard_output, "") << breach.name;
        const std::string logs_now = release_ + "/install-smoke-logs/" + runs().back();
        EXPECT_EQ(failed.standard_error, breach.message + "; install smoke logs: " + logs_now + "\n") << breach.name;
        EXPECT_FALSE(fs::exists(proof())) << breach.name;
        EXPECT_TRUE(workspaces_gone()) << breach.name;
    }

    // A disk image that changed after the cut is refused before anything runs.
    const std::string image = release_ + "/Vesk.dmg";
    const std::string original = read_file(image);
    write_file(image, original + "x");
    const std::size_t before = runs().size();
    testing::RunResult changed = test_install();
    write_file(image, original);
    EXPECT_EQ(changed.status, 1) << changed.describe();
    EXPECT_EQ(changed.standard_error, "Install smoke artifact digest differs: " + image + "\n");
    EXPECT_EQ(runs().size(), before);

    // One that changes while the scenario runs is refused once it has run: no proof.
    write_file(root_ + "/hdiutil/detach-changes", image + "\n");
    testing::RunResult during = test_install();
    fs::remove(root_ + "/hdiutil/detach-changes");
    write_file(image, original);
    EXPECT_EQ(during.status, 1) << during.describe();
    EXPECT_EQ(during.standard_error, "Install smoke artifact digest differs: " + image + "\n");
    EXPECT_EQ(runs().size(), before + 1);
    EXPECT_FALSE(fs::exists(proof()));
    EXPECT_TRUE(workspaces_gone());

    // Checks that passed and a detach that failed: the image stays mounted with the workspace.
    write_file(detach_state, "busy\n");
    testing::RunResult stuck = test_install();
    fs::remove(detach_state);
    EXPECT_EQ(stuck.status, 1) << stuck.describe();
    const std::string name = runs().back();
    const std::string volume = fs::canonical(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp").string() + "/" +
                               name + "/volume";
    const std::string prefix = "Installation checks passed; install smoke could not detach " + volume + ": /usr/bin/hdiutil: ";
    EXPECT_TRUE(stuck.standard_error.starts_with(prefix)) << stuck.standard_error;
    EXPECT_TRUE(stuck.standard_error.ends_with("; install smoke logs: " + release_ + "/install-smoke-logs/" + name + "\n"))
        << stuck.standard_error;
    EXPECT_FALSE(fs::exists(proof()));
    EXPECT_TRUE(run(host_, "/usr/bin/hdiutil", {"detach", volume, "-force"}));
}

}  // namespace
}  // namespace package::macos
