#include "packaging/macos/bundle_seal.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "formats/digest.hpp"
#include "formats/json.hpp"
#include "formats/utf8.hpp"
#include "packaging/macos/files.hpp"

namespace package::macos::replacement {

namespace payload_manifest {

namespace {

struct Entry {
    std::string path;
    nlohmann::json object;
};

struct Directory {
    std::string full;
    std::string relative;  // empty for the root
};

struct Walk {
    std::string root;
    SealLimits limits;
    std::vector<Entry> entries;
    std::vector<Directory> pending;
    std::uint64_t count = 0;
    std::uint64_t total = 0;
};

const std::string BOUNDS = "Bundle closure inventory exceeds bounds";
const std::string ESCAPES = "Bundle symlink escapes its relocatable payload";

// The names of one directory, in the order the file system lists them.
Result<std::vector<std::string>> list(const std::string& directory) {
    DIR* handle = opendir(directory.c_str());
    if (!handle) return io_error(directory, errno);
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(handle);
        if (!entry) break;
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    const int error = errno;
    closedir(handle);
    if (error != 0) return io_error(directory, error);
    return names;
}

std::uint64_t components(std::string_view relative) {
    return static_cast<std::uint64_t>(std::count(relative.begin(), relative.end(), '/')) + 1;
}

Result<std::string> link_text(const std::string& path) {
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t n = readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0) return io_error(path, errno);
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

bool inside(std::string_view root, std::string_view path) {
    if (path == root || root == "/") return true;
    return path.starts_with(root) && path[root.size()] == '/';
}

Result<nlohmann::json> file_entry(Walk& walk, const std::string& full, const struct stat& info) {
    if (info.st_nlink != 1) return invalid("Bundle hard links do not establish isolated payload ownership");
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (__builtin_add_overflow(walk.total, size, &walk.total)) return invalid("Bundle size overflow");
    if (walk.total > walk.limits.total_bytes) return invalid("Bundle closure exceeds byte bound");
    const std::string digest = TRY(sparkle::digest(full));
    return nlohmann::json{{"kind", "file"}, {"mode", info.st_mode & 07777}, {"sha256", digest}, {"size", size}};
}

Result<nlohmann::json> link_entry(const Walk& walk, const std::string& full) {
    const std::string target = TRY(link_text(full));
    if (!formats::utf8::valid(target)) return invalid("Bundle link target must be UTF-8");
    if (target.size() > walk.limits.target_bytes || target.starts_with('/')) return invalid(ESCAPES);
    const std::string resolved = TRY(canonical(full));
    if (!inside(walk.root, resolved)) return invalid(ESCAPES);
    return nlohmann::json{{"kind", "symlink"}, {"target", target}};
}

// One listed name: checks its path, reads its own metadata and records it.
Status visit(Walk& walk, const Directory& parent, const std::string& name) {
    const std::string full = parent.full + "/" + name;
    const std::string relative = parent.relative.empty() ? name : parent.relative + "/" + name;
    if (!formats::utf8::valid(relative)) return invalid("Bundle path must be UTF-8");
    if (++walk.count > walk.limits.entries) return invalid(BOUNDS);
    if (relative.size() > walk.limits.path_bytes || components(relative) > walk.limits.components)
        return invalid(BOUNDS);
    struct stat info {};
    if (lstat(full.c_str(), &info) != 0) return io_error(full, errno);
    nlohmann::json object;
    if (S_ISDIR(info.st_mode)) {
        object = {{"kind", "directory"}, {"mode", info.st_mode & 07777}};
        walk.pending.push_back({full, relative});
    } else if (S_ISREG(info.st_mode)) {
        object = TRY(file_entry(walk, full, info));
    } else if (S_ISLNK(info.st_mode)) {
        object = TRY(link_entry(walk, full));
    } else {
        return invalid("Bundle contains unsupported filesystem object");
    }
    object["path"] = relative;
    walk.entries.push_back({relative, std::move(object)});
    return {};
}

// The compact text of the sorted entries, the bytes the seal's digest covers.
Result<std::string> compact(const nlohmann::json& value) {
    auto text = formats::json::compact(value);
    if (!text) return invalid(std::move(text.error()));
    return std::move(*text);
}

}  // namespace

Result<BundleSeal> seal_within(const std::string& bundle, const SealLimits& limits) {
    Walk walk;
    walk.root = TRY(canonical(bundle));
    walk.limits = limits;
    walk.pending.push_back({walk.root, ""});
    while (!walk.pending.empty()) {
        const Directory directory = std::move(walk.pending.back());
        walk.pending.pop_back();
        const auto names = TRY(list(directory.full));
        for (const auto& name : names) TRY_VOID(visit(walk, directory, name));
    }
    // Byte order of the whole path: "Contents/A-B" before "Contents/A/B".
    std::stable_sort(walk.entries.begin(), walk.entries.end(),
                     [](const Entry& a, const Entry& b) { return a.path < b.path; });
    nlohmann::json entries = nlohmann::json::array();
    for (auto& entry : walk.entries) entries.push_back(std::move(entry.object));
    const std::string text = TRY(compact(entries));
    return BundleSeal(nlohmann::json{{"entries", std::move(entries)},
                                     {"schema_version", 1},
                                     {"sha256", formats::digest::sha256_hex(text)},
                                     {"total_bytes", walk.total}});
}

Result<BundleSeal> seal(const std::string& bundle) { return seal_within(bundle, SealLimits{}); }

Status BundleSeal::verify(const std::string& bundle) const {
    const BundleSeal again = TRY(seal(bundle));
    if (!formats::json::identical(again.value_, value_)) return invalid("Signed bundle closure changed during artifact packaging");
    return {};
}

}  // namespace payload_manifest

Result<std::string> bundle_fingerprint(const std::string& bundle) {
    const payload_manifest::BundleSeal sealed = TRY(payload_manifest::seal(bundle));
    return sealed.value()["sha256"].get<std::string>();
}

}  // namespace package::macos::replacement
