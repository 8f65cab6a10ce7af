#pragma once
// The Zadar payload as its external producer hands it over: the reference to the producer
// manifest, the manifest, its inventory of exactly three helpers and the 41 catalog files, and
// the produced files themselves, each proved by digest, kind and mode.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "formats/json.hpp"
#include "packaging/macos/error.hpp"
#include "packaging/macos/host.hpp"
#include "packaging/macos/signing/runtime_closure.hpp"

namespace package::macos::turbo_payload {

inline constexpr std::string_view HELPER_DIRECTORY = "Contents/Helpers/TurboBrackwing";
inline constexpr std::string_view RESOURCE_DIRECTORY = "Contents/Resources/TurboBrackwing";
inline constexpr std::string_view NOTICES_DIRECTORY = "Contents/Resources/TurboBrackwingNotices";
inline constexpr std::string_view RECEIPT_PATH = "Contents/Resources/VeskTurboPayload.json";

struct Helper {
    std::string_view name;
    std::string_view minimum;  // macOS version
    std::string path() const;  // below the helper directory
};
inline constexpr std::array<Helper, 3> HELPERS = {{
    {"TurboBrackwingServer", "26.0"},
    {"TurboBrackwingRepack", "26.0"},
    {"TurboBrackwingProcessSupervisor", "14.0"},
}};

// The resource bundles, each in the resource directory.
inline constexpr std::array<std::string_view, 4> RESOURCE_BUNDLES = {
    "TurboBrackwing_TurboBrackwing.bundle",
    "swift-transformers_Hub.bundle",
    "swift-crypto_Crypto.bundle",
    "swift-nio_NIOPosix.bundle",
};

// Bytes of one produced file, and of all of them together.
inline constexpr std::uint64_t MAX_FILE_BYTES = 134'217'728;
inline constexpr std::uint64_t MAX_TOTAL_BYTES = 1'073'741'824;

using Catalog = std::map<std::string, std::string>;  // bundle-relative path to SHA-256

// The built-in content catalog: 41 notices and resources with their pinned digests.
Catalog catalog();

struct FileDigests {
    std::string input_sha256;  // the producer's file
    std::string sha256;        // the file in the bundle; differs only for a signed helper
    bool operator==(const FileDigests&) const = default;
};

struct Inventory {
    formats::json::Value value;
    std::map<std::string, FileDigests> files;

    // `signed_helpers`: the helpers may have been signed since staging, so their bundle digests
    // may differ from the producer's.
    static Result<Inventory> parse(formats::json::Value value, bool signed_helpers);
    static Result<Inventory> parse_with_catalog(formats::json::Value value, bool signed_helpers, const Catalog& catalog);

    // Proves every file below the root (the producer's output or a bundle): contained, single
    // link, its digest, and Mach-O with mode 0755 exactly for the helpers, data with 0644
    // otherwise. Returns the canonical paths of the helpers. `total_limit` bounds the sum of sizes.
    Result<PathSet> verify_files(const std::string& root, std::uint64_t total_limit = MAX_TOTAL_BYTES) const;
};

// The producer input a payload manifest names.
struct Input {
    std::string source_root;  // canonical
    Inventory inventory;
    formats::json::Value evidence;

    // From the reference {"manifest": absolute path, "sha256": its digest}.
    static Result<Input> read(const formats::json::Value& reference);

    // Proves the files again, then where they came from: the build log's digest, both source
    // checkouts clean at their pinned commits and trees, the five pinned source files, and the
    // helpers as executables.
    Status verify_inputs(Host& host) const;

    // Copies the payload into a freshly built bundle that has none, with the generated resource
    // metadata, the aliases and the receipt, and audits the result.
    Status stage(const std::string& bundle) const;
    // The staged bundle still carries exactly this inventory, signing aside; its helpers.
    Result<PathSet> verify_staged(const std::string& bundle, bool signed_helpers) const;
};

// Each helper below the root (a producer's output or a bundle) is one arm64 executable slice
// with its own minimum macOS that loads no non-system code but itself.
Status verify_binaries(Host& host, const std::string& root);

Status verify_catalog(const std::map<std::string, FileDigests>& files, const Catalog& catalog);

// The helper at this bundle-relative path, if it is one of the three.
std::optional<Helper> helper(std::string_view path);

// Whether the path is the receipt or lies in (or is) one of the three Zadar directories,
// compared whole component by whole component.
bool reserved(std::string_view path);

// The canonical root joined with the relative path, proved to be a contained single-link
// regular file reached without links.
Result<std::string> regular(const std::string& root, std::string_view relative);

// The bytes of a file given by absolute path: its parent canonicalised, the file itself read
// without following a link.
Result<std::string> read_absolute(const std::string& path, std::uint64_t limit);

// The shared readers of Zadar JSON.
Result<std::string> text(const formats::json::Value& object, std::string_view key, std::size_t max);
Status exact(const formats::json::Value& value, std::initializer_list<std::string_view> keys);
bool digest(std::string_view text);
std::string bytes_digest(std::string_view bytes);

}  // namespace package::macos::turbo_payload
