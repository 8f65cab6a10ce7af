/*
 * Provides exclusive and swapping renames through the Linux renameat2 system call, invoked
 * directly through syscall. As with renameat, each name is resolved against its own directory
 * descriptor. Failures come back as IoError values built from errno.
 */
#include "platform/rename.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace package::platform {

namespace {

std::expected<void, macos::IoError> renameat2_call(int from_directory, const std::string& from, int to_directory,
                                                   const std::string& to, unsigned flags) {
    // syscall returns -1 and sets errno on failure, and last_os_error turns that errno into an
    // IoError.
    if (syscall(SYS_renameat2, from_directory, from.c_str(), to_directory, to.c_str(), flags) != 0)
        return macos::last_os_error();
    return {};
}

}  // namespace

std::expected<void, macos::IoError> rename_exclusive(int from_directory, const std::string& from,
                                                     int to_directory, const std::string& to) {
    // RENAME_NOREPLACE makes the existence check and the rename one atomic step, so no other
    // process can create `to` between them.
    return renameat2_call(from_directory, from, to_directory, to, RENAME_NOREPLACE);
}

std::expected<void, macos::IoError> rename_swap(int a_directory, const std::string& a, int b_directory,
                                                const std::string& b) {
    // RENAME_EXCHANGE fails with ENOENT if either name is missing, and it leaves both entries in
    // place under each other's names.
    return renameat2_call(a_directory, a, b_directory, b, RENAME_EXCHANGE);
}

}  // namespace package::platform
