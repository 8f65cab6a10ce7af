/*
 * Drives the AppKit calls that AppKitUi shares: a titled progress window with a label and an
 * indeterminate bar, the modal session that runs it, run-loop spins, URL parsing, alerts, a
 * single-folder chooser and the home directory. Each AppKitUi method, and each Session method but
 * the constructor, opens an autorelease pool first, so objects that convenience constructors
 * return autoreleased are freed when that call returns. Session owns the window that
 * progress_session hands it. Callers alternate wait_for_event and run, and destroying the session
 * ends it and hides the window.
 */
#include "darwin/apple/appkit_ui.hpp"

#include <string>

#include "darwin/apple/objc.hpp"

// Foundation's C function; its header is Objective-C.
extern "C" id NSHomeDirectory(void);

namespace package::darwin {

namespace {

using objc::Rectangle;
using objc::send;
using objc::send_class;

constexpr unsigned long TITLED = 1;
constexpr unsigned long BUFFERED = 2;
// Every bit set, so nextEventMatchingMask: matches all event types.
constexpr unsigned long long EVERY_EVENT = ~0ULL;
// What NSOpenPanel's runModal returns when the user confirms.
constexpr long PANEL_CONFIRMED = 1;

std::optional<std::string> text_of(id string) {
    if (!string) return std::nullopt;
    const char* bytes = send<const char*>(string, "UTF8String");
    if (!bytes) return std::nullopt;
    return std::string(bytes);
}

// An autoreleased NSString; the std::string copy supplies the terminating null that a string_view
// may lack.
id string(std::string_view text) { return objc::string(std::string(text).c_str()); }

id progress_window(std::string_view title, std::string_view message) {
    id window = send(send_class("NSWindow", "alloc"), "initWithContentRect:styleMask:backing:defer:",
                     Rectangle{0, 0, 360, 104}, TITLED, BUFFERED, static_cast<BOOL>(NO));
    send<void>(window, "setReleasedWhenClosed:", static_cast<BOOL>(NO));
    send<void>(window, "setTitle:", string(title));
    id label = send_class("NSTextField", "labelWithString:", string(message));
    send<void>(label, "setFrame:", Rectangle{20, 60, 320, 20});
    id indicator = send(send_class("NSProgressIndicator", "alloc"), "initWithFrame:", Rectangle{20, 26, 320, 20});
    send<void>(indicator, "setIndeterminate:", static_cast<BOOL>(YES));
    send<void>(indicator, "startAnimation:", static_cast<id>(nullptr));
    if (id content = send(window, "contentView")) {
        send<void>(content, "addSubview:", label);
        send<void>(content, "addSubview:", indicator);
    }
    // The content view retains the indicator, so its alloc/init retain is dropped; the label is
    // autoreleased and is drained by the caller's pool.
    objc::release(indicator);
    send<void>(window, "center");
    return window;
}

class Session : public ModalSession {
public:
    // application_ is declared before session_, so it is initialised first and can receive
    // beginModalSessionForWindow:.
    explicit Session(id window)
        : window_(window),
          application_(send(send_class("NSApplication", "sharedApplication"), "retain")),
          mode_(send(send_class("NSString", "alloc"), "initWithUTF8String:", "NSModalPanelRunLoopMode")),
          session_(send<void*>(application_, "beginModalSessionForWindow:", window_)) {}

    ~Session() override {
        // Drains whatever ending the session and hiding the window autorelease.
        const objc::Pool pool;
        send<void>(application_, "endModalSession:", session_);
        send<void>(window_, "orderOut:", static_cast<id>(nullptr));
        objc::release(window_);
        objc::release(application_);
        objc::release(mode_);
    }

    void wait_for_event(double seconds) override {
        const objc::Pool pool;
        id until = send_class("NSDate", "dateWithTimeIntervalSinceNow:", seconds);
        // Not dequeued: the session's own run takes the event.
        send(application_, "nextEventMatchingMask:untilDate:inMode:dequeue:", EVERY_EVENT, until, mode_,
             static_cast<BOOL>(NO));
    }

    void run() override {
        const objc::Pool pool;
        send<long>(application_, "runModalSession:", session_);
    }

private:
    id window_;
    id application_;
    id mode_;
    void* session_;
};

}  // namespace

// Session takes over the window's retain; the pool frees the label and the other autoreleased
// objects made while the window is built.
std::unique_ptr<ModalSession> AppKitUi::progress_session(std::string_view title, std::string_view message) {
    const objc::Pool pool;
    return std::make_unique<Session>(progress_window(title, message));
}

void AppKitUi::run_loop(double seconds) {
    const objc::Pool pool;
    send<void>(send_class("NSRunLoop", "currentRunLoop"), "runUntilDate:",
               send_class("NSDate", "dateWithTimeIntervalSinceNow:", seconds));
}

bool AppKitUi::makes_url(std::string_view text) {
    const objc::Pool pool;
    return send_class("NSURL", "URLWithString:", string(text)) != nullptr;
}

long AppKitUi::alert(std::string_view title, std::string_view text, const std::vector<std::string>& buttons) {
    const objc::Pool pool;
    id alert = send(send_class("NSAlert", "alloc"), "init");
    send<void>(alert, "setMessageText:", string(title));
    send<void>(alert, "setInformativeText:", string(text));
    for (const auto& button : buttons) send(alert, "addButtonWithTitle:", string(button));
    const long response = send<long>(alert, "runModal");
    objc::release(alert);
    return response;
}

PanelChoice AppKitUi::folder_panel(const FolderPanel& panel) {
    const objc::Pool pool;
    id open = send_class("NSOpenPanel", "openPanel");
    send<void>(open, "setTitle:", string(panel.title));
    send<void>(open, "setMessage:", string(panel.message));
    send<void>(open, "setPrompt:", string(panel.prompt));
    send<void>(open, "setCanChooseDirectories:", static_cast<BOOL>(YES));
    send<void>(open, "setCanChooseFiles:", static_cast<BOOL>(NO));
    send<void>(open, "setAllowsMultipleSelection:", static_cast<BOOL>(NO));
    send<void>(open, "setCanCreateDirectories:", static_cast<BOOL>(YES));
    send<void>(open, "setDirectoryURL:",
               send_class("NSURL", "fileURLWithPath:isDirectory:", string(panel.directory), static_cast<BOOL>(YES)));
    if (send<long>(open, "runModal") != PANEL_CONFIRMED) return {};
    id url = send(open, "URL");
    // A confirmed panel with no URL still reports the choice, but with no Url.
    if (!url) return {true, std::nullopt};
    return {true, Url{static_cast<bool>(send<BOOL>(url, "isFileURL")), text_of(send(url, "path"))}};
}

std::string AppKitUi::home_directory() {
    const objc::Pool pool;
    // "/" when NSHomeDirectory gives nil or a string with no UTF-8 bytes.
    return text_of(NSHomeDirectory()).value_or("/");
}

}  // namespace package::darwin
