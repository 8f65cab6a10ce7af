#include "packaging/macos/bundle_seal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "formats/digest.hpp"
#include "formats/json.hpp"
#include "formats/utf8.hpp"
#include "packaging/macos/files.hpp"
#include "platform/descriptor.hpp"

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

// A file the walk has checked and recorded; its contents are hashed after the walk.
struct FileJob {
    std::string full;
    struct stat info;
    std::size_t entry;  // index into Walk::entries
};

struct Walk {
    std::string root;
    SealLimits limits;
    std::vector<Entry> entries;
    std::vector<Directory> pending;
    std::vector<FileJob> files;
    std::uint64_t count = 0;
    std::uint64_t total = 0;
};

const std::string BOUNDS = "Bundle closure inventory exceeds bounds";
const std::string ESCAPES = "Bundle symlink escapes its relocatable payload";
const std::string CHANGED = "Bundle entry changed while it was sealed";
constexpr std::size_t CHUNK = 65536;
constexpr unsigned MOST_THREADS = 8;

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

// The file's entry without its digest, which the hashing after the walk fills in.
Result<nlohmann::json> file_entry(Walk& walk, const std::string& full, const struct stat& info) {
    if (info.st_nlink != 1) return invalid("Bundle hard links do not establish isolated payload ownership");
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (__builtin_add_overflow(walk.total, size, &walk.total)) return invalid("Bundle size overflow");
    if (walk.total > walk.limits.total_bytes) return invalid("Bundle closure exceeds byte bound");
    walk.files.push_back({full, info, walk.entries.size()});
    return nlohmann::json{{"kind", "file"}, {"mode", info.st_mode & 07777}, {"size", size}};
}

// Hashes the very file the walk examined: the path is opened without following a link or
// waiting on a FIFO, and the descriptor must still be that file with that size, so the size
// recorded is the count of bytes hashed.
Result<std::string> file_digest(const std::string& full, const struct stat& walked, char* buffer) {
    platform::Descriptor fd(open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return io_error(full, errno);
    struct stat info {};
    if (fstat(fd.get(), &info) != 0) return io_error(full, errno);
    if (info.st_dev != walked.st_dev || info.st_ino != walked.st_ino ||
        (info.st_mode & S_IFMT) != (walked.st_mode & S_IFMT) || info.st_size != walked.st_size)
        return invalid(CHANGED);
    const auto size = static_cast<std::uint64_t>(walked.st_size);
    formats::digest::Sha256 hasher;
    std::uint64_t hashed = 0;
    for (;;) {
        // One byte past the size is enough to see that the file grew.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, size - hashed + 1));
        const ssize_t n = read(fd.get(), buffer, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_error(full, errno);
        }
        if (n == 0) break;
        hashed += static_cast<std::uint64_t>(n);
        if (hashed > size) return invalid(CHANGED);
        hasher.update(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    if (hashed != size) return invalid(CHANGED);
    return formats::digest::hex(hasher.finish());
}

unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

// Hashes every file on a few threads, largest first so that one big file does not finish
// last alone. Memory stays at one buffer per thread. The failure returned is the one the walk
// order reaches first, as if the files had been hashed one after another during the walk.
std::optional<PackageError> hash_files(Walk& walk) {
    const std::size_t count = walk.files.size();
    if (count == 0) return std::nullopt;
    std::vector<std::size_t> order(count);
    for (std::size_t i = 0; i < count; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return walk.files[a].info.st_size > walk.files[b].info.st_size;
    });
    std::vector<std::optional<Result<std::string>>> results(count);
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> first_failure{count};  // files after it need no digest
    auto work = [&] {
        const auto buffer = std::make_unique<char[]>(CHUNK);
        for (std::size_t taken; (taken = next.fetch_add(1)) < count;) {
            const std::size_t job = order[taken];
            if (job > first_failure.load()) continue;
            Result<std::string> digest = file_digest(walk.files[job].full, walk.files[job].info, buffer.get());
            if (!digest) {
                std::size_t seen = first_failure.load();
                while (job < seen && !first_failure.compare_exchange_weak(seen, job)) {
                }
            }
            results[job] = std::move(digest);
        }
    };
    const unsigned threads = static_cast<unsigned>(std::min<std::size_t>({usable_cores(), MOST_THREADS, count}));
    {
        std::vector<std::jthread> pool;
        try {
            for (unsigned i = 1; i < threads; ++i) pool.emplace_back(work);
        } catch (const std::system_error&) {
            // Fewer threads only make the seal slower.
        }
        work();
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (!results[i]) continue;
        if (!*results[i]) return std::move(results[i]->error());
        walk.entries[walk.files[i].entry].object["sha256"] = std::move(**results[i]);
    }
    return std::nullopt;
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

Status walk_all(Walk& walk) {
    while (!walk.pending.empty()) {
        const Directory directory = std::move(walk.pending.back());
        walk.pending.pop_back();
        const auto names = TRY(list(directory.full));
        for (const auto& name : names) TRY_VOID(visit(walk, directory, name));
    }
    return {};
}

}  // namespace

Result<BundleSeal> seal_within(const std::string& bundle, const SealLimits& limits) {
    Walk walk;
    walk.root = TRY(canonical(bundle));
    walk.limits = limits;
    walk.pending.push_back({walk.root, ""});
    Status walked = walk_all(walk);
    // A file that fails to hash was reached before whatever stopped the walk.
    if (auto failure = hash_files(walk)) return std::unexpected(std::move(*failure));
    TRY_VOID(std::move(walked));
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

Result<std::string> checked_digest(const std::string& path, const struct stat& walked) {
    const auto buffer = std::make_unique<char[]>(CHUNK);
    return file_digest(path, walked, buffer.get());
}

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
