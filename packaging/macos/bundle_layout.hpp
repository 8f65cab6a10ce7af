#pragma once
#include <array>
#include <cstdint>
#include <string_view>

// Where the app bundle keeps the pieces that several steps build, check or sign.
namespace package::macos {

// The app's main executable, relative to the bundle.
inline constexpr std::string_view MAIN_EXECUTABLE = "Contents/MacOS/vesk";

// The runtime libraries the build installs into Contents/Frameworks, in order.
inline constexpr std::array<std::string_view, 1> RUNTIME_LIBRARIES = {"libsentencepiece.0.dylib"};

// The most an app's Contents/Info.plist may hold when the tool reads one it did not just write.
inline constexpr std::uint64_t INFO_PLIST_LIMIT = 262144;

}  // namespace package::macos
