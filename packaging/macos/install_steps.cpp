/*
 * Lets an environment variable named in settings stop or pause the installer at a named step. When
 * settings leave the variable name empty, or the variable is unset, reached returns at once.
 */
#include "packaging/macos/install_steps.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "packaging/settings.hpp"

namespace package::macos::installer {

// A value of "<step>:kill" sends SIGKILL here. A value of "<step>:pause:<dir>" creates the file
// <dir>/<step>, then polls every 5 ms for <dir>/<step>.resume, continuing after 120 seconds either
// way.
void reached(std::string_view step) {
    if (settings::INSTALL_STEP_VARIABLE.empty()) return;
    const char* configured = std::getenv(std::string(settings::INSTALL_STEP_VARIABLE).c_str());
    if (!configured) return;
    const std::string_view seam(configured);
    // The colon check keeps a step named "copy" from acting on a value meant for "copy_app".
    if (!seam.starts_with(step) || seam.size() <= step.size() || seam[step.size()] != ':') return;
    const std::string_view action = seam.substr(step.size() + 1);
    if (action == "kill") raise(SIGKILL);
    if (!action.starts_with("pause:")) return;
    const std::string marker = std::string(action.substr(6)) + "/" + std::string(step);
    int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
    const std::string resume = marker + ".resume";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (access(resume.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace package::macos::installer
