// AppKit, Foundation and CoreGraphics through the Objective-C runtime. Built only on a Mac.
#include <Block.h>
#include <CoreFoundation/CoreFoundation.h>
#include <CoreGraphics/CoreGraphics.h>
#include <pthread.h>

#include <string>

#include "darwin/apple/objc.hpp"
#include "darwin/platform.hpp"

// Foundation's C function; its header is Objective-C.
extern "C" id NSHomeDirectory(void);

namespace package::darwin {

namespace {

using objc::send;
using objc::send_class;

// Four doubles in the layout of a CGRect where CGFloat is double, so a rectangle can be passed by
// value through the message sends.
struct CGRectArgument {
    double x, y, width, height;
};

// Copies an NSString's UTF-8 bytes; a nil string or a null UTF8String gives none, so callers can
// tell a missing value from an empty one.
std::optional<std::string> text_of(id string) {
    if (!string) return std::nullopt;
    const char* bytes = send<const char*>(string, "UTF8String");
    if (!bytes) return std::nullopt;
    return std::string(bytes);
}

// A nil URL gives none; a URL whose path cannot be read still gives a result, with no path.
std::optional<Url> url_of(id url) {
    if (!url) return std::nullopt;
    Url result;
    result.is_file = send<BOOL>(url, "isFileURL");
    result.path = text_of(send(url, "path"));
    return result;
}

// The constructor adopts a retain the caller has already taken, so every caller sends retain
// first, and the destructor gives it back. Each query asks the live object, so is_terminated can
// change between calls.
class RunningApp : public Application {
public:
    explicit RunningApp(id application) : application_(application) {}  // takes one retain
    ~RunningApp() override { objc::release(application_); }
    bool is_terminated() override { return send<BOOL>(application_, "isTerminated"); }
    std::optional<Url> bundle_url() override { return url_of(send(application_, "bundleURL")); }
    std::optional<Url> executable_url() override { return url_of(send(application_, "executableURL")); }

private:
    id application_;
};

// Owns the window it is given and releases it in the destructor, and keeps its own retain of the
// shared application and of the mode string. Callers alternate wait_for_event, which blocks until
// an event is queued or the time runs out, with run, which lets the session handle what is queued;
// destroying the session ends it.
class Session : public ModalSession {
public:
    Session(id window) : window_(window) {
        application_ = send<id>(send_class("NSApplication", "sharedApplication"), "retain");
        mode_ = send(send_class("NSString", "alloc"), "initWithUTF8String:", "NSModalPanelRunLoopMode");
        session_ = send<void*>(application_, "beginModalSessionForWindow:", window_);
    }
    // The session ends before the window is hidden and released, so AppKit never holds a session
    // on a window this object has already let go of.
    ~Session() override {
        send<void>(application_, "endModalSession:", session_);
        send<void>(window_, "orderOut:", static_cast<id>(nullptr));
        objc::release(window_);
        objc::release(application_);
        objc::release(mode_);
    }
    // Waits at most seconds from now; for example, 0.1 returns after a tenth of a second even if
    // nothing arrives.
    void wait_for_event(double seconds) override {
        id until = send_class("NSDate", "dateWithTimeIntervalSinceNow:", seconds);
        // Every event type, not dequeued: the session's own run takes it.
        send<id>(application_, "nextEventMatchingMask:untilDate:inMode:dequeue:", ~0ULL, until, mode_, NO);
    }
    // Handles the pending events once and returns; the response code is discarded.
    void run() override { send<long>(application_, "runModalSession:", session_); }

private:
    id window_;
    id application_ = nullptr;
    id mode_ = nullptr;
    void* session_ = nullptr;
};

// Returns the window with its alloc/init retain, which the caller takes over. The window is not
// released on close, so the caller's release is the one that frees it.
id progress_window(std::string_view title, std::string_view message) {
    const CGRectArgument content{0, 0, 360, 104};
    id window = send<id>(send_class("NSWindow", "alloc"), "initWithContentRect:styleMask:backing:defer:", content,
                         1UL /* titled */, 2UL /* buffered */, NO);
    send<void>(window, "setReleasedWhenClosed:", NO);
    send<void>(window, "setTitle:", objc::string(std::string(title).c_str()));
    id label = send_class("NSTextField", "labelWithString:", objc::string(std::string(message).c_str()));
    send<void>(label, "setFrame:", CGRectArgument{20, 60, 320, 20});
    id indicator = send(send_class("NSProgressIndicator", "alloc"), "initWithFrame:", CGRectArgument{20, 26, 320, 20});
    send<void>(indicator, "setIndeterminate:", YES);
    send<void>(indicator, "startAnimation:", static_cast<id>(nullptr));
    if (id content_view = send(window, "contentView")) {
        send<void>(content_view, "addSubview:", label);
        send<void>(content_view, "addSubview:", indicator);
    }
    // The content view now holds the indicator, so its alloc/init retain is dropped; the label
    // came from a convenience constructor and is not released here.
    objc::release(indicator);
    send<void>(window, "center");
    return window;
}

id string_array(const std::vector<std::string>& texts) {
    id array = send_class("NSMutableArray", "array");
    for (const auto& text : texts) send<void>(array, "addObject:", objc::string(text.c_str()));
    return array;
}

// A missing key, a value that is not a number, or a number CFNumberGetValue cannot convert exactly
// to 64 bits gives none.
std::optional<std::int64_t> number_of(CFDictionaryRef entry, CFStringRef key) {
    const void* value = CFDictionaryGetValue(entry, key);
    if (!value || CFGetTypeID(value) != CFNumberGetTypeID()) return std::nullopt;
    std::int64_t number = 0;
    if (!CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt64Type, &number)) return std::nullopt;
    return number;
}

class AppKitPlatform : public Platform {
public:
    bool is_main_thread() override { return pthread_main_np() != 0; }

    // Sets the regular activation policy (0) and ignores its result, then finishes launching and
    // brings the app to the front.
    void start_application() override {
        id application = send_class("NSApplication", "sharedApplication");
        send<BOOL>(application, "setActivationPolicy:", 0L);
        send<void>(application, "finishLaunching");
        send<void>(application, "activate");
    }

    // The Session takes over the retain that progress_window returns.
    std::unique_ptr<ModalSession> progress_session(std::string_view title, std::string_view message) override {
        return std::make_unique<Session>(progress_window(title, message));
    }

    void run_loop(double seconds) override {
        send<void>(send_class("NSRunLoop", "currentRunLoop"), "runUntilDate:",
                   send_class("NSDate", "dateWithTimeIntervalSinceNow:", seconds));
    }

    // URLWithString: returns nil for text it cannot parse, which makes this false.
    bool makes_url(std::string_view text) override {
        return send_class("NSURL", "URLWithString:", objc::string(std::string(text).c_str())) != nullptr;
    }

    // Opens the application bundle on its own or with urls, and reports back through completion
    // once macOS finishes, possibly on another thread.
    void open_application(const std::string& application, const std::optional<std::vector<std::string>>& urls,
                          const OpenConfiguration& configuration, OpenCompletion completion) override {
        id app_url = send_class("NSURL", "fileURLWithPath:isDirectory:", objc::string(application.c_str()), YES);
        id open = send_class("NSWorkspaceOpenConfiguration", "configuration");
        send<void>(open, "setActivates:", configuration.activates ? YES : NO);
        if (!configuration.arguments.empty()) send<void>(open, "setArguments:", string_array(configuration.arguments));
        // The completion goes on the heap because it must outlive this call; the handler deletes
        // it after its single run.
        auto* held = new OpenCompletion(std::move(completion));
        void (^handler)(id, id) = ^(id running, id error) {
            std::shared_ptr<Application> opened;
            // The retain is taken here because RunningApp adopts one; only whether error was set
            // is passed on.
            if (running) opened = std::make_shared<RunningApp>(send<id>(running, "retain"));
            (*held)(std::move(opened), error != nullptr);
            delete held;
        };
        // The copy keeps the block alive past this frame; the workspace copies what it keeps, so
        // the local copy is released once the request is made.
        void (^copied)(id, id) = Block_copy(handler);
        id workspace = send<id>(send_class("NSWorkspace", "sharedWorkspace"), "retain");
        if (urls) {
            id list = send_class("NSMutableArray", "array");
            for (const auto& text : *urls)
                send<void>(list, "addObject:", send_class("NSURL", "URLWithString:", objc::string(text.c_str())));
            send<void>(workspace, "openURLs:withApplicationAtURL:configuration:completionHandler:", list, app_url, open,
                       copied);
        } else {
            send<void>(workspace, "openApplicationAtURL:configuration:completionHandler:", app_url, open, copied);
        }
        objc::release(workspace);
        Block_release(copied);
    }

    // Null from CoreGraphics gives none for the whole list. An entry that is not a dictionary is
    // skipped, while a listed window with a missing or wrong-typed field keeps that field as none.
    std::optional<std::vector<WindowInfo>> window_list() override {
        CFArrayRef list = CGWindowListCopyWindowInfo(kCGWindowListOptionOnScreenOnly | kCGWindowListExcludeDesktopElements,
                                                     kCGNullWindowID);
        if (!list) return std::nullopt;
        std::vector<WindowInfo> windows;
        for (CFIndex i = 0; i < CFArrayGetCount(list); ++i) {
            const void* item = CFArrayGetValueAtIndex(list, i);
            if (!item || CFGetTypeID(item) != CFDictionaryGetTypeID()) continue;
            auto entry = static_cast<CFDictionaryRef>(item);
            WindowInfo info;
            info.owner_pid = number_of(entry, kCGWindowOwnerPID);
            info.layer = number_of(entry, kCGWindowLayer);
            const void* bounds = CFDictionaryGetValue(entry, kCGWindowBounds);
            CGRect rect;
            if (bounds && CFGetTypeID(bounds) == CFDictionaryGetTypeID() &&
                CGRectMakeWithDictionaryRepresentation(static_cast<CFDictionaryRef>(bounds), &rect))
                info.bounds = Rect{rect.origin.x, rect.origin.y, rect.size.width, rect.size.height};
            windows.push_back(info);
        }
        // The list came from a Copy function, so it is owned here and released after the loop.
        CFRelease(list);
        return windows;
    }

    // Nothing matching and a nil result both give an empty vector. Each element gets its own
    // retain for RunningApp, so it outlives the autoreleased array.
    std::vector<std::shared_ptr<Application>> running_applications(std::string_view bundle_identifier) override {
        id found = send_class("NSRunningApplication", "runningApplicationsWithBundleIdentifier:",
                              objc::string(std::string(bundle_identifier).c_str()));
        std::vector<std::shared_ptr<Application>> result;
        const unsigned long count = found ? send<unsigned long>(found, "count") : 0;
        for (unsigned long i = 0; i < count; ++i)
            result.push_back(std::make_shared<RunningApp>(send<id>(send<id>(found, "objectAtIndex:", i), "retain")));
        return result;
    }

    // Returns runModal's code; AppKit gives 1000 for the first added button, 1001 for the second,
    // and so on.
    long alert(std::string_view title, std::string_view text, const std::vector<std::string>& buttons) override {
        id alert = send(send_class("NSAlert", "alloc"), "init");
        send<void>(alert, "setMessageText:", objc::string(std::string(title).c_str()));
        send<void>(alert, "setInformativeText:", objc::string(std::string(text).c_str()));
        for (const auto& button : buttons) send<id>(alert, "addButtonWithTitle:", objc::string(button.c_str()));
        const long response = send<long>(alert, "runModal");
        objc::release(alert);
        return response;
    }

    // Lets the user pick one existing or new directory, starting in panel.directory. Any response
    // but 1 (confirmed) gives a default PanelChoice.
    PanelChoice folder_panel(const FolderPanel& panel) override {
        id open = send_class("NSOpenPanel", "openPanel");
        send<void>(open, "setTitle:", objc::string(panel.title.c_str()));
        send<void>(open, "setMessage:", objc::string(panel.message.c_str()));
        send<void>(open, "setPrompt:", objc::string(panel.prompt.c_str()));
        send<void>(open, "setCanChooseDirectories:", YES);
        send<void>(open, "setCanChooseFiles:", NO);
        send<void>(open, "setAllowsMultipleSelection:", NO);
        send<void>(open, "setCanCreateDirectories:", YES);
        send<void>(open, "setDirectoryURL:",
                   send_class("NSURL", "fileURLWithPath:isDirectory:", objc::string(panel.directory.c_str()), YES));
        if (send<long>(open, "runModal") != 1) return {};
        return {true, url_of(send(open, "URL"))};
    }

    // Falls back to "/" when there is no home string or it has no UTF-8 bytes.
    std::string home_directory() override {
        return text_of(NSHomeDirectory()).value_or("/");
    }
};

}  // namespace

// C++ builds the single instance on the first call and makes that thread-safe; this version never
// returns an error.
macos::Result<Platform*> platform() {
    static AppKitPlatform instance;
    return &instance;
}

}  // namespace package::darwin
