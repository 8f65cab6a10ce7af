/*
 * Runs commands and whole tests inside a simulated Mac driven by the kit's `run` script. Each
 * SimulatedMac owns a temporary directory split into root, home, temporary and work directories,
 * and `run` wraps a command in the kit script and env(1) so it sees exactly the given environment
 * and working directory. `rerun_inside_simulated_mac` re-executes the test binary, filtered to the
 * current test, inside a fresh root with a marker variable; `inside_simulated_mac` lets that copy
 * recognise itself, and the outer test reads the copy's GoogleTest report to pass, skip or fail.
 * Helpers also build Mach-O files, list window records and hold background processes.
 */
#include "tests/support/simulated_mac.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

extern char** environ;

namespace package::testing {

namespace {

const std::string KIT = std::string(VESK_SOURCE_DIR) + "/simulated-mac";
// Where simulated-mac/run keeps the link to the root inside the namespace.
const std::string INSIDE_ROOT_LINK = "/var/lib/vesk-simulated/root";
// Names the one test that a re-executed test binary runs inside the simulated Mac.
const std::string TEST_MARKER = "VESK_SIMULATED_TEST";

// Follows the shell's convention: the exit code, or 128 plus the signal number, so SIGKILL (9)
// gives 137; any other state gives -1.
int shell_status(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return -1;
}

// Runs a command outside the simulated Mac with exactly `environment`.
RunResult run_outside(std::string program, std::vector<std::string> arguments, Environment environment) {
    macos::PreparedCommand command{std::move(program), std::move(arguments), std::move(environment)};
    auto captured = macos::capture(command);
    // A command that cannot start gets status -1 with the reason as standard error, so callers
    // handle it like any failed run.
    if (!captured) return RunResult{-1, "", fmt::format("{} could not start: {}", command.program, captured.error().text())};
    return RunResult{shell_status(captured->status), std::move(captured->standard_output),
                     std::move(captured->standard_error)};
}

std::string make_directory(const std::string& path) {
    std::filesystem::create_directories(path);
    return path;
}

// Empty outside a running test; otherwise "Suite.Name", the form --gtest_filter takes.
std::string current_test_name() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (!info) return {};
    return std::string(info->test_suite_name()) + "." + info->name();
}

std::string own_executable() {
    std::error_code error;
    // On failure the error is ignored and the path is empty.
    return std::filesystem::read_symlink("/proc/self/exe", error).string();
}

// The test binary's own environment for the copy inside, without GoogleTest's settings and an
// earlier marker.
Environment inherited_environment() {
    Environment environment;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text(*entry);
        auto equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        std::string name(text.substr(0, equals));
        // The outer run's GoogleTest settings stay out of the copy, and an old marker is dropped
        // so only the current one is set.
        if (name.starts_with("GTEST_") || name == TEST_MARKER) continue;
        environment.emplace_back(name, std::string(text.substr(equals + 1)));
    }
    return environment;
}

void set(Environment& environment, const std::string& name, const std::string& value) {
    // Every earlier pair of the name is removed first, so the name appears once and the new value
    // wins.
    std::erase_if(environment, [&](const auto& pair) { return pair.first == name; });
    environment.emplace_back(name, value);
}

bool reports(const std::string& output, std::string_view verdict, const std::string& test) {
    // Matches a result line such as "[       OK ] Suite.Name (", so the caller passes the verdict
    // padded to the bracket's width.
    return output.find(fmt::format("[{}] {} (", verdict, test)) != std::string::npos;
}

}  // namespace

std::string RunResult::describe() const {
    return fmt::format("exit status {}\n--- standard output ---\n{}\n--- standard error ---\n{}", status,
                       standard_output, standard_error);
}

bool in_ci() {
    const char* ci = std::getenv("CI");
    // Only the exact value "true" counts.
    return ci && std::string_view(ci) == "true";
}

const std::optional<std::string>& simulated_mac_unavailable() {
    // Probed once per process by running /bin/true; the static keeps the verdict, so later calls
    // neither cost nor retry.
    static const std::optional<std::string> reason = []() -> std::optional<std::string> {
        SimulatedMac probe;
        RunResult result = probe.run({"/bin/true"});
        if (result.status == 0) return std::nullopt;
        std::string detail = result.standard_error;
        while (!detail.empty() && detail.back() == '\n') detail.pop_back();
        // With nothing on standard error, the status alone explains the failure.
        if (detail.empty()) detail = fmt::format("simulated-mac/run ended with exit status {}", result.status);
        return "The simulated Mac is not available here: " + detail;
    }();
    return reason;
}

SimulatedMac::SimulatedMac()
    : root_(make_directory(directory_ / "mac")),
      home_(make_directory(directory_ / "home")),
      temporary_(make_directory(directory_ / "tmp")),
      work_(make_directory(directory_ / "work")) {
    // Rosetta is installed, as on most Apple silicon Macs; a test removes it to see Intel code refused.
    const std::string rosetta = root_ + "/Library/Apple/usr/libexec/oah";
    make_directory(rosetta);
    write_file(rosetta + "/libRosettaRuntime", "");
}

Environment SimulatedMac::environment() const {
    // Only these four variables are given; nothing of the test binary's own environment passes
    // through.
    return {{"PATH", std::string(macos::CLEAN_PATH)},
            {"HOME", home_},
            {"TMPDIR", temporary_},
            {"VESK_SIMULATED_ROOT", root_}};
}

RunResult SimulatedMac::run(const std::vector<std::string>& command, const Environment& environment,
                            const std::string& directory) const {
    // The first word must be a program, not an assignment, because env(1) would take a leading
    // NAME=value as one more variable.
    if (command.empty() || command.front().find('=') != std::string::npos)
        return RunResult{-1, "", "simulated Mac: the program must be named and must not contain '='"};
    // env(1) inside gives the command exactly this environment and working directory.
    std::vector<std::string> arguments = {root_, "--", "/usr/bin/env", "-i", "-C", directory, "--"};
    for (const auto& [name, value] : environment) arguments.push_back(name + "=" + value);
    arguments.insert(arguments.end(), command.begin(), command.end());
    // The kit script itself starts with only the clean PATH.
    return run_outside(KIT + "/run", std::move(arguments), {{"PATH", std::string(macos::CLEAN_PATH)}});
}

RunResult SimulatedMac::run(const std::vector<std::string>& command) const {
    return run(command, environment(), work_);
}

RunResult SimulatedMac::run_package(const std::vector<std::string>& arguments, const Environment& environment,
                                    const std::string& directory) const {
    return run_package_binary(VESK_PACKAGE_BINARY, arguments, environment, directory);
}

RunResult SimulatedMac::run_package_binary(const std::string& binary, const std::vector<std::string>& arguments,
                                           const Environment& environment, const std::string& directory) const {
    std::vector<std::string> command = {binary};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run(command, environment, directory);
}

RunResult SimulatedMac::run_package(const std::vector<std::string>& arguments) const {
    return run_package(arguments, environment(), work_);
}

bool make_macho(const std::string& output, const std::vector<std::string>& options) {
    std::error_code ignored;
    // Missing parent directories are created with errors ignored; a real problem then shows up as
    // the tool's own failure.
    std::filesystem::create_directories(std::filesystem::path(output).parent_path(), ignored);
    std::vector<std::string> arguments = {KIT + "/macho-kit/make-macho", "-o", output};
    arguments.insert(arguments.end(), options.begin(), options.end());
    const char* path = std::getenv("PATH");
    // The generator runs outside the simulated Mac with the test's PATH, or the clean one when
    // PATH is unset.
    RunResult result = run_outside("/usr/bin/python3", std::move(arguments),
                                   {{"PATH", path ? path : std::string(macos::CLEAN_PATH)}});
    if (result.status == 0) return true;
    // The failure is charged to the current test and false returned, so the caller can stop early.
    ADD_FAILURE() << "make-macho " << output << " failed: " << result.describe();
    return false;
}

std::vector<std::string> window_records(const std::string& root) {
    std::vector<std::string> records;
    std::error_code error;
    // A missing windows directory sets the error and yields no entries instead of throwing.
    for (const auto& entry : std::filesystem::directory_iterator(root + "/WindowServer/windows", error)) {
        // A record still being written has a suffix.
        if (entry.path().filename().string().find('.') == std::string::npos) records.push_back(entry.path().string());
    }
    // Sorted by path so the order is the same from run to run.
    std::sort(records.begin(), records.end());
    return records;
}

Background::Background(const std::vector<std::string>& command) {
    // argv points into this local copy, which lives until posix_spawn returns; the trailing null
    // ends the list.
    std::vector<std::string> storage = command;
    std::vector<char*> argv;
    for (auto& word : storage) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input reads /dev/null and output and error write to it, so the child's output never
    // mixes with the test's.
    for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd ? O_WRONLY : O_RDONLY, 0);
    pid_t pid = -1;
    // posix_spawn returns once the child has executed the program (or failed to).
    int error = argv.size() > 1 ? posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) : EINVAL;
    posix_spawn_file_actions_destroy(&actions);
    // On failure pid_ is left unset; the destructor acts only on a positive pid.
    if (error == 0) pid_ = pid;
    else ADD_FAILURE() << "could not start " << (command.empty() ? "" : command.front()) << ": " << strerror(error);
}

Background::~Background() {
    if (pid_ <= 0) return;
    // The child is killed outright and then reaped, retrying waitpid when a signal interrupts it,
    // so no zombie remains.
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

bool inside_simulated_mac() {
    const char* marker = std::getenv(TEST_MARKER.c_str());
    struct stat link {};
    // The marker must name this very test and the root link made by simulated-mac/run must exist;
    // a marker alone, outside the namespace, does not count.
    return marker && marker == current_test_name() && lstat(INSIDE_ROOT_LINK.c_str(), &link) == 0;
}

void rerun_inside_simulated_mac() {
    const std::string test = current_test_name();
    SimulatedMac mac;
    Environment environment = inherited_environment();
    set(environment, TEST_MARKER, test);
    set(environment, "VESK_SIMULATED_ROOT", mac.root());
    set(environment, "HOME", mac.home());
    set(environment, "TMPDIR", mac.temporary());
    // The copy runs only this test, from the current directory, with colour off so the report
    // lines match as plain text.
    RunResult result = mac.run({own_executable(), "--gtest_filter=" + test, "--gtest_color=no"}, environment,
                               std::filesystem::current_path().string());
    // A skip inside becomes a skip outside, with the copy's output attached.
    if (reports(result.standard_output, "  SKIPPED ", test))
        GTEST_SKIP() << "skipped inside the simulated Mac:\n" << result.standard_output;
    // Both a zero status and the OK line are required, so a copy that exits cleanly without
    // running the test still fails.
    if (result.status != 0 || !reports(result.standard_output, "       OK ", test))
        ADD_FAILURE() << "inside the simulated Mac, " << test << " did not pass: " << result.describe();
}

}  // namespace package::testing
