#pragma once
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "darwin/platform.hpp"
#include "packaging/macos/install/opened_application.hpp"

// Opening the installed Vesk, optionally with its attribution link, and waiting a bounded time
// for macOS to confirm it.
namespace package::vesk_package {

enum class LaunchError { MainThread, InvalidPath, InvalidLink, OpenFailed, NotConfirmed, NoApplication };

std::string_view message(LaunchError error);

// "vesk-rust://attribution?claim={}"
inline constexpr std::string_view ATTRIBUTION_LINK = "vesk-rust://attribution?claim={}";
inline constexpr std::chrono::milliseconds CONFIRMATION_WAIT{20000};

class RunningApplication : public macos::installer_app::OpenedApplication {
public:
    RunningApplication(darwin::Platform& platform, std::shared_ptr<darwin::Application> application)
        : platform_(&platform), application_(std::move(application)) {}

    // Canonical paths of the executable and the bundle; none without a usable file path.
    std::optional<std::string> executable();
    std::optional<std::string> bundle();
    // Main thread only: pumps the run loop once, then asks.
    std::expected<bool, LaunchError> is_terminated();
    macos::Result<bool> terminated() override;

private:
    darwin::Platform* platform_;
    std::shared_ptr<darwin::Application> application_;
};

// Main thread only. `wait` is how long macOS may take to confirm the launch.
std::expected<RunningApplication, LaunchError> launch(darwin::Platform& platform, const std::string& path,
                                                      const std::optional<std::string>& claim,
                                                      std::chrono::milliseconds wait = CONFIRMATION_WAIT);

// Runs the current run loop for 0.01 s.
void pump(darwin::Platform& platform);

// The canonical path of a file URL; none for no URL, another kind of URL, or a path that does
// not resolve.
std::optional<std::string> observed_path(std::optional<darwin::Url> url);

// Whether the text is a claim: exactly 64 characters of 0-9 and a-f.
bool valid_claim(std::string_view claim);

}  // namespace package::vesk_package
