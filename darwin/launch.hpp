#pragma once
#include <optional>
#include <string>
#include <vector>

#include "darwin/platform.hpp"

namespace package::darwin::launch {

// Starts opening the application at `application` (with the URLs, when given) and returns at
// once; the completion runs later, on whatever thread macOS chooses.
void open_application(Platform& platform, const std::string& application,
                      const std::optional<std::vector<std::string>>& urls, const OpenConfiguration& configuration,
                      OpenCompletion completion);

}  // namespace package::darwin::launch
