#pragma once
// File operations on a root directory and a name below it, walked one component at a time from a
// handle on "/" without following links. Every ancestor is re-identified (device and inode)
// before each step that relies on it, only single-link regular files are read, outputs are
// created exclusively and a replacement goes through a sibling, a rename and a directory sync.
// The Zadar payload and the verification profile of replacement releases both stand on it.
#include <sys/stat.h>

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "packaging/macos/error.hpp"
#include "platform/descriptor.hpp"

namespace package::macos::turbo_payload::payload_io {

// The largest payload file, write and read limit: 128 MiB.
inline constexpr std::uint64_t MAX_BYTES = 134'217'728;
// The longest alias target.
inline constexpr std::size_t MAX_ALIAS_TARGET = 4096;

// The handle of "/" and one (component, handle) entry per directory walked, each opened in the
// handle before it.
class Directories {
public:
    // Opens one more component in the last handle, creating it (mode 0755) when asked and
    // missing, then re-identifies every entry.
    Status descend(const std::string& component, bool create, const std::string& display);
    // Every entry's name, looked up in its parent's handle, still refers to the open directory.
    Status verify(const std::string& display) const;
    int last() const { return entries_.empty() ? root_.get() : entries_.back().second.get(); }

private:
    friend struct Parent;
    platform::Descriptor root_;
    std::vector<std::pair<std::string, platform::Descriptor>> entries_;
};

// The open directories of a file's root and of its name but the last component, that component
// and the display path (root joined with name).
struct Parent {
    Directories directories;
    std::string name;
    std::string display;

    static Result<Parent> open(std::string_view root, std::string_view name, bool create);
    // The open file is a single-link regular file of at most `limit` bytes, still at its name.
    Result<struct stat> inspect_name(int file, const std::string& file_name, std::uint64_t limit) const;
    // The link at the name is a single-link symbolic link of this identity holding exactly the target.
    Status inspect_alias(std::string_view target, dev_t device, ino_t inode) const;
};

// A file held open between two checks of its caller.
struct Opened {
    Parent parent;
    std::int64_t size = 0;
    platform::Descriptor file;

    // An existing single-link regular file of at most `limit` bytes.
    static Result<Opened> input(std::string_view root, std::string_view name, std::uint64_t limit);
    // A new empty file (mode 0600 until written), missing directories created.
    static Result<Opened> output(std::string_view root, std::string_view name);
    // Exactly the file's bytes, its size unchanged since opening; closes every handle.
    Result<std::string> read(std::uint64_t limit) &&;
};

// The bytes of a single-link regular file of at most `limit` (at most 128 MiB) bytes.
Result<std::string> read(std::string_view root, std::string_view name, std::uint64_t limit);

// A new file with exactly these bytes and this mode (permission bits only), forced to storage.
// Never overwrites; missing directories are created with mode 0755.
Status create(std::string_view root, std::string_view name, std::string_view bytes, unsigned mode);
template <typename P>
    requires std::same_as<std::remove_cvref_t<P>, std::filesystem::path>
Status create(std::string_view root, const P& name, std::string_view bytes, unsigned mode) {
    return create(root, std::string_view(name.native()), bytes, mode);
}

// Atomically puts a new file with these bytes and mode at an existing file's name, through the
// sibling ".{name}.turbo-replacement"; a leftover sibling blocks every later replacement.
Status replace(std::string_view root, std::string_view name, std::string_view bytes, unsigned mode);

// A new symbolic link at the name holding exactly the target text (stored, never followed),
// read back before success.
Status alias(std::string_view root, std::string_view name, std::string_view target);

// Lets tests change the file system between two steps of an operation. Unset in the tool.
namespace testing {
enum class Step {
    Walked,         // the ancestors are open, nothing at the name touched yet
    FileOpened,     // the file is open, not yet inspected
    ReadDone,       // the bytes are read, the last inspection still to come
    Written,        // replace: the sibling is written, the existing file not yet re-inspected
    BeforeRename,   // replace: every check passed, the rename comes next
    AliasCreated,   // alias: the link is made and identified, not yet read back
};
using Hook = std::function<void(Step, const std::string& display)>;
void set_hook(Hook hook);
}  // namespace testing

}  // namespace package::macos::turbo_payload::payload_io
