// The Apple-only half of the platform: start-up, the workspace, the window server and the
// running applications. Built only on a Mac.
#include <Block.h>
#include <CoreFoundation/CoreFoundation.h>
#include <CoreGraphics/CoreGraphics.h>
#include <pthread.h>

#include <string>

#include "darwin/apple/appkit_ui.hpp"
#include "darwin/apple/objc.hpp"

namespace package::darwin {

namespace {

using objc::send;
using objc::send_class;

std::optional<std::string> text_of(id string) {
    if (!string) return std::nullopt;
    const char* bytes = send<const char*>(string, "UTF8String");
    if (!bytes) return std::nullopt;
    return std::string(bytes);
}

std::optional<Url> url_of(id url) {
    if (!url) return std::nullopt;
    return Url{static_cast<bool>(send<BOOL>(url, "isFileURL")), text_of(send(url, "path"))};
}

// The path of a file URL; none for another URL or none at all.
std::optional<std::string> file_path(id url) {
    const std::optional<Url> found = url_of(url);
    if (!found || !found->is_file) return std::nullopt;
    return found->path;
}

id string(const std::string& text) { return objc::string(text.c_str()); }

// Holds one retain of an NSRunningApplication.
class RunningApp : public Application {
public:
    explicit RunningApp(id application) : application_(send(application, "retain")) {}
    ~RunningApp() override { objc::release(application_); }
    bool is_terminated() override { return send<BOOL>(application_, "isTerminated"); }
    std::optional<Url> bundle_url() override {
        const objc::Pool pool;
        return url_of(send(application_, "bundleURL"));
    }
    std::optional<Url> executable_url() override {
        const objc::Pool pool;
        return url_of(send(application_, "executableURL"));
    }

private:
    id application_;
};

std::optional<std::int64_t> number_of(CFDictionaryRef entry, CFStringRef key) {
    const void* value = CFDictionaryGetValue(entry, key);
    if (!value || CFGetTypeID(value) != CFNumberGetTypeID()) return std::nullopt;
    std::int64_t number = 0;
    if (!CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt64Type, &number)) return std::nullopt;
    return number;
}

class AppKitPlatform : public AppKitUi {
public:
    bool is_main_thread() override { return pthread_main_np() != 0; }

    void start_application() override {
        const objc::Pool pool;
        id application = send_class("NSApplication", "sharedApplication");
        send<BOOL>(application, "setActivationPolicy:", 0L);
        send<void>(application, "finishLaunching");
        send<void>(application, "activate");
    }

    void open_application(const std::string& application, const std::optional<std::vector<std::string>>& urls,
                          const OpenConfiguration& configuration, OpenCompletion completion) override {
        const objc::Pool pool;
        id app_url = send_class("NSURL", "fileURLWithPath:isDirectory:", string(application), static_cast<BOOL>(YES));
        id open = send_class("NSWorkspaceOpenConfiguration", "configuration");
        send<void>(open, "setActivates:", static_cast<BOOL>(configuration.activates));
        if (!configuration.arguments.empty()) {
            id arguments = send_class("NSMutableArray", "array");
            for (const auto& argument : configuration.arguments) send<void>(arguments, "addObject:", string(argument));
            send<void>(open, "setArguments:", arguments);
        }
        // The completion runs once, on a thread of macOS's choosing; the heap copy lives until then.
        auto* held = new OpenCompletion(std::move(completion));
        void (^handler)(id, id) = ^(id running, id error) {
            std::shared_ptr<Application> opened;
            if (running) opened = std::make_shared<RunningApp>(running);
            (*held)(std::move(opened), error != nullptr);
            delete held;
        };
        void (^copied)(id, id) = Block_copy(handler);
        id workspace = send_class("NSWorkspace", "sharedWorkspace");
        if (urls) {
            id list = send_class("NSMutableArray", "array");
            for (const auto& text : *urls) send<void>(list, "addObject:", send_class("NSURL", "URLWithString:", string(text)));
            send<void>(workspace, "openURLs:withApplicationAtURL:configuration:completionHandler:", list, app_url, open,
                       copied);
        } else {
            send<void>(workspace, "openApplicationAtURL:configuration:completionHandler:", app_url, open, copied);
        }
        Block_release(copied);
    }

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
        CFRelease(list);
        return windows;
    }

    macos::Result<std::vector<RunningApplication>> running_applications(std::string_view bundle_identifier) override {
        const objc::Pool pool;
        id found = send_class("NSRunningApplication", "runningApplicationsWithBundleIdentifier:",
                              string(std::string(bundle_identifier)));
        if (!found) return macos::invalid("Could not inspect running applications");
        std::vector<RunningApplication> result;
        const unsigned long count = send<unsigned long>(found, "count");
        for (unsigned long i = 0; i < count; ++i) {
            id application = send(found, "objectAtIndex:", i);
            RunningApplication entry;
            entry.terminated = send<BOOL>(application, "isTerminated");
            entry.bundle_path = file_path(send(application, "bundleURL"));
            entry.executable_path = file_path(send(application, "executableURL"));
            // -1 for an instance without a process.
            if (const int pid = send<int>(application, "processIdentifier"); pid > 0) entry.pid = pid;
            result.push_back(std::move(entry));
        }
        return result;
    }

    std::optional<Url> application_url(std::string_view bundle_identifier) override {
        const objc::Pool pool;
        id workspace = send_class("NSWorkspace", "sharedWorkspace");
        return url_of(send(workspace, "URLForApplicationWithBundleIdentifier:", string(std::string(bundle_identifier))));
    }
};

}  // namespace

macos::Result<Platform*> platform() {
    static AppKitPlatform instance;
    return &instance;
}

}  // namespace package::darwin
