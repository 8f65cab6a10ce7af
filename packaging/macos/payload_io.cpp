/*
 * Reads, creates, replaces and symlinks files below a root by opening every path component from
 * "/" with no-follow directory handles, so no link on the way is followed. Parent holds that chain
 * of handles (Directories) and the final name. Directories::verify stats each held handle against
 * its name in its parent, which catches a replaced ancestor. Opened pairs a Parent with a file
 * handle: input opens an existing file, output a fresh exclusive one. Every operation proves the
 * file before and after it acts, and a hook installed through testing::set_hook is called at named
 * steps between them.
 */
#include "packaging/macos/payload_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "formats/utf8.hpp"
#include "platform/sync.hpp"

namespace package::macos::turbo_payload::payload_io {

namespace {

// O_NOFOLLOW refuses a symlink at any component, and O_DIRECTORY refuses any other non-directory.
constexpr int DIRECTORY_FLAGS = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;
// O_NONBLOCK keeps a FIFO at the name from blocking the open; the inspection then refuses it.
constexpr int READ_FLAGS = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
// O_CREAT with O_EXCL fails when the name exists, a dangling symlink included. The file starts at
// 0600, and write_file sets its final mode.
constexpr int NEW_FILE_FLAGS = O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CREAT | O_EXCL | O_CLOEXEC;
// Paths may hold at most 4096 bytes and 64 components.
constexpr std::size_t MAX_PATH_BYTES = 4096;
constexpr std::size_t MAX_COMPONENTS = 64;

// Empty until set_hook installs one.
testing::Hook& hook() {
    static testing::Hook installed;
    return installed;
}

void step(testing::Step at, const std::string& display) {
    if (hook()) hook()(at, display);
}

// The failed system call's error at the display path.
std::unexpected<PackageError> os_at(const std::string& display) { return io_error(display, errno); }

// Non-empty, at most `max` bytes, valid UTF-8, and free of control characters.
bool bounded_text(std::string_view text, std::size_t max) {
    return !text.empty() && text.size() <= max && formats::utf8::valid(text) && !formats::utf8::has_control(text);
}

// The leading '/' must match `absolute`, and "/Users/x" gives {"Users", "x"}. An empty part is
// refused, so "a//b", "a/b/" and the bare "/" all fail. "." and "..", a backslash, and more than
// 64 parts fail as well.
Result<std::vector<std::string>> components(std::string_view text, bool absolute) {
    if (!bounded_text(text, MAX_PATH_BYTES) || text.find('\\') != std::string_view::npos ||
        text.starts_with('/') != absolute)
        return invalid("Zadar file path is not bounded normal UTF-8");
    if (absolute) text.remove_prefix(1);
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find('/', start);
        parts.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        const std::string& part = parts.back();
        if (parts.size() > MAX_COMPONENTS || part.empty() || part == "." || part == "..")
            return invalid("Zadar file path must contain only normal components");
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

// Two stat results are the same file when device and inode both match.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

Result<struct stat> stat_handle(int fd, const std::string& display) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return os_at(display);
    return info;
}

Result<struct stat> stat_name(int directory, const std::string& name, const std::string& display) {
    struct stat info {};
    if (::fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return os_at(display);
    return info;
}

// The size must equal the written length, and the permission bits must equal the mode exactly.
Status output_metadata(const struct stat& info, std::size_t length, unsigned mode) {
    if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) != length || (info.st_mode & 07777) != mode)
        return invalid("Zadar output byte length or mode changed");
    return {};
}

// A mode of 01000 or more, which carries the setuid, setgid or sticky bit, is refused.
Status output_limits(std::string_view bytes, unsigned mode) {
    if (mode >= 01000 || bytes.size() > MAX_BYTES) return invalid("Zadar output exceeds its byte or permission limits");
    return {};
}

Result<platform::Descriptor> open_new(const Parent& parent, const std::string& name) {
    platform::Descriptor file(::openat(parent.directories.last(), name.c_str(), NEW_FILE_FLAGS, 0600));
    if (!file) return os_at(parent.display);
    return file;
}

// Loops over partial writes and retries after EINTR.
Status write_all(int fd, std::string_view bytes, const std::string& display) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return os_at(display);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// Closes a written file: an error the file system reports only at close fails the write.
Status closed(platform::Descriptor& file, const std::string& display) {
    // release hands the descriptor over, so the wrapper does not close it a second time.
    if (::close(file.release()) != 0) return os_at(display);
    return {};
}

// Fills a fresh file at `name` and proves its length and mode at that name.
Status write_file(const Parent& parent, const std::string& name, int file, std::string_view bytes, unsigned mode) {
    // Limit 0: before writing, the new file must still be empty, regular, single-link and at its
    // name.
    TRY(parent.inspect_name(file, name, 0));
    TRY_VOID(write_all(file, bytes, parent.display));
    // The mode is set on the handle after writing, then the data is synced before the final check.
    if (::fchmod(file, mode & 07777) != 0) return os_at(parent.display);
    TRY_VOID(io_at(parent.display, platform::full_sync(file)));
    const struct stat written = TRY(parent.inspect_name(file, name, MAX_BYTES));
    return output_metadata(written, bytes.size(), mode);
}

}  // namespace

// Opens the component below the last handle. With `create` and ENOENT, it makes the directory at
// 0755. When another process made it first (EEXIST), it is opened as it stands and its mode left
// alone. Each step then verifies the whole chain again.
Status Directories::descend(const std::string& component, bool create, const std::string& display) {
    const int parent = last();
    platform::Descriptor handle(::openat(parent, component.c_str(), DIRECTORY_FLAGS));
    if (!handle) {
        if (!create || errno != ENOENT) return os_at(display);
        bool made = true;
        if (::mkdirat(parent, component.c_str(), 0755) != 0) {
            if (errno != EEXIST) return os_at(display);
            made = false;  // another process made it first
        }
        handle = platform::Descriptor(::openat(parent, component.c_str(), DIRECTORY_FLAGS));
        if (!handle) return os_at(display);
        // Only a directory this call made gets its mode set, so the umask does not matter.
        if (made && ::fchmod(handle.get(), 0755) != 0) return os_at(display);
    }
    entries_.emplace_back(component, std::move(handle));
    return verify(display);
}

// Walks from the root handle. Each name, looked up in its parent without following, and each held
// handle must both be directories with the same device and inode.
Status Directories::verify(const std::string& display) const {
    int parent = root_.get();
    for (const auto& [name, handle] : entries_) {
        const struct stat named = TRY(stat_name(parent, name, display));
        const struct stat held = TRY(stat_handle(handle.get(), display));
        if (!S_ISDIR(named.st_mode) || !S_ISDIR(held.st_mode) || !same_file(named, held))
            return invalid("Zadar file ancestor changed after opening");
        parent = handle.get();
    }
    return {};
}

// The root's components are opened without creating, so a root that holds a symlink fails. The
// last part of `name` becomes the file name, and the parts before it are opened, or created when
// `create` is set.
Result<Parent> Parent::open(std::string_view root, std::string_view name, bool create) {
    const std::vector<std::string> root_parts = TRY(components(root, true));
    std::vector<std::string> name_parts = TRY(components(name, false));
    Parent parent;
    parent.display = std::string(root) + "/" + std::string(name);
    parent.directories.root_ = platform::Descriptor(::open("/", DIRECTORY_FLAGS));
    if (!parent.directories.root_) return io_error(std::string(root), errno);
    for (const std::string& component : root_parts)
        TRY_VOID(parent.directories.descend(component, false, parent.display));
    parent.name = std::move(name_parts.back());
    name_parts.pop_back();
    for (const std::string& component : name_parts)
        TRY_VOID(parent.directories.descend(component, create, parent.display));
    step(testing::Step::Walked, parent.display);
    return parent;
}

// The held handle must be a regular file with one link and a size from 0 to `limit`. The name in
// the last directory must still be a regular file with that same identity. Returns the handle's
// stat.
Result<struct stat> Parent::inspect_name(int file, const std::string& file_name, std::uint64_t limit) const {
    TRY_VOID(directories.verify(display));
    const struct stat held = TRY(stat_handle(file, display));
    if (held.st_size < 0 || static_cast<std::uint64_t>(held.st_size) > limit || !S_ISREG(held.st_mode) ||
        held.st_nlink != 1)
        return invalid("Zadar file must be a bounded single-link regular file");
    const struct stat named = TRY(stat_name(directories.last(), file_name, display));
    if (!S_ISREG(named.st_mode) || !same_file(named, held)) return invalid("Zadar file destination changed after opening");
    return held;
}

// The link must keep the device and inode seen at creation and one link. The buffer is one byte
// longer than MAX_ALIAS_TARGET, so a longer stored target reads back with a length that differs
// from `target`. The link is stated again after readback, and the chain is verified last.
Status Parent::inspect_alias(std::string_view target, dev_t device, ino_t inode) const {
    TRY_VOID(directories.verify(display));
    const auto identical = [&](const struct stat& link) {
        return link.st_dev == device && link.st_ino == inode && link.st_nlink == 1;
    };
    const struct stat link = TRY(stat_name(directories.last(), name, display));
    if (!S_ISLNK(link.st_mode) || !identical(link)) return invalid("Zadar resource alias identity changed");
    char stored[MAX_ALIAS_TARGET + 1];
    const ssize_t length = ::readlinkat(directories.last(), name.c_str(), stored, sizeof stored);
    if (length < 0) return os_at(display);
    if (std::string_view(stored, static_cast<std::size_t>(length)) != target)
        return invalid("Zadar resource alias target changed");
    const struct stat again = TRY(stat_name(directories.last(), name, display));
    if (!identical(again)) return invalid("Zadar resource alias changed during readback");
    return directories.verify(display);
}

// READ_FLAGS will open a FIFO or device without blocking, and inspect_name then refuses it. The
// size seen at open is recorded for read to compare.
Result<Opened> Opened::input(std::string_view root, std::string_view name, std::uint64_t limit) {
    Opened opened{TRY(Parent::open(root, name, false)), 0, {}};
    opened.file = platform::Descriptor(::openat(opened.parent.directories.last(), opened.parent.name.c_str(), READ_FLAGS));
    if (!opened.file) return os_at(opened.parent.display);
    step(testing::Step::FileOpened, opened.parent.display);
    opened.size = TRY(opened.parent.inspect_name(opened.file.get(), opened.parent.name, limit)).st_size;
    return opened;
}

// Opens with `create`, so missing parent directories are made. Only a file that did not exist is
// opened.
Result<Opened> Opened::output(std::string_view root, std::string_view name) {
    Opened opened{TRY(Parent::open(root, name, true)), 0, {}};
    TRY_VOID(opened.parent.directories.verify(opened.parent.display));
    opened.file = TRY(open_new(opened.parent, opened.parent.name));
    step(testing::Step::FileOpened, opened.parent.display);
    TRY(opened.parent.inspect_name(opened.file.get(), opened.parent.name, 0));
    return opened;
}

// Reads up to limit + 1 bytes, so growth past the limit shows: with limit 10, a file grown to 11
// bytes yields 11 and is refused. Afterwards the size must match the one seen at open and before
// reading, and the byte count must equal it, which also catches shrinking.
Result<std::string> Opened::read(std::uint64_t limit) && {
    // Consumed: the handles close with this object on every way out.
    const Opened held = std::move(*this);
    const Parent& parent = held.parent;
    const std::int64_t first = TRY(parent.inspect_name(held.file.get(), parent.name, limit)).st_size;
    if (first != held.size) return invalid("Zadar input size changed before reading");
    std::string bytes;
    const std::uint64_t cap = limit + 1;
    char chunk[65536];
    while (bytes.size() < cap) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, cap - bytes.size()));
        const ssize_t got = ::read(held.file.get(), chunk, want);
        if (got < 0) {
            if (errno == EINTR) continue;
            return os_at(parent.display);
        }
        if (got == 0) break;
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
    if (bytes.size() > limit) return invalid("Zadar input grew beyond its byte limit");
    step(testing::Step::ReadDone, parent.display);
    const std::int64_t last = TRY(parent.inspect_name(held.file.get(), parent.name, limit)).st_size;
    if (last != first || bytes.size() != static_cast<std::uint64_t>(held.size))
        return invalid("Zadar input size changed while reading");
    return bytes;
}

Result<std::string> read(std::string_view root, std::string_view name, std::uint64_t limit) {
    // No caller-given limit may exceed MAX_BYTES.
    if (limit > MAX_BYTES) return invalid("Zadar input limit exceeds 128 MiB");
    Opened opened = TRY(Opened::input(root, name, limit));
    return std::move(opened).read(limit);
}

// Checks the limits first, then opens an exclusive new file, fills it and closes it. The close
// itself can still fail the write.
Status create(std::string_view root, std::string_view name, std::string_view bytes, unsigned mode) {
    TRY_VOID(output_limits(bytes, mode));
    Opened opened = TRY(Opened::output(root, name));
    TRY_VOID(write_file(opened.parent, opened.parent.name, opened.file.get(), bytes, mode));
    return closed(opened.file, opened.parent.display);
}

// The new bytes go first to an exclusive sibling, e.g. ".VeskTurboPayload.json.turbo-replacement",
// and a leftover sibling of that name fails the call. Only the existing file's size is checked
// again before the rename. The directory is synced after the rename, and the handle must then be
// the file at the name, with the new length and mode.
Status replace(std::string_view root, std::string_view name, std::string_view bytes, unsigned mode) {
    TRY_VOID(output_limits(bytes, mode));
    const Opened existing = TRY(Opened::input(root, name, MAX_BYTES));
    const Parent& parent = existing.parent;
    const std::string sibling = "." + parent.name + ".turbo-replacement";
    platform::Descriptor fresh = TRY(open_new(parent, sibling));
    TRY_VOID(write_file(parent, sibling, fresh.get(), bytes, mode));
    step(testing::Step::Written, parent.display);
    if (TRY(parent.inspect_name(existing.file.get(), parent.name, MAX_BYTES)).st_size != existing.size)
        return invalid("Zadar receipt changed before replacement");
    TRY_VOID(output_metadata(TRY(parent.inspect_name(fresh.get(), sibling, MAX_BYTES)), bytes.size(), mode));
    step(testing::Step::BeforeRename, parent.display);
    const int directory = parent.directories.last();
    if (::renameat(directory, sibling.c_str(), directory, parent.name.c_str()) != 0) return os_at(parent.display);
    if (::fsync(directory) != 0) return os_at(parent.display);
    TRY_VOID(output_metadata(TRY(parent.inspect_name(fresh.get(), parent.name, MAX_BYTES)), bytes.size(), mode));
    return closed(fresh, parent.display);
}

// symlinkat fails when the name exists. The new link's device and inode are recorded at once, and
// inspect_alias compares against them.
Status alias(std::string_view root, std::string_view name, std::string_view target) {
    if (!bounded_text(target, MAX_ALIAS_TARGET)) return invalid("Zadar resource alias target must be bounded UTF-8");
    const Parent parent = TRY(Parent::open(root, name, true));
    TRY_VOID(parent.directories.verify(parent.display));
    const std::string stored(target);
    if (::symlinkat(stored.c_str(), parent.directories.last(), parent.name.c_str()) != 0) return os_at(parent.display);
    const struct stat made = TRY(stat_name(parent.directories.last(), parent.name, parent.display));
    step(testing::Step::AliasCreated, parent.display);
    return parent.inspect_alias(target, made.st_dev, made.st_ino);
}

namespace testing {
// Replaces any installed hook, and an empty hook turns the steps off.
void set_hook(Hook installed) { hook() = std::move(installed); }
}  // namespace testing

}  // namespace package::macos::turbo_payload::payload_io
