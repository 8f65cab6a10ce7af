#pragma once
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "darwin/platform.hpp"
#include "formats/json.hpp"
#include "packaging/settings.hpp"

namespace package::darwin {

// The platform of a machine without AppKit: every answer comes from a JSON script and every call
// is written to a transcript, one compact JSON object a line.
//
// The script is an object; every member is optional:
//   "main_thread": false            the main-thread test fails
//   "home": "/Users/a"              the home directory (else $HOME)
//   "alerts": [1000, 1002]          responses in order; when they run out, the last button
//   "panels": [{"path": "/x"}, {"cancel": true}, {"url": "https://x"}, {"no_path": true}]
//   "opens": [{"result": "application", "delay": 0.2, "bundle": "/A.app",
//              "executable": "/A.app/Contents/MacOS/a", "terminated": false},
//             {"result": "error"}, {"result": "none"}, {"result": "never"}, {"result": "dropped"},
//             {"result": "late", "bundle": ...}]   an application whose completion arrives only
//             once the platform ends, after any wait for it has given up
//             opens beyond the list answer "never"
//   "registered": {"bundle.identifier": {"path": "/A.app"}}   or {"no_path": true}; absent: none
//   "windows": [{"pid": 12, "bounds": {"x": 0, "y": 0, "width": 10, "height": 10}, "layer": 0}]
//             or null when the window server gives no list; absent: the simulated window
//             server's records (settings::WINDOW_SERVER_STATE, written by simulated-mac/simulator)
// The running applications come from the simulated workspace's state file (by default
// settings::RUNNING_APPLICATIONS_STATE): a JSON array of {"bundle_identifier", "bundle_path",
// "executable_path", "pid", "terminated"}, only the identifier required; no file means nothing runs.
class ScriptedPlatform : public Platform {
public:
    // `transcript` is a file to append to, or empty to keep the transcript in memory only.
    static macos::Result<std::unique_ptr<ScriptedPlatform>> from_file(const std::string& script,
                                                                     const std::string& transcript);
    explicit ScriptedPlatform(formats::json::Value script, std::string transcript = {},
                              std::string workspace_state = std::string(settings::RUNNING_APPLICATIONS_STATE));
    ~ScriptedPlatform() override;

    bool is_main_thread() override;
    void start_application() override;
    std::unique_ptr<ModalSession> progress_session(std::string_view title, std::string_view message) override;
    void run_loop(double seconds) override;
    bool makes_url(std::string_view text) override;
    void open_application(const std::string& application, const std::optional<std::vector<std::string>>& urls,
                          const OpenConfiguration& configuration, OpenCompletion completion) override;
    std::optional<std::vector<WindowInfo>> window_list() override;
    macos::Result<std::vector<RunningApplication>> running_applications(std::string_view bundle_identifier) override;
    std::optional<Url> application_url(std::string_view bundle_identifier) override;
    long alert(std::string_view title, std::string_view text, const std::vector<std::string>& buttons) override;
    PanelChoice folder_panel(const FolderPanel& panel) override;
    std::string home_directory() override;

    // Every call so far, in order.
    std::vector<formats::json::Value> transcript() const;
    // Applications handed out by opens that are still alive (none leak after a late completion).
    static long live_applications();

    void record(formats::json::Value entry);

private:
    formats::json::Value script_;
    std::string transcript_path_;
    std::string workspace_state_;
    mutable std::mutex mutex_;
    std::vector<formats::json::Value> transcript_;
    std::size_t next_alert_ = 0;
    std::size_t next_panel_ = 0;
    std::size_t next_open_ = 0;
    std::vector<std::thread> completions_;
    std::condition_variable ending_;
    bool ended_ = false;
    std::vector<OpenCompletion> never_;
};

}  // namespace package::darwin
