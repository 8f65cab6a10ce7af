/*
 * Reads, sets and removes the quarantine extended attribute under a name in Linux's user
 * namespace. Each operation works either by path, without following symbolic links, or on an open
 * descriptor. Both readers go through read_attribute, which asks for the size first and then reads
 * the value. The readers return an empty optional for a missing attribute, and the removers treat
 * a missing attribute as success.
 */
#include "platform/quarantine.hpp"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>

namespace package::platform {

const char* const QUARANTINE_ATTRIBUTE = "user.com.apple.quarantine";

namespace {

// Reads an attribute through `get`, growing the buffer until the value fits.
template <typename Get>
std::expected<std::optional<std::string>, macos::IoError> read_attribute(Get get) {
    // The size query and the read are two separate calls, so the value can grow in between. The
    // read then fails with ERANGE and the loop asks for the size again.
    for (;;) {
        ssize_t size = get(nullptr, 0);
        if (size < 0) {
            if (errno == ENODATA) return std::optional<std::string>{};
            return macos::last_os_error();
        }
        // An attribute with an empty value gives size 0. It comes back as an empty string, which
        // is distinct from the empty optional used for no attribute.
        std::string value(static_cast<std::size_t>(size), '\0');
        ssize_t read = get(value.data(), value.size());
        if (read < 0) {
            if (errno == ERANGE) continue;  // grew in between
            if (errno == ENODATA) return std::optional<std::string>{};
            return macos::last_os_error();
        }
        // The value may have shrunk since the size query, so the string is cut to the bytes
        // actually read.
        value.resize(static_cast<std::size_t>(read));
        return std::optional<std::string>{std::move(value)};
    }
}

}  // namespace

std::expected<std::optional<std::string>, macos::IoError> quarantine(const std::string& path) {
    return read_attribute(
        [&](char* buffer, std::size_t size) { return lgetxattr(path.c_str(), QUARANTINE_ATTRIBUTE, buffer, size); });
}

std::expected<std::optional<std::string>, macos::IoError> quarantine(int fd) {
    return read_attribute(
        [&](char* buffer, std::size_t size) { return fgetxattr(fd, QUARANTINE_ATTRIBUTE, buffer, size); });
}

std::expected<void, macos::IoError> set_quarantine(const std::string& path, const std::string& value) {
    if (lsetxattr(path.c_str(), QUARANTINE_ATTRIBUTE, value.data(), value.size(), 0) != 0)
        return macos::last_os_error();
    return {};
}

std::expected<void, macos::IoError> remove_quarantine(const std::string& path) {
    // ENODATA means the attribute was already absent, which counts as removed.
    if (lremovexattr(path.c_str(), QUARANTINE_ATTRIBUTE) == 0 || errno == ENODATA) return {};
    // errno is saved because the lstat below may overwrite it.
    const int failure = errno;
    // Linux keeps user attributes off symbolic links, so a link never carries one to remove.
    struct stat info {};
    if (failure == EPERM && lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) return {};
    // errno is restored so that last_os_error reports the removal's failure, not anything left by
    // lstat.
    errno = failure;
    return macos::last_os_error();
}

std::expected<void, macos::IoError> remove_quarantine(int fd) {
    // A descriptor names the opened file itself, so the symbolic-link case of the path form does
    // not arise here.
    if (fremovexattr(fd, QUARANTINE_ATTRIBUTE) != 0 && errno != ENODATA) return macos::last_os_error();
    return {};
}

}  // namespace package::platform
