#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "formats/json.hpp"
#include "packaging/macos/error.hpp"
#include "packaging/macos/host.hpp"
#include "packaging/macos/install/install_smoke.hpp"

// The install smoke run: a workspace turned into a Mac without developer tools, the release disk
// image installed from a quarantined copy, and the proof written only when every stage passed.
namespace package::macos::install_smoke {

// The checks on the attached image: (host, release record, workspace, log directory).
using Checks = std::function<Status(Host&, const formats::json::Value&, const Workspace&, const std::string&)>;

// The quarantine record a browser leaves on a download.
inline constexpr std::string_view DOWNLOAD_QUARANTINE = "0083;6acd62cc;Safari;00000000-0000-0000-0000-000000000000";

// A path as a quoted string of the sandbox profile language.
Result<std::string> profile(std::string_view path);

// The five-line profile that denies reading developer folders and running developer tools.
Result<std::string> profile_text(const std::optional<std::string>& developer, const std::string& home);

// Whether macOS would translocate the app at `path`.
Result<bool> translocates(Host& host, const Workspace& workspace, const std::string& path);

// codesign verification and a Gatekeeper assessment that accepts the path as notarized.
Status signature(Host& host, const Workspace& workspace, const std::string& path, bool disk_image);

// Attaches the image copy, runs the checks and always detaches again.
Status exercise(Host& host, const Workspace& workspace, const std::string& logs, const formats::json::Value& record,
                const Checks& checks);

// The whole scenario; `home` is the tool's own HOME.
Status scenario(Host& host, const Workspace& workspace, const std::string& logs, const formats::json::Value& record,
                const std::optional<std::string>& home, const Checks& checks);

// Runs the smoke test on a release directory and gives the path of the proof it wrote.
Result<std::string> run(const std::string& release, const Checks& checks);

}  // namespace package::macos::install_smoke
