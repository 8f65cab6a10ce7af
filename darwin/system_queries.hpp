#pragma once
// What the installer asks of the running system beyond files and tools: on the Mac the
// workspace's running applications; elsewhere a state file that stands in for the workspace.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packaging/macos/error.hpp"

namespace package::darwin {

// One instance of an app as the workspace lists it.
struct RunningApplication {
    bool terminated = false;
    std::optional<std::string> bundle_path;  // none when the instance has no bundle URL or path
};

class SystemQueries {
public:
    virtual ~SystemQueries() = default;
    // The instances of the app with this bundle identifier, terminated ones included.
    virtual macos::Result<std::vector<RunningApplication>> running_applications(std::string_view bundle_identifier) = 0;
};

// The platform's answers.
SystemQueries& system_queries();

}  // namespace package::darwin
