#include "packaging/macos/turbo_payload.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <string_view>

namespace package::macos::turbo_payload {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view RECEIPT = "Contents/Resources/VeskTurboPayload.json";
constexpr std::array<std::string_view, 3> ROOTS = {
    "Contents/Helpers/TurboBrackwing",
    "Contents/Resources/TurboBrackwing",
    "Contents/Resources/TurboBrackwingNotices",
};

// Whether the path exists, links followed; a failure to tell is reported, not taken as absence.
Result<bool> exists(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) return true;
    if (errno == ENOENT) return false;
    return invalid(IoError::from_errno(errno).text());
}

// Whether anything at all is there, a dangling link included.
bool entry_present(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

Result<PathSet> verify_bundle(Host& /*host*/, const std::string& bundle) {
    const fs::path root(bundle);
    if (TRY(exists((root / RECEIPT).string())))
        return invalid("Zadar payload audit is not available in this build");
    for (std::string_view payload_root : ROOTS)
        if (entry_present((root / payload_root).string())) return invalid("Zadar payload has no signed inventory");
    return PathSet{};
}

}  // namespace package::macos::turbo_payload
