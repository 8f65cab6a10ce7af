/*
 * Builds the lookup over the tool's own process environment and copies each value it finds into
 * its own string.
 */
#include "packaging/macos/environment_lookup.hpp"

#include <cstdlib>

namespace package::macos {

EnvironmentLookup process_environment() {
    return [](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        if (!value) return std::nullopt;
        return std::string(value);
    };
}

}  // namespace package::macos
