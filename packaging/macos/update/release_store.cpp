/*
 * Talks to the release store and the hosting API by running curl through the host, one process per
 * request. Each response body goes to a file, and only the HTTP status is read from curl's output.
 * put uploads one file, sending the bearer token in a header file. fetch reads a public object
 * back within a size bound, and fetch_after_upload repeats fetch until the object appears.
 * session_token exchanges the signed-in session token for the store token and receives the answer
 * in a private folder. Header and answer files are named by process id and removed when their
 * values end, so a process must not run two requests at once.
 */
#include "packaging/macos/update/release_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "formats/json.hpp"
#include "packaging/macos/files.hpp"
#include "packaging/macos/plist_text.hpp"
#include "packaging/macos/update/update_release.hpp"
#include "packaging/settings.hpp"

namespace package::macos::update_release {

namespace {

namespace json = formats::json;

std::string trim_text(std::string_view text) { return std::string(trim(text)); }

constexpr std::string_view CURL = "/usr/bin/curl";
constexpr std::uint64_t LARGE_LIMIT = 524'288'000;
constexpr std::uint64_t SMALL_LIMIT = 1'048'576;
constexpr int READ_BACK_WAITS = 17;

std::string join(const std::string& directory, std::string_view name) {
    return (std::filesystem::path(directory) / name).string();
}

// The request's common head and tail around its own arguments; stdout is the status alone.
std::vector<std::string> curl_arguments(std::string_view seconds, std::vector<std::string> middle,
                                        const std::string& answer, std::string_view url) {
    // --max-redirs 0 stops curl from following a redirect, so the 3xx status comes back to the
    // callers, who refuse it. --max-time bounds the whole transfer in seconds.
    std::vector<std::string> arguments{"--silent", "--show-error", "--max-redirs", "0", "--max-time",
                                       std::string(seconds)};
    for (auto& argument : middle) arguments.push_back(std::move(argument));
    // -o writes the body to the answer file and -w prints only the status code, so every argument
    // list ends "-o answer -w %{http_code} url" and stdout reads like "200".
    for (std::string_view tail : {std::string_view("-o"), std::string_view(answer), std::string_view("-w"),
                                  std::string_view("%{http_code}"), url})
        arguments.emplace_back(tail);
    return arguments;
}

Result<std::string> curl(Host& host, std::vector<std::string> arguments) {
    Invocation invocation;
    invocation.program = std::string(CURL);
    invocation.arguments = std::move(arguments);
    return host.run(std::move(invocation));
}

// At most `limit` bytes and one more, in a buffer sized once from the file's length: a read-back
// of hundreds of megabytes is held once, not grown by copies.
std::expected<std::string, IoError> read_within(int fd, std::uint64_t limit) {
    struct stat status{};
    if (fstat(fd, &status) != 0) return last_os_error();
    const std::uint64_t most = limit + 1;
    // limit + 1 lets a caller tell a file of exactly limit bytes from a larger one. A 2 MiB file
    // with a 1 MiB limit gets 1,048,577 bytes of room and no more.
    std::string bytes(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(status.st_size), most)), '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t n = read(fd, bytes.data() + filled, bytes.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return last_os_error();
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    bytes.resize(filled);
    // A file still growing past its length: one more byte decides whether it is over the limit.
    if (filled == bytes.size() && filled < most) {
        // With a reported length of 10 and a limit of 1,048,576, this asks for up to 1,048,567
        // more bytes, so the total never passes limit + 1.
        auto rest = read_up_to(fd, most - filled);
        if (!rest) return std::unexpected(rest.error());
        bytes += *rest;
    }
    return bytes;
}

std::string text_or_empty(const std::string& path) {
    // A missing or unreadable answer becomes empty text, which later fails the JSON parse or shows
    // as an empty refusal body.
    auto text = whole_text(path);
    return text ? *text : std::string();
}

// The hosting API's answer holds the store token: it is written into a file that exists before
// curl opens it, made new with mode 0600 in a directory of mode 0700, and removed on every path.
class PrivateAnswer {
public:
    static Result<PrivateAnswer> create(const std::string& directory) {
        PrivateAnswer answer(join(directory, fmt::format(".token-{}", getpid())));
        // A run with the same process id may have been killed in the middle of its request.
        unlink(answer.path().c_str());
        // The stale file goes before the folder, since rmdir removes only an empty folder. Both
        // results are ignored because usually nothing is there.
        rmdir(answer.folder_.c_str());
        if (mkdir(answer.folder_.c_str(), 0700) != 0) {
            const int code = errno;
            // Cleared so the destructor does not remove a folder this call did not create, which
            // is why the error path is rebuilt.
            answer.folder_.clear();
            return io_error(join(directory, fmt::format(".token-{}", getpid())), code);
        }
        // O_EXCL and O_NOFOLLOW insist on a new file and refuse a link in its place. If open
        // fails, returning the error destroys the value, and its destructor removes the new
        // folder.
        const int fd = open(answer.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return io_error(answer.path(), errno);
        close(fd);
        return answer;
    }
    ~PrivateAnswer() {
        if (folder_.empty()) return;
        unlink(path().c_str());
        rmdir(folder_.c_str());
    }
    PrivateAnswer(PrivateAnswer&& other) noexcept : folder_(std::exchange(other.folder_, {})) {}
    PrivateAnswer& operator=(PrivateAnswer&&) = delete;
    PrivateAnswer(const PrivateAnswer&) = delete;
    PrivateAnswer& operator=(const PrivateAnswer&) = delete;

    std::string path() const { return join(folder_, "token-response.json"); }

private:
    explicit PrivateAnswer(std::string folder) : folder_(std::move(folder)) {}
    std::string folder_;
};

}  // namespace

Result<HeaderFile> HeaderFile::write(const std::string& directory, std::string_view text) {
    // The name depends only on the process id, so a second HeaderFile of this process in the same
    // directory would replace the first one's file and later delete it.
    HeaderFile file(join(directory, fmt::format(".headers-{}", getpid())));
    unlink(file.path_.c_str());
    const int fd = open(file.path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int code = errno;
        // path_ is emptied so the destructor does not unlink a file this call did not create.
        const std::string path = std::exchange(file.path_, {});
        return io_error(path, code);
    }
    auto written = write_bytes(fd, text);
    // A header file that failed only at close is as unusable as one that failed to write.
    if (close(fd) != 0 && written) written = last_os_error();
    // On a write or close failure path_ stays set, so returning the error destroys file and
    // removes the partial header file.
    if (!written) return std::unexpected(PackageError::io(file.path_, written.error()));
    return file;
}

HeaderFile::~HeaderFile() {
    if (!path_.empty()) unlink(path_.c_str());
}

HeaderFile::HeaderFile(HeaderFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}

std::string HeaderFile::argument() const { return "@" + path_; }

std::string_view content_type(UploadKind kind) {
    switch (kind) {
    case UploadKind::Archive: return "application/zip";
    case UploadKind::DiskImage: return "application/x-apple-diskimage";
    case UploadKind::Feed: return "application/xml";
    }
    return {};
}

// The feed is rewritten in place and is cached for 60 seconds. Archives and disk images are sent
// with overwrite off and get 31,536,000 seconds.
std::uint64_t cache_max_age(UploadKind kind) { return kind == UploadKind::Feed ? 60 : 31'536'000; }

bool allow_overwrite(UploadKind kind) { return kind == UploadKind::Feed; }

std::string percent_encoded(std::string_view text) {
    std::string encoded;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Only the unreserved set passes unchanged. '/' and each byte of a multi-byte UTF-8
        // character are escaped, so "a b/é" becomes "a%20b%2F%C3%A9".
        const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                           (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
        if (plain) encoded.push_back(c);
        else encoded += fmt::format("%{:02X}", byte);
    }
    return encoded;
}

std::uint64_t fetch_limit(std::string_view url) {
    // Decided by the URL's ending alone. ".../Vesk-1.2.zip" gets 524,288,000 bytes, while an
    // appcast URL, or a .zip URL followed by a query, gets 1,048,576.
    return url.ends_with(".zip") || url.ends_with(".dmg") ? LARGE_LIMIT : SMALL_LIMIT;
}

Result<std::string> put(Host& host, const std::string& token, const std::string& directory, const Upload& upload) {
    const std::string_view type = content_type(upload.kind);
    // The token goes only into this text, which curl reads from a file, never into curl's argument
    // list. The type appears both as x-content-type and as the request's own content-type.
    const std::string headers =
        fmt::format("authorization: Bearer {}\nx-api-version: 12\nx-vercel-blob-access: public\n"
                    "x-add-random-suffix: 0\nx-allow-overwrite: {}\nx-content-type: {}\n"
                    "x-cache-control-max-age: {}\ncontent-type: {}\n",
                    token, allow_overwrite(upload.kind) ? 1 : 0, type, cache_max_age(upload.kind), type);
    // This curl only warns about an unreadable body file and stores an empty object in its place.
    const int body = open(upload.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (body < 0) return io_error(upload.file, errno);
    close(body);
    const std::string answer = join(directory, "store-response.json");
    const std::string url = fmt::format("{}/?pathname={}", settings::BLOB_UPLOAD_ENDPOINT, percent_encoded(upload.pathname));
    Result<std::string> status;
    {
        // The block ends the HeaderFile before anything is parsed, so the token file exists only
        // while curl runs. A failed write returns before curl starts.
        HeaderFile header = TRY(HeaderFile::write(directory, headers));
        status = curl(host, curl_arguments("1800", {"-X", "PUT", "--data-binary", "@" + upload.file, "-H", header.argument()},
                                           answer, url));
    }
    const std::string text = status ? text_or_empty(answer) : std::string();
    unlink(answer.c_str());
    if (!status) return std::unexpected(std::move(status.error()));
    const std::string code = trim_text(*status);
    if (code != "200")
        return invalid(fmt::format("The store refused {} (HTTP {}): {}", upload.pathname, code, trim_text(text)));
    const auto document = json::parse(text);
    if (!document) return invalid(fmt::format("The store answered {} without JSON", upload.pathname));
    const auto stored = json::string_member(*document, "url");
    if (!stored) return invalid(fmt::format("The store answered {} without a URL", upload.pathname));
    return std::string(*stored);
}

Result<std::optional<std::string>> fetch(Host& host, std::string_view url, const std::string& output) {
    // A file left by an earlier read must not stand in for this answer, because curl makes no file
    // for an empty body.
    unlink(output.c_str());
    const std::string status =
        trim_text(TRY(curl(host, curl_arguments("300", {"-H", "Cache-Control: no-cache"}, output, url))));
    // Only 404 means absent and every other non-200 status is an error, so fetch_after_upload
    // waits on 404 alone.
    if (status == "404") return std::nullopt;
    if (status != "200") return invalid(fmt::format("{} answered HTTP {}", url, status));
    const std::uint64_t limit = fetch_limit(url);
    // curl makes no file for an empty body: that is a size of 0, not an unreadable file.
    const int fd = open(output.c_str(), O_RDONLY | O_CLOEXEC);
    // ENOENT falls through with empty bytes, so an empty 200 answer is refused below as an
    // unexpected size.
    if (fd < 0 && errno != ENOENT) return io_error(output, errno);
    std::string bytes;
    if (fd >= 0) {
        auto read = read_within(fd, limit);
        close(fd);
        bytes = TRY(io_at(output, std::move(read)));
    }
    // read_within stops at limit + 1 bytes, so any size above the limit means the answer was
    // larger.
    if (bytes.empty() || bytes.size() > limit) return invalid(fmt::format("{} answered with an unexpected size", url));
    return bytes;
}

Result<std::string> fetch_after_upload(Host& host, std::string_view url, const std::string& output) {
    // Each round fetches first and sleeps 5 seconds only while the object is absent. Waits 0
    // through 17 give up to 18 reads and 17 pauses, 85 seconds of sleep; any error other than 404
    // ends the loop through TRY.
    for (int wait = 0;; ++wait) {
        if (auto bytes = TRY(fetch(host, url, output))) return std::move(*bytes);
        if (wait == READ_BACK_WAITS) break;
        Invocation sleep;
        sleep.program = "/bin/sleep";
        sleep.arguments = {"5"};
        TRY(host.run(std::move(sleep)));
    }
    return invalid(
        fmt::format("{} has not appeared on the release host; inspect the store before publishing again", url));
}

Result<std::string> session_token(Host& host, const std::optional<std::string>& home, const std::string& directory) {
    if (!home) return invalid("Set BLOB_READ_WRITE_TOKEN, or sign in with the Vercel CLI");
    const std::string session = (std::filesystem::path(*home) / "Library/Application Support" /
                                 std::string(settings::HOSTING_CLI_FOLDER) / "auth.json")
                                    .string();
    const std::string text = TRY(whole_file(session));
    const auto document = json::parse(text);
    if (!document) return invalid("The Vercel session file is unreadable");
    const auto signed_in = json::string_member(*document, "token");
    // The session token must have at least 11 characters, all printable ASCII without space,
    // because it is written into a header line where a space, newline or control byte would change
    // the header.
    const bool visible = signed_in && signed_in->size() >= 11 && std::all_of(signed_in->begin(), signed_in->end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x21 && static_cast<unsigned char>(c) <= 0x7e;
    });
    if (!visible) return invalid("Sign in with the Vercel CLI, or set BLOB_READ_WRITE_TOKEN");

    Result<std::string> status;
    std::string answer_text;
    {
        // Created before the header file and so destroyed after it. Both are gone when the block
        // ends, before the answer is parsed.
        PrivateAnswer answer = TRY(PrivateAnswer::create(directory));
        HeaderFile header = TRY(HeaderFile::write(directory, fmt::format("authorization: Bearer {}\n", *signed_in)));
        status = run(host, std::string(CURL),
                     curl_arguments("60", {"-H", header.argument()}, answer.path(),
                                    settings::HOSTING_TOKEN_ENDPOINT));
        if (status) answer_text = text_or_empty(answer.path());
    }
    if (!status) return std::unexpected(std::move(status.error()));
    const std::string code = trim_text(*status);
    if (code != "200") return invalid(fmt::format("The release store token could not be read from Vercel (HTTP {})", code));
    const auto variable = json::parse(answer_text);
    if (!variable) return invalid("Vercel answered without JSON");
    // A missing key compares as an empty optional and is refused like a wrong one.
    if (json::string_member(*variable, "key") != std::optional<std::string_view>("BLOB_READ_WRITE_TOKEN"))
        return invalid("Vercel answered with a different variable");
    const auto value = json::string_member(*variable, "value");
    if (!value) return invalid("Vercel answered without the token");
    return store_token(std::string(*value));
}

}  // namespace package::macos::update_release
