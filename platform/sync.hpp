#pragma once
#include <expected>

#include "packaging/macos/error.hpp"

namespace package::platform {

// Flushes a file's data and metadata to stable storage (F_FULLFSYNC on the Mac, fsync here).
std::expected<void, macos::IoError> full_sync(int fd);

}  // namespace package::platform
