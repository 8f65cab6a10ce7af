#include "platform/sync.hpp"

#include <unistd.h>

#include <cerrno>

namespace package::platform {

std::expected<void, macos::IoError> full_sync(int fd) {
    while (fsync(fd) != 0)
        if (errno != EINTR) return macos::last_os_error();
    return {};
}

}  // namespace package::platform
