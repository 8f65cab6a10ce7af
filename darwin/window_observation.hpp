#pragma once
#include <cstdint>

#include "darwin/platform.hpp"

namespace package::darwin::window_observation {

// Whether the process shows an on-screen window of layer 0 with a finite, non-empty frame.
macos::Result<bool> has_visible_window(Platform& platform, std::int32_t pid);

}  // namespace package::darwin::window_observation
