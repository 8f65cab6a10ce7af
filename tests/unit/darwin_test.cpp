/*
 * Tests the macOS-facing layer against a ScriptedPlatform, which is driven by a JSON script and
 * records every call it receives into a transcript. The tests cover five things: progress windows
 * that run a step on a worker thread, launching the app with its path and claim checks, resolving
 * observed file URLs, detecting visible windows from window metadata, and listing running
 * applications from a JSON state file. Each test builds a fresh platform from its own script. The
 * `calls` helper reduces the transcript to call names, so tests can compare the order of platform
 * calls as a plain list.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "darwin/progress.hpp"
#include "darwin/scripted/scripted_platform.hpp"
#include "darwin/window_observation.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"
#include "vesk_package/launch.hpp"

namespace package {
namespace {

using darwin::ScriptedPlatform;
using formats::json::Value;
using vesk_package::LaunchError;

// A claim of exactly 64 lowercase characters, the one length the launch checks accept; the table
// below refuses 63 and 65.
const std::string CLAIM(64, 'a');

// Takes only the "call" field of each transcript entry, in recorded order, so the sequence of
// platform calls can be compared as strings.
std::vector<std::string> calls(const ScriptedPlatform& platform) {
    std::vector<std::string> names;
    for (const Value& entry : platform.transcript()) names.push_back(entry.at("call").get<std::string>());
    return names;
}

TEST(ProgressWindow, StepRunsOnAWorkerWhileTheSessionIsPumped) {
    ScriptedPlatform platform(Value::object());
    const auto main_thread = std::this_thread::get_id();
    // The step sleeps for 120 ms, so the session has to keep pumping while it waits; the check
    // inside the lambda fails the test if while_working ran the step on the calling thread.
    auto value = darwin::progress::while_working<int>(platform, "Install Vesk", "Installing Vesk…", [&]() -> macos::Result<int> {
        EXPECT_NE(std::this_thread::get_id(), main_thread);
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        return 7;
    });
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, 7);
    // One step makes exactly three platform calls: open the window, pump progress, close it.
    EXPECT_EQ(calls(platform), (std::vector<std::string>{"progress_window", "progress", "progress_closed"}));
    EXPECT_EQ(platform.transcript().front().at("title"), "Install Vesk");
    EXPECT_EQ(platform.transcript().front().at("width"), 360);

    // A step that finishes at once still opens and closes its session; failures pass unchanged.
    auto failed = darwin::progress::while_working<int>(platform, "Install Vesk", "Verifying Vesk…",
                                                       [] -> macos::Result<int> { return macos::invalid("no"); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "no");
    // The transcript accumulates over both runs on the same platform, so the count is three calls
    // from the first step plus three from the failing one; this shows an immediate failure still
    // opened, pumped and closed its window.
    EXPECT_EQ(calls(platform).size(), 6u);
}

TEST(ProgressWindow, AThrowingStepBecomesAnError) {
    ScriptedPlatform platform(Value::object());
    // The exception thrown on the worker is caught and turned into an error, with its what() text
    // after a fixed prefix, so it never escapes the thread.
    auto thrown = darwin::progress::while_working<int>(platform, "Install Vesk", "Opening Vesk…", []() -> macos::Result<int> {
        throw std::runtime_error("disk vanished");
    });
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().text(), "The installer step stopped unexpectedly: disk vanished");
}

// One launch case: the JSON script for the platform, the path and optional claim passed to launch,
// and the expected error, where an empty expectation means the launch must succeed.
struct LaunchRow {
    std::string name;
    Value script;
    std::string path;
    std::optional<std::string> claim;
    std::optional<LaunchError> expected;
};

TEST(Launch, RefusalsAndMacOSAnswers) {
    testing::TempDir directory;
    const std::string app = directory / "Vesk.app";
    std::filesystem::create_directories(app + "/Contents/MacOS");
    testing::write_file(app + "/Contents/MacOS/vesk", "");
    // The success script answers the open with an application after 0.05 s and reports the bundle
    // and executable paths that the success rows check.
    const Value opened{{"opens", {{{"result", "application"}, {"delay", 0.05}, {"bundle", app},
                                   {"executable", app + "/Contents/MacOS/vesk"}}}}};
    // The rows split into refusals that come before any platform call (wrong thread, bad path, bad
    // claim shape) and answers from the open itself; the claim rows show that only exactly 64
    // lowercase characters, with no slash, pass.
    const std::vector<LaunchRow> rows = {
        {"opened with a claim", opened, app, CLAIM, std::nullopt},
        {"opened without a claim", opened, app, std::nullopt, std::nullopt},
        {"off the main thread", {{"main_thread", false}}, app, std::nullopt, LaunchError::MainThread},
        {"relative path", opened, "Vesk.app", std::nullopt, LaunchError::InvalidPath},
        {"NUL in path", opened, std::string("/A\0B", 4), std::nullopt, LaunchError::InvalidPath},
        {"non-UTF-8 path", opened, "/A\xff", std::nullopt, LaunchError::InvalidPath},
        {"63-character claim", opened, app, std::string(63, 'a'), LaunchError::InvalidLink},
        {"65-character claim", opened, app, std::string(65, 'a'), LaunchError::InvalidLink},
        {"upper-case claim", opened, app, std::string(63, 'a') + "A", LaunchError::InvalidLink},
        {"claim with a slash", opened, app, std::string(63, 'a') + "/", LaunchError::InvalidLink},
        {"error", {{"opens", {{{"result", "error"}}}}}, app, std::nullopt, LaunchError::OpenFailed},
        {"no application", {{"opens", {{{"result", "none"}}}}}, app, std::nullopt, LaunchError::OpenFailed},
        {"never", {{"opens", {{{"result", "never"}}}}}, app, std::nullopt, LaunchError::NotConfirmed},
        {"completion dropped", {{"opens", {{{"result", "dropped"}}}}}, app, std::nullopt, LaunchError::NoApplication},
    };
    for (const auto& row : rows) {
        ScriptedPlatform platform(row.script);
        // Only an open that never completes may reach the wait's end.
        const auto wait = row.expected == LaunchError::NotConfirmed ? std::chrono::milliseconds(300)
                                                                    : std::chrono::milliseconds(testing::WAIT_BOUND);
        auto launched = vesk_package::launch(platform, row.path, row.claim, wait);
        if (!row.expected) {
            ASSERT_TRUE(launched) << row.name << ": " << vesk_package::message(launched.error());
            EXPECT_EQ(launched->bundle(), app) << row.name;
            EXPECT_EQ(launched->executable(), app + "/Contents/MacOS/vesk") << row.name;
            EXPECT_EQ(launched->terminated(), false);
            const Value open = platform.transcript().front();
            // With a claim, launch passes the same attribution URL both as the single argument and
            // as the URL list; without a claim the arguments are empty and urls is null.
            const Value arguments = row.claim ? Value::array({"vesk-rust://attribution?claim=" + *row.claim}) : Value::array();
            EXPECT_EQ(open.at("arguments"), arguments) << row.name;
            EXPECT_EQ(open.at("urls"), row.claim ? arguments : Value(nullptr)) << row.name;
        } else {
            ASSERT_FALSE(launched) << row.name;
            EXPECT_EQ(launched.error(), *row.expected) << row.name;
            const bool opened_anything = !calls(platform).empty();
            // Checks on thread, path and claim must return before touching the platform, so their
            // transcript stays empty; every other error comes after a recorded open call.
            const bool refused_early = *row.expected == LaunchError::MainThread || *row.expected == LaunchError::InvalidPath ||
                                       *row.expected == LaunchError::InvalidLink;
            EXPECT_EQ(opened_anything, !refused_early) << row.name;
        }
    }
    EXPECT_EQ(vesk_package::message(LaunchError::NotConfirmed), "macOS did not confirm opening Vesk in time.");
}

// The "late" answer completes only after the 50 ms wait has run out, so launch reports
// NotConfirmed and has to discard the application that arrives afterwards.
TEST(Launch, LateCompletionIsDroppedAndReleasesItsApplication) {
    {
        ScriptedPlatform platform(Value{{"opens", {{{"result", "late"}, {"bundle", "/A.app"}}}}});
        auto launched = vesk_package::launch(platform, "/A.app", std::nullopt, std::chrono::milliseconds(50));
        ASSERT_FALSE(launched);
        EXPECT_EQ(launched.error(), LaunchError::NotConfirmed);
    }  // the platform waits for its completion thread here
    // A count of zero live applications after the platform is destroyed shows that the late
    // completion's application was released.
    EXPECT_EQ(ScriptedPlatform::live_applications(), 0);
}

// observed_path returns a path only for a file URL that has a path and whose file exists; a
// non-file URL, a URL with no path, a missing file or no URL at all each give nullopt.
TEST(Launch, ObservedPathNeedsAResolvableFileUrl) {
    testing::TempDir directory;
    testing::write_file(directory / "x", "");
    EXPECT_EQ(vesk_package::observed_path(darwin::Url{true, directory / "x"}), directory.path() + "/x");
    EXPECT_EQ(vesk_package::observed_path(darwin::Url{true, directory / "gone"}), std::nullopt);
    EXPECT_EQ(vesk_package::observed_path(darwin::Url{false, directory / "x"}), std::nullopt);
    EXPECT_EQ(vesk_package::observed_path(darwin::Url{true, std::nullopt}), std::nullopt);
    EXPECT_EQ(vesk_package::observed_path(std::nullopt), std::nullopt);
}

// Only pid 12 is asked about. A window counts when its pid is the number 12 (not the string "12"),
// its layer is 0 and its bounds have nonzero width; the fourth row shows a window without bounds
// is skipped while a later matching window still counts.
TEST(WindowObservation, OnlyALayerZeroWindowWithAFrameCounts) {
    auto window = [](Value pid, Value bounds, Value layer) {
        Value w = Value::object();
        if (!pid.is_null()) w["pid"] = pid;
        if (!bounds.is_null()) w["bounds"] = bounds;
        if (!layer.is_null()) w["layer"] = layer;
        return w;
    };
    const Value frame{{"x", 0}, {"y", 0}, {"width", 100.5}, {"height", 80}};
    const Value empty{{"x", 0}, {"y", 0}, {"width", 0}, {"height", 80}};
    struct Row {
        Value windows;
        macos::Result<bool> expected;
    };
    const std::vector<Row> rows = {
        {Value::array({window(12, frame, 0)}), true},
        {Value::array({window(13, frame, 0)}), false},
        {Value::array({window(12, empty, 0), window(12, frame, 3), window("12", frame, 0)}), false},
        {Value::array({window(12, nullptr, 0), window(12, frame, 0)}), true},
        {Value(nullptr), macos::invalid("WindowServer metadata is unavailable")},
    };
    for (const auto& row : rows) {
        ScriptedPlatform platform(Value{{"windows", row.windows}});
        EXPECT_EQ(darwin::window_observation::has_visible_window(platform, 12), row.expected) << row.windows.dump();
    }
    ScriptedPlatform platform(Value::object());
    // Zero and negative PIDs get their own error, distinct from the error for unavailable
    // metadata.
    for (int pid : {0, -1})
        EXPECT_EQ(darwin::window_observation::has_visible_window(platform, pid),
                  macos::Result<bool>(macos::invalid("Invalid window owner PID")));
}

TEST(Workspace, RunningApplicationsComeFromTheSimulatedWorkspaceState) {
    testing::TempDir dir;
    const std::string state = dir / "running-applications.json";
    // The third constructor argument is the state file path; building a new platform on every call
    // makes each answer reread the file.
    const auto answer = [&](std::string_view identifier) {
        ScriptedPlatform platform(Value::object(), "", state);
        return platform.running_applications(identifier);
    };
    EXPECT_EQ(answer("app.vesk").value().size(), 0u);  // no file: nothing runs
    // Of the three entries, the "app.other" one is filtered out by identifier and the terminated
    // one is kept with its missing fields empty, which leaves two results in file order.
    testing::write_file(state, R"([{"bundle_identifier": "app.vesk", "bundle_path": "/Applications/Vesk.app",
        "executable_path": "/Applications/Vesk.app/Contents/MacOS/vesk", "pid": 412},
        {"bundle_identifier": "app.vesk", "terminated": true}, {"bundle_identifier": "app.other"}])");
    const auto found = answer("app.vesk").value();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_FALSE(found[0].terminated);
    EXPECT_EQ(found[0].bundle_path, "/Applications/Vesk.app");
    EXPECT_EQ(found[0].executable_path, "/Applications/Vesk.app/Contents/MacOS/vesk");
    EXPECT_EQ(found[0].pid, 412);
    EXPECT_TRUE(found[1].terminated);
    EXPECT_FALSE(found[1].bundle_path);
    EXPECT_FALSE(found[1].pid);
    // A top-level object, an entry without bundle_identifier, and text that is not JSON each give
    // the same generic error rather than a partial list.
    for (const char* broken : {"{}", "[{\"bundle_path\": \"/A.app\"}]", "not json"}) {
        testing::write_file(state, broken);
        EXPECT_EQ(answer("app.vesk").error().text(), "Could not inspect running applications") << broken;
    }
    // An empty state path is an error, unlike a path to a file that does not exist, which means
    // nothing is running.
    ScriptedPlatform unset(Value::object(), "", "");
    EXPECT_EQ(unset.running_applications("app.vesk").error().text(), "Could not inspect running applications");
}

}  // namespace
}  // namespace package
