#pragma once
// Proofs that a bundle runs on macOS 14.0 and loads, besides the system's own libraries, only
// code it carries. Each reads files and asks the host; none writes, repairs or retries.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "packaging/macos/error.hpp"
#include "packaging/macos/host.hpp"

namespace package::macos {

// Canonical absolute paths, ordered by path components.
using PathSet = std::set<std::filesystem::path>;

// The product minimum that every bundled Mach-O slice must not exceed.
inline constexpr MacVersion PRODUCT_MINIMUM{14, 0, 0};

// Whether the path begins with /System/Library or /usr/lib component by component and has no
// ".." component.
bool system_path(std::string_view path);

// Whether two paths have the same components (repeated and trailing separators and inner "."
// components aside).
bool same_components(std::string_view a, std::string_view b);

// Whether `path` equals `root` or lies below it, component by component.
bool within(const std::filesystem::path& path, const std::filesystem::path& root);

// The runtime dependency closure of `executable` inside `root`, walked in the loader's search
// order: the executable's canonical path and that of every bundled library reached from it.
// `architecture` is handed to every load_metadata question (none: the whole file).
Result<PathSet> verify_runtime_root(Host& host, const std::string& executable, const std::string& root,
                                    std::optional<Architecture> architecture);

// The closure of the app's Contents/MacOS/vesk inside its own bundle.
Status verify_runtime_closure(Host& host, const std::string& bundle);

// The bundle declares macOS 14.0, plutil reads it back so, and no Mach-O file of the bundle
// outside `excused` (canonical paths) requires a newer macOS.
Status verify_deployment_with_optional(Host& host, const std::string& bundle, const PathSet& excused);
Status verify_deployment(Host& host, const std::string& bundle);

// The readiness probe's output names exactly the bundle's own runtime library as loaded.
Status verify_loaded_runtime(std::string_view output, const std::string& bundle);

namespace replacement {
// A standalone helper executable needs at most macOS 14.0 and links only system libraries.
Status helper_runtime_scope(Host& host, const std::string& executable, bool universal);
}  // namespace replacement

}  // namespace package::macos
