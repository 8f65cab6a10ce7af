/*
 * Runs each smoke-test command in an empty environment. For each command it records a
 * shell-readable rendering and the combined output under numbered files, and it enforces time and
 * output limits by polling the child. A Workspace lays out a run's private directories and refuses
 * to delete itself while the image is still mounted. The remaining functions check the release
 * record's artifacts against their SHA-256 digests and build the JSON proof of a passed run from
 * that record and the clock.
 */
#include "packaging/macos/install/install_smoke.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "formats/digest.hpp"
#include "formats/utf8.hpp"
#include "packaging/macos/files.hpp"
#include "platform/descriptor.hpp"

namespace package::macos::install_smoke {

namespace json = formats::json;
using formats::utf8::lossy;

namespace {

// Characters a shell reads as part of a bare word.
bool plain(char c) {
    // Only ASCII letters, digits and these punctuation marks are left unquoted.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
}

// One word as a POSIX shell reads it back: bare, in single quotes, or, when it holds control
// characters or bytes that are not UTF-8, in $'...' with escapes, so that the line stays one line.
std::string shell_word(std::string_view word) {
    // An empty word falls through to quoting, so it renders as ''.
    if (!word.empty() && std::all_of(word.begin(), word.end(), plain)) return std::string(word);
    if (formats::utf8::valid(word) && !formats::utf8::has_control(word)) {
        std::string quoted = "'";
        // A single quote closes the quoting, adds an escaped quote and reopens it: it's becomes
        // 'it'\''s'.
        for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return quoted + "'";
    }
    // Quotes and backslashes get a backslash, and other bytes outside printable ASCII become hex
    // escapes, so a newline renders as \x0a.
    std::string escaped = "$'";
    for (char c : word) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\'' || c == '\\') escaped += fmt::format("\\{}", c);
        else if (byte < 0x20 || byte >= 0x7f) escaped += fmt::format("\\x{:02x}", byte);
        else escaped += c;
    }
    return escaped + "'";
}

// The child's whole environment, then the program and its arguments.
std::string rendering(const PreparedCommand& command) {
    // env -i starts from an empty environment, so the line lists every variable the child
    // receives.
    std::string line = "env -i";
    for (const auto& [name, value] : command.environment) line += " " + shell_word(name + "=" + value);
    line += " " + shell_word(command.program);
    for (const std::string& argument : command.arguments) line += " " + shell_word(argument);
    return line;
}

// The log of a child that has exited, read with the same bound it was held to while it ran: a
// child of the child may still be writing to it.
Result<std::string> log_text(const std::string& path, std::uint64_t limit) {
    platform::Descriptor fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return io_error(path, errno);
    // Reading one byte past the limit detects an over-limit log without reading all of it. With
    // the default limit, at most 4194305 bytes are read.
    std::string bytes = TRY(io_at(path, read_up_to(fd.get(), limit + 1)));
    if (bytes.size() > limit) return invalid("Installation check exceeded its output limit");
    if (!formats::utf8::valid(bytes))
        return std::unexpected(PackageError::io(path, IoError::custom("stream did not contain valid UTF-8")));
    return bytes;
}

// Runs the command into its log, looking at it every poll, until it exits or breaks a limit. The
// child is stopped on every way out.
Result<std::string> run_logged(const PreparedCommand& command, const std::string& log_path, const CommandLimits& limits) {
    install_launch::OwnedProcess child = TRY(install_launch::start(command, log_path));
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        // The time limit counts from just after the child starts and is checked on every pass.
        if (std::chrono::steady_clock::now() - started >= limits.time)
            return invalid("Installation check exceeded its time limit");
        TRY_VOID(install_launch::check_output(log_path, limits.output));
        const std::optional<int> status = TRY(child.try_wait());
        if (!status) {
            std::this_thread::sleep_for(limits.poll);
            continue;
        }
        // A final size check after exit catches output written between the last poll and the exit.
        TRY_VOID(install_launch::check_output(log_path, limits.output));
        std::string log = TRY(log_text(log_path, limits.output));
        // Only a normal exit with status 0 succeeds. On every return the OwnedProcess destructor
        // stops and reaps the child.
        if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return log;
        return invalid(fmt::format("Installation check command exited with {}: {}", exit_status_text(*status), log));
    }
}

std::unexpected<PackageError> missing(std::string_view key) {
    return invalid(fmt::format("Install smoke release is missing {}", key));
}

}  // namespace

Result<Nanoseconds> clock_nanoseconds() {
    timespec now{};
    // A negative second count lies before the epoch and is refused. The product is formed in
    // 128-bit width.
    if (clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return invalid("Install smoke clock is unavailable");
    return static_cast<Nanoseconds>(now.tv_sec) * 1000000000u + static_cast<Nanoseconds>(now.tv_nsec);
}

std::string run_name(Nanoseconds nanoseconds) {
    // The pid and the nanosecond clock together tell concurrent and successive runs apart.
    return fmt::format("vesk-install-smoke-{}-{}", getpid(), nanoseconds);
}

Result<std::string> temporary_directory() {
    const char* configured = std::getenv("TMPDIR");
    // An empty TMPDIR is treated like an unset one.
    return canonical(configured && *configured ? configured : "/tmp");
}

Result<Workspace> Workspace::create(const std::string& root) {
    // mkdir fails if root exists. The chmod fixes the mode at 0700 whatever the umask; if it
    // fails, the created root is left behind.
    if (mkdir(root.c_str(), 0777) != 0 || chmod(root.c_str(), 0700) != 0) return io_error(root, errno);
    Workspace workspace{root,
                        root + "/home",
                        root + "/tmp",
                        root + "/installed",
                        root + "/volume",
                        root + "/Vesk.dmg",
                        root + "/no-developer-tools.sb"};
    // Only these four are created. The image and profile paths are just named.
    for (const std::string* directory : {&workspace.home, &workspace.tmp, &workspace.installed, &workspace.volume})
        if (mkdir(directory->c_str(), 0777) != 0) return io_error(*directory, errno);
    return workspace;
}

Status Workspace::remove() const {
    struct stat mount_point {}, own {};
    if (stat(volume.c_str(), &mount_point) != 0) return io_error(volume, errno);
    if (stat(root.c_str(), &own) != 0) return io_error(root, errno);
    // A mounted image lies on a different device than the root. Refusing here keeps remove_all
    // from descending into the mounted volume.
    if (mount_point.st_dev != own.st_dev)
        return invalid(fmt::format("Install smoke image remains mounted at {}", lossy(volume)));
    std::error_code error;
    // The error_code overload reports a failure instead of throwing.
    std::filesystem::remove_all(root, error);
    if (error) return io_error(root, error.value());
    return {};
}

Invocation Workspace::invocation(std::string program, std::vector<std::string> arguments) const {
    return Invocation{std::move(program),
                      std::move(arguments),
                      {{"HOME", home}, {"TMPDIR", tmp}, {"LANG", "C"}, {"VESK_TELEMETRY", "off"}},
                      true,
                      true};
}

Invocation Workspace::sandbox(std::string program, std::vector<std::string> arguments) const {
    // Produces sandbox-exec -f <profile> <program> <arguments...>.
    std::vector<std::string> words{"-f", profile_path, std::move(program)};
    words.insert(words.end(), std::make_move_iterator(arguments.begin()), std::make_move_iterator(arguments.end()));
    return invocation("/usr/bin/sandbox-exec", std::move(words));
}

Result<std::string> SmokeHost::run(Invocation invocation) {
    // The count is raised before naming, so the first command is 01. From 100 on the numbers have
    // three digits.
    ++count;
    const std::string number = fmt::format("{:02}", count);
    const PreparedCommand command = TRY(system_command_with_input(invocation, {}, nullptr));
    const std::string command_path = logs + "/" + number + ".command.txt";
    const std::string log_path = logs + "/" + number + ".log";
    // The rendering is written before the command runs, so it exists even for a command that hangs
    // or fails.
    TRY_VOID(write_new(command_path, rendering(command) + "\n", 0600));
    auto logged = run_logged(command, log_path, limits);
    if (!logged)
        return invalid(fmt::format("{}: {}; command: {}; output: {}", lossy(invocation.program), logged.error().text(),
                                   lossy(command_path), lossy(log_path)));
    return logged;
}

Status regular(const std::string& path) {
    if (!path.starts_with('/')) return invalid("Install smoke requires absolute regular artifact files");
    struct stat info {};
    // lstat does not follow links, so a symbolic link to a regular file is refused.
    if (lstat(path.c_str(), &info) != 0) return io_error(path, errno);
    if (!S_ISREG(info.st_mode)) return invalid("Install smoke requires absolute regular artifact files");
    return {};
}

Status exact_file(const std::string& path, std::string_view expected) {
    TRY_VOID(regular(path));
    auto differs = [&] { return invalid(fmt::format("Install smoke artifact digest differs: {}", lossy(path))); };
    // A malformed expected digest is reported as a difference without hashing the file.
    if (!formats::digest::lowercase_hex(expected, 64)) return differs();
    if (TRY(sparkle::digest(path)) != expected) return differs();
    return {};
}

bool any_line(std::string_view output, const std::function<bool(std::string_view)>& accept) {
    std::size_t start = 0;
    // Testing start <= size also checks the empty line after a final newline. Empty output is
    // tested as one empty line.
    while (start <= output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string_view::npos) end = output.size();
        std::string_view line = output.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (accept(line)) return true;
        start = end + 1;
    }
    return false;
}

Result<std::string> text(const json::Value& record, std::string_view key) {
    std::optional<std::string_view> value = json::string_member(record, key);
    // Both an absent member and an empty string are reported as missing.
    if (!value || value->empty()) return missing(key);
    return std::string(*value);
}

Status artifacts(const json::Value& record) {
    // The disk image is checked before the executable, and the first failure is returned.
    for (auto [path_key, digest_key] : {std::pair{"disk_image", "disk_image_sha256"}, {"executable", "executable_sha256"}}) {
        const std::string path = TRY(text(record, path_key));
        const std::string digest = TRY(text(record, digest_key));
        TRY_VOID(exact_file(path, digest));
    }
    // For these keys only presence as non-empty strings is required.
    for (const char* key : {"version", "build", "commit"}) TRY_VOID(text(record, key));
    return {};
}

Result<json::Value> proof(const json::Value& record) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) return invalid("Install smoke clock is unavailable");
    // Seconds are truncated from the system clock; a clock before the epoch is refused above.
    const auto seconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
    json::Value checks = json::Value::object();
    for (std::string_view name : CHECKS) checks[std::string(name)] = true;
    json::Value object = json::Value::object();
    for (const char* key : {"version", "build", "commit", "disk_image_sha256", "executable_sha256"})
        object[key] = TRY(text(record, key));
    object["checks"] = std::move(checks);
    object["completed_at_unix_seconds"] = seconds;
    object["environment"] = ENVIRONMENT;
    object["host_architecture"] = "aarch64";
    object["result"] = "passed";
    object["scenario"] = SCENARIO;
    object["schema"] = 1;
    return object;
}

}  // namespace package::macos::install_smoke
