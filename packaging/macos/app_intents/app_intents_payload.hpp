#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formats/json.hpp"
#include "packaging/macos/error.hpp"
#include "platform/descriptor.hpp"

// Bounded readers of every file the App Intents payload takes from outside the tool: no link is
// followed, only single-link regular files of bounded size are read, JSON refuses duplicate
// keys, records carry exact key sets and bounded text, and a bound file can be re-proved.
namespace package::macos::app_intents_payload {

using formats::json::Value;

// Byte limits, chosen by what is read.
inline constexpr std::uint64_t VERSION_LIMIT = 4096;          // Metadata.appintents/version.json
inline constexpr std::uint64_t PLIST_LIMIT = 262144;          // an Info.plist, the SDK settings
inline constexpr std::uint64_t JSON_LIMIT = 1048576;          // descriptors, requests, declarations
inline constexpr std::uint64_t BINARY_LIMIT = 67108864;       // binaries and every sealed file

// A file bound to a sealed record: canonical absolute path, SHA-256 and exact length.
struct PinnedFile {
    std::string path;
    std::string sha256;
    std::uint64_t bytes = 0;
    bool operator==(const PinnedFile&) const = default;
};

// A pinned file with the bytes that were hashed.
struct PinnedBytes {
    PinnedFile file;
    std::string contents;
};

// The components of a path: repeated separators, a trailing separator and every "." but a
// leading one do not count; an absolute path starts with the component "/".
std::vector<std::string_view> components(std::string_view path);
bool same_path(std::string_view a, std::string_view b);

// A name below a directory, with one separator between them.
std::string join(std::string_view directory, std::string_view name);

// The path `count` components up, or nothing when the path has fewer ancestors.
std::optional<std::string> ancestor(std::string_view path, std::size_t count);

// Opens an absolute path walked from "/" without following any link.
Result<platform::Descriptor> open_input(const std::string& path);

// The bytes of a single-link regular file of 1 to `limit` bytes.
Result<std::string> regular(const std::string& path, std::uint64_t limit);

// SHA-256 as 64 lowercase hex digits.
std::string digest(std::string_view bytes);

// Whether the text is 64 lowercase hex digits and not all zeros.
bool sealed_digest(std::string_view text);

// One JSON document; a key repeated within one object is refused.
Result<Value> json_value(std::string_view bytes);

// The value as an object with exactly these keys.
Result<const Value*> fields(const Value& value, std::span<const std::string_view> keys);
Result<const Value*> fields(const Value& value, std::initializer_list<std::string_view> keys);

// A member's text: 1 to 4,096 bytes, no control character.
Result<std::string_view> text(const Value& value, std::string_view key);

// A list of at most 256 texts of 0 to 4,096 bytes without control characters.
Result<std::vector<std::string_view>> strings(const Value& value);

// The list taken as a set equals the expected (distinct) entries.
Status set(const Value& value, std::span<const std::string_view> expected);

// A contained relative path with "/" as its only separator.
Result<std::string_view> relative(std::string_view path);

// Binds the file a sealed record names under `root`.
Result<PinnedBytes> pinned(const std::string& root, const Value& record);

// Re-reads a bound file: still canonical, the same length and SHA-256.
Status unchanged(const PinnedFile& file);

// A source record naming exactly this commit and tree of a clean checkout.
Status source(const Value& record, std::string_view commit, std::string_view tree);

// A static archive, or a fat file of one or two non-overlapping static archive slices.
Status archive_container(std::string_view bytes);

}  // namespace package::macos::app_intents_payload
