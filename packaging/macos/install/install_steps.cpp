/*
 * Lets tests stop or pause the installer at named steps by reading one environment variable.
 * reached is called at each step. It parses "STEP[@N]:ACTION" and, for a matching step, either
 * raises SIGKILL or writes a marker file and polls for a resume file. arrival keeps a process-wide
 * count per step under a mutex, and that count is consulted only when an @N suffix is present.
 */
#include "packaging/macos/install/install_steps.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "packaging/settings.hpp"

namespace package::macos::installer {

namespace {

// How often each step was reached in this process, for the seam's "STEP@N".
std::size_t arrival(std::string_view step) {
    static std::mutex guard;
    // std::less<> allows heterogeneous lookup. The map lives for the whole process, so counts keep
    // rising across transactions.
    static std::map<std::string, std::size_t, std::less<>> arrivals;
    const std::lock_guard lock(guard);
    // The first arrival gives 1, so "copied@1" matches the first time.
    return ++arrivals[std::string(step)];
}

}  // namespace

void reached(std::string_view step) {
    // An empty variable name in the settings turns every call into a no-op.
    if (settings::INSTALL_STEP_VARIABLE.empty()) return;
    const char* configured = std::getenv(std::string(settings::INSTALL_STEP_VARIABLE).c_str());
    if (!configured) return;
    const std::string_view seam(configured);
    const std::size_t colon = seam.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view name = seam.substr(0, colon);
    const std::size_t at = name.find('@');
    // Without an '@', substr(0, npos) is the whole name, so "copied:kill" compares "copied" with
    // the step.
    if (name.substr(0, at) != step) return;
    if (at != std::string_view::npos) {
        const std::string_view count = name.substr(at + 1);
        std::size_t wanted = 0;
        auto [end, error] = std::from_chars(count.data(), count.data() + count.size(), wanted);
        // A count that is not all digits, such as "2x", never acts. The step's arrival is counted
        // only here, so plain STEP entries leave the counter untouched.
        if (error != std::errc() || end != count.data() + count.size() || arrival(step) != wanted) return;
    }
    const std::string_view action = seam.substr(colon + 1);
    if (action == "kill") raise(SIGKILL);
    // Any action other than kill or pause: is ignored.
    if (!action.starts_with("pause:")) return;
    // For "copied:pause:/tmp/d", the marker is /tmp/d/copied and the resume file is
    // /tmp/d/copied.resume.
    const std::string marker = std::string(action.substr(6)) + "/" + std::string(step);
    int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    // Failure to create the marker is not reported, and the wait still happens.
    if (fd >= 0) close(fd);
    const std::string resume = marker + ".resume";
    // The pause ends after 120 s even without a resume file, and the step then continues normally.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (access(resume.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace package::macos::installer
