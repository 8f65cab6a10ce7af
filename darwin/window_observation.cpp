/*
 * Decides whether a process shows a window by scanning the platform's window list for an entry
 * owned by that pid that passes visible().
 */
#include "darwin/window_observation.hpp"

#include <cmath>

namespace package::darwin::window_observation {

namespace {

bool visible(const WindowInfo& window, std::int32_t pid) {
    if (!window.owner_pid || *window.owner_pid != pid) return false;
    if (!window.bounds || !window.layer || *window.layer != 0) return false;
    const Rect& r = *window.bounds;
    return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height) &&
           r.width > 0 && r.height > 0;
}

}  // namespace

macos::Result<bool> has_visible_window(Platform& platform, std::int32_t pid) {
    if (pid <= 0) return macos::invalid("Invalid window owner PID");
    const auto windows = platform.window_list();
    // A list the platform cannot give is an error, unlike an empty list, which answers false.
    if (!windows) return macos::invalid("WindowServer metadata is unavailable");
    for (const WindowInfo& window : *windows)
        if (visible(window, pid)) return true;
    return false;
}

}  // namespace package::darwin::window_observation
