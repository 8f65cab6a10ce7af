#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "packaging/macos/error.hpp"
#include "packaging/macos/host.hpp"

// The update's installer disk image: staged, drawn, laid out by Finder, converted to its
// read-only form, checked and signed.
namespace package::macos::disk_image {

// Borrowed from the caller for the length of one build.
struct BuildRequest {
    std::string_view source;    // the "Install Vesk.app" to put on the image
    std::string_view scratch;   // owned by the build: cleared first, removed after success
    std::string_view output;    // the finished image; an existing file there is replaced
    std::string_view identity;  // given to `codesign --sign`
};

// Whether Finder can be scripted from this session; the cut asks before its long steps.
Status ready(Host& host);

// Builds, checks and signs the image at `request.output`.
Status build(Host& host, const BuildRequest& request);

enum class Access { read_only, read_write };

// Attaches `image` at `mount_point`, runs `body` and always detaches; the body's error wins.
Status mounted(Host& host, std::string_view image, std::string_view mount_point, Access access,
               const std::function<Status()>& body);

// Detaches the volume at `mount_point`, forced after one pause when a plain detach fails.
Status detach(Host& host, std::string_view mount_point);

// The Finder layout script; its one argument is the volume's mount point.
std::string arrangement();

// Signs the image and proves the signature: verified, a sound image, a Developer ID authority
// and a secure timestamp.
Status sign(Host& host, std::string_view image, std::string_view identity);

// Whether one line of a `codesign` display shows a secure timestamp.
bool secure_timestamp(std::string_view line);

}  // namespace package::macos::disk_image
