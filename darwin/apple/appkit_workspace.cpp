// The Apple-only half of the platform. No Apple header is included: the few C functions and
// constants it calls are declared here, weak, so that the file also builds and links on Linux,
// where they are absent (null) and each call fails as its caller reports.
#include "darwin/apple/appkit_workspace.hpp"

#include <cstdint>
#include <string>

#include "darwin/apple/objc.hpp"

extern "C" {
// The main-thread test of the Mac's threads library.
int pthread_main_np(void) __attribute__((weak));

// Core Foundation and CoreGraphics as the window list needs them; every reference is an opaque
// pointer, CFIndex a long and CFTypeID an unsigned long, as on the Mac.
long CFArrayGetCount(const void* array) __attribute__((weak));
const void* CFArrayGetValueAtIndex(const void* array, long index) __attribute__((weak));
const void* CFDictionaryGetValue(const void* dictionary, const void* key) __attribute__((weak));
unsigned long CFGetTypeID(const void* object) __attribute__((weak));
unsigned long CFNumberGetTypeID(void) __attribute__((weak));
unsigned long CFDictionaryGetTypeID(void) __attribute__((weak));
unsigned char CFNumberGetValue(const void* number, long type, void* value) __attribute__((weak));
void CFRelease(const void* object) __attribute__((weak));
struct VeskRect {
    double x, y, width, height;
};
const void* CGWindowListCopyWindowInfo(std::uint32_t option, std::uint32_t relative_to) __attribute__((weak));
bool CGRectMakeWithDictionaryRepresentation(const void* dictionary, VeskRect* rect) __attribute__((weak));
extern const void* const kCGWindowOwnerPID __attribute__((weak));
extern const void* const kCGWindowLayer __attribute__((weak));
extern const void* const kCGWindowBounds __attribute__((weak));

// The class of blocks that live for the whole program, which the blocks runtime never copies or frees.
extern void* _NSConcreteGlobalBlock[32] __attribute__((weak));
}

namespace package::darwin {

namespace {

using objc::send;
using objc::send_class;

// CoreGraphics' window-list options and Core Foundation's 64-bit integer type.
constexpr std::uint32_t ON_SCREEN_ONLY = 1u << 0;
constexpr std::uint32_t EXCLUDE_DESKTOP_ELEMENTS = 1u << 4;
constexpr long SINT64_TYPE = 4;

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

// The completion handler of an open request, laid out as the blocks runtime lays out a block
// (isa, flags, reserved, invoke, descriptor, then what it holds), so that no compiler support
// for blocks is needed. It is a global block: the runtime neither copies nor frees it.
struct BlockDescriptor {
    unsigned long reserved;
    unsigned long size;
    const char* signature;
};

struct OpenHandler {
    void* isa;
    int flags;
    int reserved;
    void (*invoke)(OpenHandler*, id, id);
    const BlockDescriptor* descriptor;
    OpenCompletion* completion;
};

constexpr int BLOCK_IS_GLOBAL = 1 << 28;
constexpr int BLOCK_HAS_SIGNATURE = 1 << 30;
constexpr BlockDescriptor OPEN_HANDLER{0, sizeof(OpenHandler), "v24@?0@8@16"};

// Runs once, on a thread of macOS's choosing. The handler itself stays allocated: the runtime may
// still read its flags when it lets go of it.
void open_finished(OpenHandler* handler, id running, id error) {
    std::shared_ptr<Application> opened;
    if (running) opened = std::make_shared<RunningApp>(running);
    OpenCompletion* completion = handler->completion;
    handler->completion = nullptr;
    if (!completion) return;
    (*completion)(std::move(opened), error != nullptr);
    delete completion;
}

std::optional<std::int64_t> number_of(const void* entry, const void* key) {
    const void* value = CFDictionaryGetValue(entry, key);
    if (!value || CFGetTypeID(value) != CFNumberGetTypeID()) return std::nullopt;
    std::int64_t number = 0;
    if (!CFNumberGetValue(value, SINT64_TYPE, &number)) return std::nullopt;
    return number;
}

}  // namespace

bool AppKitPlatform::is_main_thread() { return pthread_main_np && pthread_main_np() != 0; }

void AppKitPlatform::start_application() {
    const objc::Pool pool;
    id application = send_class("NSApplication", "sharedApplication");
    // GNUstep has neither start-up call; a Mac has both.
    if (objc::responds(application, "setActivationPolicy:")) send<BOOL>(application, "setActivationPolicy:", 0L);
    send<void>(application, "finishLaunching");
    if (objc::responds(application, "activate")) send<void>(application, "activate");
}

void AppKitPlatform::open_application(const std::string& application,
                                      const std::optional<std::vector<std::string>>& urls,
                                      const OpenConfiguration& configuration, OpenCompletion completion) {
    const objc::Pool pool;
    id workspace = send_class("NSWorkspace", "sharedWorkspace");
    const char* opening = urls ? "openURLs:withApplicationAtURL:configuration:completionHandler:"
                               : "openApplicationAtURL:configuration:completionHandler:";
    id open = objc::class_named("NSWorkspaceOpenConfiguration");
    // Without the configuration class, the open method or the blocks runtime nothing can open.
    if (!objc::responds(open, "configuration") || !objc::responds(workspace, opening) || !_NSConcreteGlobalBlock) {
        completion(nullptr, true);
        return;
    }
    open = send(open, "configuration");
    send<void>(open, "setActivates:", static_cast<BOOL>(configuration.activates));
    if (!configuration.arguments.empty()) {
        id arguments = send_class("NSMutableArray", "array");
        for (const auto& argument : configuration.arguments) send<void>(arguments, "addObject:", string(argument));
        send<void>(open, "setArguments:", arguments);
    }
    auto* handler = new OpenHandler{_NSConcreteGlobalBlock, BLOCK_IS_GLOBAL | BLOCK_HAS_SIGNATURE, 0, open_finished,
                                    &OPEN_HANDLER, new OpenCompletion(std::move(completion))};
    id block = reinterpret_cast<id>(handler);
    id app_url = send_class("NSURL", "fileURLWithPath:isDirectory:", string(application), static_cast<BOOL>(YES));
    if (urls) {
        id list = send_class("NSMutableArray", "array");
        for (const auto& text : *urls) send<void>(list, "addObject:", send_class("NSURL", "URLWithString:", string(text)));
        send<void>(workspace, opening, list, app_url, open, block);
    } else {
        send<void>(workspace, opening, app_url, open, block);
    }
}

std::optional<std::vector<WindowInfo>> AppKitPlatform::window_list() {
    if (!CGWindowListCopyWindowInfo || !CFArrayGetCount || !CGRectMakeWithDictionaryRepresentation) return std::nullopt;
    const void* list = CGWindowListCopyWindowInfo(ON_SCREEN_ONLY | EXCLUDE_DESKTOP_ELEMENTS, 0);
    if (!list) return std::nullopt;
    std::vector<WindowInfo> windows;
    for (long i = 0; i < CFArrayGetCount(list); ++i) {
        const void* entry = CFArrayGetValueAtIndex(list, i);
        if (!entry || CFGetTypeID(entry) != CFDictionaryGetTypeID()) continue;
        WindowInfo info;
        info.owner_pid = number_of(entry, kCGWindowOwnerPID);
        info.layer = number_of(entry, kCGWindowLayer);
        const void* bounds = CFDictionaryGetValue(entry, kCGWindowBounds);
        VeskRect rect{};
        if (bounds && CFGetTypeID(bounds) == CFDictionaryGetTypeID() && CGRectMakeWithDictionaryRepresentation(bounds, &rect))
            info.bounds = Rect{rect.x, rect.y, rect.width, rect.height};
        windows.push_back(info);
    }
    CFRelease(list);
    return windows;
}

macos::Result<std::vector<RunningApplication>> AppKitPlatform::running_applications(std::string_view bundle_identifier) {
    const objc::Pool pool;
    id running = objc::class_named("NSRunningApplication");
    if (!objc::responds(running, "runningApplicationsWithBundleIdentifier:"))
        return macos::invalid("Could not inspect running applications");
    id found = send(running, "runningApplicationsWithBundleIdentifier:", string(std::string(bundle_identifier)));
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

std::optional<Url> AppKitPlatform::application_url(std::string_view bundle_identifier) {
    const objc::Pool pool;
    id workspace = send_class("NSWorkspace", "sharedWorkspace");
    if (!objc::responds(workspace, "URLForApplicationWithBundleIdentifier:")) return std::nullopt;
    return url_of(send(workspace, "URLForApplicationWithBundleIdentifier:", string(std::string(bundle_identifier))));
}

macos::Result<Platform*> platform() {
    static AppKitPlatform instance;
    return &instance;
}

Platform& workspace() { return **platform(); }

}  // namespace package::darwin
