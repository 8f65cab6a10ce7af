#include "platform/sync.hpp"

#include <unistd.h>

namespace package::platform {

std::expected<void, macos::IoError> full_sync(int fd) {
    if (fsync(fd) != 0) return macos::last_os_error();
    return {};
}

}  // namespace package::platform
