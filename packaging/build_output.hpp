#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "packaging/macos/environment_lookup.hpp"
#include "packaging/macos/error.hpp"

namespace package::build_output {

// home/Library/Caches/Vesk/Build/{SHA-256 of the root path's bytes}: one directory per checkout.
std::string directory(std::string_view home, std::string_view root);

// An open lock file under an exclusive advisory lock, held until this object ends. Lock files
// are never deleted.
class OutputLock {
public:
    // Creates `directory` with its parents and blocks until `directory/name` is locked.
    static std::expected<OutputLock, macos::IoError> named(const std::string& directory, std::string_view name);
    // The lock `.vesk-release.lock` in the parent of a release directory.
    static std::expected<OutputLock, macos::IoError> release(const std::string& release_directory);

    OutputLock(OutputLock&& other) noexcept;
    OutputLock& operator=(OutputLock&& other) noexcept;
    OutputLock(const OutputLock&) = delete;
    OutputLock& operator=(const OutputLock&) = delete;
    ~OutputLock();

private:
    explicit OutputLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace package::build_output

namespace package::macos {

// The build directory: CARGO_TARGET_DIR when set, else the per-checkout folder below HOME.
Result<std::string> target_directory(const std::string& root, const EnvironmentLookup& lookup);

// The check that the build directory lies outside the canonical checkout, also through links.
Status outside_checkout(const std::string& target, const std::string& root);

// The directory `relative` below the build directory, made one component at a time (0777 before
// the umask). Every component below `target` must be a real directory, not a link, and the result
// must lie inside the canonical build directory: removals and writes there stay in the build
// directory. `target` itself may be a link; it is created when missing.
Result<std::string> directory_in_build(const std::string& target, std::string_view relative);

// Whether a build may remove what lies at its bundle path: nothing there answers false; a
// directory whose Info.plist names the direct app identifier and that is idle answers true.
Result<bool> previous_output(const std::string& bundle);

}  // namespace package::macos
