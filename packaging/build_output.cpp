/*
 * Picks and guards the directories where Mac builds write. It creates them, serialises builds with
 * advisory lock files, and checks that output stays outside the source checkout and inside the
 * build directory. Paths are checked both as written and after canonical resolution, and links
 * under the build directory are refused. An existing bundle may be replaced only when its
 * Info.plist names the direct app identifier and bundle_safety finds it idle.
 */
#include "packaging/build_output.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "formats/digest.hpp"
#include "formats/utf8.hpp"
#include "packaging/macos/bundle_layout.hpp"
#include "packaging/macos/bundle_safety.hpp"
#include "packaging/macos/files.hpp"
#include "packaging/macos/plist_text.hpp"
#include "packaging/macos/signing/runtime_closure.hpp"
#include "packaging/settings.hpp"

namespace package::build_output {

namespace {

using macos::IoError;

bool is_directory(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// mkdir -p with mode 0777 before the mask; an existing directory is fine.
std::expected<void, IoError> create_directories(const std::string& path) {
    // An empty path counts as already made, and the first mkdir handles the common case of a
    // single missing level.
    if (path.empty() || mkdir(path.c_str(), 0777) == 0) return {};
    int error = errno;
    // A missing parent is made first, then this level is tried again.
    if (error == ENOENT) {
        std::string parent = std::filesystem::path(path).parent_path().string();
        // At the root the parent equals the path, which ends the recursion.
        if (parent != path) {
            auto made = create_directories(parent);
            if (!made) return made;
            if (mkdir(path.c_str(), 0777) == 0) return {};
            error = errno;
        }
    }
    // When mkdir failed because the path already exists, possibly made by another process, success
    // depends only on it being a directory; otherwise the first errno is reported.
    if (is_directory(path)) return {};
    return std::unexpected(IoError::from_errno(error));
}

// The parent of a path by its components, as the lock needs it; none for "/" or "".
std::optional<std::string> parent(const std::string& path) {
    std::vector<std::string> components;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string component = path.substr(start, end - start);
        // Empty and "." components are dropped, so "/a//b/./c/" splits into a, b and c and yields
        // "/a/b".
        if (!component.empty() && component != ".") components.push_back(std::move(component));
        start = end + 1;
    }
    if (components.empty()) return std::nullopt;
    components.pop_back();
    // A single relative component yields the empty string, which named reads as the current
    // directory.
    std::string result = path.starts_with('/') ? "/" : "";
    for (std::size_t i = 0; i < components.size(); ++i) result += (i ? "/" : "") + components[i];
    return result;
}

}  // namespace

std::string directory(std::string_view home, std::string_view root) {
    // Hashing the root gives each checkout its own directory under the cache.
    return (std::filesystem::path(home) / "Library/Caches/Vesk/Build" / formats::digest::sha256_hex(root)).string();
}

std::expected<OutputLock, IoError> OutputLock::named(const std::string& directory, std::string_view name) {
    auto made = create_directories(directory);
    if (!made) return std::unexpected(made.error());
    // An empty directory leaves the lock name relative to the current directory.
    const std::string path = directory.empty() ? std::string(name) : (std::filesystem::path(directory) / name).string();
    // O_CREAT lets every build share one file, and O_CLOEXEC closes it in any program this process
    // execs.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return macos::last_os_error();
    // The object owns the descriptor before flock, so a failed lock closes it on return.
    OutputLock lock(fd);
    // A signal can interrupt the blocking wait; only other errors give up.
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return macos::last_os_error();
    }
    return lock;
}

std::expected<OutputLock, IoError> OutputLock::release(const std::string& release_directory) {
    auto holder = parent(release_directory);
    // A path such as "/" or "" has no parent to hold the lock.
    if (!holder) return std::unexpected(IoError::custom("Release output has no parent"));
    return named(*holder, ".vesk-release.lock");
}

// The source is left at -1 so its destructor closes nothing.
OutputLock::OutputLock(OutputLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

OutputLock& OutputLock::operator=(OutputLock&& other) noexcept {
    if (this != &other) {
        // The lock already held is dropped before the other one is taken over.
        if (fd_ >= 0) close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

// Closing the file releases the lock.
OutputLock::~OutputLock() {
    if (fd_ >= 0) close(fd_);
}

}  // namespace package::build_output

namespace package::macos {

namespace {

// Refuses to remove an unrecognised bundle path.
std::unexpected<PackageError> not_ours(const std::string& bundle) {
    return invalid(
        fmt::format("{} exists but is not a Vesk bundle produced by this packager; move it aside first", bundle));
}

std::unexpected<PackageError> not_real(const std::string& path) {
    return invalid(fmt::format("{} is not a real directory inside the build directory; move it aside first", path));
}

// The nearest existing ancestor of a path (itself included), so that a link into the checkout
// cannot hide the build directory inside it.
Result<std::optional<std::string>> nearest_existing_ancestor(const std::filesystem::path& path) {
    // Walks up until stat finds something; a path with no existing ancestor, even the root, yields
    // nothing.
    for (std::filesystem::path at = path;; at = at.parent_path()) {
        struct stat info {};
        if (stat(at.c_str(), &info) == 0) return at.string();
        if (!at.has_relative_path()) return std::nullopt;
    }
}

// One component below the build directory: a real directory, made when missing.
Status real_directory(const std::string& path) {
    struct stat info {};
    // lstat, not stat, so a link in place of a component is seen and refused rather than followed.
    if (lstat(path.c_str(), &info) != 0) {
        if (errno != ENOENT) return io_error(path, errno);
        if (mkdir(path.c_str(), 0777) == 0) return {};
        // EEXIST means something appeared after the lstat, so it is inspected again.
        if (errno != EEXIST) return io_error(path, errno);
        if (lstat(path.c_str(), &info) != 0) return io_error(path, errno);
    }
    if (S_ISLNK(info.st_mode)) return not_real(path);
    if (!S_ISDIR(info.st_mode)) return io_error(path, ENOTDIR);
    return {};
}

}  // namespace

Status outside_checkout(const std::string& target, const std::string& root) {
    constexpr std::string_view INSIDE = "Mac build output and application bundles must be outside the source checkout";
    // The lexical check catches a target that is written inside the root.
    if (within(target, root)) return invalid(std::string(INSIDE));
    const auto ancestor = TRY(nearest_existing_ancestor(target));
    // The canonical check of the nearest existing ancestor catches a target that does not exist
    // yet but sits under a link that points into the checkout.
    if (ancestor && within(TRY(canonical(*ancestor)), root)) return invalid(std::string(INSIDE));
    return {};
}

Result<std::string> directory_in_build(const std::string& target, std::string_view relative) {
    // Errors from making the target are reported against the full wanted path.
    const std::string wanted = (std::filesystem::path(target) / relative).string();
    // As mkdir -p of the whole path would say it.
    if (auto made = create_directories(target); !made)
        return std::unexpected(PackageError::io(wanted, made.error().io_error()));
    std::filesystem::path at(target);
    // Each component is made and checked in turn, so a link planted at any level stops the walk.
    for (const auto& component : std::filesystem::path(relative)) {
        at /= component;
        TRY_VOID(real_directory(at.string()));
    }
    const std::string resolved = TRY(canonical(at.string()));
    // A final canonical comparison confirms that the result resolves inside the canonical target.
    if (!within(resolved, TRY(canonical(target)))) return not_real(at.string());
    return at.string();
}

Result<std::string> target_directory(const std::string& root, const EnvironmentLookup& lookup) {
    // CARGO_TARGET_DIR takes precedence; HOME is looked up only when it is unset.
    if (auto configured = lookup("CARGO_TARGET_DIR")) return configured_path("CARGO_TARGET_DIR", configured);
    std::string home = TRY(configured_path("HOME", lookup("HOME")));
    return build_output::directory(home, root);
}

Result<bool> previous_output(const std::string& bundle) {
    struct stat info {};
    // A link at the bundle path is not a directory under lstat, so it is refused as not ours.
    if (lstat(bundle.c_str(), &info) != 0) {
        if (errno == ENOENT) return false;
        return io_error(bundle, errno);
    }
    if (!S_ISDIR(info.st_mode)) return not_ours(bundle);
    // Bounded and non-blocking: a planted FIFO or device there must not hang or exhaust the build.
    auto plist = limited_file((std::filesystem::path(bundle) / "Contents/Info.plist").string(), INFO_PLIST_LIMIT);
    // A missing, oversized or non-UTF-8 Info.plist all count as a foreign bundle.
    if (!plist || !formats::utf8::valid(*plist)) return not_ours(bundle);
    auto identifier = declared_usage(*plist, "CFBundleIdentifier");
    if (!identifier || *identifier != settings::DIRECT_APP_IDENTIFIER) return not_ours(bundle);
    // Even a recognised bundle is reported as replaceable only once it is idle.
    TRY_VOID(bundle_safety::ensure_idle(bundle));
    return true;
}

}  // namespace package::macos
