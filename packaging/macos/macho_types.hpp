#pragma once
#include <compare>
#include <cstdint>
#include <string>
#include <vector>

namespace package::macos {

// What a Mach-O file asks the dynamic loader for, in load-command order.
struct LoadMetadata {
    std::vector<std::string> libraries;
    std::vector<std::string> rpaths;
    bool operator==(const LoadMetadata&) const = default;
};

// A macOS version; `patch` is 0 when the text had two parts.
struct MacVersion {
    std::uint16_t major = 0;
    std::uint8_t minor = 0;
    std::uint8_t patch = 0;
    auto operator<=>(const MacVersion&) const = default;
};

}  // namespace package::macos
