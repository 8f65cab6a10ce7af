#pragma once
// What makes the assembly of a universal app from an arm64 and an x86_64 slice bundle provable:
// the slice inventory, the rules on how slices and the assembled bundle may differ, the binary
// merge with its thin-back proof, and the architecture-scope check of a finished app.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "formats/json.hpp"
#include "packaging/macos/error.hpp"
#include "packaging/macos/host.hpp"

namespace package::macos::universal {

struct Directory {
    std::uint32_t mode = 0;  // permission bits, mode & 07777
    bool operator==(const Directory&) const = default;
};

struct File {
    std::string sha256;
    std::uint32_t mode = 0;
    bool macho = false;
    bool operator==(const File&) const = default;
};

// The one allowed link, Contents/MacOS/Resources -> ../Resources.
struct Alias {
    bool operator==(const Alias&) const = default;
};

using Entry = std::variant<Directory, File, Alias>;

// Relative paths (first component Contents) in component order.
using Inventory = std::map<std::filesystem::path, Entry>;

// The Contents tree of one slice bundle, without Contents/_CodeSignature.
Result<Inventory> inventory(const std::string& bundle);

// The files whose bytes differ by architecture: the main executable, then the runtime libraries.
std::vector<std::filesystem::path> code_paths();

// The slices may differ only in the bytes of the code paths and in the Metal resource and its
// alias, which only arm64 carries.
Status compare_slices(const Inventory& arm64, const Inventory& x86_64);

// The assembly starts as a copy of the arm64 slice, which must equal that slice.
Status compare_copy(const Inventory& copy, const Inventory& arm64);

// Both slices, inventoried again after the merge, are unchanged.
Status compare_sources(const Inventory& arm64_again, const Inventory& x86_64_again, const Inventory& arm64,
                       const Inventory& x86_64);

// The assembled bundle has the arm64 slice's paths and, outside the code paths, its entries.
Status compare_assembly(const Inventory& output, const Inventory& arm64);

using MergeInput = std::pair<Architecture, std::string>;

// Joins one arm64 and one x86_64 file into `output` with lipo and proves that each thinned
// slice is byte-identical to its input. Returns {"sha256", "slices": [{"architecture", "sha256"}]}.
// On failure the output and one slice file in `scratch` may remain; the caller owns both.
Result<formats::json::Value> merge_binary(Host& host, const std::vector<MergeInput>& inputs,
                                          const std::string& output, const std::string& scratch);

// Every Mach-O file of the app carries exactly its scope's architectures (the update framework's
// always both), no slice needs a newer macOS, and the main executable's closure stays in the
// bundle and reaches no optional helper.
Status verify_scope(Host& host, const std::string& app, bool universal);

}  // namespace package::macos::universal
