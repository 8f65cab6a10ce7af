#include "platform/sync.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace package::platform {

namespace {

int drive_flush(int fd) {
#ifdef __APPLE__
    // A plain fsync on the Mac leaves the data in the drive's cache.
    return fcntl(fd, F_FULLFSYNC);
#else
    // Linux's fsync already flushes the drive's cache.
    return fsync(fd);
#endif
}

// The answers of a file system that cannot flush the drive's cache for this file.
bool refused(int error) { return error == ENOTSUP || error == EOPNOTSUPP || error == ENOTTY || error == EINVAL; }

}  // namespace

std::expected<void, macos::IoError> full_sync_with(int fd, int (*drive)(int), int (*plain)(int)) {
    while (drive(fd) != 0) {
        if (errno == EINTR) continue;
        if (!refused(errno)) return macos::last_os_error();
        while (plain(fd) != 0)
            if (errno != EINTR) return macos::last_os_error();
        return {};
    }
    return {};
}

std::expected<void, macos::IoError> full_sync(int fd) { return full_sync_with(fd, drive_flush, fsync); }

}  // namespace package::platform
