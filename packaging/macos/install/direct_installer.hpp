#pragma once
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "formats/plist.hpp"
#include "packaging/macos/build/build_settings.hpp"
#include "packaging/macos/error.hpp"
#include "packaging/macos/host.hpp"

// "Install Vesk.app": the installer executable, an Info.plist naming the one release
// it may install, the icon and the notarized direct-download app as its payload, signed with the
// Developer ID and proved unchanged by the signing.
namespace package::macos::direct_installer {

inline constexpr std::string_view BUNDLE_NAME = "Install Vesk.app";

// The installer's designated requirement, also checked by the installer on itself.
std::string requirement();

// Copies the built installer executable with its mode and proves the copy's bytes.
Status copy_executable(const std::string& built, const std::string& copy);

// Proves the installer's provenance names the app's source commit and tree.
Status same_source(const nlohmann::json& receipt, const std::string& commit, const std::string& tree);

// The key's string value in the app's Info.plist, or "Installer payload has no {}".
Result<std::string> metadata(const formats::plist::Dictionary& info, std::string_view key);

// The keys every installer Info.plist opens with: its identifier, names, executable and type.
formats::plist::Dictionary installer_identity();

// Builds the installer in `output` (which must not hold one yet) and returns its path; its
// executable is compiled for the architectures of `scope`.
Result<std::string> build(Host& host, const std::string& root, const BuildSettings& settings, const std::string& app,
                          const std::string& output, Scope scope = Scope::universal);

}  // namespace package::macos::direct_installer
