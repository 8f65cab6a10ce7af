#pragma once
#include <string>
#include <vector>

#include "packaging/macos/host.hpp"

namespace package::macos::bundle_safety {

// A ready allow-listed command whose child sees only PATH and LANG=C.
Result<PreparedCommand> command(const std::string& program, const std::vector<std::string>& arguments);

// Refuses while a process runs from the bundle or holds a file open inside it.
Status ensure_idle(const std::string& path);

}  // namespace package::macos::bundle_safety
