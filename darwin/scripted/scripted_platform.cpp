/*
 * Implements the platform without a display. Each call appends a JSON entry to an in-memory
 * transcript, and to a transcript file when one is named, and takes its answer from a parsed JSON
 * script. Separate counters step through the script's opens, alerts and panels in call order,
 * under the one mutex that also guards the transcript. Open completions run on threads the
 * platform keeps and joins when it is destroyed. Running applications come from a workspace state
 * file; window lists come from the script or, when it has no "windows" key, from lock-held record
 * files.
 */
#include "darwin/scripted/scripted_platform.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "packaging/macos/files.hpp"
#include "packaging/settings.hpp"
#include "platform/descriptor.hpp"

namespace package::darwin {

namespace {

using formats::json::Value;

// Each ScriptedApplication constructor increments this and each destructor decrements it, so
// live_applications reports how many are still held anywhere in the process.
std::atomic<long> LIVE_APPLICATIONS{0};

// An application built from one "opens" script entry; it keeps a copy of that entry and reads its
// flag and URLs from it on each query.
class ScriptedApplication : public Application {
public:
    ScriptedApplication(ScriptedPlatform& platform, Value answer) : platform_(platform), answer_(std::move(answer)) {
        ++LIVE_APPLICATIONS;
    }
    ~ScriptedApplication() override { --LIVE_APPLICATIONS; }

    // This is the only query of the application that is recorded; when the entry has no
    // "terminated" value, the application counts as running.
    bool is_terminated() override {
        const bool terminated = formats::json::bool_member(answer_, "terminated").value_or(false);
        platform_.record({{"call", "is_terminated"}, {"terminated", terminated}});
        return terminated;
    }
    std::optional<Url> bundle_url() override { return url("bundle"); }
    std::optional<Url> executable_url() override { return url("executable"); }

private:
    // A string under the key becomes a file URL with that path; an absent key gives no URL at all,
    // not a URL without a path.
    std::optional<Url> url(std::string_view key) const {
        const auto path = formats::json::string_member(answer_, key);
        if (!path) return std::nullopt;
        return Url{true, std::string(*path)};
    }
    ScriptedPlatform& platform_;
    Value answer_;
};

// Stands in for the modal progress window. Construction and destruction bracket the session in the
// transcript, and each wait just sleeps, so run_modal polls at the interval it asks for.
class ScriptedSession : public ModalSession {
public:
    ScriptedSession(ScriptedPlatform& platform, std::string message) : platform_(platform), message_(std::move(message)) {
        platform_.record({{"call", "progress"}, {"message", message_}});
    }
    ~ScriptedSession() override { platform_.record({{"call", "progress_closed"}, {"message", message_}}); }
    void wait_for_event(double seconds) override {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
    void run() override {}

private:
    ScriptedPlatform& platform_;
    std::string message_;
};

Value strings(const std::vector<std::string>& texts) {
    Value array = Value::array();
    for (const auto& text : texts) array.push_back(text);
    return array;
}

// A pid or layer that is absent stays unset. Bounds are kept only when all four numbers are
// present: {x:0, y:0, width:10} gives no bounds.
WindowInfo window_of(const Value& window) {
    WindowInfo info;
    info.owner_pid = formats::json::signed_member(window, "pid");
    info.layer = formats::json::signed_member(window, "layer");
    if (const Value* bounds = formats::json::object_member(window, "bounds")) {
        auto number = [&](std::string_view key) {
            // A float is tried first, then an integer, so a width of 5 becomes 5.0.
            if (auto f = formats::json::float_member(*bounds, key)) return f;
            if (auto i = formats::json::signed_member(*bounds, key)) return std::optional<double>(double(*i));
            return std::optional<double>();
        };
        auto x = number("x"), y = number("y"), w = number("width"), h = number("height");
        if (x && y && w && h) info.bounds = Rect{*x, *y, *w, *h};
    }
    return info;
}

// The simulated window server's records: a record counts while its owner holds the file's lock,
// so a process that was killed leaves no window behind. No folder means no windows.
std::optional<std::vector<WindowInfo>> window_server_list() {
    // Each record is read up to 65536 bytes.
    constexpr std::uint64_t RECORD_LIMIT = 65536;
    std::vector<WindowInfo> list;
    const std::string folder(settings::WINDOW_SERVER_STATE);
    if (folder.empty()) return list;
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    // A missing folder means no windows. Any other failure to open it means the window server
    // gives no list at all.
    if (error) {
        if (error == std::errc::no_such_file_or_directory) return list;
        return std::nullopt;
    }
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        // Only names made entirely of digits are records; every other file is ignored.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // O_NOFOLLOW skips symbolic links and O_NONBLOCK keeps the open from waiting; a file that
        // cannot be opened is skipped.
        platform::Descriptor fd(::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (!fd) continue;
        // If the shared lock is granted, no owner holds an exclusive lock, so the record is stale
        // and is skipped; any failure other than EWOULDBLOCK is skipped too. Only a record whose
        // owner still holds the lock counts.
        if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0 || errno != EWOULDBLOCK) continue;
        auto bytes = macos::read_up_to(fd.get(), RECORD_LIMIT);
        // A read failure on a live record makes the whole list unavailable rather than partial.
        if (!bytes) return std::nullopt;
        auto parsed = formats::json::parse(*bytes);
        // A record that is not JSON still counts as one window, with every field unset.
        list.push_back(parsed ? window_of(*parsed) : WindowInfo{});
    }
    return list;
}

}  // namespace

// The platform is built once and then reused. A failure caches nothing, so a later call reads the
// environment again.
macos::Result<Platform*> platform() {
    static std::unique_ptr<ScriptedPlatform> instance;
    if (instance) return instance.get();
    const char* script = std::getenv("VESK_UI_SCRIPT");
    if (!script || !*script) return macos::invalid("The graphical installer needs a display");
    const char* transcript = std::getenv("VESK_UI_TRANSCRIPT");
    // A missing transcript variable becomes an empty path, which record treats as keeping entries
    // in memory only.
    instance = TRY(ScriptedPlatform::from_file(script, transcript ? transcript : ""));
    return instance.get();
}

// Otherwise one process-wide platform with an empty script answers, so each method falls back to
// its defaults.
Platform& workspace() {
    if (auto scripted = platform()) return **scripted;
    static ScriptedPlatform bare{Value::object()};
    return bare;
}

macos::Result<std::unique_ptr<ScriptedPlatform>> ScriptedPlatform::from_file(const std::string& script,
                                                                            const std::string& transcript) {
    const std::string bytes = TRY(macos::whole_text(script));
    auto parsed = formats::json::parse(bytes);
    if (!parsed) return macos::invalid(fmt::format("The user interface script is not JSON: {}", parsed.error().text));
    return std::make_unique<ScriptedPlatform>(std::move(*parsed), transcript);
}

ScriptedPlatform::ScriptedPlatform(Value script, std::string transcript, std::string workspace_state)
    : script_(std::move(script)), transcript_path_(std::move(transcript)), workspace_state_(std::move(workspace_state)) {}

// Setting ended_ under the mutex and then notifying releases the completions that wait for the
// "late" result. Every completion thread is then joined, so none outlives the platform it
// captured. Completions kept in never_ are destroyed without running.
ScriptedPlatform::~ScriptedPlatform() {
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    ending_.notify_all();
    for (auto& thread : completions_) thread.join();
}

// The file is reopened in append mode for each entry, one compact JSON line per entry. Writing
// under the mutex keeps lines from different threads from interleaving; an entry that cannot be
// made compact is written as {}.
void ScriptedPlatform::record(Value entry) {
    std::lock_guard lock(mutex_);
    if (!transcript_path_.empty()) {
        std::ofstream out(transcript_path_, std::ios::app);
        out << formats::json::compact(entry).value_or("{}") << '\n';
    }
    transcript_.push_back(std::move(entry));
}

// Returns a copy taken under the lock, so it stays consistent while completion threads are
// recording.
std::vector<Value> ScriptedPlatform::transcript() const {
    std::lock_guard lock(mutex_);
    return transcript_;
}

long ScriptedPlatform::live_applications() { return LIVE_APPLICATIONS.load(); }

// Without a "main_thread" boolean in the script, the caller counts as the main thread.
bool ScriptedPlatform::is_main_thread() { return formats::json::bool_member(script_, "main_thread").value_or(true); }

void ScriptedPlatform::start_application() { record({{"call", "start_application"}}); }

std::unique_ptr<ModalSession> ScriptedPlatform::progress_session(std::string_view title, std::string_view message) {
    record({{"call", "progress_window"}, {"title", title}, {"message", message}, {"width", 360}, {"height", 104}});
    return std::make_unique<ScriptedSession>(*this, std::string(message));
}

void ScriptedPlatform::run_loop(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// The text must have a colon after at least one character and no space: "file:/x" qualifies, while
// ":x" and "a b:c" do not.
bool ScriptedPlatform::makes_url(std::string_view text) {
    const auto colon = text.find(':');
    return colon != std::string_view::npos && colon > 0 && text.find(' ') == std::string_view::npos;
}

// The request is recorded first, and then the next "opens" entry decides the outcome. "dropped"
// discards the completion. "never", which is also the default when the entries run out or give no
// result, keeps it unrun until destruction. Any other result runs it on a new thread after "delay"
// seconds. "application" and "late" pass an application built from the entry, "error" sets the
// error flag, and "late" first waits until the platform is being destroyed.
void ScriptedPlatform::open_application(const std::string& application,
                                        const std::optional<std::vector<std::string>>& urls,
                                        const OpenConfiguration& configuration, OpenCompletion completion) {
    Value entry{{"call", "open"}, {"application", application}, {"activates", configuration.activates},
                {"arguments", strings(configuration.arguments)}};
    // Null, not an empty array, records that no URLs were given, so the transcript tells the two
    // cases apart.
    entry["urls"] = urls ? strings(*urls) : Value(nullptr);
    record(entry);
    Value answer = Value::object();
    {
        std::lock_guard lock(mutex_);
        const Value* opens = formats::json::array_member(script_, "opens");
        if (opens && next_open_ < opens->size()) answer = (*opens)[next_open_];
        // The counter advances even past the end of the array, so each call uses one slot and
        // every later call gets the default.
        ++next_open_;
    }
    const std::string result(formats::json::string_member(answer, "result").value_or("never"));
    if (result == "dropped") return;
    if (result == "never") {
        std::lock_guard lock(mutex_);
        never_.push_back(std::move(completion));
        return;
    }
    // "delay" is read as a float first, then as an unsigned integer, and otherwise as 0 seconds.
    const double delay = formats::json::float_member(answer, "delay")
                             .value_or(static_cast<double>(formats::json::unsigned_member(answer, "delay").value_or(0)));
    std::shared_ptr<Application> opened;
    const bool late = result == "late";
    if (result == "application" || late) opened = std::make_shared<ScriptedApplication>(*this, answer);
    const bool error = result == "error";
    // The lock is held while the thread is created and stored, so the destructor cannot join a
    // list that is still growing. A "late" thread blocks on this mutex until this call returns.
    std::lock_guard lock(mutex_);
    completions_.emplace_back([this, completion = std::move(completion), opened = std::move(opened), error, delay,
                               late]() mutable {
        if (late) {
            std::unique_lock ending(mutex_);
            ending_.wait(ending, [this] { return ended_; });
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(delay));
        completion(std::move(opened), error);
        // Drops the completion, and whatever it captured, as soon as it has run.
        completion = nullptr;
    });
}

// Without a "windows" key, the file-based window server answers. A null value means no list, and
// any other value that is not an array gives an empty list.
std::optional<std::vector<WindowInfo>> ScriptedPlatform::window_list() {
    record({{"call", "window_list"}});
    const Value* windows = formats::json::member(script_, "windows");
    if (!windows) return window_server_list();
    if (windows->is_null()) return std::nullopt;
    std::vector<WindowInfo> list;
    if (!windows->is_array()) return list;
    for (const Value& window : *windows) list.push_back(window_of(window));
    return list;
}

macos::Result<std::vector<RunningApplication>> ScriptedPlatform::running_applications(
    std::string_view bundle_identifier) {
    // The state file is read with a limit of 1048576 bytes.
    constexpr std::uint64_t STATE_LIMIT = 1048576;
    record({{"call", "running_applications"}, {"bundle_identifier", bundle_identifier}});
    const auto uninspected = [] { return macos::invalid("Could not inspect running applications"); };
    // With no state path, inspection fails. A missing file (ENOENT) means no instances are
    // running, and any other read error fails.
    if (workspace_state_.empty()) return uninspected();
    auto bytes = macos::limited_file(workspace_state_, STATE_LIMIT);
    if (!bytes) {
        if (bytes.error().kind() == macos::PackageError::Kind::Io && bytes.error().io_error().code == ENOENT)
            return std::vector<RunningApplication>{};
        return uninspected();
    }
    auto parsed = formats::json::parse(*bytes);
    if (!parsed || !parsed->is_array()) return uninspected();
    std::vector<RunningApplication> found;
    for (const Value& entry : *parsed) {
        auto name = formats::json::string_member(entry, "bundle_identifier");
        // One entry without a string bundle_identifier fails the whole answer, even when other
        // entries match.
        if (!name) return uninspected();
        // Matching is exact, and terminated instances are kept, so callers have to filter them.
        if (*name != bundle_identifier) continue;
        RunningApplication application;
        application.terminated = formats::json::bool_member(entry, "terminated").value_or(false);
        if (auto path = formats::json::string_member(entry, "bundle_path")) application.bundle_path = std::string(*path);
        if (auto path = formats::json::string_member(entry, "executable_path"))
            application.executable_path = std::string(*path);
        application.pid = formats::json::signed_member(entry, "pid");
        found.push_back(std::move(application));
    }
    return found;
}

// A registered app always answers with a file URL: "no_path" gives one without a path, and
// otherwise the URL carries "path", or an empty string when it is absent.
std::optional<Url> ScriptedPlatform::application_url(std::string_view bundle_identifier) {
    record({{"call", "application_url"}, {"bundle_identifier", bundle_identifier}});
    const Value* registered = formats::json::object_member(script_, "registered");
    const Value* answer = registered ? formats::json::object_member(*registered, bundle_identifier) : nullptr;
    if (!answer) return std::nullopt;
    if (formats::json::bool_member(*answer, "no_path").value_or(false)) return Url{true, std::nullopt};
    return Url{true, std::string(formats::json::string_member(*answer, "path").value_or(""))};
}

long ScriptedPlatform::alert(std::string_view title, std::string_view text, const std::vector<std::string>& buttons) {
    // Without a scripted answer, the last button is chosen: three buttons give 1000 + 3 - 1 =
    // 1002, and no buttons give 999.
    long response = 1000 + static_cast<long>(buttons.size()) - 1;
    {
        std::lock_guard lock(mutex_);
        const Value* alerts = formats::json::array_member(script_, "alerts");
        if (alerts && next_alert_ < alerts->size())
            response = formats::json::as_signed((*alerts)[next_alert_]).value_or(response);
        ++next_alert_;
    }
    record({{"call", "alert"}, {"title", title}, {"text", text}, {"buttons", strings(buttons)}, {"response", response}});
    return response;
}

PanelChoice ScriptedPlatform::folder_panel(const FolderPanel& panel) {
    // Once the scripted panels run out, the panel counts as cancelled.
    Value answer{{"cancel", true}};
    {
        std::lock_guard lock(mutex_);
        const Value* panels = formats::json::array_member(script_, "panels");
        if (panels && next_panel_ < panels->size()) answer = (*panels)[next_panel_];
        ++next_panel_;
    }
    record({{"call", "panel"}, {"title", panel.title}, {"message", panel.message}, {"prompt", panel.prompt},
            {"directory", panel.directory}, {"answer", answer}});
    // The answer is checked in this order: cancel; then no_path, a file URL without a path; then
    // "url", a URL that is not a file URL, carrying that text; and last "path", as a file URL that
    // is empty when absent.
    if (formats::json::bool_member(answer, "cancel").value_or(false)) return {};
    if (formats::json::bool_member(answer, "no_path").value_or(false)) return {true, Url{true, std::nullopt}};
    if (auto url = formats::json::string_member(answer, "url")) return {true, Url{false, std::string(*url)}};
    return {true, Url{true, std::string(formats::json::string_member(answer, "path").value_or(""))}};
}

std::string ScriptedPlatform::home_directory() {
    // The script's "home" is used first, then HOME, and then the root directory.
    if (auto home = formats::json::string_member(script_, "home")) return std::string(*home);
    const char* home = std::getenv("HOME");
    return home ? home : "/";
}

}  // namespace package::darwin
