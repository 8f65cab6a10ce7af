/*
 * Tests the install smoke checks. They take a mounted release image, verify its installer, install
 * the app twice into a workspace, check the installed copy, probe its runtime and open it. Mounted
 * builds the scene: a workspace with the installer and payload on disk, and a ScriptedHost. Its
 * play answers codesign, security, sandbox-exec and spctl as for a notarized release that installs
 * cleanly, then calls mounted_image. Cases register their own answers or change fields before
 * play, and answers registered first take precedence. installer_arguments is tested against
 * installer Info.plists, and launch against MarkedWindows, which shows a window once a shell
 * script writes its pid to a marker file.
 */
#include "packaging/macos/install/install_smoke_checks.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "darwin/scripted/scripted_platform.hpp"
#include "packaging/macos/install/installer_app.hpp"
#include "packaging/settings.hpp"
#include "platform/quarantine.hpp"
#include "tests/support/cut_release.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/outcome.hpp"
#include "tests/support/scripted_host.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos::install_smoke {
namespace {

namespace fs = std::filesystem;
namespace json = formats::json;
using testing::CutRelease;
using testing::ScriptedHost;
using testing::outcome;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

// The installer's declared source tree; it becomes the seventh install argument.
const std::string TREE = "fedcba9876543210fedcba9876543210fedcba98";
// This is the spctl answer for an accepted, notarized app; a case with a plain Developer ID source
// is refused.
const std::string NOTARIZED = "/x: accepted\nsource=Notarized Developer ID\n";
// The codesign -d answer, carrying a CDHash line.
const std::string CDHASH = "CDHash=0123456789abcdef0123456789abcdef01234567\n";

// An installer Info.plist with the release's identity; `extra` goes in before the end.
std::string installer_plist(const std::string& version, const std::string& architectures, const std::string& extra) {
    // The placeholders take the identifier, version, architectures and extra, in that order. The
    // build number 45 and the commit match the cut release's record.
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
        "<key>CFBundleIdentifier</key><string>{}</string>\n"
        "<key>CFBundleExecutable</key><string>VeskInstaller</string>\n"
        "<key>VeskInstallerAppVersion</key><string>{}</string>\n"
        "<key>VeskInstallerBuildNumber</key><string>45</string>\n"
        "<key>VeskInstallerSourceCommit</key><string>0123456789abcdef0123456789abcdef01234567</string>\n"
        "<key>VeskInstallerArchitectures</key>{}\n{}</dict>\n</plist>\n",
        settings::INSTALLER_IDENTIFIER, version, architectures, extra);
}

std::string tree_key() {
    return "<key>VeskInstallerSourceTree</key><string>" + TREE + "</string>\n";
}

std::string direct_key() {
    return fmt::format("<key>VeskInstallerBundleIdentifier</key><string>{}</string>\n", settings::DIRECT_APP_IDENTIFIER);
}

// A one-element architecture array, which installer_arguments turns into the scope "arm64".
const std::string ARM64 = "<array><string>arm64</string></array>";

// The release image attached at the workspace's volume, and a Mac whose tools answer as for a
// notarized release that installs cleanly. A test adds its own answers first: they win.
struct Mounted {
    CutRelease release;
    TempDir dir;
    Workspace workspace = *Workspace::create(dir / "ws");
    std::string logs = dir / "logs";
    ImagePaths paths = ImagePaths::of(workspace);
    ScriptedHost host;
    // One output per install run, used from the front; a third run gets the installed-too-often
    // error.
    std::vector<std::string> install_outputs;
    std::string installed_executable = "executable";
    // Runs after each scripted install writes the app, so a case can alter the installed files.
    std::function<void()> after_install = [] {};
    std::vector<Invocation> launched;
    // Records each launch instead of running it, after checking it was handed the logs folder.
    Launch open = [this](const std::string& log_directory, const Invocation& invocation) -> Status {
        EXPECT_EQ(log_directory, logs);
        launched.push_back(invocation);
        return {};
    };

    Mounted() {
        fs::create_directory(logs);
        write_file(paths.installer + "/Contents/Info.plist", installer_plist("1.2.3", ARM64, tree_key() + direct_key()));
        write_file(paths.installer_executable, "installer");
        write_file(paths.payload + "/Contents/MacOS/vesk", "executable");
        // Both installs report the destination; cases rewrite one entry to test how the output is
        // judged.
        install_outputs = {"Installed " + paths.destination + "\n", "Installed " + paths.destination + "\n"};
    }

    std::string library() const { return paths.destination + "/Contents/Frameworks/libsentencepiece.0.dylib"; }

    Status play() {
        // codesign -d returns the CDHash; every other codesign call, the verifications, succeeds
        // with empty output.
        host.on("/usr/bin/codesign", std::nullopt, [](const Invocation& invocation) -> Result<std::string> {
            if (invocation.arguments.front() == "-d") return CDHASH;
            return std::string();
        });
        // The mounted installer would translocate, as a quarantined download does, while the
        // installed app would not.
        host.answer("/usr/bin/security", {"translocate-policy-check", paths.installer}, "Would translocate\n");
        host.answer("/usr/bin/security", {"translocate-policy-check", paths.destination}, "Would not translocate\n");
        // Argument 2 is the program, after -f and the profile. The installed executable answers
        // the runtime probe; any other program is treated as an install run.
        host.on("/usr/bin/sandbox-exec", std::nullopt, [this](const Invocation& invocation) -> Result<std::string> {
            const std::string& program = invocation.arguments.at(2);
            if (program == paths.destination_executable)
                return fmt::format("VESK_RUNTIME_LIBRARIES=[\"{}\"]\n{}\n", library(), READINESS);
            if (install_outputs.empty()) return std::unexpected(PackageError::invalid("installed too often"));
            std::error_code ignored;
            // Each install replaces the destination, then writes the executable and the library
            // that the probe reports.
            fs::remove_all(paths.destination, ignored);
            write_file(paths.destination_executable, installed_executable);
            write_file(library(), "library");
            after_install();
            std::string output = install_outputs.front();
            install_outputs.erase(install_outputs.begin());
            return output;
        });
        host.on("/usr/sbin/spctl", std::nullopt, [](const Invocation&) -> Result<std::string> { return NOTARIZED; });
        return mounted_image(host, release.record, workspace, logs, open);
    }
};

TEST(InstallSmokeChecks, InstallTwiceAskTheAppAndOpenItInTheirOrder) {
    Mounted scene;
    ASSERT_EQ(outcome(scene.play()), "success");
    const std::string sandbox = "/usr/bin/sandbox-exec -f " + scene.workspace.profile_path + " ";
    // The installer gets the payload, install folder, version, build, commit, tree, scope and app
    // identifier.
    const std::string install = sandbox + scene.paths.installer_executable + " --install " + scene.paths.payload + " " +
                                scene.workspace.installed + " 1.2.3 45 0123456789abcdef0123456789abcdef01234567 " +
                                TREE + " arm64 " + std::string(settings::DIRECT_APP_IDENTIFIER);
    const std::string& app = scene.paths.destination;
    // The expected order: installer signature and identity, image quarantine, first install,
    // translocation check, second install, translocation check again, deep verification,
    // Gatekeeper, then the sandboxed runtime probe.
    EXPECT_EQ(scene.host.commands(),
              (std::vector<std::string>{
                  "/usr/bin/codesign --verify --deep --strict --all-architectures -R " +
                      installer_app::helper_requirement() + " " + scene.paths.installer,
                  "/usr/bin/codesign -d --verbose=4 " + scene.paths.installer,
                  "/usr/bin/security translocate-policy-check " + scene.paths.installer,
                  install,
                  "/usr/bin/security translocate-policy-check " + app,
                  install,
                  "/usr/bin/security translocate-policy-check " + app,
                  "/usr/bin/codesign --verify --strict --deep --all-architectures " + app,
                  "/usr/sbin/spctl --assess --type execute --verbose=2 " + app,
                  sandbox + scene.paths.destination_executable + " --check-local-runtime",
              }));
    // Every command runs clean, with the workspace's home and temporary directory, except the
    // installer's own verification, which forms its codesign runs itself.
    for (const Invocation& invocation : std::vector(scene.host.recorded().begin() + 2, scene.host.recorded().end())) {
        EXPECT_TRUE(invocation.clean_environment) << invocation.program;
        EXPECT_EQ(invocation.environment, scene.workspace.invocation("x", {}).environment) << invocation.program;
    }
    // The app is opened once, with the same sandboxed program, arguments and environment the
    // workspace builds for it.
    ASSERT_EQ(scene.launched.size(), 1u);
    const Invocation expected = scene.workspace.sandbox(scene.paths.destination_executable, {});
    EXPECT_EQ(scene.launched[0].program, expected.program);
    EXPECT_EQ(scene.launched[0].arguments, expected.arguments);
    EXPECT_EQ(scene.launched[0].environment, expected.environment);
}

TEST(InstallSmokeChecks, EachRefusalHasItsSentence) {
    const std::string unclean = "Install smoke installer did not report a clean completed installation";
    const struct {
        const char* name;
        std::function<void(Mounted&)> arrange;
        std::function<std::string(const Mounted&)> message;
    } cases[] = {
        {"installer signature",
         [](Mounted& m) {
             // fail makes codesign refuse exactly this verification argument list, ahead of play's
             // answers.
             m.host.fail("/usr/bin/codesign", {{"--verify", "--deep", "--strict", "--all-architectures", "-R",
                                                installer_app::helper_requirement(), m.paths.installer}},
                         PackageError::invalid("codesign: invalid signature"));
         },
         [](const Mounted&) { return std::string("codesign: invalid signature"); }},
        {"image not quarantined",
         [](Mounted& m) {
             m.host.answer("/usr/bin/security", {"translocate-policy-check", m.paths.installer}, "Would not translocate\n");
         },
         [](const Mounted&) { return std::string("Install smoke image did not mount as a quarantined download"); }},
        {"installer of another version",
         [](Mounted& m) {
             // The installer now declares version 1.2.4 against the release's 1.2.3.
             write_file(m.paths.installer + "/Contents/Info.plist", installer_plist("1.2.4", ARM64, tree_key()));
         },
         [](const Mounted&) { return std::string("Install smoke helper metadata differs from exact release"); }},
        {"payload of another build",
         [](Mounted& m) { write_file(m.paths.payload + "/Contents/MacOS/vesk", "other executable"); },
         [](const Mounted& m) { return "Install smoke artifact digest differs: " + m.paths.payload + "/Contents/MacOS/vesk"; }},
        {"destination taken",
         [](Mounted& m) { fs::create_directory(m.paths.destination); },
         [](const Mounted&) { return std::string("Install smoke destination is not fresh"); }},
        {"warning before the receipt",
         [](Mounted& m) { m.install_outputs[0] = "warning: slow disk\nInstalled " + m.paths.destination + "\n"; },
         [unclean](const Mounted&) { return unclean; }},
        {"replacement with a recovery note",
         [](Mounted& m) { m.install_outputs[1] = "Installed " + m.paths.destination + "\nRecovered an earlier app\n"; },
         [unclean](const Mounted&) { return unclean; }},
        {"installed somewhere else",
         [](Mounted& m) { m.install_outputs[0] = "Installed " + m.workspace.installed + "/Other.app\n"; },
         [unclean](const Mounted&) { return unclean; }},
        {"installed app quarantined",
         [](Mounted& m) {
             // Quarantines the executable only after the install writes it, so the finding is on
             // the installed copy.
             m.after_install = [&m] {
                 ASSERT_TRUE(platform::set_quarantine(m.paths.destination_executable, "0083;00000000;Safari;"));
             };
         },
         [](const Mounted& m) { return "Install smoke found a download quarantine on " + m.paths.destination_executable; }},
        {"installed app translocates",
         [](Mounted& m) {
             m.host.answer("/usr/bin/security", {"translocate-policy-check", m.paths.destination}, "Would translocate\n");
         },
         [](const Mounted&) { return std::string("Install smoke installed an app that macOS would not open in place"); }},
        {"installed executable differs",
         [](Mounted& m) { m.installed_executable = "patched"; },
         [](const Mounted& m) { return "Install smoke artifact digest differs: " + m.paths.destination_executable; }},
        {"Gatekeeper source not notarized",
         [](Mounted& m) {
             // The app is accepted, but its source is plain Developer ID.
             m.host.answer("/usr/sbin/spctl", {"--assess", "--type", "execute", "--verbose=2", m.paths.destination},
                           "/a: accepted\nsource=Developer ID\n");
         },
         [](const Mounted&) { return std::string("Install smoke requires Gatekeeper acceptance as Notarized Developer ID"); }},
        {"runtime without readiness",
         [](Mounted& m) {
             // The probe reports its libraries but its second line is not the READINESS text.
             m.host.answer("/usr/bin/sandbox-exec",
                           {"-f", m.workspace.profile_path, m.paths.destination_executable, "--check-local-runtime"},
                           fmt::format("VESK_RUNTIME_LIBRARIES=[\"{}\"]\nLocal AI runtime is ready\n", m.library()));
         },
         [](const Mounted&) { return std::string("Install smoke local runtime did not report readiness"); }},
        {"runtime loaded from outside",
         [](Mounted& m) {
             // The probe reports loading a library that lies outside the installed bundle.
             write_file(m.dir / "libsentencepiece.0.dylib", "library");
             m.host.answer("/usr/bin/sandbox-exec",
                           {"-f", m.workspace.profile_path, m.paths.destination_executable, "--check-local-runtime"},
                           fmt::format("VESK_RUNTIME_LIBRARIES=[\"{}\"]\n{}\n", m.dir / "libsentencepiece.0.dylib",
                                       READINESS));
         },
         [](const Mounted&) { return std::string("Readiness probe loaded a runtime library from outside its bundle"); }},
        {"no window",
         [](Mounted& m) {
             // The launch itself fails, and its error comes through unchanged.
             m.open = [](const std::string&, const Invocation&) -> Status {
                 return invalid("Installation check exceeded its time limit");
             };
         },
         [](const Mounted&) { return std::string("Installation check exceeded its time limit"); }},
        {"executable changed by its launch",
         [](Mounted& m) {
             // The launch rewrites the executable, so the digest is checked again after opening.
             m.open = [&m](const std::string&, const Invocation&) -> Status {
                 write_file(m.paths.destination_executable, "rewritten");
                 return {};
             };
         },
         [](const Mounted& m) { return "Install smoke artifact digest differs: " + m.paths.destination_executable; }},
    };
    for (const auto& c : cases) {
        Mounted scene;
        c.arrange(scene);
        EXPECT_EQ(outcome(scene.play()), c.message(scene)) << c.name;
    }
}

TEST(InstallSmokeChecks, InstallerArgumentsFollowTheInstallersDeclaration) {
    TempDir dir;
    const Workspace workspace = *Workspace::create(dir / "ws");
    const CutRelease release;
    const std::string store(settings::STORE_APP_IDENTIFIER), direct(settings::DIRECT_APP_IDENTIFIER);
    // An array naming both arm64 and x86_64 gives the scope "universal".
    const std::string universal = "<array><string>arm64</string><string>x86_64</string></array>";
    const struct {
        const char* name;
        std::string plist;
        std::string expected;  // the last two words, or the refusal
    } cases[] = {
        {"arm64", installer_plist("1.2.3", ARM64, tree_key() + direct_key()), "arm64 " + direct},
        {"universal", installer_plist("1.2.3", universal, tree_key() + direct_key()), "universal " + direct},
        {"store identifier by default", installer_plist("1.2.3", ARM64, tree_key()), "arm64 " + store},
        {"identifier not a string",
         installer_plist("1.2.3", ARM64, tree_key() + "<key>VeskInstallerBundleIdentifier</key><true/>\n"),
         "arm64 " + store},
        {"no scope", installer_plist("1.2.3", "<string>arm64</string>", tree_key()),
         "Install smoke helper has no architecture scope"},
        {"scope element not a string", installer_plist("1.2.3", "<array><integer>1</integer></array>", tree_key()),
         "Invalid helper architecture"},
        {"no tree", installer_plist("1.2.3", ARM64, ""), "Install smoke helper is missing VeskInstallerSourceTree"},
        {"another version", installer_plist("1.2.4", ARM64, tree_key()),
         "Install smoke helper metadata differs from exact release"},
        {"not a dictionary", "<plist version=\"1.0\"><array/></plist>", "Install smoke helper plist is not a dictionary"},
        {"not a property list", "<plist", "Install smoke helper plist is invalid"},
    };
    // The installer declares this release (its tree TREE, the direct identifier) for every case.
    const installer::Expected declared =
        *installer_app::expected_metadata(installer_plist("1.2.3", ARM64, tree_key() + direct_key()));
    // A plist that parses as installer metadata supplies its own; the others keep the declared
    // metadata, so their refusals come from installer_arguments itself.
    for (const auto& c : cases) {
        installer::Expected own = declared;
        if (auto parsed = installer_app::expected_metadata(c.plist)) own = *parsed;
        auto arguments = installer_arguments(c.plist, release.record, workspace, own);
        std::string answer;
        if (arguments) {
            // Nine arguments: the fixed seven checked here, then the scope and the identifier.
            ASSERT_EQ(arguments->size(), 9u) << c.name;
            EXPECT_EQ(std::vector<std::string>(arguments->begin(), arguments->begin() + 7),
                      (std::vector<std::string>{"--install", workspace.volume + "/Install Vesk.app/Contents/Resources/Vesk.app",
                                                workspace.installed, "1.2.3", "45",
                                                "0123456789abcdef0123456789abcdef01234567", TREE}))
                << c.name;
            answer = (*arguments)[7] + " " + (*arguments)[8];
        } else {
            answer = arguments.error().text();
        }
        EXPECT_EQ(answer, c.expected) << c.name;
    }
}

// A window server that shows the window of the process whose pid the marker file holds.
class MarkedWindows : public darwin::ScriptedPlatform {
public:
    // With listed false, window_list reports no list at all, as when WindowServer metadata is
    // unavailable.
    MarkedWindows(std::string marker, bool listed = true)
        : ScriptedPlatform(json::Value::object()), marker_(std::move(marker)), listed_(listed) {}

    // Shows one 640x480 window for the marker's pid once the file holds a whole line; a pid still
    // being written, with no newline yet, shows none.
    std::optional<std::vector<darwin::WindowInfo>> window_list() override {
        if (!listed_) return std::nullopt;
        std::vector<darwin::WindowInfo> windows;
        std::error_code error;
        if (fs::exists(marker_, error)) {
            std::string pid = read_file(marker_);
            if (!pid.empty() && pid.back() == '\n') {
                windows.push_back({std::stoll(pid), darwin::Rect{0, 0, 640, 480}, 0});
                // Keeps the pid, so a test can check afterwards that the process was stopped.
                owner = static_cast<pid_t>(std::stoll(pid));
            }
        }
        return windows;
    }

    pid_t owner = 0;

private:
    std::string marker_;
    bool listed_;
};

Invocation shell(const std::string& script) { return Invocation{"/bin/sh", {"-c", script}, {}, true, true}; }

// Signal 0 only tests whether the process exists; pids of 0 or below are taken as not alive, since
// kill would address a process group.
bool alive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

TEST(InstallSmokeLaunch, WaitsForTheWindowThenStopsTheApp) {
    TempDir dir;
    const std::string marker = dir / "window";
    MarkedWindows windows(marker);
    // The 60-second limit is generous, so only the window ends the wait.
    const LaunchLimits limits{std::chrono::seconds(60), install_launch::OUTPUT_LIMIT, std::chrono::milliseconds(10)};
    // The shell prints a line, writes its own pid ($$) to the marker, and execs sleep under that
    // same pid, so the window's owner is the process launch must stop.
    ASSERT_EQ(outcome(launch(windows, dir.path(), shell("echo opening; echo $$ > '" + marker + "'; exec sleep infinity"), limits)),
              "success");
    // The app's output goes to app-launch.log in the given folder.
    EXPECT_EQ(read_file(dir / "app-launch.log"), "opening\n");
    EXPECT_FALSE(alive(windows.owner));
}

TEST(InstallSmokeLaunch, EachFailureHasItsSentence) {
    // Only the row about the time limit may reach it: the others hold however slow the machine is.
    const LaunchLimits quick{std::chrono::milliseconds(300), 1000, std::chrono::milliseconds(10)};
    // patient waits up to WAIT_BOUND and quick only 300 ms; both cap output at 1000 bytes, which
    // the 2000-byte flood exceeds.
    const LaunchLimits patient{testing::WAIT_BOUND, 1000, std::chrono::milliseconds(10)};
    const struct {
        const char* name;
        std::string script;
        bool listed;
        const LaunchLimits& limits;
        std::string message;  // {} stands for the log path
    } cases[] = {
        {"exits first", "echo bye; exit 3", true, patient,
         "Installed Vesk exited before opening a window (exit status: 3); see {}"},
        {"never shows a window", "exec sleep infinity", true, quick, "Installation check exceeded its time limit"},
        {"floods its log", "head -c 2000 /dev/zero; exec sleep infinity", true, patient,
         "Installation check exceeded its output limit"},
        {"no window list", "exec sleep infinity", false, patient,
         "<installation check process>: WindowServer metadata is unavailable"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        MarkedWindows windows(dir / "never", c.listed);
        const std::string log = dir / "app-launch.log";
        // fmt::runtime is needed because the message is not a compile-time format string; its {}
        // takes the log path.
        EXPECT_EQ(outcome(launch(windows, dir.path(), shell(c.script), c.limits)), fmt::format(fmt::runtime(c.message), log))
            << c.name;
    }
}

TEST(InstallSmokeLaunch, RefusesALeftOverLog) {
    TempDir dir;
    write_file(dir / "app-launch.log", "earlier");
    MarkedWindows windows(dir / "never");
    // An existing log is never overwritten: launch fails with the file-exists error on that path.
    EXPECT_EQ(outcome(launch(windows, dir.path(), shell("exit 0"))),
              dir / "app-launch.log" + std::string(": File exists (os error 17)"));
}

}  // namespace
}  // namespace package::macos::install_smoke
