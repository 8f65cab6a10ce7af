/*
 * A test-wide replacement for close shares three globals with FailingClose: the armed path
 * predicate, the active flag and the failure count. Constructing a FailingClose arms the predicate
 * and resets the count; destroying it disarms it.
 */
#include "tests/support/failing_close.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <string>

namespace package::testing {
namespace {

std::function<bool(const std::string&)>* armed = nullptr;
std::atomic<bool> active{false};
std::atomic<int> failed{0};

bool open_for_writing(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

std::string path_of(int fd) {
    std::array<char, 4096> target{};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    return length > 0 ? std::string(target.data(), static_cast<std::size_t>(length)) : std::string();
}

}  // namespace

FailingClose::FailingClose(std::function<bool(const std::string&)> matches) {
    armed = new std::function<bool(const std::string&)>(std::move(matches));
    failed = 0;
    active = true;
}

FailingClose::~FailingClose() {
    // Active is cleared before the predicate is deleted, so a close that checks active stops
    // reaching armed.
    active = false;
    delete armed;
    armed = nullptr;
}

int FailingClose::failures() const { return failed; }

}  // namespace package::testing

// Replaces the C library's close for the whole test binary; unarmed, it is the plain system call.
extern "C" int close(int fd) {
    using namespace package::testing;
    // Only descriptors open for writing whose path matches are failed. The path is read before the
    // system call, because the /proc link is gone once the descriptor closes.
    const bool fail = active && open_for_writing(fd) && (*armed)(path_of(fd));
    // The descriptor is really closed even when failure is reported, so the caller sees EIO while
    // the descriptor is still released.
    const long result = ::syscall(SYS_close, fd);
    if (!fail) return static_cast<int>(result);
    ++failed;
    errno = EIO;
    return -1;
}
