#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packaging/macos/error.hpp"

// The few macOS user-interface and workspace services the installer and the smoke test use,
// behind one small interface. On a Mac it is AppKit and CoreGraphics; elsewhere a scripted
// implementation answers from a script and writes a transcript.
namespace package::darwin {

// What a URL object tells its caller: whether it is a file URL and, if it has one, its path.
struct Url {
    bool is_file = false;
    std::optional<std::string> path;
};

// A retained running application; releasing the value releases it.
class Application {
public:
    virtual ~Application() = default;
    virtual bool is_terminated() = 0;
    virtual std::optional<Url> bundle_url() = 0;
    virtual std::optional<Url> executable_url() = 0;
};

// An open request's completion: the application macOS returned (or none) and whether it reported
// an error. It may run on any thread, at most once; it may also be dropped without running.
using OpenCompletion = std::function<void(std::shared_ptr<Application> application, bool error)>;

struct OpenConfiguration {
    bool activates = true;
    std::vector<std::string> arguments;
};

// A modal session over a window: waiting for an event and running the session are one pass of
// the progress loop; ending the session orders the window out and releases it.
class ModalSession {
public:
    virtual ~ModalSession() = default;
    // Waits at most `seconds` for an event of any type, without dequeuing it.
    virtual void wait_for_event(double seconds) = 0;
    virtual void run() = 0;
};

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
};

// One instance of an app as the workspace lists it; a field is absent when the workspace gives none.
struct RunningApplication {
    bool terminated = false;
    std::optional<std::string> bundle_path;      // the path of its bundle's file URL
    std::optional<std::string> executable_path;  // the path of its executable's file URL
    std::optional<std::int64_t> pid;
};

// One entry of the window server's list; a field is absent when the entry lacks it or holds
// another type.
struct WindowInfo {
    std::optional<std::int64_t> owner_pid;
    std::optional<Rect> bounds;
    std::optional<std::int64_t> layer;
};

struct FolderPanel {
    std::string title;
    std::string message;
    std::string prompt;
    std::string directory;  // where the panel opens
};

// The panel's answer: cancelled (no URL), or the URL of the chosen folder.
struct PanelChoice {
    bool confirmed = false;
    std::optional<Url> url;
};

class Platform {
public:
    virtual ~Platform() = default;

    virtual bool is_main_thread() = 0;
    // The shared application with the regular activation policy, launched and activated.
    virtual void start_application() = 0;

    // The progress window (titled, 360 by 104, a label and an indeterminate bar), shown modally.
    virtual std::unique_ptr<ModalSession> progress_session(std::string_view title, std::string_view message) = 0;
    // Runs the current run loop for `seconds`.
    virtual void run_loop(double seconds) = 0;

    // Whether the text makes a URL object at all.
    virtual bool makes_url(std::string_view text) = 0;
    // Starts opening the app (with the URLs, when given) and returns at once.
    virtual void open_application(const std::string& application, const std::optional<std::vector<std::string>>& urls,
                                  const OpenConfiguration& configuration, OpenCompletion completion) = 0;

    // The on-screen windows without desktop elements; none when the window server gives no list.
    virtual std::optional<std::vector<WindowInfo>> window_list() = 0;
    // The instances of the app with this bundle identifier, terminated ones included; the one source
    // of running apps for --install, the graphical installer and the smoke test.
    virtual macos::Result<std::vector<RunningApplication>> running_applications(std::string_view bundle_identifier) = 0;
    // Where the workspace has an app of that identifier registered; none when it has none.
    virtual std::optional<Url> application_url(std::string_view bundle_identifier) = 0;

    // A modal alert; the first button answers 1000, the second 1001, the third 1002.
    virtual long alert(std::string_view title, std::string_view text, const std::vector<std::string>& buttons) = 0;
    // A directories-only open panel without multiple selection, folder creation allowed.
    virtual PanelChoice folder_panel(const FolderPanel& panel) = 0;
    virtual std::string home_directory() = 0;
};

// The platform of this process: AppKit on a Mac; elsewhere the script that VESK_UI_SCRIPT names,
// with the transcript written to VESK_UI_TRANSCRIPT.
macos::Result<Platform*> platform();

// The platform for what needs no display (the running applications): the same AppKit platform on a
// Mac; elsewhere the script's platform when VESK_UI_SCRIPT names one, else one without a script.
Platform& workspace();

}  // namespace package::darwin
