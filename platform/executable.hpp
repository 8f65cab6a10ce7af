#pragma once
#include <expected>
#include <string>

#include "packaging/macos/error.hpp"

namespace package::platform {

// The path of the running executable, as the system reports it.
std::expected<std::string, macos::IoError> current_executable();

}  // namespace package::platform
