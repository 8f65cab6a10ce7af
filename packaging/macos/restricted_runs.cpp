/*
 * Limits installer subprocesses to a fixed list of absolute programs run with a clean environment,
 * and runs two origin queries under time and output bounds. run_origin_command recognises the
 * disk-image listing and the translocation lookup, checks the lookup's path argument, and hands
 * both queries to bounded. bounded creates a private directory under the resolved temporary
 * directory, sends the child's output and errors to fresh files there, and polls every 20
 * milliseconds, checking file sizes and elapsed time before each wait. On an early return the
 * child is killed and reaped before the directory is removed. The output is read back only after a
 * zero exit.
 */
#include "packaging/macos/restricted_runs.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "formats/utf8.hpp"
#include "packaging/macos/files.hpp"
#include "platform/descriptor.hpp"

namespace package::macos::installer {

// Matched by exact string equality, so a command must name the program by this absolute path.
const std::vector<std::string_view> ALLOWED_PROGRAMS = {
    "/bin/ps",          "/usr/bin/ditto",   "/usr/sbin/lsof",    "/usr/bin/plutil",
    "/usr/bin/openssl", "/usr/bin/hdiutil", "/usr/bin/codesign", "/usr/bin/security",
};

Status command_allowed(const Invocation& invocation) {
    bool allowed = std::find(ALLOWED_PROGRAMS.begin(), ALLOWED_PROGRAMS.end(), std::string_view(invocation.program)) !=
                   ALLOWED_PROGRAMS.end();
    // A command that inherits the environment is refused, and so is one that sets any variable
    // other than LANG. An empty variable list with a clean environment passes.
    allowed = allowed && invocation.clean_environment;
    for (const auto& pair : invocation.environment) allowed = allowed && pair.first == "LANG";
    if (!allowed)
        return invalid(fmt::format("Installer command is not available in the supported macOS environment: {}",
                                   formats::utf8::lossy(invocation.program)));
    return {};
}

namespace origin {

// Shared counter for directory names: fetch_add gives each call in this process a distinct suffix,
// and the pid in the name separates processes.
std::atomic<std::uint64_t> NEXT{0};

namespace {

// Cap in bytes on the error file, applied to every command regardless of that command's own output
// limit.
constexpr std::uint64_t ERROR_LIMIT = 65536;
constexpr std::size_t PATH_LIMIT = 4096;
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(20);

// The inspection's own directory, removed on every way out.
class Scratch {
public:
    explicit Scratch(std::string path) : path_(std::move(path)) {}
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    // remove_all with an error_code does not throw, so a failed removal is left behind without an
    // error.
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The started child: killed and reaped when the runner leaves before it ended.
class OwnedProcess {
public:
    explicit OwnedProcess(pid_t pid) : pid_(pid) {}
    OwnedProcess(const OwnedProcess&) = delete;
    OwnedProcess& operator=(const OwnedProcess&) = delete;
    // If try_wait never saw the child end, the child is sent SIGKILL and waited for, and the wait
    // is retried only on EINTR.
    ~OwnedProcess() {
        if (reaped_) return;
        kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // Whether the child has ended, without waiting; its wait status when it has.
    std::expected<std::optional<int>, IoError> try_wait() {
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child runs. Only a positive answer means the
        // child was reaped, after which the destructor must not signal that pid again.
        pid_t answer = waitpid(pid_, &status, WNOHANG);
        if (answer < 0) return last_os_error();
        if (answer == 0) return std::optional<int>{};
        reaped_ = true;
        return std::optional<int>{status};
    }

private:
    pid_t pid_;
    bool reaped_ = false;
};


Result<std::string> temporary_directory() {
    // An unset or empty TMPDIR falls back to /tmp. realpath resolves symbolic links in the
    // directory and fails if the directory does not exist.
    const char* configured = std::getenv("TMPDIR");
    std::string directory = configured && *configured ? configured : "/tmp";
    char* resolved = realpath(directory.c_str(), nullptr);
    if (!resolved) return io_error(directory, errno);
    std::string canonical(resolved);
    std::free(resolved);
    return canonical;
}

Result<std::string> create_directory(const std::string& parent) {
    // mkdir with mode 0700 fails on an existing name, so only a freshly created private directory
    // is used. EEXIST moves on to the next counter value, and up to 32 names are tried.
    for (int attempt = 0; attempt < 32; ++attempt) {
        std::string path = fmt::format("{}/vesk-origin-{}-{}", parent, getpid(), NEXT.fetch_add(1));
        if (mkdir(path.c_str(), 0700) == 0) return path;
        if (errno != EEXIST) return io_error(path, errno);
    }
    return invalid("No private origin-inspection directory is available");
}

Result<int> create_output(const std::string& path) {
    // O_EXCL refuses any existing entry at the name, including a link, and O_CLOEXEC closes the
    // descriptor across exec.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return io_error(path, errno);
    return fd;
}

Result<std::uint64_t> size_of(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return io_error(path, errno);
    return static_cast<std::uint64_t>(info.st_size);
}

// Sizes are read from the files on disk, so growth is only seen at each poll. Elapsed time is
// truncated to whole seconds and compared with >=, so with a budget of 5 the run is refused once 5
// full seconds have passed.
Status within_limits(const std::string& output, const std::string& errors, std::uint64_t byte_limit,
                     std::chrono::steady_clock::time_point start, unsigned seconds) {
    std::uint64_t output_size = TRY(size_of(output));
    std::uint64_t error_size = TRY(size_of(errors));
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    if (error_size > ERROR_LIMIT || output_size > byte_limit ||
        static_cast<std::uint64_t>(elapsed.count()) >= seconds)
        return invalid("Origin inspection exceeded its time or output limit");
    return {};
}

Result<std::string> read_output(const std::string& path, std::uint64_t byte_limit) {
    platform::Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return io_error(path, errno);
    std::string bytes;
    char buffer[65536];
    // Reads at most byte_limit + 1 bytes, since one byte past the limit proves the output is too
    // large without reading the rest. With a limit of 8192, the loop stops after 8193 bytes.
    while (bytes.size() <= byte_limit) {
        std::size_t want = std::min<std::uint64_t>(sizeof buffer, byte_limit + 1 - bytes.size());
        ssize_t n = read(fd.get(), buffer, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_error(path, errno);
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    if (bytes.size() > byte_limit) return invalid("Origin inspection output is too large");
    if (!formats::utf8::valid(bytes)) return invalid("Origin inspection did not return UTF-8");
    return bytes;
}

}  // namespace

// Accepts only non-empty text of at most 4096 bytes that starts with a slash and is valid UTF-8
// without control characters. The text is returned unchanged, not normalised.
Result<std::string> absolute_path(std::string_view text) {
    bool ok = !text.empty() && text.size() <= PATH_LIMIT && text.front() == '/' && formats::utf8::valid(text) &&
              !formats::utf8::has_control(text);
    if (!ok) return invalid("Disk image inspection returned an invalid path");
    return std::string(text);
}

// An empty optional means the invocation is not an origin query and is left to the caller; a
// filled one holds the query's result or its refusal. The listing gets 10 seconds and 2 MiB of
// output, and the lookup gets 5 seconds and 8 KiB.
std::optional<Result<std::string>> run_origin_command(const Invocation& invocation) {
    const auto& arguments = invocation.arguments;
    if (invocation.program == "/usr/bin/hdiutil" && arguments.size() == 2 && arguments[0] == "info" &&
        arguments[1] == "-plist")
        return bounded(invocation, 10, 2097152);
    if (invocation.program == "/usr/bin/security" && arguments.size() == 2 &&
        arguments[0] == "translocate-original-path") {
        // This separate test gives a non-UTF-8 argument its own message before absolute_path runs
        // its wider checks.
        if (!formats::utf8::valid(arguments[1]))
            return Result<std::string>(invalid("Original helper path is not UTF-8"));
        if (auto checked = absolute_path(arguments[1]); !checked) return Result<std::string>(checked);
        return bounded(invocation, 5, 8192);
    }
    return std::nullopt;
}

Result<std::string> bounded(const Invocation& invocation, unsigned seconds, std::uint64_t byte_limit) {
    std::string temporary = TRY(temporary_directory());
    Scratch scratch(TRY(create_directory(temporary)));
    PreparedCommand command = TRY(system_command_with_input(invocation, environment_snapshot(), nullptr));
    const std::string output_path = scratch.path() + "/output";
    const std::string errors_path = scratch.path() + "/errors";
    platform::Descriptor output(TRY(create_output(output_path)));
    platform::Descriptor errors(TRY(create_output(errors_path)));

    // The runner keeps both descriptors open until bounded returns. The output is read afterwards
    // by reopening the file by path.
    auto pid = spawn(command, output.get(), errors.get());
    if (!pid) return std::unexpected(PackageError::command(invocation.program, pid.error().text()));
    // Declared after the scratch, so the child is reaped before its directory goes.
    OwnedProcess child(*pid);
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        // Limits are checked before each wait, so a child that overruns its budget is refused here
        // and then killed by the OwnedProcess destructor.
        TRY_VOID(within_limits(output_path, errors_path, byte_limit, start, seconds));
        auto ended = child.try_wait();
        if (!ended) return std::unexpected(PackageError::command(invocation.program, ended.error().text()));
        if (!*ended) {
            std::this_thread::sleep_for(POLL_INTERVAL);
            continue;
        }
        int status = **ended;
        // Death by a signal or any nonzero exit fails. The limits are checked once more after the
        // exit, because output written after the last poll would otherwise go unmeasured.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return invalid("Native origin inspection failed");
        TRY_VOID(within_limits(output_path, errors_path, byte_limit, start, seconds));
        break;
    }
    return read_output(output_path, byte_limit);
}

}  // namespace origin
}  // namespace package::macos::installer
