/*
 * Runs external programs for the packaging steps and collects their output. An Invocation first
 * passes through system_command_with_input, which refuses the listed runtime override variables
 * for dx and for cargo build. That step builds a PreparedCommand with either a small clean
 * environment or the tool's whole environment. spawn then resolves the program on PATH and starts
 * it with posix_spawn, and capture drains both pipes before waiting for the exit. execute_command
 * turns a failed exit or non-UTF-8 output into a Command error that names the program.
 */
#include "packaging/macos/host.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "formats/utf8.hpp"
#include "packaging/macos/ort_prepared.hpp"
#include "packaging/macos/restricted_runs.hpp"

extern char** environ;

namespace package::macos {

// These variables are refused on guarded builds by refused_override, except that an empty
// ORT_CXX_STDLIB is let through, and so is ORT_LIB_PATH from a qualified invocation's own
// variables.
const std::vector<std::string_view> ORT_OVERRIDES = {
    "ORT_LIB_PATH",           "ORT_LIB_LOCATION",       "ORT_LIB_PROFILE",
    "ORT_VCPKG_TARGET",       "ORT_PREFER_DYNAMIC_LINK", "ORT_CXX_STDLIB",
    "CXXSTDLIB",              "ORT_IOS_XCFWK_PATH",     "ORT_IOS_XCFWK_LOCATION",
    "ORT_EXT_IOS_XCFWK_PATH", "ORT_EXT_IOS_XCFWK_LOCATION", "ORT_CUDA_VERSION",
    "DOCS_RS",                "ORT_DYLIB_PATH",
};

// These are removed from every dx command after the invocation's own variables are applied, so
// even values passed explicitly are dropped.
const std::vector<std::string_view> APPLE_SIGNING_VARIABLES = {
    "APPLE_CERTIFICATE", "APPLE_CERTIFICATE_PASSWORD", "APPLE_SIGNING_IDENTITY",
    "APPLE_ID",          "APPLE_PASSWORD",             "APPLE_TEAM_ID",
    "APPLE_API_KEY",     "APPLE_API_KEY_PATH",         "APPLE_API_ISSUER",
};

std::string_view name(Architecture architecture) {
    // Any value other than arm64 is named x86_64.
    return architecture == Architecture::arm64 ? "arm64" : "x86_64";
}

std::optional<Architecture> architecture_named(std::string_view text) {
    if (text == "arm64") return Architecture::arm64;
    if (text == "x86_64") return Architecture::x86_64;
    return std::nullopt;
}

Invocation invoke(Architecture architecture, std::string program, std::string argument) {
    Invocation invocation;
    invocation.program = "/usr/bin/arch";
    invocation.arguments = {"-" + std::string(name(architecture)), std::move(program), std::move(argument)};
    // The program runs under /usr/bin/arch with "-arm64" or "-x86_64", and a clean environment
    // keeps only PATH and the few variables copied in system_command_with_input.
    invocation.clean_environment = true;
    return invocation;
}

std::vector<std::string> names(Scope scope) {
    // Any scope other than arm64 covers both slices.
    if (scope == Scope::arm64) return {"arm64"};
    return {"arm64", "x86_64"};
}

// Splits at runs of Unicode white space, as the answer may carry any of it.
std::vector<std::string> white_space_words(std::string_view text) {
    std::vector<std::string> pieces;
    std::u32string decoded = formats::utf8::decode(text);
    auto white = [](char32_t c) {
        return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
               (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
               c == 0x3000;
    };
    std::string current;
    bool in_piece = false;
    for (char32_t c : decoded) {
        if (white(c)) {
            // For "arm64 \t x86_64\n" the pieces are "arm64" and "x86_64"; runs of white space
            // never produce empty pieces.
            if (in_piece) pieces.push_back(current);
            current.clear();
            in_piece = false;
            continue;
        }
        in_piece = true;
        // Only ASCII names can match; other characters keep the piece distinct.
        if (c < 0x80) current.push_back(static_cast<char>(c));
        else current.append("\xef\xbf\xbd");
    }
    if (in_piece) pieces.push_back(current);
    return pieces;
}

namespace architecture {

Status validate(std::string_view answer, const std::vector<Architecture>& expected) {
    std::vector<std::string> pieces = white_space_words(answer);
    std::set<std::string> found(pieces.begin(), pieces.end());
    std::set<std::string> wanted;
    for (Architecture a : expected) wanted.insert(std::string(name(a)));
    // Checking both the piece count and the set of names catches duplicates and extra names: with
    // expected {arm64, x86_64}, "arm64 arm64" fails because the set differs, and "arm64 x86_64
    // arm64" fails because the count is 3.
    if (pieces.size() != expected.size() || found != wanted)
        return invalid("Mach-O slices differ from the explicit architecture scope");
    return {};
}

}  // namespace architecture

// The base host refuses qualified runs, and SystemHost supplies its own version.
Result<std::string> Host::run_qualified(Invocation, const ort_input::Prepared&) {
    return invalid("Qualified application builds run only through the system host");
}

// Only the program and the arguments are set, and the other Invocation fields keep their defaults.
Result<std::string> run(Host& host, std::string program, std::vector<std::string> arguments) {
    Invocation invocation;
    invocation.program = std::move(program);
    invocation.arguments = std::move(arguments);
    return host.run(std::move(invocation));
}

Environment environment_snapshot() {
    Environment snapshot;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        auto equals = text.find('=');
        // Entries without '=' are skipped, and the split is at the first '=', so "A=b=c" gives
        // name A and value "b=c".
        if (equals == std::string_view::npos) continue;
        snapshot.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return snapshot;
}

namespace {

bool is_ort_override(std::string_view name) {
    return std::find(ORT_OVERRIDES.begin(), ORT_OVERRIDES.end(), name) != ORT_OVERRIDES.end();
}

// The first refused variable of a list, if any.
const EnvironmentPair* refused_override(const Environment& variables, bool qualified) {
    for (const auto& pair : variables) {
        if (!is_ort_override(pair.first)) continue;
        // An empty ORT_CXX_STDLIB is allowed, and ORT_LIB_PATH is allowed only when `qualified` is
        // true.
        if (pair.first == "ORT_CXX_STDLIB" && pair.second.empty()) continue;
        if (qualified && pair.first == "ORT_LIB_PATH") continue;
        return &pair;
    }
    return nullptr;
}

void set_variable(Environment& environment, const std::string& name, const std::string& value) {
    // The first pair with that name is overwritten in place and keeps its position; otherwise a
    // new pair is appended.
    for (auto& pair : environment) {
        if (pair.first == name) {
            pair.second = value;
            return;
        }
    }
    environment.emplace_back(name, value);
}

void remove_variable(Environment& environment, std::string_view name) {
    std::erase_if(environment, [&](const EnvironmentPair& pair) { return pair.first == name; });
}

}  // namespace

Result<PreparedCommand> system_command_with_input(const Invocation& invocation, const Environment& snapshot,
                                                  const ort_input::Prepared* input) {
    // Only dx, and cargo when its first argument is build, are guarded. The ambient snapshot is
    // checked before the invocation's own variables, and only the latter may carry ORT_LIB_PATH,
    // and only when prepared input is given.
    const bool guarded = invocation.program == "dx" ||
                         (invocation.program == "cargo" && !invocation.arguments.empty() &&
                          invocation.arguments.front() == "build");
    if (guarded) {
        const EnvironmentPair* refused = refused_override(snapshot, false);
        if (!refused) refused = refused_override(invocation.environment, input != nullptr);
        if (refused)
            return invalid(fmt::format(
                "Unset {} before building the Mac app; ambient ONNX runtime overrides are not qualified",
                refused->first));
    }
    // Prepared input runs its own check of the invocation before any command is built.
    if (input) TRY_VOID(input->validate_invocation(invocation));

    PreparedCommand command;
    command.program = invocation.program;
    command.arguments = invocation.arguments;
    if (invocation.clean_environment) {
        // A clean environment starts with PATH set to CLEAN_PATH and copies only VESK_DEV_SESSION,
        // TMPDIR, HOME and LANG from the snapshot.
        command.environment.emplace_back("PATH", std::string(CLEAN_PATH));
        for (const auto& pair : snapshot) {
            if (pair.first == "VESK_DEV_SESSION" || pair.first == "TMPDIR" || pair.first == "HOME" ||
                pair.first == "LANG")
                set_variable(command.environment, pair.first, pair.second);
        }
    } else {
        // Inherits the whole environment of the tool.
        command.environment = environment_snapshot();
    }
    // The invocation's variables are applied after the base environment, so they override both
    // clean and inherited values.
    for (const auto& [name, value] : invocation.environment) set_variable(command.environment, name, value);
    if (invocation.program == "dx")
        for (std::string_view name : APPLE_SIGNING_VARIABLES) remove_variable(command.environment, name);
    return command;
}

std::optional<std::string> resolve_program(const std::string& program, const Environment& environment) {
    // A name containing '/' is used as given. Otherwise PATH from the command's own environment is
    // searched, "/usr/bin:/bin" is used when none is set, and the last PATH pair wins.
    if (program.find('/') != std::string::npos) return program;
    std::string path = "/usr/bin:/bin";
    for (const auto& pair : environment)
        if (pair.first == "PATH") path = pair.second;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string directory = path.substr(start, end - start);
        // An empty PATH entry, as in "::" or a trailing ':', stands for the current directory.
        std::string candidate = (directory.empty() ? std::string(".") : directory) + "/" + program;
        struct stat info {};
        // The candidate must be a regular file that the tool may execute, and the first match in
        // PATH order wins.
        if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

std::expected<int, IoError> spawn(const PreparedCommand& command, int stdout_fd, int stderr_fd) {
    std::optional<std::string> executable = resolve_program(command.program, command.environment);
    // A program that is not found is reported as ENOENT.
    if (!executable) return std::unexpected(IoError::from_errno(ENOENT));

    std::vector<std::string> argv_storage;
    // argv[0] is the program as it was given, not the resolved path.
    argv_storage.push_back(command.program);
    argv_storage.insert(argv_storage.end(), command.arguments.begin(), command.arguments.end());
    std::vector<char*> argv;
    for (auto& a : argv_storage) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_storage;
    for (const auto& [name, value] : command.environment) env_storage.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input becomes /dev/null, and the given descriptors become the child's standard
    // output and standard error.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The child starts with default signal handling, whatever the tool ignores.
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attributes, &all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = 0;
    // posix_spawn returns its error number instead of setting errno.
    int error = posix_spawn(&pid, executable->c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) return std::unexpected(IoError::from_errno(error));
    return pid;
}

std::string exit_status_text(int status) {
    if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        int signal = WTERMSIG(status);
        std::string text = fmt::format("signal: {}", signal);
        // For signal 9 the text starts "signal: 9", and an abbreviation is added only when
        // sigabbrev_np knows one.
        if (const char* abbreviation = sigabbrev_np(signal)) text += fmt::format(" (SIG{})", abbreviation);
        if (WCOREDUMP(status)) text += " (core dumped)";
        return text;
    }
    return fmt::format("unknown wait status: {}", status);
}

namespace {

struct Pipe {
    int read = -1;
    int write = -1;
    // Only the ends still open are closed; capture sets an end it has already closed to -1, so it
    // is not closed again.
    ~Pipe() {
        if (read >= 0) close(read);
        if (write >= 0) close(write);
    }
};

std::expected<void, IoError> open_pipe(Pipe& pipe) {
    int fds[2];
    // O_CLOEXEC keeps both ends out of other children, while dup2 in spawn still gives this child
    // its own copy.
    if (pipe2(fds, O_CLOEXEC) != 0) return last_os_error();
    pipe.read = fds[0];
    pipe.write = fds[1];
    return {};
}

// Reads both pipes until both close, so a child that fills one never blocks on it.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open_count = 2;
    char buffer[65536];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            // An interrupted poll is retried, and any other poll failure stops draining with
            // whatever has been read.
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
}

}  // namespace

std::expected<Captured, IoError> capture(const PreparedCommand& command) {
    Pipe out;
    Pipe err;
    if (auto opened = open_pipe(out); !opened) return std::unexpected(opened.error());
    if (auto opened = open_pipe(err); !opened) return std::unexpected(opened.error());
    auto pid = spawn(command, out.write, err.write);
    // The parent closes its write ends right after spawning, because the read ends reach end of
    // file only when no writer is left.
    close(out.write);
    out.write = -1;
    close(err.write);
    err.write = -1;
    // A failed spawn is reported only after the write ends are closed, and the read ends close
    // with their Pipes.
    if (!pid) return std::unexpected(pid.error());
    Captured captured;
    drain(out.read, err.read, captured.standard_output, captured.standard_error);
    // The wait comes only after both pipes are drained, and it retries on EINTR.
    while (waitpid(*pid, &captured.status, 0) < 0) {
        if (errno != EINTR) return last_os_error();
    }
    return captured;
}

Result<std::string> execute_command(Invocation invocation, const PreparedCommand& command) {
    auto captured = capture(command);
    if (!captured) return std::unexpected(PackageError::command(invocation.program, captured.error().text()));
    const int status = captured->status;
    // Only a normal exit with status 0 succeeds; a signal or a non-zero exit becomes a Command
    // error that carries the status text and both outputs.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        std::string output = std::move(captured->standard_output);
        if (invocation.capture_stderr) {
            // With capture_stderr, the error output follows standard output after a newline, so
            // "out" and "warn" give "out\nwarn".
            output.push_back('\n');
            output += captured->standard_error;
        }
        // Successful output must be valid UTF-8, and the error text comes from the validator.
        if (auto error = formats::utf8::validate(output))
            return std::unexpected(PackageError::command(invocation.program, error->text()));
        return output;
    }
    return std::unexpected(PackageError::command(
        invocation.program, fmt::format("{}: {}{}", exit_status_text(status),
                                        formats::utf8::lossy(captured->standard_output),
                                        formats::utf8::lossy(captured->standard_error))));
}

Result<std::string> SystemHost::run(Invocation invocation) {
    // When run_origin_command returns a result, that result is used and no command is prepared
    // here.
    if (auto inspected = installer::origin::run_origin_command(invocation)) return std::move(*inspected);
    PreparedCommand command = TRY(system_command_with_input(invocation, environment_snapshot(), nullptr));
    return execute_command(std::move(invocation), command);
}

Result<std::string> SystemHost::run_qualified(Invocation invocation, const ort_input::Prepared& input) {
    // Unlike run, this skips the origin check and passes the prepared input, which lets the
    // invocation carry ORT_LIB_PATH and adds validate_invocation.
    PreparedCommand command = TRY(system_command_with_input(invocation, environment_snapshot(), &input));
    return execute_command(std::move(invocation), command);
}

}  // namespace package::macos
