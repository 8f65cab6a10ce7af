/*
 * Reads, writes and checks files for the macOS packaging steps, and turns each OS failure into an
 * Io error at the path involved. Low-level helpers return IoError, and the public functions wrap
 * them with io_at, so the path is attached in one place. Reads loop through read_up_to in 64 KiB
 * chunks and writes through write_bytes, and both retry on EINTR. Files this process writes are
 * closed with a checked close, so a late write error still fails the call. Partial ties a
 * temporary file to its owner until it is renamed into place.
 */
#include "packaging/macos/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "formats/digest.hpp"
#include "formats/utf8.hpp"
#include "platform/descriptor.hpp"

namespace package::macos {

namespace {

// The size of the stack buffer for each read, and the most that one read call asks for.
constexpr std::size_t CHUNK = 65536;


}  // namespace

std::expected<std::string, IoError> read_up_to(int fd, std::uint64_t most) {
    std::string bytes;
    char buffer[CHUNK];
    while (bytes.size() < most) {
        const std::uint64_t left = most - bytes.size();
        // Each read asks for no more than is still allowed, so the string never grows past `most`:
        // with most = 70000, the reads ask for 65536 and then 4464.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, CHUNK));
        const ssize_t n = read(fd, buffer, want);
        if (n < 0) {
            // An interrupted read is repeated rather than reported.
            if (errno == EINTR) continue;
            return last_os_error();
        }
        // Zero bytes means end of file, so a file shorter than `most` returns fewer bytes without
        // error.
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

namespace {

// Opens without blocking (a FIFO would wait for a writer), then demands a regular file and
// makes reads blocking again.
std::expected<platform::Descriptor, IoError> open_regular(const std::string& path) {
    platform::Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return last_os_error();
    struct stat info {};
    if (fstat(fd.get(), &info) != 0) return last_os_error();
    // A directory keeps the numbered EISDIR error, while FIFOs, sockets and devices get the custom
    // message.
    if (S_ISDIR(info.st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
    if (!S_ISREG(info.st_mode)) return std::unexpected(IoError::custom("Not a regular file"));
    const int flags = fcntl(fd.get(), F_GETFL);
    // Clearing O_NONBLOCK makes the later reads ordinary blocking reads.
    if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return last_os_error();
    return fd;
}

std::expected<std::string, IoError> read_limited(const std::string& path, std::uint64_t most) {
    auto fd = open_regular(path);
    if (!fd) return std::unexpected(std::move(fd.error()));
    return read_up_to(fd->get(), most);
}

std::expected<std::string, IoError> read_all(const std::string& path) {
    // There is no regular-file check and no non-blocking open here, and reading continues to end
    // of file with no size bound.
    platform::Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return last_os_error();
    return read_up_to(fd.get(), UINT64_MAX);
}

// Closes a file this process wrote: a write error that the file system reports only at close
// fails the write too.
std::expected<void, IoError> closed(platform::Descriptor& fd) {
    if (::close(fd.release()) != 0) return last_os_error();
    return {};
}

std::expected<void, IoError> write_to(const std::string& path, std::string_view bytes, int creation,
                                      mode_t mode = 0666) {
    // `creation` adds O_TRUNC or O_EXCL|O_NOFOLLOW, and `mode` takes effect only when the file is
    // created.
    platform::Descriptor fd(open(path.c_str(), O_WRONLY | O_CREAT | creation | O_CLOEXEC, mode));
    if (fd.get() < 0) return last_os_error();
    auto written = write_bytes(fd.get(), bytes);
    // A failed write returns its own error and skips the checked close.
    if (!written) return written;
    return closed(fd);
}

std::expected<void, IoError> write_all(const std::string& path, std::string_view bytes) {
    return write_to(path, bytes, O_TRUNC);
}

bool has_parent_component(std::string_view path) {
    std::size_t start = 0;
    // Looks at each '/'-separated component, including the empty one after a trailing slash:
    // "/a/../b" yields "", "a" and "..", so it returns true, while "a..b" does not match.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

bool digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::expected<void, IoError> write_bytes(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_os_error();
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<std::string> limited_file(const std::string& path, std::uint64_t limit) {
    // One byte past the limit is requested so that a larger file shows itself: with limit 100 it
    // reads up to 101 bytes, and 101 fails. UINT64_MAX is kept as it is, because adding one would
    // wrap to zero.
    const std::uint64_t most = limit == UINT64_MAX ? limit : limit + 1;
    std::string bytes = TRY(io_at(path, read_limited(path, most)));
    if (bytes.size() > limit) return invalid("Signing input exceeds the supported size");
    return bytes;
}

Result<std::string> whole_file(const std::string& path) { return io_at(path, read_all(path)); }

Result<std::string> whole_text(const std::string& path) {
    std::string bytes = TRY(whole_file(path));
    // Invalid UTF-8 is reported as an Io error at the path rather than as Invalid, so the message
    // names the file.
    if (!formats::utf8::valid(bytes))
        return std::unexpected(PackageError::io(path, IoError::custom("stream did not contain valid UTF-8")));
    return bytes;
}

Result<std::vector<std::string>> directory_entries(const std::string& directory) {
    DIR* stream = ::opendir(directory.c_str());
    if (!stream) return io_error(directory, errno);
    std::vector<std::string> names;
    // errno is cleared before each readdir because both end of stream and failure return null;
    // only a non-zero errno afterwards marks a failure.
    errno = 0;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
        errno = 0;
    }
    const int failure = errno;
    ::closedir(stream);
    if (failure != 0) return io_error(directory, failure);
    return names;
}

Result<std::string> link_text(const std::string& path) {
    std::string target(PATH_MAX, '\0');
    const ssize_t length = readlink(path.c_str(), target.data(), target.size());
    if (length < 0) return io_error(path, errno);
    // readlink adds no terminating NUL, so the buffer is cut to the length it returns.
    target.resize(static_cast<std::size_t>(length));
    return target;
}

Result<std::string> unique_path(std::set<std::string> paths, std::string_view label) {
    // An empty set fails as well as a set with several paths, for example "Expected one app, found
    // 2".
    if (paths.size() != 1) return invalid(fmt::format("Expected one {}, found {}", label, paths.size()));
    return std::move(paths.extract(paths.begin()).value());
}

Result<std::string> configured_path(std::string_view name, const std::optional<std::string>& value) {
    if (!value) return invalid(fmt::format("Set {} to an absolute path before building the Mac app", name));
    const std::string& path = *value;
    // The path must start with '/', have no ".." component, be valid UTF-8 and contain no NUL;
    // "/a/./b" and "/a//b" still pass.
    const bool sound = path.starts_with('/') && !has_parent_component(path) && formats::utf8::valid(path) &&
                       path.find('\0') == std::string::npos;
    if (!sound) return invalid(fmt::format("{} must be an absolute UTF-8 path without parent traversal", name));
    return path;
}

Result<std::string> canonical(const std::string& path) {
    // A NUL would cut the path short and resolve some other file.
    if (path.find('\0') != std::string::npos)
        return std::unexpected(PackageError::io(path, IoError::custom("file name contained an unexpected NUL byte")));
    // Given a null buffer, realpath allocates the result, which is copied into a string and then
    // freed.
    char* resolved = realpath(path.c_str(), nullptr);
    if (!resolved) return io_error(path, errno);
    std::string result(resolved);
    std::free(resolved);
    return result;
}

Status write_whole(const std::string& path, std::string_view bytes) { return io_at(path, write_all(path, bytes)); }

Status replace_regular(const std::string& path, std::string_view bytes) {
    // O_NOFOLLOW refuses a symbolic link as the last component, and O_NONBLOCK keeps a FIFO from
    // waiting for a reader. There is no O_TRUNC, so nothing is cut before the type check.
    platform::Descriptor fd(open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    if (fd.get() < 0) return io_error(path, errno);
    struct stat info {};
    if (fstat(fd.get(), &info) != 0) return io_error(path, errno);
    if (!S_ISREG(info.st_mode)) return std::unexpected(PackageError::io(path, IoError::custom("Not a regular file")));
    // Truncated only once it is known to be a regular file.
    if (ftruncate(fd.get(), 0) != 0) return io_error(path, errno);
    TRY_VOID(io_at(path, write_bytes(fd.get(), bytes)));
    return io_at(path, closed(fd));
}

Status write_new(const std::string& path, std::string_view bytes, unsigned mode) {
    return io_at(path, write_to(path, bytes, O_EXCL | O_NOFOLLOW, static_cast<mode_t>(mode)));
}

Result<Partial> Partial::create(std::string path) {
    // A leftover from an earlier run is unlinked first, and a missing file is fine. write_new then
    // creates the file empty with O_EXCL, so a file that appears in between makes creation fail.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return io_error(path, errno);
    TRY_VOID(write_new(path, {}));
    return Partial(std::move(path));
}

Partial::~Partial() {
    // An empty path marks a Partial that was moved from or renamed into place, and such a Partial
    // removes nothing.
    if (!path_.empty()) unlink(path_.c_str());
}

Partial::Partial(Partial&& other) noexcept : path_(std::exchange(other.path_, {})) {}

Status Partial::rename_onto(const std::string& destination) {
    TRY_VOID(macos::rename_onto(path_, destination));
    // The path is cleared only after a successful rename, so after a failure the destructor still
    // removes the temporary file.
    path_.clear();
    return {};
}

Status copy_text(const std::string& source, const std::string& destination) {
    const std::string bytes = TRY(whole_file(source));
    return write_whole(destination, bytes);
}

bool timestamp(std::string_view text) {
    // Twenty characters with '-', '-', 'T', ':', ':' and 'Z' at positions 4, 7, 10, 13, 16 and 19;
    // a month of 99 still passes.
    if (text.size() != 20) return false;
    return digits(text.substr(0, 4)) && text[4] == '-' && digits(text.substr(5, 2)) && text[7] == '-' &&
           digits(text.substr(8, 2)) && text[10] == 'T' && digits(text.substr(11, 2)) && text[13] == ':' &&
           digits(text.substr(14, 2)) && text[16] == ':' && digits(text.substr(17, 2)) && text[19] == 'Z';
}

bool authorized(std::string_view pattern, std::string_view value) {
    if (value == pattern) return true;
    if (!pattern.ends_with('*')) return false;
    const std::string_view prefix = pattern.substr(0, pattern.size() - 1);
    // Only a single trailing '*' acts as a wildcard: "app.*" accepts "app.beta", while "*" alone
    // and "a*b*" accept only an exact match.
    return !prefix.empty() && prefix.find('*') == std::string_view::npos && value.starts_with(prefix);
}

Result<std::string> lock_digest(const std::string& root) {
    // A slash is added only when the root lacks one, so "/r" and "/r/" both give "/r/Cargo.lock".
    const std::string path = root.ends_with('/') ? root + "Cargo.lock" : root + "/Cargo.lock";
    return sparkle::digest(path);
}

Status create_directories(const std::string& path) {
    std::error_code error;
    // The error_code overload reports failure through `error` instead of throwing, and its value
    // is passed on as the error number.
    std::filesystem::create_directories(path, error);
    if (error) return io_error(path, error.value());
    return {};
}

Status rename_onto(const std::string& from, const std::string& to) {
    // The error names `from` whichever side failed.
    if (std::rename(from.c_str(), to.c_str()) != 0) return io_error(from, errno);
    return {};
}

Status print_line(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    // Only the flush is checked, and its errno is reported under "standard output".
    if (std::fflush(stdout) != 0) return io_error("standard output", errno);
    return {};
}

Result<std::string> pinned_download(Host& host, std::string_view url, const std::string& destination,
                                    std::uint64_t max_bytes) {
    const std::string download = destination + ".download";
    std::error_code ignored;
    // Any stale ".download" sibling is removed first, and a missing one is ignored, so curl writes
    // into a fresh file.
    std::filesystem::remove(download, ignored);
    // With --fail, HTTP errors become a non-zero exit, which the host run reports as a Command
    // error. --max-filesize passes `max_bytes` on to curl, and --max-time limits the transfer to
    // 300 seconds.
    TRY(run(host, "/usr/bin/curl",
            {"--fail", "--location", "--silent", "--show-error", "--retry", "2", "--connect-timeout", "30",
             "--max-time", "300", "--max-filesize", std::to_string(max_bytes), "--output", download,
             std::string(url)}));
    return download;
}

namespace sparkle {

Result<std::string> digest(const std::string& path) {
    return io_at(path, formats::digest::file_sha256_hex(path));
}

}  // namespace sparkle

}  // namespace package::macos
