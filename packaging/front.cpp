/*
 * Routes a command line before the macOS dispatcher sees it. main first answers
 * --packager-provenance and refuses --run while a verification profile is set. plan_for then pulls
 * out --platform and turns the rest into one of four plans: a usage error, a refusal for a
 * Windows-only option, a dx run for iOS or Android, or a hand-off to macos::main. run_dx spawns dx
 * and reduces its exit to 0 or 1.
 */
#include "packaging/front.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "formats/json.hpp"
#include "packaging/macos/dispatcher.hpp"
#include "packaging/macos/error.hpp"
#include "packaging/provenance.hpp"

// The process environment, passed unchanged to dx.
extern char** environ;

namespace package {

const std::string_view FRONT_USAGE_LINE =
    "package [--platform ios|android] --build|--run [--release] | --install-windows-protocol "
    "<installed-executable> | --sign-update x64|arm64 | --update-key new|show|export|import";

namespace {

bool contains(const std::vector<std::string>& arguments, std::string_view word) {
    return std::find(arguments.begin(), arguments.end(), word) != arguments.end();
}

// Returns 1 when flushing fails, so the exit status reflects a failed write.
int print_line(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fputc('\n', stream);
    return std::fflush(stream) == 0 ? 0 : 1;
}

int fail(std::string_view text) {
    print_line(stderr, text);
    return 1;
}

// The dx words of a mobile command: the platform, "--build" or "--run", and whether "--release" follows.
std::vector<std::string> dx_arguments(std::string_view platform, bool build, bool release) {
    std::vector<std::string> arguments;
    // Release build for iOS gives "build --ios --locked --release"; a run on Android gives "serve
    // --android --target aarch64-linux-android".
    if (build) arguments = {"build", "--" + std::string(platform), "--locked"};
    else arguments = {"serve", "--" + std::string(platform)};
    if (platform == "android") arguments.insert(arguments.end(), {"--target", "aarch64-linux-android"});
    if (release) arguments.push_back("--release");
    return arguments;
}

Plan mobile(std::string_view platform, const std::vector<std::string>& remaining) {
    // Only "--build" or "--run", optionally followed by exactly "--release", is accepted.
    if (remaining.empty() || remaining.size() > 2) return plan::Usage{};
    const std::string& command = remaining[0];
    if (command != "--build" && command != "--run") return plan::Usage{};
    if (remaining.size() == 2 && remaining[1] != "--release") return plan::Usage{};
    return plan::RunDx{dx_arguments(platform, command == "--build", remaining.size() == 2)};
}

// Runs dx from the tool's PATH with the terminal and environment inherited.
int run_dx(const std::vector<std::string>& arguments) {
    // "dx" is both the program to search for and argv[0].
    std::vector<std::string> storage{"dx"};
    storage.insert(storage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : storage) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // Flushing every stream first keeps this process's buffered output ahead of the child's.
    std::fflush(nullptr);
    pid_t pid = 0;
    // posix_spawnp returns its error code rather than setting errno.
    int error = posix_spawnp(&pid, "dx", nullptr, nullptr, argv.data(), environ);
    if (error != 0) return fail("dx did not start: " + macos::IoError::from_errno(error).text());
    int status = 0;
    // Waiting is retried after signal interruptions.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail("dx did not start: " + macos::IoError::from_errno(errno).text());
    }
    // A child killed by a signal or exiting nonzero both give 1.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

}  // namespace

std::optional<std::string_view> profile_refusal(const std::vector<std::string>& arguments, bool profile_set) {
    // Only a command containing --run is refused, and only while the profile variable is set.
    if (!profile_set || !contains(arguments, "--run")) return std::nullopt;
    // The wording depends on whether the run targets a mobile platform.
    if (contains(arguments, "--platform"))
        return "Verification profiles require launching the verified executable with its explicit profile "
               "environment.";
    return "Verification profiles require launching the verified app bundle through LaunchServices with its "
           "explicit profile environment.";
}

Plan plan_for(std::vector<std::string> arguments) {
    // Only the exact two-word form is refused here; other shapes fall through.
    if (arguments.size() == 2 && arguments[0] == "--install-windows-protocol")
        return plan::Refuse{"Windows protocol installation requires Windows."};
    std::optional<std::string> platform;
    std::vector<std::string> remaining;
    // --platform may appear anywhere; its value is taken out together with it and the other words
    // keep their order.
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] != "--platform") {
            remaining.push_back(std::move(arguments[i]));
            continue;
        }
        // A repeated --platform or one with no value is a usage error.
        if (platform || i + 1 == arguments.size()) return plan::Usage{};
        const std::string& value = arguments[++i];
        if (value != "ios" && value != "android") return plan::Usage{};
        platform = value;
    }
    if (platform) return mobile(*platform, remaining);
    // Only the first remaining word decides this refusal.
    if (!remaining.empty() && (remaining[0] == "--update-key" || remaining[0] == "--sign-update"))
        return plan::Refuse{"The Windows update key and feed require a Windows host."};
    // Everything else, including an empty command line, goes to the macOS dispatcher.
    return plan::Dispatch{std::move(remaining)};
}

int main(std::vector<std::string> arguments) {
    // A JSON serialisation failure prints an empty line.
    if (arguments.size() == 1 && arguments[0] == "--packager-provenance")
        return print_line(stdout, formats::json::compact(packager_provenance()).value_or(""));
    // The profile guard runs before planning, so it also covers malformed command lines that
    // contain --run.
    if (auto refusal = profile_refusal(arguments, std::getenv("VESK_APP_TEST_PROFILE") != nullptr))
        return fail(*refusal);
    Plan decided = plan_for(std::move(arguments));
    if (std::holds_alternative<plan::Usage>(decided)) return fail(FRONT_USAGE_LINE);
    if (auto* refuse = std::get_if<plan::Refuse>(&decided)) return fail(refuse->message);
    if (auto* dx = std::get_if<plan::RunDx>(&decided)) return run_dx(dx->arguments);
    // The other three plan kinds have returned above, so the variant must hold Dispatch here.
    return macos::main(std::move(std::get<plan::Dispatch>(decided).arguments));
}

}  // namespace package
