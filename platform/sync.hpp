#pragma once
#include <expected>

#include "packaging/macos/error.hpp"

namespace package::platform {

// Flushes a file's data and metadata to stable storage (F_FULLFSYNC on the Mac, fsync here).
std::expected<void, macos::IoError> full_sync(int fd);

// The rule behind `full_sync`: the drive flush, and the plain flush only where the file system
// refuses the drive flush. Both calls answer as fsync does (0, or -1 with errno).
std::expected<void, macos::IoError> full_sync_with(int fd, int (*drive_flush)(int), int (*plain_flush)(int));

}  // namespace package::platform
