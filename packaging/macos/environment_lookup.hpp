#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace package::macos {

// How build settings read the environment: a variable name to its value as bytes. An unset
// variable is absent; one set to the empty text is present and empty. Callers choose what a
// lookup answers (the tool's own environment, the release view, the replacement view).
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view)>;

// The tool's own environment.
EnvironmentLookup process_environment();

}  // namespace package::macos
