/*
 * Passes the open request through unchanged to whichever platform the caller supplies, so
 * launching works the same with the AppKit and the scripted implementations.
 */
#include "darwin/launch.hpp"

namespace package::darwin::launch {

void open_application(Platform& platform, const std::string& application,
                      const std::optional<std::vector<std::string>>& urls, const OpenConfiguration& configuration,
                      OpenCompletion completion) {
    platform.open_application(application, urls, configuration, std::move(completion));
}

}  // namespace package::darwin::launch
