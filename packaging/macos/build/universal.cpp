/*
 * Proves that a universal app was assembled faithfully from an arm64 slice bundle and an x86_64
 * slice bundle. Walk turns a bundle's Contents tree into an Inventory: each relative path maps to
 * a directory, file or alias entry holding permission bits, plus a SHA-256 and a Mach-O flag for
 * files. The walk is bounded by entry count, path depth and length, and total file size. The
 * compare functions check those inventories at each stage: slice against slice, the assembly copy
 * against arm64, the sources re-inventoried after the merge, and the finished output against
 * arm64. merge_binary joins two thin binaries with lipo and proves each input survives byte for
 * byte. verify_scope checks the architectures and runtime closure of a finished app.
 */
#include "packaging/macos/build/universal.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "packaging/macos/bundle_layout.hpp"
#include "packaging/macos/files.hpp"
#include "packaging/macos/macho.hpp"
#include "packaging/macos/native/turbo_payload.hpp"
#include "packaging/macos/signing/runtime_closure.hpp"
#include "packaging/macos/signing/sparkle.hpp"

namespace package::macos::universal {

namespace fs = std::filesystem;

namespace {

// The walk fails once this many entries are recorded and another path remains.
constexpr std::size_t ENTRY_LIMIT = 20000;
constexpr std::size_t PATH_BYTES = 1024;
constexpr std::size_t PATH_COMPONENTS = 48;
// 8 GiB cap on the summed sizes of all regular files in one walk.
constexpr std::uint64_t SIZE_BOUNDARY = 8ULL << 30;
// Masks the permission bits, including setuid, setgid and sticky, out of st_mode.
constexpr std::uint32_t PERMISSIONS = 07777;

// Paths that within() matches against this are skipped before they are examined, so nothing
// beneath the signature is listed or compared.
constexpr std::string_view SIGNATURE = "Contents/_CodeSignature";
constexpr std::string_view METAL_LIBRARY = "Contents/Resources/mlx.metallib";
constexpr std::string_view RESOURCE_ALIAS = "Contents/MacOS/Resources";
constexpr std::string_view ALIAS_TEXT = "../Resources";

// For example, "Contents/MacOS/x" has 3 components.
std::size_t component_count(const fs::path& path) { return static_cast<std::size_t>(std::distance(path.begin(), path.end())); }

// Lists a directory's names, "." and ".." left out.
Result<std::vector<std::string>> names_in(const std::string& directory) {
    DIR* stream = ::opendir(directory.c_str());
    if (!stream) return io_error(directory, errno);
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on error, so errno is cleared before each call
        // to tell the two apart.
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (!entry) break;
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    // errno is saved before closedir, which could overwrite it.
    const int error = errno;
    ::closedir(stream);
    if (error != 0) return io_error(directory, error);
    return names;
}

// Collects the inventory of one bundle. Each instance is meant for a single run(), because
// entries_ and total_ accumulate.
class Walk {
public:
    explicit Walk(const std::string& bundle) : bundle_(bundle) {}

    Result<Inventory> run() {
        // The walk is depth-first from the stack, but the order does not matter because Inventory
        // is a sorted map.
        std::vector<fs::path> stack = {"Contents"};
        while (!stack.empty()) {
            fs::path relative = std::move(stack.back());
            stack.pop_back();
            // The limits are checked before each popped path is examined. At most ENTRY_LIMIT
            // entries are recorded, no path has more than 48 components, and no path is longer
            // than 1024 bytes.
            if (entries_.size() >= ENTRY_LIMIT || component_count(relative) > PATH_COMPONENTS ||
                relative.native().size() > PATH_BYTES)
                return invalid("Slice inventory is too large");
            if (within(relative, SIGNATURE)) continue;
            TRY_VOID(examine(relative, stack));
        }
        return std::move(entries_);
    }

private:
    Status examine(const fs::path& relative, std::vector<fs::path>& stack) {
        const std::string full = (bundle_ / relative).string();
        struct stat info {};
        // lstat does not follow links, so a link is classified as a link and never walked into.
        if (::lstat(full.c_str(), &info) != 0) return io_error(full, errno);
        const std::uint32_t mode = info.st_mode & PERMISSIONS;
        if (S_ISDIR(info.st_mode)) {
            // Children are pushed onto the stack and are examined later, each against the limits.
            for (std::string& name : TRY(names_in(full))) stack.push_back(relative / name);
            entries_.emplace(relative, Directory{mode});
        } else if (S_ISREG(info.st_mode)) {
            entries_.emplace(relative, TRY(file(full, info)));
        } else if (S_ISLNK(info.st_mode)) {
            TRY_VOID(alias(relative, full));
            entries_.emplace(relative, Alias{});
        } else {
            // Devices, sockets, FIFOs and similar entries fail the inventory.
            return invalid("Slice contains a non-file payload");
        }
        return {};
    }

    Result<File> file(const std::string& full, const struct stat& info) {
        // The running total is raised before the boundary check. The file that pushes the sum past
        // 8 GiB fails, and so does an overflow of the sum.
        if (__builtin_add_overflow(total_, static_cast<std::uint64_t>(info.st_size), &total_))
            return invalid("Slice size overflow");
        // A file with more than one hard link is refused.
        if (info.st_nlink != 1 || total_ > SIZE_BOUNDARY)
            return invalid("Slice payload exceeds its size boundary or has hard-linked ownership");
        std::string sha256 = TRY(sparkle::digest(full));
        const bool is_macho = TRY(macho(full));
        return File{std::move(sha256), static_cast<std::uint32_t>(info.st_mode & PERMISSIONS), is_macho};
    }

    Status alias(const fs::path& relative, const std::string& full) {
        const Status refused = invalid("Unexpected or escaping slice resource symlink");
        // A link anywhere other than Contents/MacOS/Resources is refused.
        if (relative != RESOURCE_ALIAS) return refused;
        // Two checks must both hold: the link's own text must match "../Resources" by components,
        // and its resolved target must be the resolved Contents/Resources of this bundle.
        if (!same_components(TRY(link_text(full)), ALIAS_TEXT)) return refused;
        const std::string target = TRY(canonical(full));
        if (!same_components(target, TRY(canonical((bundle_ / "Contents/Resources").string())))) return refused;
        return {};
    }

    fs::path bundle_;
    Inventory entries_;
    // Byte sum of all regular files seen so far in this walk.
    std::uint64_t total_ = 0;
};

// Null means this inventory lacks the path, which compare_slice_path reads as the slice not
// carrying it.
const Entry* entry_at(const Inventory& inventory, const fs::path& path) {
    auto found = inventory.find(path);
    return found == inventory.end() ? nullptr : &found->second;
}

// Non-null only for a file entry flagged as Mach-O.
const File* code_file(const Entry* entry) {
    const File* file = entry ? std::get_if<File>(entry) : nullptr;
    return file && file->macho ? file : nullptr;
}

Status compare_slice_path(const fs::path& path, const Entry* a, const Entry* x, const std::vector<fs::path>& code) {
    if (path == METAL_LIBRARY) {
        const File* metal = a ? std::get_if<File>(a) : nullptr;
        // arm64 must hold the Metal library as a non-Mach-O file, and x86_64 must not hold it at
        // all.
        if (!metal || metal->macho || x) return invalid("Only arm64 may carry the required MLX Metal resource");
    } else if (path == RESOURCE_ALIAS) {
        if (!a || !std::holds_alternative<Alias>(*a) || x) return invalid("Only arm64 may carry the MLX resource alias");
    } else if (std::find(code.begin(), code.end(), path) != code.end()) {
        const File* arm = code_file(a);
        const File* intel = code_file(x);
        if (!arm || !intel || arm->mode != intel->mode)
            return invalid("Both slices must contain the same main and base runtime files");
    } else if (!a || !x || *a != *x || code_file(a)) {
        return invalid(fmt::format("Slice resource, license or undeclared code differs: {}", path.string()));
    }
    return {};
}

std::vector<Architecture> scope_of(bool universal) {
    if (universal) return {Architecture::arm64, Architecture::x86_64};
    return {Architecture::arm64};
}

// The thin-back proof of one input: its slice of the output holds exactly its bytes.
Result<formats::json::Value> prove_slice(Host& host, const MergeInput& input, const std::string& kept,
                                         const std::string& output, const std::string& scratch) {
    const std::string architecture(name(input.first));
    // The thinned slice is written into scratch under the architecture's name and removed only
    // once the proof succeeds.
    const std::string slice = (fs::path(scratch) / fmt::format("{}.slice", architecture)).string();
    TRY_VOID(run(host, "/usr/bin/lipo", {output, "-thin", architecture, "-output", slice}));
    TRY_VOID(host.verify_architectures(slice, {input.first}));
    // The input is hashed again and compared with the digest taken before lipo ran, which proves
    // the input itself did not change. The slice must match that same digest.
    if (TRY(sparkle::digest(input.second)) != kept || TRY(sparkle::digest(slice)) != kept)
        return invalid("Universal output did not preserve the exact compiled slice bytes");
    if (::unlink(slice.c_str()) != 0) return io_error(slice, errno);
    return formats::json::Value{{"architecture", architecture}, {"sha256", kept}};
}

Status keep_permissions(const std::string& input, const std::string& output) {
    struct stat info {};
    if (::stat(input.c_str(), &info) != 0) return io_error(input, errno);
    // stat follows links, and only the permission bits of the input are copied onto the output.
    if (::chmod(output.c_str(), info.st_mode & PERMISSIONS) != 0) return io_error(output, errno);
    return {};
}

}  // namespace

Result<Inventory> inventory(const std::string& bundle) { return Walk(bundle).run(); }

// The order is the main executable first, then each runtime library under Contents/Frameworks.
std::vector<fs::path> code_paths() {
    std::vector<fs::path> paths = {fs::path(MAIN_EXECUTABLE)};
    for (std::string_view library : RUNTIME_LIBRARIES) paths.push_back(fs::path("Contents/Frameworks") / library);
    return paths;
}

Status compare_slices(const Inventory& arm64, const Inventory& x86_64) {
    const std::vector<fs::path> code = code_paths();
    // Both inventories are walked, so a path only x86_64 carries is also checked, with a null
    // arm64 side. Paths in both are checked twice, with the same result.
    for (const Inventory* side : {&arm64, &x86_64})
        for (const auto& [path, entry] : *side)
            TRY_VOID(compare_slice_path(path, entry_at(arm64, path), entry_at(x86_64, path), code));
    // Completeness is checked on arm64 only. Any code path arm64 has was already required above to
    // exist as Mach-O in x86_64.
    const bool complete = std::all_of(code.begin(), code.end(), [&](const fs::path& p) { return arm64.contains(p); }) &&
                          arm64.contains(METAL_LIBRARY) && arm64.contains(RESOURCE_ALIAS);
    if (!complete) return invalid("Slice runtime inventory is incomplete");
    return {};
}

Status compare_copy(const Inventory& copy, const Inventory& arm64) {
    // Full equality, so any added, removed, re-moded or re-hashed entry fails.
    if (copy != arm64) return invalid("Assembly copy changed the source bundle");
    return {};
}

Status compare_sources(const Inventory& arm64_again, const Inventory& x86_64_again, const Inventory& arm64,
                       const Inventory& x86_64) {
    if (arm64_again != arm64 || x86_64_again != x86_64) return invalid("Source slices changed during assembly");
    return {};
}

Status compare_assembly(const Inventory& output, const Inventory& arm64) {
    // std::equal over the two sorted maps compares their keys in order, and their lengths too. The
    // outputs must therefore have exactly the same set of paths.
    const bool same_paths = std::equal(output.begin(), output.end(), arm64.begin(), arm64.end(),
                                       [](const auto& a, const auto& b) { return a.first == b.first; });
    if (!same_paths) return invalid("Assembly changed the resource inventory");
    const std::vector<fs::path> code = code_paths();
    for (const auto& [path, entry] : arm64) {
        // Code paths are skipped because their merged bytes are meant to differ from arm64.
        if (std::find(code.begin(), code.end(), path) != code.end()) continue;
        // at() cannot throw here, because the path sets were just proved equal.
        if (output.at(path) != entry) return invalid("Assembly changed an ordinary resource or license");
    }
    return {};
}

Result<formats::json::Value> merge_binary(Host& host, const std::vector<MergeInput>& inputs, const std::string& output,
                                          const std::string& scratch) {
    // inputs[0] must be arm64 and inputs[1] x86_64. prove_slice and the lipo arguments rely on
    // that order.
    if (inputs.size() != 2 || inputs[0].first != Architecture::arm64 || inputs[1].first != Architecture::x86_64)
        return invalid("Universal assembly needs one ordered arm64 and Intel input");
    std::vector<std::string> kept;
    for (const auto& [architecture, path] : inputs) {
        TRY_VOID(host.verify_architectures(path, {architecture}));
        // Each input must be thin for its stated architecture, and its digest is kept from before
        // lipo runs.
        kept.push_back(TRY(sparkle::digest(path)));
    }
    Invocation lipo;
    lipo.program = "/usr/bin/lipo";
    lipo.arguments = {"-create", inputs[0].second, inputs[1].second, "-output", output};
    TRY_VOID(host.run(std::move(lipo)));
    // The output gets the arm64 input's permission bits.
    TRY_VOID(keep_permissions(inputs[0].second, output));
    TRY_VOID(host.verify_architectures(output, scope_of(true)));
    formats::json::Value slices = formats::json::Value::array();
    for (std::size_t i = 0; i < inputs.size(); ++i)
        slices.push_back(TRY(prove_slice(host, inputs[i], kept[i], output, scratch)));
    return formats::json::Value{{"sha256", TRY(sparkle::digest(output))}, {"slices", std::move(slices)}};
}

Status verify_scope(Host& host, const std::string& app, bool universal) {
    // Files returned by turbo_payload::verify_bundle are left out of the architecture check below
    // and handed to the deployment check instead.
    const PathSet helpers = TRY(turbo_payload::verify_bundle(host, app));
    const std::vector<fs::path> updater = TRY(sparkle::universal_binaries(app));
    for (const fs::path& binary : TRY(bundled_machos(app))) {
        if (helpers.contains(binary)) continue;
        // The update framework's binaries must carry both architectures even in an arm64-only
        // build. Other binaries need both only when universal is set.
        const bool both = universal || std::find(updater.begin(), updater.end(), binary) != updater.end();
        TRY_VOID(host.verify_architectures(binary.string(), scope_of(both)));
    }
    TRY_VOID(verify_deployment_with_optional(host, app, helpers));
    const std::string executable = (fs::path(app) / MAIN_EXECUTABLE).string();
    // The main executable's closure is checked once per architecture in scope. It fails if the
    // closure reaches any of the helper files.
    for (Architecture architecture : scope_of(universal)) {
        const PathSet closure = TRY(verify_runtime_root(host, executable, app, architecture));
        for (const fs::path& path : closure)
            if (helpers.contains(path)) return invalid("Main application links an optional newer-OS helper");
    }
    return {};
}

}  // namespace package::macos::universal
