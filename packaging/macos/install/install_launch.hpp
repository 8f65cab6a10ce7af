#pragma once
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "packaging/macos/error.hpp"
#include "packaging/macos/host.hpp"

// Children that the install smoke test starts and owns: their output goes to a log file that the
// tool measures while they run.
namespace package::macos::install_launch {

// The largest log a child may write.
inline constexpr std::uint64_t OUTPUT_LIMIT = 4194304;

// One started child. When the value ends the child is stopped and reaped; that stop's errors are
// dropped.
class OwnedProcess {
public:
    explicit OwnedProcess(pid_t child) : child_(child) {}
    OwnedProcess(OwnedProcess&& other) noexcept;
    OwnedProcess& operator=(OwnedProcess&&) = delete;
    OwnedProcess(const OwnedProcess&) = delete;
    OwnedProcess& operator=(const OwnedProcess&) = delete;
    ~OwnedProcess();

    pid_t child() const { return child_; }

    // Whether the child has exited, without waiting: its wait status when it has (and it is reaped).
    Result<std::optional<int>> try_wait();

    // Reaps a child that has exited, else kills it and waits for it.
    Status stop();

private:
    pid_t child_;
    bool reaped_ = false;
};

// Creates the log file new (mode 0600) and starts the command with standard input from the null
// device and both outputs into the log.
Result<OwnedProcess> start(const PreparedCommand& command, const std::string& log_path);

// Refuses a log larger than `limit` bytes.
Status check_output(const std::string& log_path, std::uint64_t limit = OUTPUT_LIMIT);

}  // namespace package::macos::install_launch
