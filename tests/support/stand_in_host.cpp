#include "tests/support/stand_in_host.hpp"

#include <stdlib.h>

#include <string_view>

#include "tests/support/macho_fixtures.hpp"

namespace package::testing {

macos::Result<std::string> StandInHost::run(macos::Invocation invocation) {
    for (std::string_view tool : {"/usr/bin/otool", "/usr/bin/lipo"})
        if (invocation.program == tool) invocation.program = stand_in_directory() + std::string(tool.substr(8));
    return system_.run(std::move(invocation));
}

StandInPath::StandInPath() {
    const char* path = getenv("PATH");
    if (path) saved_ = path;
    setenv("PATH", (stand_in_directory() + ":" + saved_.value_or("/usr/bin:/bin")).c_str(), 1);
}

StandInPath::~StandInPath() {
    if (saved_) setenv("PATH", saved_->c_str(), 1);
    else unsetenv("PATH");
}

}  // namespace package::testing
