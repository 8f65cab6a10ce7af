/*
 * Routes the packaging tool's command line to its commands, each under the locks it needs. With no
 * arguments, an executable named VeskInstaller runs the graphical installer instead. Otherwise the
 * steps run in a fixed order: commands that need no lock, the update public key check, the target
 * directory, the check that the target lies outside the checkout, the package lock in the target,
 * the locked commands, and then the release commands, which also take the release lock on
 * target/macos/release/update. Anything unmatched, including no arguments, becomes an app build,
 * and main turns the final status into an exit code.
 */
#include "packaging/macos/dispatcher.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "formats/utf8.hpp"
#include "formats/json.hpp"
#include "packaging/build_output.hpp"
#include "packaging/macos/app_intents/inspect.hpp"
#include "packaging/macos/build/build.hpp"
#include "packaging/macos/build/build_settings.hpp"
#include "packaging/macos/files.hpp"
#include "packaging/macos/install/install_smoke_checks.hpp"
#include "packaging/macos/install/install_smoke_run.hpp"
#include "packaging/macos/install/install_transaction.hpp"
#include "packaging/macos/install/installer_app.hpp"
#include "packaging/macos/build/intel_link.hpp"
#include "packaging/macos/build/licenses.hpp"
#include "packaging/macos/replacement/release_gates.hpp"
#include "packaging/macos/replacement/test_apps.hpp"
#include "packaging/macos/update/update_cut.hpp"
#include "packaging/macos/update/publication.hpp"
#include "platform/executable.hpp"

namespace package::macos {

namespace {

using Arguments = std::vector<std::string>;
using build_output::OutputLock;

// The project root is the canonical form of the working directory. getcwd allocates the buffer
// here, and it is freed once copied.
Result<std::string> project_root() {
    char* current = getcwd(nullptr, 0);
    if (!current) return io_error(".", errno);
    std::string path(current);
    std::free(current);
    return canonical(path);
}

// Both lock helpers attach the directory to any failure through io_at.
Result<OutputLock> lock_named(const std::string& directory, std::string_view name) {
    return io_at(directory, OutputLock::named(directory, name));
}

Result<OutputLock> lock_release(const std::string& directory) {
    return io_at(directory, OutputLock::release(directory));
}

// The graphical installer when started bare under its own name; nothing otherwise.
std::optional<Status> installer_mode() {
    // If the executable cannot be located, this returns an error rather than nothing, so a bare
    // run fails instead of falling through to a build.
    auto executable = platform::current_executable();
    if (!executable) return invalid(fmt::format("Could not locate installer: {}", executable.error().text()));
    if (std::filesystem::path(*executable).filename() != "VeskInstaller") return std::nullopt;
    SystemHost host;
    return installer_app::run(host, *executable);
}

Status install(const Arguments& arguments) {
    // Drops the "--install" word itself, so the installer sees only the 7 or 8 operands.
    return installer::install_command(Arguments(arguments.begin() + 1, arguments.end()));
}

Status inspect_app_intents(const std::string& request) {
    SystemHost host;
    const auto report = TRY(app_intents_payload::inspect_request(host, request));
    auto line = formats::json::compact(report);
    if (!line) return invalid(line.error());
    return print_line(*line);
}

// The commands that take no lock; nothing when the first argument is none of them.
std::optional<Status> unlocked_command(const Arguments& arguments) {
    // The caller only passes a non-empty list, so arguments[0] exists.
    const std::string& command = arguments[0];
    const std::size_t count = arguments.size();
    if (command == "--inspect-app-intents") {
        if (count != 2) return invalid("package --inspect-app-intents /absolute/request.json");
        return inspect_app_intents(arguments[1]);
    }
    if (command == "--credential-fixture") {
        if (count != 2) return invalid("package --credential-fixture /absolute/fixture-manifest.json");
        SystemHost host;
        return credential_fixture::build(host, TRY(project_root()), arguments[1]);
    }
    if (command == "--permission-fixture") {
        if (count != 2) return invalid("package --permission-fixture /absolute/fixture-manifest.json");
        SystemHost host;
        return permission_fixture::build(host, TRY(project_root()), arguments[1]);
    }
    if (command == "--install") {
        // "--install" plus seven operands gives 8, and the optional bundle identifier makes 9.
        if (count != 8 && count != 9)
            return invalid("package --install source.app destination-directory version build commit tree "
                           "arm64|universal [bundle-identifier]");
        return install(arguments);
    }
    return std::nullopt;
}

// The commands under the package lock alone.
std::optional<Status> locked_command(const Arguments& arguments, const std::string& root,
                                     const std::string& target) {
    const std::string& command = arguments[0];
    if (command == "--replacement") {
        if (arguments.size() != 2) return invalid("package --replacement /absolute/release-manifest.json");
        SystemHost host;
        // The replacement build and Intel linking read the process environment as well as their
        // arguments.
        return replacement::build(root, arguments[1], host, process_environment());
    }
    if (command == "--link-intel") {
        SystemHost host;
        // The whole list goes to intel_link, flag included, so it checks its own argument count.
        return intel_link::build(host, root, arguments, process_environment());
    }
    if (command == "--notices") {
        if (arguments.size() != 1) return usage();
        SystemHost host;
        // The license notices are written for the resolved target directory.
        return write_crate_licenses(host, root, target);
    }
    return std::nullopt;
}

// The smoke test of a cut release, under the release lock of its parent.
Status smoke_test(const std::string& directory) {
    // The release lock is taken on the directory under test, so an explicit image directory is
    // locked itself, not the default update directory.
    OutputLock release = TRY(lock_release(directory));
    const std::string proof = TRY(install_smoke::run(directory, install_smoke::mounted_image_checks()));
    return print_line(proof);
}

Status test_install(const Arguments& arguments, const std::string& update_directory) {
    if (arguments.size() == 1) return smoke_test(update_directory);
    // The explicit directory must be absolute, and it is canonicalised before it is locked.
    if (arguments.size() != 2 || !arguments[1].starts_with('/')) return usage();
    return smoke_test(TRY(canonical(arguments[1])));
}

Status release_update(const std::string& root, const std::string& update_directory) {
    // One release lock covers the cut and its smoke run together.
    OutputLock release = TRY(lock_release(update_directory));
    SystemHost host;
    BuildSettings settings = TRY(release_arguments(host, root));
    const update_release::Release cut = TRY(update_release::cut(host, root, settings));
    // The release lock is already held for the whole command.
    TRY_VOID(print_line(TRY(install_smoke::run(cut.path, install_smoke::mounted_image_checks()))));
    const auto version = formats::json::string_member(cut.receipt, "version");
    // A receipt without a version still reports success, with an empty version.
    return print_line(fmt::format("Cut and installation-tested Vesk {} into {}", version.value_or(""), cut.path));
}

Status publish_update(const std::string& root, const std::string& update_directory) {
    OutputLock release = TRY(lock_release(update_directory));
    // Publishing always rebuilds the settings as a release build, whatever extra arguments were
    // given.
    BuildSettings settings = TRY(build_arguments(root, {"--build", "--release"}, process_environment()));
    SystemHost host;
    return update_release::publish(host, settings);
}

Status published_download(const std::string& update_directory) {
    OutputLock release = TRY(lock_release(update_directory));
    const auto record = TRY(update_release::published_download(update_directory));
    auto line = formats::json::compact(record);
    if (!line) return invalid(line.error());
    return print_line(*line);
}

// The commands that also hold the release lock.
std::optional<Status> release_command(const Arguments& arguments, const std::string& root,
                                      const std::string& update_directory) {
    const std::string& command = arguments[0];
    if (command == "--test-install") return test_install(arguments, update_directory);
    if (command == "--release-update") {
        if (arguments.size() != 1) return usage();
        return release_update(root, update_directory);
    }
    if (command == "--publish-update") {
        if (arguments.size() != 1) return usage();
        return publish_update(root, update_directory);
    }
    // Only a lone --published-download is handled here; with extra arguments it is left unmatched.
    if (command == "--published-download" && arguments.size() == 1) return published_download(update_directory);
    return std::nullopt;
}

// A build without an update public key refuses the commands that would embed or check it before
// they lock or make anything.
Status update_key_present(const Arguments& arguments) {
    // The two update commands count only when they stand alone. Other commands trigger the check
    // when carries_update_feed finds an update feed in the arguments or the environment.
    const bool update_command =
        arguments.size() == 1 && (arguments[0] == "--release-update" || arguments[0] == "--publish-update");
    if (update_command || carries_update_feed(arguments, process_environment()))
        TRY(update_release::trusted_key(update_release::Inputs::default_inputs().public_key));
    return {};
}

Status build(const Arguments& arguments, const std::string& root) {
    BuildSettings settings = TRY(build_arguments(root, arguments, process_environment()));
    // A build without provisioned signing only gets a warning on standard error; the build still
    // goes ahead.
    if (!settings.signing) {
        std::fputs("This build cannot store cloud API keys in the protected Keychain. Configure provisioned signing "
                   "to use cloud credentials.\n",
                   stderr);
        std::fflush(stderr);
    }
    SystemHost host;
    return build_application_with_inputs(host, root, settings);
}

Status dispatch(Arguments arguments) {
    // With no arguments and a name other than VeskInstaller, dispatch goes on and ends in a
    // default build.
    if (arguments.empty())
        if (auto installer = installer_mode()) return *installer;
    const std::string root = TRY(project_root());
    if (!arguments.empty())
        if (auto finished = unlocked_command(arguments)) return *finished;
    TRY_VOID(update_key_present(arguments));
    const std::string target = TRY(target_directory(root, process_environment()));
    // The target directory can be printed before the placement check and before any lock file
    // exists.
    if (arguments.size() == 1 && arguments[0] == "--target-directory") return print_line(target);
    // The lock file is the first thing written in T: a refused placement must leave no trace in the checkout.
    TRY_VOID(outside_checkout(target, root));
    // The package lock lives until dispatch returns, so it covers every later command and build.
    // Release commands take the release lock inside it, always in that order.
    OutputLock package_lock = TRY(lock_named(target, ".vesk-package.lock"));
    if (!arguments.empty()) {
        if (auto finished = locked_command(arguments, root, target)) return *finished;
        // For example, target "/tmp/t" gives "/tmp/t/macos/release/update".
        const std::string update_directory = (std::filesystem::path(target) / "macos/release/update").string();
        if (auto finished = release_command(arguments, root, update_directory)) return *finished;
    }
    // Any arguments no table matched are handed to build_arguments, which accepts or rejects them.
    return build(arguments, root);
}

}  // namespace

int main(std::vector<std::string> arguments) {
    // Success exits with 0. A failure writes its text and a newline to standard error and exits
    // with 1.
    Status status = dispatch(std::move(arguments));
    if (status) return 0;
    const std::string text = status.error().text();
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    return 1;
}

}  // namespace package::macos
