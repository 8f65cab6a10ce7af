/*
 * Refuses to touch an app bundle that is in use, by asking the system through two child commands.
 * ensure_idle resolves the path to its real location so it can be compared with what ps and lsof
 * report. It then checks running executables first and open files second, and stops at the first
 * refusal. Both children are built through command, which passes the allow-list check before
 * anything runs. Any output or exit status that is not understood counts as a failure, never as
 * idle.
 */
#include "packaging/macos/bundle_safety.hpp"

#include <sys/wait.h>

#include <cstdlib>

#include <fmt/format.h>

#include "formats/utf8.hpp"
#include "packaging/macos/restricted_runs.hpp"

namespace package::macos::bundle_safety {

namespace {

// Strips the C whitespace set from both ends, and returns empty when the text holds nothing else.
std::string trim(std::string_view text) {
    const char* white = " \t\n\r\f\v";
    auto first = text.find_first_not_of(white);
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(white);
    return std::string(text.substr(first, last - first + 1));
}

// Whether `path` is `root` or lies inside it, by whole components.
bool within(std::string_view path, std::string_view root) {
    if (path.size() < root.size() || path.substr(0, root.size()) != root) return false;
    if (path.size() == root.size()) return true;
    // A byte prefix alone is not enough: root "/Applications/Vesk.app" must not match
    // "/Applications/Vesk.app.bak", so the next character has to be a slash. A root that already
    // ends in '/' matches at any boundary.
    return root.ends_with('/') || path[root.size()] == '/';
}

std::unexpected<PackageError> busy(const std::string& root) {
    return invalid(fmt::format("{} is running or has open files; leave it in place until it is idle", root));
}

Status no_process_runs_from(const std::string& root) {
    // "comm=" prints each process's command with an empty header, one per line.
    PreparedCommand ps = TRY(command("/bin/ps", {"-axo", "comm="}));
    auto captured = capture(ps);
    if (!captured) return invalid(fmt::format("Could not inspect running applications: {}", captured.error().text()));
    // Any output on standard error, or any exit other than 0, makes the list untrustworthy, so the
    // check fails instead of reporting idle.
    if (!WIFEXITED(captured->status) || WEXITSTATUS(captured->status) != 0 || !captured->standard_error.empty())
        return invalid("Could not inspect running applications");
    const std::string& output = captured->standard_output;
    if (!formats::utf8::valid(output)) return invalid("Running application paths are not valid UTF-8");
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        std::string_view line(output.data() + start, end - start);
        // Tolerates CRLF line ends before trimming, so the comparison sees only the path.
        if (line.ends_with('\r')) line.remove_suffix(1);
        std::string path = trim(line);
        // The first process whose path is inside the root refuses the whole operation.
        if (!path.empty() && within(path, root)) return busy(root);
        start = end + 1;
    }
    return {};
}

Status no_file_open_in(const std::string& root) {
    // -t prints bare process IDs, and +D searches the whole tree below the root.
    PreparedCommand lsof = TRY(command("/usr/sbin/lsof", {"-t", "+D", root}));
    auto captured = capture(lsof);
    if (!captured) return invalid(fmt::format("Could not inspect app open files: {}", captured.error().text()));
    const bool exited = WIFEXITED(captured->status);
    const int code = exited ? WEXITSTATUS(captured->status) : -1;
    if (exited && code == 0 && !captured->standard_output.empty()) return busy(root);
    // lsof exits 1 when it finds nothing. Only that exit with both streams empty proves that no
    // file is open.
    if (exited && code == 1 && captured->standard_output.empty() && captured->standard_error.empty()) return {};
    // A signal, another exit code, or exit 0 with no output all land here as an inconclusive
    // check.
    return invalid("Could not establish whether the app has open files");
}

}  // namespace

Result<PreparedCommand> command(const std::string& program, const std::vector<std::string>& arguments) {
    Invocation invocation;
    invocation.program = program;
    invocation.arguments = arguments;
    invocation.environment = {{"LANG", "C"}};
    // The child gets a cleared environment plus LANG=C, so its output keeps a fixed format.
    invocation.clean_environment = true;
    TRY_VOID(installer::command_allowed(invocation));
    return system_command_with_input(invocation, {}, nullptr);
}

Status ensure_idle(const std::string& path) {
    // realpath allocates the result, and that memory is freed at once. It fails with errno when
    // the path does not exist.
    char* resolved = realpath(path.c_str(), nullptr);
    if (!resolved) return io_error(path, errno);
    std::string root(resolved);
    std::free(resolved);
    TRY_VOID(no_process_runs_from(root));
    return no_file_open_in(root);
}

}  // namespace package::macos::bundle_safety
