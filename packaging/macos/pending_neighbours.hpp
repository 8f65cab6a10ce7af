#pragma once
// Stand-ins for the steps of neighbouring components that this build does not carry yet. Each
// fails with "... is not available in this build"; the component's own header replaces it.
#include <string>

#include "packaging/macos/error.hpp"
#include "packaging/macos/host.hpp"

namespace package::macos {

// Update framework (not built yet).
namespace sparkle {
Result<std::string> distribution(Host& host, const std::string& target);
Status embed(Host& host, const std::string& distribution, const std::string& bundle, const std::string& identity);
}  // namespace sparkle

}  // namespace package::macos
