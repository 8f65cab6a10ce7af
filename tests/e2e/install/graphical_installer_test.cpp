// The graphical installer as a user meets it: a copy of the tool named VeskInstaller inside
// "Install Vesk.app" on an attached image, started bare under a user-interface script, with the
// real transaction underneath; the transcript of its dialogs is what the user saw.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "formats/json.hpp"
#include "packaging/settings.hpp"
#include "tests/support/release_build.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::testing {
namespace {

namespace fs = std::filesystem;
using formats::json::Value;

const std::string CLAIM = "5e1f0c2a9b8d7e6f5e1f0c2a9b8d7e6f5e1f0c2a9b8d7e6f5e1f0c2a9b8d7e6f";

// The path is resolved through fs::canonical, so paths built from it name the real folder even if
// VESK_SIMULATED_ROOT goes through links.
std::string simulated_root() { return fs::canonical(std::getenv("VESK_SIMULATED_ROOT")).string(); }

// Builds one key and string pair for the hand-written Info.plist, with the value inserted as
// given.
std::string text_value(const std::string& key, const std::string& value) {
    return "<key>" + key + "</key><string>" + value + "</string>";
}

// What the user saw, one line per window: "progress: MESSAGE", "alert: TITLE | TEXT | BUTTONS -> N",
// "open: URLS".
std::vector<std::string> seen(const std::string& transcript) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(transcript));
    for (std::string line; std::getline(in, line);) {
        const auto entry = formats::json::parse(line);
        // A line that is not valid JSON is skipped rather than failing the run, so only parsed
        // entries become window lines.
        if (!entry) continue;
        const std::string call(formats::json::string_member(*entry, "call").value_or(""));
        // This renders a member as compact JSON and gives "?" when the member is absent or cannot
        // be rendered, so an alert's buttons and response and an open's urls appear as JSON text,
        // and a JSON null link list reads "null".
        auto compact = [&](std::string_view key) {
            const Value* value = formats::json::member(*entry, key);
            return value ? formats::json::compact(*value).value_or("?") : std::string("?");
        };
        if (call == "progress_window")
            lines.push_back("progress: " + std::string(formats::json::string_member(*entry, "message").value_or("")));
        if (call == "alert")
            lines.push_back("alert: " + std::string(formats::json::string_member(*entry, "title").value_or("")) +
                            " | " + std::string(formats::json::string_member(*entry, "text").value_or("")) + " | " +
                            compact("buttons") + " -> " + compact("response"));
        if (call == "open") lines.push_back("open: " + compact("urls"));
        // A folder panel is shown by the directory it opened in, not by the path the script picked
        // in it.
        if (call == "panel")
            lines.push_back("panel: " + std::string(formats::json::string_member(*entry, "directory").value_or("")));
    }
    return lines;
}

std::string joined_lines(const std::vector<std::string>& lines) {
    std::string text;
    // Every line ends in a newline, so joined pieces can be concatenated and compared in a single
    // EXPECT_EQ.
    for (const auto& line : lines) text += line + "\n";
    return text;
}

const std::string VERIFYING = "progress: Verifying Vesk\u2026";
// In these scripts 1000 answers with the first button and 1001 with the second, so this proposal
// ends with Continue.
const std::string SHARED_PROPOSAL = "alert: Install Vesk | Install Vesk in your Applications folder. | "
                                    "[\"Continue\",\"Choose Folder\u2026\",\"Cancel\"] -> 1000";
// This is the link list expected when the claim is passed on; runs that pass no claim expect
// "null" instead.
const std::string WITH_CLAIM = "[\"vesk-rust://attribution?claim=" + CLAIM + "\"]";

// The windows from the confirmation of `target` to the open, whose link list is `urls`.
std::string confirmed(const std::string& target, bool replaces, const std::string& urls) {
    // replaces picks between the first-install and the replace wording, and the confirmation is
    // answered with its first button; four lines follow: the confirmation, installing, opening and
    // the open.
    const std::string action = replaces ? "Replace and Open" : "Install and Open";
    return joined_lines({std::string("alert: ") + (replaces ? "Replace Vesk?" : "Install Vesk?") + " | " + action +
                             " Vesk at " + target + "? | [\"" + action + "\",\"Cancel\"] -> 1000",
                         "progress: Installing Vesk\u2026", "progress: Opening Vesk\u2026", "open: " + urls});
}

std::string opened_alert(const std::string& app) {
    // The text ends in a newline so that it can be appended directly after confirmed(...).
    return "alert: Vesk is installed | Vesk is open from " + app + ". | [\"Done\"] -> 1000\n";
}

class GraphicalInstaller : public ::testing::Test {
protected:
    TempDir work_;
    // This is the release built in SetUp; its version, build, commit and tree are written into the
    // wrapper's Info.plist.
    Release release_;
    std::string volume_;
    std::string bundle_;
    std::string shared_;  // the shared Applications folder as the tool names it
    // The counter gives each installer run its own script and transcript file names.
    int runs_ = 0;

    // A Developer ID release wrapped in "Install Vesk.app", signed as the installer, on an
    // attached image whose file name carries the claim.
    void SetUp() override {
        // Outside the simulated Mac nothing is built, and the fields stay empty.
        if (!inside_simulated_mac()) return;
        release_ = build_release(run_here, std::getenv("VESK_SIMULATED_ROOT"), environment_here(), work_.path(), true);
        ASSERT_FALSE(release_.bundle.empty());
        shared_ = std::string(settings::SHARED_APPLICATIONS);
        volume_ = work_ / "Volumes/Vesk";
        bundle_ = volume_ + "/Install Vesk.app";
        fs::create_directories(bundle_ + "/Contents/MacOS");
        fs::create_directories(bundle_ + "/Contents/Resources");
        // The package binary itself becomes the wrapper's executable, so the tool under test is
        // what starts when the bundle runs.
        fs::copy_file(VESK_PACKAGE_BINARY, bundle_ + "/Contents/MacOS/VeskInstaller");
        // This metadata names the direct-download app identifier and the release's version, build,
        // commit and tree, with arm64 as the only architecture.
        write_file(bundle_ + "/Contents/Info.plist",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" +
                       text_value("CFBundleIdentifier", std::string(settings::INSTALLER_IDENTIFIER)) +
                       text_value("CFBundleExecutable", "VeskInstaller") +
                       text_value("CFBundlePackageType", "APPL") +
                       text_value("VeskInstallerBundleIdentifier", std::string(settings::DIRECT_APP_IDENTIFIER)) +
                       text_value("VeskInstallerAppVersion", release_.version) +
                       text_value("VeskInstallerBuildNumber", release_.build) +
                       text_value("VeskInstallerSourceCommit", release_.commit) +
                       text_value("VeskInstallerSourceTree", release_.tree) +
                       "<key>VeskInstallerArchitectures</key><array><string>arm64</string></array></dict></plist>\n");
        // cp -a copies the release with its links and modes kept, so the embedded app's signature
        // still matches its files.
        ASSERT_EQ(std::system(("cp -a '" + release_.bundle + "' '" + bundle_ + "/Contents/Resources/Vesk.app'").c_str()),
                  0);
        const std::string identity = read_file(work_ / "kit/identities/developer-id.sha1");
        // The identity file's text is cut at its first space or newline to give the signing
        // identity, and the whole wrapper is signed with the installer identifier, so any file
        // changed afterward breaks its verification.
        const RunResult signed_bundle =
            run_here({"codesign", "--sign", identity.substr(0, identity.find_first_of(" \n")), "--identifier",
                      std::string(settings::INSTALLER_IDENTIFIER), "--options", "runtime", "--timestamp", bundle_},
                     environment_here(), work_.path());
        ASSERT_EQ(signed_bundle.status, 0) << signed_bundle.describe();
        attach(work_ / ("Vesk-" + CLAIM + ".dmg"));
    }

    void attach(const std::string& image) {
        fs::create_directories(simulated_root() + "/hdiutil");
        // The attachment is recorded as the image path, a tab and the canonical mount point;
        // without this file the tool finds no mounted image.
        write_file(simulated_root() + "/hdiutil/attached", image + "\t" + fs::canonical(volume_).string() + "\n");
    }

    // Where the transaction puts the app in a folder (its canonical path).
    static std::string installed_in(const std::string& folder) { return fs::canonical(folder).string() + "/Vesk.app"; }

    // An open that macOS answers with the app at `app`.
    static Value opened_at(const std::string& app) {
        // The opens list is answered in order, and each entry says what macOS reported for one
        // open request.
        return {{"result", "application"}, {"bundle", app}, {"executable", app + "/Contents/MacOS/vesk"}};
    }

    // Runs the installer bare under the script; the transcript's windows come back in `lines`.
    RunResult installer(Value script, const std::string& home, std::vector<std::string>& lines) {
        // Names are numbered per fixture, so earlier runs' transcripts stay on disk and never mix
        // into later results.
        const std::string name = "run-" + std::to_string(++runs_);
        script["home"] = home;
        write_file(work_ / (name + ".json"), formats::json::compact(script).value_or("{}"));
        Environment environment;
        // HOME from the test's environment is dropped here and replaced below, so each run sees
        // the home passed in, which the script also carries.
        for (auto& [key, value] : environment_here())
            if (key != "HOME") environment.emplace_back(key, value);
        environment.emplace_back("HOME", home);
        environment.emplace_back("VESK_UI_SCRIPT", work_ / (name + ".json"));
        environment.emplace_back("VESK_UI_TRANSCRIPT", work_ / (name + ".transcript"));
        fs::create_directories(home);
        // The tool is started with no arguments, the way opening the bundle starts it.
        RunResult result = run_here({bundle_ + "/Contents/MacOS/VeskInstaller"}, environment, work_.path());
        // A run that wrote no transcript yields no lines instead of failing on a missing file;
        // lines is overwritten on every call.
        lines = fs::exists(work_ / (name + ".transcript")) ? seen(work_ / (name + ".transcript"))
                                                          : std::vector<std::string>{};
        return result;
    }
};

// Turns the button answers into the JSON array that the script's alerts member holds; the tests
// rely on them being used in order.
Value responses(std::initializer_list<long> answers) {
    Value list = Value::array();
    for (long answer : answers) list.push_back(answer);
    return list;
}

TEST_F(GraphicalInstaller, InstallsThenReplacesThenRestoresWhenOpeningFails) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    fs::create_directories(simulated_root() + "/Applications");
    const std::string home = work_ / "home";
    const std::string app = installed_in(shared_);
    const std::string target = shared_ + "/Vesk.app";
    std::vector<std::string> lines;

    // A first install into the shared folder opens the app with the image's claim.
    Value script{{"alerts", responses({1000, 1000, 1000})}, {"opens", Value::array()}};
    script["opens"].push_back(opened_at(app));
    RunResult first = installer(script, home, lines);
    EXPECT_EQ(first.status, 0) << first.describe();
    EXPECT_EQ(joined_lines(lines), joined_lines({VERIFYING, SHARED_PROPOSAL}) + confirmed(target, false, WITH_CLAIM) +
                                       opened_alert(app));
    ASSERT_TRUE(fs::exists(app + "/Contents/MacOS/vesk"));

    // A second run replaces it, passes no claim and discards the previous app once the opened
    // one is verified.
    RunResult second = installer(script, home, lines);
    EXPECT_EQ(second.status, 0) << second.describe();
    EXPECT_EQ(joined_lines(lines),
              joined_lines({VERIFYING, SHARED_PROPOSAL}) + confirmed(target, true, "null") + opened_alert(app));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(fs::canonical(shared_))) left.push_back(entry.path().filename());
    // Only Vesk.app remains in the shared folder, so the replacement left no previous app or
    // transaction folder beside it.
    EXPECT_EQ(left, std::vector<std::string>{"Vesk.app"});

    // macOS cannot open the replacement: the previous app, held until now, goes back.
    struct stat before {};
    // The installed app's inode is recorded so the restore can be shown to move the same directory
    // back rather than write a new copy.
    ASSERT_EQ(stat(app.c_str(), &before), 0);
    // The answers in order are Continue, Replace and Open, then 1001 for Restore Previous Version
    // on the failure alert, then Done.
    Value failing{{"alerts", responses({1000, 1000, 1001, 1000})}, {"opens", Value::array()}};
    // The single open is answered with an error, which leads to the failure alert.
    failing["opens"].push_back(Value{{"result", "error"}});
    RunResult third = installer(failing, home, lines);
    EXPECT_EQ(third.status, 0) << third.describe();
    // Nine windows: verifying, proposal, confirmation, installing, opening, the open, the failure
    // alert, restoring and restored.
    ASSERT_EQ(lines.size(), 9u) << joined_lines(lines);
    EXPECT_EQ(lines[2], "alert: Replace Vesk? | Replace and Open Vesk at " + target +
                            "? | [\"Replace and Open\",\"Cancel\"] -> 1000");
    EXPECT_EQ(lines[5], "open: null");
    const std::string failed = "alert: Vesk is installed | macOS could not open Vesk.\n\nThe installed app is at " +
                               app + ".\n\nYour previous app is preserved at " + fs::canonical(shared_).string() +
                               "/.Vesk-previous-";
    // The preserved folder's name has a part after .Vesk-previous- that the test does not fix, so
    // the alert is matched by its prefix and suffix only.
    EXPECT_TRUE(lines[6].starts_with(failed)) << lines[6];
    EXPECT_TRUE(lines[6].ends_with(
        "/Vesk.app. | [\"Try Again\",\"Restore Previous Version\",\"Done\"] -> 1001"))
        << lines[6];
    EXPECT_EQ(lines[7], "progress: Restoring your previous version of Vesk\u2026");
    EXPECT_EQ(lines[8], "alert: Vesk was restored | Your previous version of Vesk is back at " + app +
                            ". | [\"Done\"] -> 1000");
    struct stat after {};
    ASSERT_EQ(stat(app.c_str(), &after), 0);
    // The same inode shows that the held previous app was moved back into place.
    EXPECT_EQ(after.st_ino, before.st_ino);
    left.clear();
    for (const auto& entry : fs::directory_iterator(fs::canonical(shared_))) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"Vesk.app"});
}

TEST_F(GraphicalInstaller, AFolderOnTheImageFailsAndTryAgainInstallsInTheAccountsFolder) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    // No shared Applications folder this account could write to.
    const std::string home = work_ / "home";
    // No shared Applications folder is created in the simulated root, so the tool proposes the
    // account's own Applications folder.
    const std::string folder = home + "/Applications";
    const std::string app = home + "/Applications/Vesk.app";
    // The answers are Choose Folder on the first proposal, Try Again after the refusal, then
    // Continue, Install and Open, and Done.
    Value script{{"alerts", responses({1001, 1000, 1000, 1000, 1000})},
                 {"panels", Value::array()},
                 {"opens", Value::array()}};
    // The panel answers with the image's own volume, which the tool must refuse.
    script["panels"].push_back(Value{{"path", volume_}});
    script["opens"].push_back(opened_at(app));
    std::vector<std::string> lines;
    RunResult run = installer(script, home, lines);
    EXPECT_EQ(run.status, 0) << run.describe();
    const std::string proposal = "alert: Install Vesk | This Mac account can't add apps to the Applications folder, "
                                 "so Vesk will be installed in " +
                                 folder + ". | [\"Continue\",\"Choose Folder\u2026\",\"Cancel\"] -> ";
    EXPECT_EQ(joined_lines(lines),
              joined_lines({
                  VERIFYING,
                  proposal + "1001",
                  "panel: " + folder,
                  "alert: Vesk could not be installed | Choose an installation folder outside the source disk "
                  "image | [\"Try Again\",\"Cancel\"] -> 1000",
                  proposal + "1000",
              }) + confirmed(app, false, WITH_CLAIM) + opened_alert(installed_in(folder)));
    EXPECT_TRUE(fs::exists(app + "/Contents/MacOS/vesk"));
    // Nothing is written onto the image itself.
    EXPECT_FALSE(fs::exists(volume_ + "/Vesk.app"));
}

TEST_F(GraphicalInstaller, AnAppStoreCopyIsLeftAloneAndASeparateCopyGoesToTheAccountsFolder) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    const std::string store = simulated_root() + "/Applications/Vesk.app";
    // A _MASReceipt inside the shared copy marks that copy as the store app.
    write_file(store + "/Contents/_MASReceipt/receipt", "store");
    const std::string home = work_ / "home";
    const std::string app = home + "/Applications/Vesk.app";
    // 1000 picks Install a Separate Copy, and the other two answers confirm and close.
    Value script{{"alerts", responses({1000, 1000, 1000})}, {"opens", Value::array()}};
    script["opens"].push_back(opened_at(app));
    std::vector<std::string> lines;
    RunResult run = installer(script, home, lines);
    EXPECT_EQ(run.status, 0) << run.describe();
    EXPECT_EQ(joined_lines(lines),
              joined_lines({
                  VERIFYING,
                  "alert: Keep Vesk from the App Store? | Vesk from the App Store is installed at " + shared_ +
                      "/Vesk.app. This installer never changes that copy.\n\nInstalling a separate copy puts Vesk "
                      "in " +
                      home + "/Applications as well. Both copies will exist, and macOS may open either one when you "
                             "open Vesk. | [\"Install a Separate Copy\",\"Keep the App Store Copy\"] -> 1000",
              }) + confirmed(app, false, "null") + opened_alert(installed_in(home + "/Applications")));
    // (The store copy counts as an earlier installation: no attribution link.)
    EXPECT_EQ(read_file(store + "/Contents/_MASReceipt/receipt"), "store");
    std::vector<std::string> shared;
    for (const auto& entry : fs::directory_iterator(simulated_root() + "/Applications/Vesk.app/Contents"))
        shared.push_back(entry.path().filename());
    // The store copy's Contents still holds only the receipt folder, so the installer wrote
    // nothing into it.
    EXPECT_EQ(shared, std::vector<std::string>{"_MASReceipt"});

    // Keeping the store copy ends the installer without a change.
    fs::remove_all(home + "/Applications");
    Value keep{{"alerts", responses({1001})}};
    RunResult kept = installer(keep, home, lines);
    EXPECT_EQ(kept.status, 0) << kept.describe();
    // Two windows only: verifying and the keep-or-install alert.
    EXPECT_EQ(lines.size(), 2u) << joined_lines(lines);
    EXPECT_FALSE(fs::exists(home + "/Applications"));
}

TEST_F(GraphicalInstaller, AnInstallerThatFailsItsOwnVerificationStopsBeforeAnyChange) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    fs::create_directories(simulated_root() + "/Applications");
    const std::string home = work_ / "home";
    // The breaches run in order and add up: the second re-attaches the image the first detached,
    // then adds a file to the already signed wrapper.
    const struct {
        const char* name;
        std::function<void()> breach;
        std::string message;  // its beginning
    } cases[] = {
        {"not on an image", [&] { fs::remove(simulated_root() + "/hdiutil/attached"); },
         "Original installer helper is not on a mounted disk image"},
        {"a file added after signing",
         [&] {
             attach(work_ / ("Vesk-" + CLAIM + ".dmg"));
             write_file(bundle_ + "/Contents/Resources/added", "x");
         },
         "/usr/bin/codesign: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.breach();
        std::vector<std::string> lines;
        // One answer is enough, for the Close button on the failure alert.
        RunResult run = installer(Value{{"alerts", responses({1000})}}, home, lines);
        EXPECT_EQ(run.status, 1) << run.describe();
        EXPECT_TRUE(run.standard_error.starts_with(c.message)) << run.describe();
        ASSERT_EQ(lines.size(), 2u) << joined_lines(lines);
        EXPECT_EQ(lines[0], VERIFYING);
        EXPECT_TRUE(lines[1].starts_with("alert: Vesk could not be installed | " + c.message)) << lines[1];
        EXPECT_TRUE(lines[1].ends_with(" | [\"Close\"] -> 1000")) << lines[1];
        // Each failure is reported both on standard error and in a single alert, and neither
        // Applications folder gains anything.
        EXPECT_TRUE(fs::is_empty(simulated_root() + "/Applications"));
        EXPECT_FALSE(fs::exists(home + "/Applications"));
    }
}

}  // namespace
}  // namespace package::testing
