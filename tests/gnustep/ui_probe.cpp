// Runs the installer's AppKit user-interface layer on GNUstep, for the display test beside it.
// GNUstep opens every command-line word as a document, so the probe takes its words from the
// environment: VESK_UI_PROBE is one of
//   progress   the progress window while a worker waits for VESK_UI_PROBE_DIRECTORY/release
//   alert      a three-button alert; prints its response
//   panel      the folder panel opened at VESK_UI_PROBE_DIRECTORY; prints the choice
//   workspace  the Apple-only calls; prints what each answered
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <string>

#include "darwin/apple/appkit_workspace.hpp"
#include "darwin/apple/objc.hpp"
#include "darwin/progress.hpp"

namespace {

using namespace package;
using darwin::objc::send;
using darwin::objc::send_class;

// What GNUstep's AppKit lacks and the layer calls: NSTextField's label constructor, added here as
// the plain text field it stands for.
id label_with_string(id self, SEL, id text) {
    id field = send(send(self, "alloc"), "initWithFrame:", darwin::objc::Rectangle{0, 0, 0, 0});
    send<void>(field, "setStringValue:", text);
    send<void>(field, "setEditable:", static_cast<BOOL>(NO));
    send<void>(field, "setSelectable:", static_cast<BOOL>(NO));
    send<void>(field, "setBezeled:", static_cast<BOOL>(NO));
    send<void>(field, "setDrawsBackground:", static_cast<BOOL>(NO));
    return send(field, "autorelease");
}

// Counts the passes of the modal loop, to show that the main thread kept pumping.
class CountedSession : public darwin::ModalSession {
public:
    CountedSession(std::unique_ptr<darwin::ModalSession> inner, std::atomic<long>& passes)
        : inner_(std::move(inner)), passes_(passes) {}
    void wait_for_event(double seconds) override { inner_->wait_for_event(seconds); }
    void run() override {
        inner_->run();
        ++passes_;
    }

private:
    std::unique_ptr<darwin::ModalSession> inner_;
    std::atomic<long>& passes_;
};

// The whole AppKit platform as GNUstep runs it; only the main-thread test is GNUstep's own, since
// Linux has no pthread_main_np.
class GnustepPlatform : public darwin::AppKitPlatform {
public:
    std::atomic<long> passes{0};
    bool is_main_thread() override { return send_class<BOOL>("NSThread", "isMainThread"); }
    std::unique_ptr<darwin::ModalSession> progress_session(std::string_view title, std::string_view message) override {
        return std::make_unique<CountedSession>(AppKitUi::progress_session(title, message), passes);
    }
};

// What the Apple-only half answers here, one line each.
int workspace(GnustepPlatform& platform) {
    platform.start_application();
    std::printf("main thread test: %s\n", platform.AppKitPlatform::is_main_thread() ? "yes" : "unavailable");
    std::printf("window list: %s\n", platform.window_list() ? "listed" : "none");
    const auto running = platform.running_applications("app.vesk.nowhere");
    if (running) std::printf("running: %zu\n", running->size());
    else std::printf("running: %s\n", running.error().text().c_str());
    std::printf("registered: %s\n", platform.application_url("app.vesk.nowhere") ? "found" : "none");
    bool answered = false, failed = false;
    platform.open_application("/Applications/Vesk.app", std::nullopt, {}, [&](std::shared_ptr<darwin::Application> app, bool error) {
        answered = true;
        failed = error && !app;
    });
    std::printf("open: %s\n", answered ? (failed ? "failed" : "opened") : "pending");
    return 0;
}

int progress(GnustepPlatform& platform, const std::string& directory) {
    const std::string release = directory + "/release";
    auto value = darwin::progress::while_working<int>(platform, "Install Vesk", "Installing Vesk…", [&]() -> macos::Result<int> {
        std::printf("worker started\n");
        std::fflush(stdout);
        while (access(release.c_str(), F_OK) != 0 || platform.passes.load() < 10) usleep(20000);
        return 42;
    });
    std::printf("progress returned %d after %ld passes\n", value ? *value : -1, platform.passes.load());
    return value ? 0 : 1;
}

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

int run() {
    const std::string mode = environment("VESK_UI_PROBE");
    const std::string directory = environment("VESK_UI_PROBE_DIRECTORY");
    const darwin::objc::Pool pool;
    id application = send_class("NSApplication", "sharedApplication");
    send<void>(application, "finishLaunching");
    class_addMethod(object_getClass(darwin::objc::class_named("NSTextField")), sel_registerName("labelWithString:"),
                    reinterpret_cast<IMP>(label_with_string), "@@:@");
    GnustepPlatform platform;
    if (mode == "progress") return progress(platform, directory);
    if (mode == "workspace") return workspace(platform);
    if (mode == "alert") {
        const long response = platform.alert("Vesk is installed", "Vesk is open from /Applications/Vesk.app.",
                                             {"Try Again", "Restore Previous Version", "Done"});
        std::printf("response %ld\n", response);
        return 0;
    }
    if (mode == "panel") {
        const auto choice = platform.folder_panel({"Install Vesk", "Choose where to install Vesk.", "Choose Folder", directory});
        if (!choice.confirmed) std::printf("cancelled\n");
        else std::printf("chosen %s %s\n", choice.url && choice.url->is_file ? "file" : "other",
                         choice.url && choice.url->path ? choice.url->path->c_str() : "(none)");
        return 0;
    }
    std::fprintf(stderr, "VESK_UI_PROBE must be progress, alert, panel or workspace\n");
    return 2;
}

}  // namespace

int main() { return run(); }
