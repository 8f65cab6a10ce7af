/*
 * Plays a user's installation from the attached release image and then checks the installed app.
 * mounted_image is the single entry point: it resolves fixed paths with ImagePaths::of, proves the
 * installer helper is signed and mounted as a quarantined download, and derives the installer's
 * command line from its Info.plist. It then installs twice into a fresh destination, requires a
 * clean receipt and an untouched, unquarantined app after each run, verifies the signature and
 * runtime readiness, and opens the app through the injected Launch. Each step stops at its first
 * failure through TRY, so later checks assume that the earlier ones passed.
 */
#include "packaging/macos/install/install_smoke_checks.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "darwin/window_observation.hpp"
#include "formats/plist.hpp"
#include "formats/utf8.hpp"
#include "packaging/macos/files.hpp"
#include "packaging/macos/install/installer_app.hpp"
#include "packaging/macos/plist_text.hpp"
#include "packaging/macos/signing/runtime_closure.hpp"
#include "packaging/settings.hpp"

namespace package::macos::install_smoke {

namespace json = formats::json;
namespace plist = formats::plist;
using formats::utf8::lossy;

namespace {

// 1 MiB, the most that is read of the helper's Info.plist before the read fails.
constexpr std::uint64_t METADATA_LIMIT = 1048576;
// Window observation failures have no file behind them, so this label takes the place of the path
// in the io error they become.
constexpr std::string_view PROCESS = "<installation check process>";

std::unexpected<PackageError> process_failure(const PackageError& error) {
    return std::unexpected(PackageError::io(std::string(PROCESS), IoError::custom(error.text())));
}

// The installer must have finished with its one receipt line and nothing else: no recovery
// note, no cleanup issue, no warning.
Status installs_cleanly(Host& host, const Workspace& workspace, const ImagePaths& paths,
                        const std::vector<std::string>& arguments) {
    // The installer runs under the workspace sandbox profile, which denies developer tools, so the
    // installation is tested as it would run on a Mac without them.
    const std::string output = TRY(host.run(workspace.sandbox(paths.installer_executable, arguments)));
    // Only surrounding whitespace is trimmed, so any second line fails the comparison. "Installed
    // /x/Vesk.app" passes, while the same line followed by a warning line does not.
    if (trim(output) != "Installed " + paths.destination)
        return invalid("Install smoke installer did not report a clean completed installation");
    return {};
}

// The installed app is the released one, carries no download quarantine and opens in place.
Status installed_app(Host& host, const json::Value& record, const Workspace& workspace, const ImagePaths& paths) {
    // The installed executable must hash to the record's executable_sha256, so the copy that
    // landed is byte for byte the released one.
    TRY_VOID(exact_file(paths.destination_executable, TRY(text(record, "executable_sha256"))));
    // quarantined yields the marked path when any entry still carries a quarantine attribute. The
    // installer is expected to have removed every such attribute.
    if (const std::optional<std::string> marked = TRY(installer::quarantined(paths.destination)))
        return invalid(fmt::format("Install smoke found a download quarantine on {}", lossy(*marked)));
    // Translocation here would mean Gatekeeper still treats the installed app as an unvetted
    // download.
    if (TRY(translocates(host, workspace, paths.destination)))
        return invalid("Install smoke installed an app that macOS would not open in place");
    return {};
}

Status fresh(const std::string& path) {
    // lstat succeeds on a dangling symlink as well, so any entry at all makes the destination
    // count as not fresh. Only ENOENT passes, and every other errno is reported as an io error on
    // the path.
    struct stat info {};
    if (lstat(path.c_str(), &info) == 0) return invalid("Install smoke destination is not fresh");
    if (errno != ENOENT) return io_error(path, errno);
    return {};
}

Status ready(Host& host, const Workspace& workspace, const ImagePaths& paths) {
    // --check-local-runtime runs inside the sandbox, so a runtime that needs developer folders or
    // tools fails here rather than on a user's Mac.
    const std::string output =
        TRY(host.run(workspace.sandbox(paths.destination_executable, {"--check-local-runtime"})));
    // The output must first show that the runtime was loaded from inside the installed bundle, and
    // only then is the readiness line looked for.
    TRY_VOID(verify_loaded_runtime(output, paths.destination));
    if (!any_line(output, [](std::string_view line) { return line == READINESS; }))
        return invalid("Install smoke local runtime did not report readiness");
    return {};
}

// The launch loop; the caller stops the child whatever it answers.
Status shows_window(darwin::Platform& platform, install_launch::OwnedProcess& child, const std::string& log_path,
                    const LaunchLimits& limits) {
    // The deadline is taken on the steady clock, so changes to wall time during the wait do not
    // stretch or cut it.
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        // Checked first on each turn, so a slow window lookup cannot carry the loop past
        // limits.time. With the defaults that is 90 s at 100 ms polls, about 900 turns.
        if (std::chrono::steady_clock::now() - started >= limits.time)
            return invalid("Installation check exceeded its time limit");
        // Log growth beyond limits.output fails the launch even while the app is still alive.
        TRY_VOID(install_launch::check_output(log_path, limits.output));
        // try_wait gives an exit status only once the child has ended. An early exit is reported
        // with the log path so the app's own output can be read.
        if (const std::optional<int> status = TRY(child.try_wait()))
            return invalid(fmt::format("Installed Vesk exited before opening a window ({}); see {}",
                                       exit_status_text(*status), lossy(log_path)));
        auto visible = darwin::window_observation::has_visible_window(platform, child.child());
        // has_visible_window itself failing is distinct from "no window yet", and it ends the loop
        // as a process failure.
        if (!visible) return process_failure(visible.error());
        if (*visible) return {};
        std::this_thread::sleep_for(limits.poll);
    }
}

}  // namespace

// Every path hangs off two workspace folders. With volume V and installed folder I, the installer
// is V/Install Vesk.app, the payload is V/Install Vesk.app/Contents/Resources/Vesk.app and the
// destination executable is I/Vesk.app/Contents/MacOS/vesk.
ImagePaths ImagePaths::of(const Workspace& workspace) {
    const std::string installer = workspace.volume + "/Install Vesk.app";
    const std::string destination = workspace.installed + "/Vesk.app";
    return ImagePaths{installer, installer + "/Contents/MacOS/VeskInstaller", installer + "/Contents/Resources/Vesk.app",
                      destination, destination + "/Contents/MacOS/vesk"};
}

Result<std::vector<std::string>> installer_arguments(std::string_view info, const json::Value& record,
                                                     const Workspace& workspace, const installer::Expected& declared) {
    // info holds the raw Info.plist bytes. Any parse failure ends the check with a fixed message
    // and no detail.
    auto parsed = plist::parse(info);
    if (!parsed) return invalid("Install smoke helper plist is invalid");
    const plist::Dictionary* top = parsed->as_dictionary();
    if (!top) return invalid("Install smoke helper plist is not a dictionary");
    const plist::Value* listed = top->find("VeskInstallerArchitectures");
    const plist::Array* array = listed ? listed->as_array() : nullptr;
    // A missing key and a key that is not an array are rejected alike.
    if (!array) return invalid("Install smoke helper has no architecture scope");
    std::vector<std::string> architectures;
    for (const plist::Value& element : *array) {
        // One non-string element rejects the whole list rather than being skipped.
        if (!element.as_string()) return invalid("Invalid helper architecture");
        architectures.push_back(*element.as_string());
    }
    const plist::Value* named = top->find("VeskInstallerBundleIdentifier");
    // An absent or non-string identifier falls back to the store identifier, so the helper may
    // omit the key.
    const std::string identifier =
        named && named->as_string() ? *named->as_string() : std::string(settings::STORE_APP_IDENTIFIER);
    const plist::Value* source = top->find("VeskInstallerSourceTree");
    if (!source || !source->as_string()) return invalid("Install smoke helper is missing VeskInstallerSourceTree");
    const std::string tree = *source->as_string();
    const std::string version = TRY(text(record, "version"));
    const std::string build = TRY(text(record, "build"));
    const std::string commit = TRY(text(record, "commit"));
    // The scope is "arm64" only for the exact list ["arm64"]. ["arm64","x86_64"], ["x86_64"] and
    // an empty list all give "universal".
    const std::string scope = architectures == std::vector<std::string>{"arm64"} ? "arm64" : "universal";
    installer::Expected release = TRY(installer::Expected::create(version, build, commit, tree, std::move(architectures)));
    release = TRY(installer::Expected::with_identifier(std::move(release), identifier));
    // Expected values built from the record must equal what the helper declares. A version, build,
    // commit, tree, architecture or identifier that differs fails the check.
    if (release != declared) return invalid("Install smoke helper metadata differs from exact release");
    const ImagePaths paths = ImagePaths::of(workspace);
    // The argument order is what the installer's --install mode reads: payload, destination
    // folder, version, build, commit, tree, scope, identifier.
    return std::vector<std::string>{"--install", paths.payload, workspace.installed, version, build, commit,
                                    tree,        scope,         identifier};
}

Status launch(darwin::Platform& platform, const std::string& logs, const Invocation& invocation,
              const LaunchLimits& limits) {
    // The command gets empty standard input.
    const PreparedCommand command = TRY(system_command_with_input(invocation, {}, nullptr));
    const std::string log_path = logs + "/app-launch.log";
    install_launch::OwnedProcess child = TRY(install_launch::start(command, log_path));
    // The wait result is kept aside so that stop runs on success, timeout and early exit alike.
    Status shown = shows_window(platform, child, log_path, limits);
    Status stopped = child.stop();
    // A failure to show a window outranks a failure to stop; a stop error is returned only when
    // the window appeared.
    if (!shown) return shown;
    return stopped;
}

Status mounted_image(Host& host, const json::Value& record, const Workspace& workspace, const std::string& logs,
                     const Launch& open) {
    const ImagePaths paths = ImagePaths::of(workspace);
    TRY(installer_app::verify_helper(host, paths.installer));
    // The helper itself must translocate, which proves the image mounted with the download
    // quarantine scenario() put on the copy.
    if (!TRY(translocates(host, workspace, paths.installer)))
        return invalid("Install smoke image did not mount as a quarantined download");
    const std::string info = TRY(limited_file(paths.installer + "/Contents/Info.plist", METADATA_LIMIT));
    const installer::Expected declared = TRY(installer_app::expected_metadata(info));
    const std::vector<std::string> arguments = TRY(installer_arguments(info, record, workspace, declared));
    // The payload is checked before installing, so a later hash mismatch points at the copy and
    // not at the image.
    TRY_VOID(exact_file(paths.payload + "/Contents/MacOS/vesk", TRY(text(record, "executable_sha256"))));
    // A leftover app from an earlier run would turn the first installation into an update.
    TRY_VOID(fresh(paths.destination));
    // The second pass finds the first install in place, so it exercises the update path. Both
    // passes must end with a clean receipt and an unquarantined, untranslocated app.
    for (int install = 0; install < 2; ++install) {
        TRY_VOID(installs_cleanly(host, workspace, paths, arguments));
        TRY_VOID(installed_app(host, record, workspace, paths));
    }
    // The false argument selects the app form of the check: a deep, all-architectures codesign and
    // an execute assessment.
    TRY_VOID(signature(host, workspace, paths.destination, false));
    TRY_VOID(ready(host, workspace, paths));
    // The app is opened with no arguments, in the same sandbox as the installer.
    TRY_VOID(open(logs, workspace.sandbox(paths.destination_executable, {})));
    // The hash is checked again after launch, so a running app that rewrote its own executable
    // fails.
    return exact_file(paths.destination_executable, TRY(text(record, "executable_sha256")));
}

Checks mounted_image_checks() {
    const Launch open = [](const std::string& logs, const Invocation& invocation) -> Status {
        // The platform is looked up only when the launch step runs, so building the checks needs
        // no window server.
        darwin::Platform* platform = TRY(darwin::platform());
        return launch(*platform, logs, invocation);
    };
    return [open](Host& host, const json::Value& record, const Workspace& workspace, const std::string& logs) {
        return mounted_image(host, record, workspace, logs, open);
    };
}

}  // namespace package::macos::install_smoke
