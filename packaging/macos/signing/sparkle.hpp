#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packaging/macos/build_settings_record.hpp"
#include "packaging/macos/error.hpp"
#include "packaging/macos/host.hpp"
#include "packaging/macos/signing/signing_input.hpp"

namespace package::macos::sparkle {

// The feed of VESK_MAC_UPDATE_FEED: the stable feed when the variable is absent.
Result<UpdateFeed> configured_feed(const std::optional<std::string>& value);

// The pinned release folder build/sparkle/2.10.0 (Sparkle.framework and bin/sign_update): the
// archive is downloaded once and proved on every call; the release is extracted again whenever
// it fails its proof.
Result<std::string> distribution(Host& host, const std::string& build_directory);

// The release archive's size (1 byte to 64 MiB) and pinned SHA-256.
Status verify_archive(const std::string& archive);

// A release folder: the pinned framework and the sign_update tool.
Status validate_distribution(const std::string& release);

// Copies the release's framework into the bundle's Contents/Frameworks, which must not carry one
// yet, proves the copy, and signs its four components and then the framework itself.
// The framework to embed, extracted afresh from the archive just proved against its pin into
// `sparkle/2.10.0.embedding` (any leftover there removed first), held by a guard that removes it.
// The cached release can be changed by anyone who can write the build directory; only bytes just
// taken from the pinned archive go into a bundle.
Result<SigningScratch> fresh_release(Host& host, const std::string& build_directory);

Status embed(Host& host, const std::string& release, const std::string& bundle, const std::string& identity);

// Signs one piece of the framework for hardened runtime, keeping its own entitlements.
Status sign(Host& host, const std::string& path, const std::string& identity);

// The pinned framework's identity and layout: its Info.plist, its binary, its four components
// and Versions/Current pointing at "B".
Status validate_framework(const std::string& framework);

// The canonical paths of the five executables of the bundle's Contents/Frameworks/Sparkle.framework,
// in their fixed order; empty when the bundle has no framework.
Result<std::vector<std::filesystem::path>> universal_binaries(const std::string& bundle);

// The update framework's path in the app when Contents/Frameworks/Sparkle.framework is a directory.
std::optional<std::string> embedded(const std::string& app);

// One signed piece of the update framework: its path and its kind (its path inside the
// framework; empty for the framework itself).
struct SignedCode {
    std::string path;
    std::string kind;
    bool operator==(const SignedCode&) const = default;
};

// The framework's signed code, innermost first, the framework itself last.
std::vector<SignedCode> signed_code(const std::string& framework);

// Whether a piece of the framework of `kind` may carry these entitlements: none, except the
// updater's own application identifier on Autoupdate.
bool acceptable_entitlements(std::string_view kind, std::string_view text);

}  // namespace package::macos::sparkle
