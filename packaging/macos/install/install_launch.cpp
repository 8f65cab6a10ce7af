/*
 * Starts a prepared command with standard output and standard error joined in one freshly created
 * log, and wraps the child's pid in an owner that reaps it once. try_wait polls without blocking
 * and marks the child reaped when it has exited. stop reaps an exited child or kills it and waits,
 * and the destructor calls stop, dropping its errors. check_output lets a caller bound the log's
 * size while the child runs.
 */
#include "packaging/macos/install/install_launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <utility>

#include "platform/descriptor.hpp"

namespace package::macos::install_launch {

namespace {

constexpr std::string_view PROCESS = "<installation check process>";

std::unexpected<PackageError> process_error(int code) { return io_error(std::string(PROCESS), code); }

}  // namespace

// The source is marked reaped, so only the new owner's destructor stops the child.
OwnedProcess::OwnedProcess(OwnedProcess&& other) noexcept
    : child_(other.child_), reaped_(std::exchange(other.reaped_, true)) {}

OwnedProcess::~OwnedProcess() { (void)stop(); }

Result<std::optional<int>> OwnedProcess::try_wait() {
    // Once reaped, the pid is no longer this process's child, so waitpid is not called again.
    if (reaped_) return process_error(ECHILD);
    int status = 0;
    pid_t answer;
    while ((answer = waitpid(child_, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (answer < 0) return process_error(errno);
    // With WNOHANG an answer of 0 means the child is still running.
    if (answer == 0) return std::optional<int>{};
    reaped_ = true;
    return std::optional<int>{status};
}

Status OwnedProcess::stop() {
    if (reaped_) return {};
    // A child that has already exited is reaped by try_wait, so no signal is sent.
    if (TRY(try_wait())) return {};
    if (kill(child_, SIGKILL) != 0) return process_error(errno);
    int status = 0;
    while (waitpid(child_, &status, 0) < 0) {
        if (errno != EINTR) return process_error(errno);
    }
    reaped_ = true;
    return {};
}

Result<OwnedProcess> start(const PreparedCommand& command, const std::string& log_path) {
    // O_EXCL with O_NOFOLLOW fails on any existing entry, a symbolic link included, so the log is
    // always new.
    platform::Descriptor output(open(log_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!output) return io_error(log_path, errno);
    // Standard error gets a duplicate of the same open file, so both streams share one offset and
    // interleave in the log.
    platform::Descriptor errors(fcntl(output.get(), F_DUPFD_CLOEXEC, 0));
    if (!errors) return io_error(log_path, errno);
    auto child = spawn(command, output.get(), errors.get());
    if (!child) return std::unexpected(PackageError::io(std::string(PROCESS), child.error()));
    return OwnedProcess(*child);
}

Status check_output(const std::string& log_path, std::uint64_t limit) {
    struct stat info {};
    if (stat(log_path.c_str(), &info) != 0) return io_error(log_path, errno);
    // A size equal to the limit passes.
    if (static_cast<std::uint64_t>(info.st_size) > limit) return invalid("Installation check exceeded its output limit");
    return {};
}

}  // namespace package::macos::install_launch
