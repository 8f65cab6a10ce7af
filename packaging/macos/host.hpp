#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packaging/macos/error.hpp"
#include "packaging/macos/macho_types.hpp"

namespace package::macos {

namespace ort_input {
class Prepared;
}

using EnvironmentPair = std::pair<std::string, std::string>;
using Environment = std::vector<EnvironmentPair>;

// One external command. Byte strings throughout: nothing here assumes UTF-8.
struct Invocation {
    std::string program;
    std::vector<std::string> arguments;
    Environment environment;  // overrides, applied in order after the clean-environment step
    bool clean_environment = false;
    bool capture_stderr = false;
};

enum class Architecture { arm64, x86_64 };

std::string_view name(Architecture architecture);
std::optional<Architecture> architecture_named(std::string_view name);

// The invocation that runs a built executable under one architecture through /usr/bin/arch.
Invocation invoke(Architecture architecture, std::string program, std::string argument);

enum class Scope { arm64, universal };

std::vector<std::string> names(Scope scope);

// The words of a tool's answer, split at runs of Unicode white space.
std::vector<std::string> white_space_words(std::string_view text);

namespace architecture {
// Checks the answer of `lipo -archs` against the expected architectures.
Status validate(std::string_view answer, const std::vector<Architecture>& expected);
}  // namespace architecture

// The seam through which every external command and every Mach-O question goes.
class Host {
public:
    virtual ~Host() = default;
    virtual Result<std::string> run(Invocation invocation) = 0;
    // Only the system host runs a build bound to the prepared ONNX Runtime input.
    virtual Result<std::string> run_qualified(Invocation invocation, const ort_input::Prepared& input);

    // Default forms ask otool and lipo through `run`; a host may answer from the file itself.
    virtual Result<LoadMetadata> load_metadata(const std::string& path, std::optional<Architecture> architecture);
    virtual Result<std::vector<MacVersion>> deployment_minima(const std::string& path);
    virtual Status verify_executable(const std::string& path);
    virtual Status verify_architectures(const std::string& path, const std::vector<Architecture>& expected);
};

// The free helper: runs `program` with `arguments`, no overrides, flags off.
Result<std::string> run(Host& host, std::string program, std::vector<std::string> arguments);

// A prepared process: what to start, with exactly which environment. Not yet started.
struct PreparedCommand {
    std::string program;                  // as given, for messages
    std::vector<std::string> arguments;
    Environment environment;              // the child's whole environment, in order
};

// The tool's own environment, in the order the process lists it.
Environment environment_snapshot();

// Prepares every external command: refuses ambient ONNX Runtime overrides, applies the clean
// environment and the overrides, and keeps Apple signing credentials away from dx.
Result<PreparedCommand> system_command_with_input(const Invocation& invocation, const Environment& snapshot,
                                                  const ort_input::Prepared* input);

// Runs a prepared command with standard input closed and both outputs captured completely.
Result<std::string> execute_command(Invocation invocation, const PreparedCommand& command);

// The host of the Mac the tool runs on.
class SystemHost : public Host {
public:
    Result<std::string> run(Invocation invocation) override;
    Result<std::string> run_qualified(Invocation invocation, const ort_input::Prepared& input) override;
};

// Helpers shared by the runners.

// The fourteen ONNX Runtime overrides, in their table order.
extern const std::vector<std::string_view> ORT_OVERRIDES;
// The nine Apple signing variables that never reach dx.
extern const std::vector<std::string_view> APPLE_SIGNING_VARIABLES;
// The PATH of a clean environment.
inline constexpr std::string_view CLEAN_PATH = "/usr/bin:/bin:/usr/sbin:/sbin";

// Finds the file that `program` names, against the PATH of the child's environment.
std::optional<std::string> resolve_program(const std::string& program, const Environment& environment);

// Starts a prepared command with the given descriptors as its standard output and error;
// standard input reads end of file. Returns the child's pid or the errno of the failure.
std::expected<int, IoError> spawn(const PreparedCommand& command, int stdout_fd, int stderr_fd);

// A finished child: its wait status and both outputs, whole.
struct Captured {
    int status = 0;
    std::string standard_output;
    std::string standard_error;
};

// Starts a prepared command, drains both outputs together and waits for it.
std::expected<Captured, IoError> capture(const PreparedCommand& command);

// The platform's wording of a wait status: "exit status: 1", "signal: 9 (SIGKILL)".
std::string exit_status_text(int wait_status);

}  // namespace package::macos
