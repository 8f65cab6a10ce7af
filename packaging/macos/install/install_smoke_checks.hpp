#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "darwin/platform.hpp"
#include "formats/json.hpp"
#include "packaging/macos/error.hpp"
#include "packaging/macos/host.hpp"
#include "packaging/macos/install/install_launch.hpp"
#include "packaging/macos/install/install_smoke.hpp"
#include "packaging/macos/install/install_smoke_run.hpp"
#include "packaging/macos/install/installer.hpp"

// The checks on the attached release image: a user's installation played through with the
// installer's own command line, then the installed app asked whether it is ready and opened.
namespace package::macos::install_smoke {

// The readiness line of an installed app's --check-local-runtime answer.
inline constexpr std::string_view READINESS = "Local AI runtime is ready.";

// Where the checks look: the installer on the image and the app it installs.
struct ImagePaths {
    std::string installer;             // "Install Vesk.app" on the volume
    std::string installer_executable;  // its Contents/MacOS/VeskInstaller
    std::string payload;               // its Contents/Resources/Vesk.app
    std::string destination;           // Vesk.app in the installation folder
    std::string destination_executable;

    static ImagePaths of(const Workspace& workspace);
};

// The installer's --install command line for this release, from its Info.plist bytes (steps
// that read the scope, the bundle identifier and the source tree) and the release record; the
// release it names must be the one the installer itself declares.
Result<std::vector<std::string>> installer_arguments(std::string_view info, const formats::json::Value& record,
                                                     const Workspace& workspace,
                                                     const installer::Expected& declared);

// How long the installed app may take to show a window, and how often it is looked at.
struct LaunchLimits {
    std::chrono::milliseconds time = std::chrono::seconds(90);
    std::uint64_t output = install_launch::OUTPUT_LIMIT;
    std::chrono::milliseconds poll = std::chrono::milliseconds(100);
};

// Starts the app into app-launch.log in `logs` and waits until it shows a window; it is killed
// afterwards either way.
Status launch(darwin::Platform& platform, const std::string& logs, const Invocation& invocation,
              const LaunchLimits& limits = {});

// The launch step as the checks call it: (log directory, the command that opens the app).
using Launch = std::function<Status(const std::string&, const Invocation&)>;

// Every check in order; the first failure ends them.
Status mounted_image(Host& host, const formats::json::Value& record, const Workspace& workspace,
                     const std::string& logs, const Launch& open);

// The checks the smoke run uses: the launch goes to this process's window server.
Checks mounted_image_checks();

}  // namespace package::macos::install_smoke
