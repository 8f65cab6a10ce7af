#pragma once
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "packaging/macos/host.hpp"
#include "tests/support/temp_dir.hpp"

// End-to-end tests run inside the simulated Mac (simulated-mac/run): stand-ins over /usr/bin and
// /usr/sbin, Mach-O files run by the simulator, state under a private root.

namespace package::testing {

using macos::Environment;

// How a command inside the simulated Mac ended.
struct RunResult {
    int status = -1;  // the exit status; 128 + N when signal N ended it
    std::string standard_output;
    std::string standard_error;

    // Status and both outputs, for assertion messages.
    std::string describe() const;
};

// Why the simulated Mac cannot be entered on this machine, or nothing when it can. Probed once.
const std::optional<std::string>& simulated_mac_unavailable();

// Whether CI=true, where an unavailable simulated Mac fails a test instead of skipping it.
bool in_ci();

// A fresh simulated Mac: its state root and a home, a temporary and a work directory beside
// it, all removed with the object.
class SimulatedMac {
public:
    SimulatedMac();

    const std::string& root() const { return root_; }  // VESK_SIMULATED_ROOT
    const std::string& home() const { return home_; }
    const std::string& temporary() const { return temporary_; }
    const std::string& work() const { return work_; }

    // A Mac user's plain environment: PATH, HOME, TMPDIR and VESK_SIMULATED_ROOT.
    Environment environment() const;

    // Runs `command` inside with exactly `environment`, in `directory`, standard input empty.
    RunResult run(const std::vector<std::string>& command, const Environment& environment,
                  const std::string& directory) const;
    // The same with `environment()` in `work()`.
    RunResult run(const std::vector<std::string>& command) const;

    // Runs the real `package` binary inside.
    RunResult run_package(const std::vector<std::string>& arguments, const Environment& environment,
                          const std::string& directory) const;
    RunResult run_package(const std::vector<std::string>& arguments) const;
    // Runs `binary`, another build of the `package` tool, the same way.
    RunResult run_package_binary(const std::string& binary, const std::vector<std::string>& arguments,
                                 const Environment& environment, const std::string& directory) const;

private:
    TempDir directory_;
    std::string root_;
    std::string home_;
    std::string temporary_;
    std::string work_;
};

// Builds a Mach-O fixture with simulated-mac/macho-kit/make-macho and its options
// ("--arch", "x86_64", "--section", answers.json, ...); a failure is reported to the test.
[[nodiscard]] bool make_macho(const std::string& output, const std::vector<std::string>& options);

// The window records of the simulated window server under `root` (ROOT/WindowServer/windows/PID,
// one per shown window). Removing one is the simulated user closing that window, which quits an
// app that holds on its window.
std::vector<std::string> window_records(const std::string& root);

// A process started in the background (standard streams on /dev/null), killed and reaped when
// the object ends. The constructor returns once the program has been executed.
class Background {
public:
    explicit Background(const std::vector<std::string>& command);
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    int pid() const { return pid_; }  // -1 when it could not start
    bool started() const { return pid_ > 0; }

private:
    int pid_ = -1;
};

// In-process tests inside the simulated Mac: the test binary runs again under
// simulated-mac/run with --gtest_filter naming the current test and a marker in its
// environment; the copy inside does the checks, the outer one reports the copy's outcome.

// Whether this process is the copy of the current test that runs inside the simulated Mac.
bool inside_simulated_mac();

// Runs the current test again inside a fresh simulated Mac and reports its outcome (failure,
// skip or nothing) as the current test's.
void rerun_inside_simulated_mac();

}  // namespace package::testing

// Skips the test, with the reason, where the simulated Mac cannot be entered; fails it under CI.
#define VESK_REQUIRE_SIMULATED_MAC()                                                         \
    do {                                                                                     \
        if (const auto& vesk_unavailable = ::package::testing::simulated_mac_unavailable()) { \
            if (::package::testing::in_ci()) FAIL() << *vesk_unavailable;                    \
            GTEST_SKIP() << *vesk_unavailable;                                               \
        }                                                                                    \
    } while (0)

// The first line of an in-process test that must run inside the simulated Mac: outside, it
// re-runs the test inside and returns; inside, the test body goes on.
#define VESK_RUN_INSIDE_SIMULATED_MAC()                        \
    do {                                                       \
        if (!::package::testing::inside_simulated_mac()) {     \
            VESK_REQUIRE_SIMULATED_MAC();                      \
            ::package::testing::rerun_inside_simulated_mac();  \
            return;                                            \
        }                                                      \
    } while (0)
