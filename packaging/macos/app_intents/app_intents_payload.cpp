/*
 * Reads and checks the sealed App Intents inputs: JSON records, files pinned by path, size and
 * SHA-256, and static archive containers. Files are opened from "/" one component at a time
 * without following links, must be single-link regular files within a size bound, and their
 * resolved path must match the written one. pinned checks a record and returns the bytes with
 * their identity; unchanged later re-reads the file and compares it with that identity. The JSON
 * helpers require exact key sets, bounded control-free text and exact inventories.
 */
#include "packaging/macos/app_intents/app_intents_payload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "formats/digest.hpp"
#include "formats/utf8.hpp"
#include "packaging/macos/files.hpp"

namespace package::macos::app_intents_payload {

namespace json = formats::json;

namespace {

// Bounds on path depth, on text length in bytes and on list length.
constexpr std::size_t MAX_COMPONENTS = 128;
constexpr std::size_t MAX_TEXT = 4096;
constexpr std::size_t MAX_LIST = 256;
// O_NOFOLLOW refuses a link at each opened name, and O_NONBLOCK keeps a FIFO from blocking the
// open.
constexpr int DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
constexpr int FILE_FLAGS = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// The readable text of an errno value.
std::string os_text(int code) { return IoError::from_errno(code).text(); }

// Opens one name below a directory; an interior NUL cannot name a file.
int open_below(int directory, std::string_view name, int flags) {
    // A std::string built from the view would stop at the NUL and open a different name.
    if (name.find('\0') != std::string_view::npos) {
        errno = EINVAL;
        return -1;
    }
    return ::openat(directory, std::string(name).c_str(), flags);
}

// Text must be valid UTF-8 with no control characters; minimum 1 forbids the empty string.
bool bounded_text(std::string_view value, std::size_t minimum) {
    return value.size() >= minimum && value.size() <= MAX_TEXT && formats::utf8::valid(value) &&
           !formats::utf8::has_control(value);
}

}  // namespace

// Splits a path lexically: "/a/./b//c" gives "/", "a", "b", "c". A "." is kept only as the first
// part of a relative path, and ".." is kept as it is.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t at = 0;
    if (path.starts_with('/')) {
        parts.push_back("/");
        at = 1;
    }
    while (at <= path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(at, end - at);
        // Empty parts from repeated or trailing slashes are skipped.
        if (!part.empty() && (part != "." || parts.empty())) parts.push_back(part);
        at = end + 1;
    }
    return parts;
}

// Compares paths lexically, not through the filesystem.
bool same_path(std::string_view a, std::string_view b) { return components(a) == components(b); }

// Avoids a doubled slash when the directory is "/".
std::string join(std::string_view directory, std::string_view name) {
    return directory.ends_with('/') ? fmt::format("{}{}", directory, name) : fmt::format("{}/{}", directory, name);
}

// Drops `count` trailing components: "/a/b/c" with count 1 gives "/a/b"; nothing is returned when
// no component would be left.
std::optional<std::string> ancestor(std::string_view path, std::size_t count) {
    const auto parts = components(path);
    if (parts.size() <= count) return std::nullopt;
    std::string up;
    for (std::size_t i = 0; i + count < parts.size(); ++i) up = i == 0 ? std::string(parts[0]) : join(up, parts[i]);
    return up;
}

// Opens an absolute path by walking descriptors from "/", so no component, the last included, can
// be a link.
Result<platform::Descriptor> open_input(const std::string& path) {
    const auto parts = components(path);
    if (!path.starts_with('/') || parts.size() > MAX_COMPONENTS)
        return invalid("App Intents input must be a bounded absolute path");
    // ".." would allow the walk to climb, so it is refused; "." was already dropped by components.
    if (std::find(parts.begin(), parts.end(), "..") != parts.end()) return invalid("App Intents input path is not canonical");
    // A single part is just "/".
    if (parts.size() == 1) return invalid("App Intents input has no filename");
    // The root is opened without O_NOFOLLOW in effect on any earlier name.
    platform::Descriptor directory(::open("/", DIRECTORY_FLAGS));
    if (!directory) return invalid(fmt::format("Cannot anchor App Intents input: {}", os_text(errno)));
    // Every part between the root and the filename must be a directory.
    for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
        platform::Descriptor next(open_below(directory.get(), parts[i], DIRECTORY_FLAGS));
        if (!next) return invalid(fmt::format("Cannot open App Intents input parent: {}", os_text(errno)));
        // Assigning closes the parent that is no longer needed.
        directory = std::move(next);
    }
    // The last part is opened with the file flags and may be any non-link type; regular checks the
    // type next.
    platform::Descriptor file(open_below(directory.get(), parts.back(), FILE_FLAGS));
    if (!file) return invalid(fmt::format("Cannot open App Intents input: {}", os_text(errno)));
    return file;
}

// Reads a whole input after checking it through its own descriptor, so the checks and the read see
// the same file.
Result<std::string> regular(const std::string& path, std::uint64_t limit) {
    platform::Descriptor file = TRY(open_input(path));
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return invalid(fmt::format("Cannot inspect App Intents input: {}", os_text(errno)));
    // Refuses non-regular files, hard-linked files, empty files and files over the limit.
    if (!S_ISREG(status.st_mode) || status.st_nlink != 1 || status.st_size < 1 ||
        static_cast<std::uint64_t>(status.st_size) > limit)
        return invalid("App Intents input must be a bounded single-link regular file");
    std::string bytes;
    char buffer[65536];
    // Reading up to limit + 1 bytes shows whether the file grew after fstat.
    while (bytes.size() <= limit) {
        // The last request is cut so the total never goes beyond limit + 1.
        const std::uint64_t wanted = std::min<std::uint64_t>(sizeof buffer, limit + 1 - bytes.size());
        const ssize_t got = ::read(file.get(), buffer, wanted);
        if (got < 0) {
            if (errno == EINTR) continue;
            return io_error(path, errno);
        }
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    // The descriptor is closed before the size check and the return.
    file.reset();
    // Only growth is caught here; a shrunk file is caught by the caller's length and digest
    // checks.
    if (bytes.size() > limit) return invalid("App Intents input grew beyond its byte limit");
    return bytes;
}

std::string digest(std::string_view bytes) { return formats::digest::sha256_hex(bytes); }

// A sealed digest is exactly 64 lowercase hex digits.
bool sealed_digest(std::string_view text) {
    return text.size() == 64 && text != std::string(64, '0') &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The reader refuses a key repeated within one object; for a document that parses this is the
// same as scanning the raw bytes for keys, escapes decoded.
Result<Value> json_value(std::string_view bytes) {
    // Duplicate keys get their own message so they are not reported as a generic parse error.
    auto parsed = json::parse(bytes, json::Keys::RefuseDuplicates);
    if (parsed) return std::move(*parsed);
    if (parsed.error().duplicate_key) return invalid("App Intents JSON contains a duplicate key");
    return invalid(fmt::format("Invalid App Intents JSON: {}", parsed.error().text));
}

Result<const Value*> fields(const Value& value, std::span<const std::string_view> keys) {
    if (!value.is_object()) return invalid("App Intents record must be an object");
    // With duplicates refused by the parser, equal counts and every listed key present mean the
    // object has exactly these keys.
    if (value.size() != keys.size() ||
        !std::all_of(keys.begin(), keys.end(), [&](std::string_view key) { return value.contains(key); }))
        return invalid("App Intents record has missing or unknown fields");
    return &value;
}

Result<const Value*> fields(const Value& value, std::initializer_list<std::string_view> keys) {
    return fields(value, std::span<const std::string_view>(keys.begin(), keys.size()));
}

// Requires a string member of bounded, non-empty text.
Result<std::string_view> text(const Value& value, std::string_view key) {
    const auto member = json::string_member(value, key);
    if (!member || !bounded_text(*member, 1)) return invalid("App Intents field must contain bounded text");
    return *member;
}

// Empty strings are allowed inside lists.
Result<std::vector<std::string_view>> strings(const Value& value) {
    if (!value.is_array() || value.size() > MAX_LIST) return invalid("App Intents list must be bounded");
    std::vector<std::string_view> texts;
    for (const Value& element : value) {
        // Each element must be a string and pass the same text checks.
        if (!element.is_string() || !bounded_text(element.get_ref<const std::string&>(), 0))
            return invalid("App Intents list contains invalid text");
        texts.emplace_back(element.get_ref<const std::string&>());
    }
    return texts;
}

// Compares a list with an expected inventory, ignoring order.
Status set(const Value& value, std::span<const std::string_view> expected) {
    const auto texts = TRY(strings(value));
    const std::set<std::string_view> got(texts.begin(), texts.end());
    const std::set<std::string_view> want(expected.begin(), expected.end());
    // Both the counts and the distinct values must match.
    if (texts.size() != expected.size() || got != want) return invalid("App Intents inventory differs from its exact stage");
    return {};
}

// Accepts a relative path only when every slash-separated segment is a real name.
Result<std::string_view> relative(std::string_view path) {
    // Backslashes are refused outright, whatever they would mean.
    bool contained = !path.empty() && path.find('\\') == std::string_view::npos;
    for (std::size_t at = 0; contained && at <= path.size();) {
        std::size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view segment = path.substr(at, end - at);
        // Empty segments refuse a leading, trailing or doubled slash, and "." and ".." are refused
        // too.
        contained = !segment.empty() && segment != "." && segment != "..";
        at = end + 1;
    }
    if (!contained) return invalid("App Intents paths must be contained relative paths");
    return path;
}

// Checks a record's shape and path containment, then its digest format and size range, then that
// the path resolves to itself, and only then reads and compares the bytes.
Result<PinnedBytes> pinned(const std::string& root, const Value& record) {
    TRY(fields(record, {"path", "sha256", "bytes"}));
    const std::string_view name = TRY(relative(TRY(text(record, "path"))));
    const std::string path = join(root, name);
    const std::string_view sha256 = TRY(text(record, "sha256"));
    const auto bytes = json::unsigned_member(record, "bytes");
    const auto identity_invalid = [] { return invalid("App Intents input identity or containment is invalid"); };
    // The recorded size must lie from 1 to BINARY_LIMIT bytes.
    if (!sealed_digest(sha256) || !bytes || *bytes < 1 || *bytes > BINARY_LIMIT) return identity_invalid();
    const std::string resolved = TRY(canonical(path));
    // A resolved path that differs from the written one means a link or other redirection on the
    // way.
    if (!same_path(resolved, path)) return identity_invalid();
    // The file is read with the general limit and then compared with the recorded size.
    std::string contents = TRY(regular(path, BINARY_LIMIT));
    // Both the length and the digest must match the sealed record.
    if (contents.size() != *bytes || digest(contents) != sha256) return invalid("App Intents input bytes differ from the sealed record");
    return PinnedBytes{PinnedFile{path, std::string(sha256), *bytes}, std::move(contents)};
}

// Repeats pinned's file checks against an identity taken earlier.
Status unchanged(const PinnedFile& file) {
    const std::string contents = TRY(regular(file.path, BINARY_LIMIT));
    const std::string resolved = TRY(canonical(file.path));
    if (!same_path(resolved, file.path) || contents.size() != file.bytes || digest(contents) != file.sha256)
        return invalid("App Intents input changed during verification");
    return {};
}

// Requires exactly commit, tree and clean, with clean true and the other two equal to the approved
// values.
Status source(const Value& record, std::string_view commit, std::string_view tree) {
    TRY(fields(record, {"commit", "tree", "clean"}));
    if (json::string_member(record, "commit") != commit || json::string_member(record, "tree") != tree ||
        json::bool_member(record, "clean") != true)
        return invalid("App Intents source differs from its approved clean source");
    return {};
}

namespace {

// The explicit length gives the 8-byte view "!<arch>\n".
constexpr std::string_view ARCHIVE_MAGIC("!<arch>\n", 8);

// The big-endian number of `width` bytes at `position`, if the bytes hold it.
std::optional<std::uint64_t> number(std::string_view bytes, std::uint64_t position, unsigned width) {
    // Subtracting instead of adding keeps the bounds check free of overflow.
    if (position > bytes.size() || bytes.size() - position < width) return std::nullopt;
    std::uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[position + i]);
    return value;
}

}  // namespace

Status archive_container(std::string_view bytes) {
    // A plain archive must hold at least one byte past its magic.
    if (bytes.size() >= 9 && bytes.starts_with(ARCHIVE_MAGIC)) return {};
    // The two fat forms differ in how many bytes each slice's offset and size take.
    const bool fat32 = bytes.starts_with("\xca\xfe\xba\xbe");
    const bool fat64 = bytes.starts_with("\xca\xfe\xba\xbf");
    if (!fat32 && !fat64) return invalid("App Intents input is not a static archive container");
    // Eight bytes are needed for the magic and the slice count that follows it.
    if (bytes.size() < 8) return invalid("App Intents fat archive is truncated");
    // The size check above ensures bytes 4 to 7 exist, so dereferencing is sound.
    const std::uint64_t count = *number(bytes, 4, 4);
    if (count != 1 && count != 2) return invalid("App Intents archive has an unsupported slice count");
    const unsigned width = fat32 ? 4 : 8;
    // Each slice entry starts 8 bytes after the previous one ends; its offset sits 8 bytes into
    // the entry and its size right after.
    const std::uint64_t entry = fat32 ? 20 : 32;
    // One fat32 slice gives a header end of 28, two give 48; no slice may start before it.
    const std::uint64_t header_end = 8 + count * entry;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (std::uint64_t i = 0; i < count; ++i) {
        const auto offset = number(bytes, 16 + i * entry, width);
        const auto size = offset ? number(bytes, 16 + i * entry + width, width) : std::nullopt;
        if (!offset || !size) return invalid("App Intents fat archive is truncated");
        // Refuses an offset plus size that would wrap past 2^64 − 1.
        if (*offset > UINT64_MAX - *size) return invalid("App Intents archive range overflow");
        const std::uint64_t end = *offset + *size;
        if (end > bytes.size()) return invalid("App Intents archive slice is truncated");
        // Ranges are half-open, so slices that only touch do not overlap.
        const bool overlaps = std::any_of(ranges.begin(), ranges.end(), [&](const auto& r) { return *offset < r.second && r.first < end; });
        // Each slice must begin after the header, be at least 9 bytes, start with the archive
        // magic and overlap no earlier slice.
        if (*offset < header_end || *size < 9 || !bytes.substr(*offset).starts_with(ARCHIVE_MAGIC) || overlaps)
            return invalid("App Intents fat archive contains invalid or overlapping archive slices");
        ranges.emplace_back(*offset, end);
    }
    return {};
}

}  // namespace package::macos::app_intents_payload
