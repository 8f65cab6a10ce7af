#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packaging/macos/host.hpp"
#include "packaging/macos/restricted_runs.hpp"

namespace package::macos::installer {

namespace origin {

// One mounted volume of an attached disk image.
struct MountedImage {
    std::string mount_point;  // canonical once containing_image returned it
    std::string image_path;   // the backing image file, as hdiutil names it

    // Refuses a destination folder that is no directory or lies on this image, links resolved.
    Status validate_destination(const std::string& destination) const;
    bool operator==(const MountedImage&) const = default;
};

// Where the running installer app came from: its image and its canonical path there.
struct HelperOrigin {
    MountedImage image;
    std::string location;
};

// An inspection command: clean environment, standard output alone.
Invocation invocation(std::string program, std::vector<std::string> arguments);

// The mounted volumes, one record per system entity with a mount point, in hdiutil's order.
Result<std::vector<MountedImage>> image_info(Host& host);
Result<std::vector<MountedImage>> image_records(std::string_view answer);

using Canonicalize = std::function<Result<std::string>(const std::string&)>;

// The file system's canonical path; a missing path is an Io error naming it.
Result<std::string> canonical(const std::string& path);

// The one record whose mount point strictly contains the bundle, by whole components.
Result<std::optional<MountedImage>> containing_image(const std::string& bundle, const std::vector<MountedImage>& records,
                                                     const Canonicalize& canonicalize);

// The image the bundle lies on; none is an error.
Result<MountedImage> source_image(Host& host, const std::string& bundle);

// Where macOS really keeps a translocated bundle (the bundle itself when it was not moved).
Result<std::string> original_path(Host& host, const std::string& bundle);
Result<std::string> parse_original(std::string_view answer);

// The signing digest of an installer copy, as the installer's self-check computes it.
using HelperVerification = std::function<Result<std::string>(const std::string&)>;

// Where the running installer app came from: directly from an image, or translocated from a
// copy on an image that carries the same signature.
Result<HelperOrigin> helper_origin(Host& host, const std::string& running, std::string_view running_digest,
                                   const HelperVerification& verify);

// Whether `path` is `root` or lies inside it, by whole components.
bool within(const std::string& path, const std::string& root);

}  // namespace origin
}  // namespace package::macos::installer
