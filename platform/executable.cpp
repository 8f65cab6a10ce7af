/*
 * Finds the path of the running program and returns it as a string or an IoError. On Apple
 * platforms it asks dyld through _NSGetExecutablePath. Elsewhere it reads the /proc/self/exe
 * symbolic link.
 */
#include "platform/executable.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace package::platform {

std::expected<std::string, macos::IoError> current_executable() {
#ifdef __APPLE__
    uint32_t size = 0;
    // With a null buffer this call fails, but it stores the size it needs in size, so the second
    // call gets a buffer that fits.
    _NSGetExecutablePath(nullptr, &size);
    // The extra zeroed byte keeps the buffer NUL-terminated even when the reported size does not
    // count a terminator.
    std::vector<char> buffer(size + 1, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0)
        return std::unexpected(macos::IoError::custom("executable path does not fit"));
    return std::string(buffer.data());
#else
    std::vector<char> buffer(PATH_MAX + 1);
    // readlink never adds a NUL, so the returned length is the only record of where the path ends.
    ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return macos::last_os_error();
    // readlink truncates silently. A result that fills all PATH_MAX + 1 bytes may be cut short, so
    // it is reported as ENAMETOOLONG.
    if (static_cast<std::size_t>(length) == buffer.size())
        return std::unexpected(macos::IoError::from_errno(ENAMETOOLONG));
    return std::string(buffer.data(), static_cast<std::size_t>(length));
#endif
}

}  // namespace package::platform
