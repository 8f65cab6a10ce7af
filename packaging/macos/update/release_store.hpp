#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "packaging/macos/error.hpp"
#include "packaging/macos/host.hpp"

// The tool's one client of the release store and of the hosting API: every request is one run of
// /usr/bin/curl through the host, and a bearer token only ever travels in a header file.
namespace package::macos::update_release {

// A header file ".headers-{pid}" in a directory, readable by the user alone, removed when the
// value ends. One per request: two requests of one process must not overlap.
class HeaderFile {
public:
    static Result<HeaderFile> write(const std::string& directory, std::string_view text);
    ~HeaderFile();
    HeaderFile(HeaderFile&& other) noexcept;
    HeaderFile& operator=(HeaderFile&&) = delete;
    HeaderFile(const HeaderFile&) = delete;
    HeaderFile& operator=(const HeaderFile&) = delete;

    const std::string& path() const { return path_; }
    // "@" and the path: how curl's -H reads headers from a file.
    std::string argument() const;

private:
    explicit HeaderFile(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

enum class UploadKind { Archive, DiskImage, Feed };

std::string_view content_type(UploadKind kind);
std::uint64_t cache_max_age(UploadKind kind);
// Only the feed may replace an object already stored.
bool allow_overwrite(UploadKind kind);

struct Upload {
    std::string pathname;  // inside the store, no leading "/"
    std::string file;
    UploadKind kind;
};

// Every byte but A-Z, a-z, 0-9 and "-._~" as "%XX" (upper-case hex).
std::string percent_encoded(std::string_view text);

// The largest answer a read of `url` may have: 500 MiB for ".zip" and ".dmg", 1 MiB otherwise.
std::uint64_t fetch_limit(std::string_view url);

// Uploads one file and returns the URL the store answered.
Result<std::string> put(Host& host, const std::string& token, const std::string& directory, const Upload& upload);

// Reads one public object into `output`; absent when the host answers 404.
Result<std::optional<std::string>> fetch(Host& host, std::string_view url, const std::string& output);

// Reads a just-uploaded object, waiting up to 17 times 5 seconds for it to appear.
Result<std::string> fetch_after_upload(Host& host, std::string_view url, const std::string& output);

// The store's read-write token, asked of the hosting API with the signed-in session.
Result<std::string> session_token(Host& host, const std::optional<std::string>& home, const std::string& directory);

}  // namespace package::macos::update_release
