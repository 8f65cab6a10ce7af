#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "packaging/macos/error.hpp"
#include "packaging/macos/host.hpp"

namespace package::macos {

// The bytes of a file of at most `limit` bytes. Takes one byte beyond the limit to notice a
// larger file; refuses anything but a regular file (links are followed).
Result<std::string> limited_file(const std::string& path, std::uint64_t limit);

// Reads from the descriptor until end of file or until `most` bytes have arrived.
std::expected<std::string, IoError> read_up_to(int fd, std::uint64_t most);

// Writes all the bytes to the open file, retrying after interruptions.
std::expected<void, IoError> write_bytes(int fd, std::string_view bytes);

// The whole of a file the tool itself produced or keeps.
Result<std::string> whole_file(const std::string& path);

// The whole of such a file as UTF-8 text; other bytes are an Io error at the path.
Result<std::string> whole_text(const std::string& path);

// The names in a directory, "." and ".." left out, in the order the system lists them.
Result<std::vector<std::string>> directory_entries(const std::string& directory);

// The text of a symbolic link, not followed further.
Result<std::string> link_text(const std::string& path);

// The one path of the set; otherwise "Expected one {label}, found {count}".
Result<std::string> unique_path(std::set<std::string> paths, std::string_view label);

// A path taken from an environment variable: absolute, UTF-8, no NUL, no ".." component.
// Returned unchanged, not canonicalised.
Result<std::string> configured_path(std::string_view name, const std::optional<std::string>& value);

// The canonical absolute path of an existing file, all links resolved.
Result<std::string> canonical(const std::string& path);

// Writes the bytes to a file that is created or truncated.
Status write_whole(const std::string& path, std::string_view bytes);
// Replaces the contents of the regular file at `path`, or creates it, without following a link or
// waiting on a FIFO: anything but a regular file there is an Io error with the path.
Status replace_regular(const std::string& path, std::string_view bytes);

// Writes the bytes to a file that must not exist yet (`mode` before the umask); closed in every case.
Status write_new(const std::string& path, std::string_view bytes, unsigned mode = 0666);

// A file written under a temporary name beside its destination and renamed into place whole. It
// is made new (a leftover of a killed run removed first, never followed) and removed when its
// owner ends, unless it was renamed into place.
class Partial {
public:
    static Result<Partial> create(std::string path);
    ~Partial();
    Partial(Partial&& other) noexcept;
    Partial& operator=(Partial&&) = delete;
    Partial(const Partial&) = delete;
    Partial& operator=(const Partial&) = delete;

    const std::string& path() const { return path_; }
    // Renames the file onto `destination`, replacing what is there (a link included, not followed).
    Status rename_onto(const std::string& destination);

private:
    explicit Partial(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

// Copies the source's bytes to the destination, which is created or truncated.
Status copy_text(const std::string& source, const std::string& destination);

// Whether the text reads "YYYY-MM-DDTHH:MM:SSZ" (digits only; ranges unchecked).
bool timestamp(std::string_view text);

// Whether the value equals the pattern or begins with the non-empty prefix of a "prefix*" pattern.
bool authorized(std::string_view pattern, std::string_view value);

// The SHA-256 of the project root's Cargo.lock, as 64 lowercase hex digits.
Result<std::string> lock_digest(const std::string& root);

// mkdir -p, each new directory with mode 0777 before the umask; an existing directory is fine.
Status create_directories(const std::string& path);

// Renames `from` onto `to`; a failure is an Io error at `from`.
Status rename_onto(const std::string& from, const std::string& to);

// Prints the text and a newline on standard output, flushed.
Status print_line(std::string_view text);

// Fetches a pinned file through /usr/bin/curl into the sibling "{destination}.download" (removed
// first), at most `max_bytes` long, and returns that sibling's path. The caller proves the bytes
// as its pin demands and renames the sibling into place.
Result<std::string> pinned_download(Host& host, std::string_view url, const std::string& destination,
                                    std::uint64_t max_bytes);

namespace sparkle {
// The shared file digest: SHA-256 of the file as 64 lowercase hex digits.
Result<std::string> digest(const std::string& path);
}  // namespace sparkle

}  // namespace package::macos
