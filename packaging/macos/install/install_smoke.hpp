#pragma once
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/json.hpp"
#include "packaging/macos/error.hpp"
#include "packaging/macos/host.hpp"
#include "packaging/macos/install/install_launch.hpp"

// The harness of the install smoke test: its private workspace, the host that logs and limits
// every command, the artifact checks and the proof that a release installed and ran.
namespace package::macos::install_smoke {

// What a proof names: the scenario, its environment and its seven stages, in the order the gate
// tests them.
inline constexpr std::string_view SCENARIO = "packaged-macos-install-without-developer-tools";
inline constexpr std::string_view ENVIRONMENT = "developer-tools-denied";
inline constexpr std::array<std::string_view, 7> CHECKS = {
    "tools_blocked", "fresh_install", "replacement_install", "quarantine_released", "local_runtime", "app_launch", "signature",
};

// Whole nanoseconds since the Unix epoch, taken once per run.
using Nanoseconds = unsigned __int128;

// The clock as nanoseconds; "Install smoke clock is unavailable" before the epoch.
Result<Nanoseconds> clock_nanoseconds();

// "vesk-install-smoke-{pid}-{nanoseconds}": the name of a run's workspace and of its log directory.
std::string run_name(Nanoseconds nanoseconds);

// The system temporary directory, canonical.
Result<std::string> temporary_directory();

// The private working area of one run. The value owns only the paths; `remove` removes.
struct Workspace {
    std::string root;
    std::string home;          // HOME of every smoke command
    std::string tmp;           // TMPDIR of every smoke command
    std::string installed;     // the installation folder
    std::string volume;        // mount point of the disk image copy
    std::string image;         // the quarantined copy of the release disk image
    std::string profile_path;  // the sandbox profile

    // Creates `root` new with mode 0700 and the four directories in it.
    static Result<Workspace> create(const std::string& root);

    // Removes the whole workspace, unless a disk image is still mounted at `volume`.
    Status remove() const;

    // A clean command whose home and temporary directory are the workspace's, standard error kept.
    Invocation invocation(std::string program, std::vector<std::string> arguments) const;

    // The same command run by sandbox-exec under the workspace's profile.
    Invocation sandbox(std::string program, std::vector<std::string> arguments) const;
};

// What one logged command may take, and how often it is looked at.
struct CommandLimits {
    std::chrono::milliseconds time = std::chrono::seconds(120);
    std::uint64_t output = install_launch::OUTPUT_LIMIT;
    std::chrono::milliseconds poll = std::chrono::milliseconds(50);
};

// The smoke test's host: nothing of the tool's environment reaches a command; each command is
// written to NN.command.txt and its output to NN.log in `logs`, numbered from 01.
class SmokeHost : public Host {
public:
    explicit SmokeHost(std::string logs, CommandLimits limits = {}) : logs(std::move(logs)), limits(limits) {}

    // The command's whole log (standard output and error as written) when it exits with 0.
    Result<std::string> run(Invocation invocation) override;

    std::string logs;
    std::size_t count = 0;  // commands started so far
    CommandLimits limits;
};

// An absolute path whose own status (links not followed) is a regular file.
Status regular(const std::string& path);

// A regular file whose SHA-256 is `expected`, 64 lowercase hex digits.
Status exact_file(const std::string& path, std::string_view expected);

// Whether some line of a tool's output (a final carriage return dropped) is accepted.
bool any_line(std::string_view output, const std::function<bool(std::string_view)>& accept);

// A non-empty string member of the release record.
Result<std::string> text(const formats::json::Value& record, std::string_view key);

// The release's disk image and executable match their recorded digests, and it names its
// version, build and commit.
Status artifacts(const formats::json::Value& record);

// The proof of a passed run, completed now.
Result<formats::json::Value> proof(const formats::json::Value& record);

}  // namespace package::macos::install_smoke
