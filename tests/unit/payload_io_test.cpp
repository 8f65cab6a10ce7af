/*
 * Exercises the payload_io layer, which reads, creates, replaces and symlinks files by a relative
 * name beneath a root directory. The tests check refusal texts for bad roots and names, then byte
 * and mode limits, then behaviour when links, hard links, FIFOs or directories sit on the path.
 * The layer calls a process-wide hook at named Steps. HookGuard and once_at let a test rename,
 * append or plant a file at exactly one step. This shows that changes between opening and
 * finishing are reported rather than written through. Each test works in its own TempDir.
 */
#include "packaging/macos/payload_io.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.hpp"

namespace package::macos::turbo_payload::payload_io {
namespace {

namespace fs = std::filesystem;
using package::testing::read_file;
using package::testing::TempDir;
using package::testing::write_file;
using Step = testing::Step;

// The largest payload, write and read limit (128 MiB), and the longest alias target.
constexpr std::uint64_t LIMIT = 134'217'728;
constexpr std::size_t LONGEST_ALIAS = 4'096;

// Installs a hook for one test and removes it on every way out.
class HookGuard {
public:
    // The destructor installs an empty Hook, so later tests run without this one even when an
    // ASSERT returns early from the test body.
    explicit HookGuard(testing::Hook hook) { testing::set_hook(std::move(hook)); }
    ~HookGuard() { testing::set_hook({}); }
};

// The hook runs its action once, at the first arrival at `at`.
testing::Hook once_at(Step at, std::function<void()> action) {
    // The lambda is mutable so `done` can flip after the first match. The path argument is
    // ignored, so only the step kind decides. Later arrivals at the same step do nothing.
    return [at, action = std::move(action), done = false](Step step, const std::string&) mutable {
        if (step != at || done) return;
        done = true;
        action();
    };
}

// Uses lstat so a link reports its own mode, not its target's. The mask keeps permission plus
// setuid, setgid and sticky bits. A failed lstat is recorded as a test failure, and the zeroed
// struct then yields 0.
mode_t mode_of(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Counts dangling links as present too, since lstat does not follow them.
bool present(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

void append(const std::string& path, const std::string& bytes) {
    // The temporary stream is flushed and closed at the end of the statement, so the growth is on
    // disk before the next line runs.
    std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

// Builds the exact text the layer gives for an OS error at a path, e.g. io_text(dir / "file",
// EEXIST), so tests compare whole messages.
std::string io_text(const std::string& path, int code) { return PackageError::io(path, IoError::from_errno(code)).text(); }

template <typename T>
std::string failure(const Result<T>& result) {
    if (result) return "succeeded";
    return result.error().text();
}

const std::string NOT_NORMAL = "Zadar file path must contain only normal components";
const std::string NOT_UTF8 = "Zadar file path is not bounded normal UTF-8";

// One refusal row. The same root and name go to read, create and alias, and all three must fail
// with `message`.
struct PathCase {
    std::string label;
    std::string root;  // "" stands for the test's directory
    std::string name;
    std::string message;
};

class PathRules : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathRules, RefusesBeforeTouchingAnything) {
    const PathCase& c = GetParam();
    TempDir dir;
    const std::string root = c.root.empty() ? dir.path() : c.root;
    EXPECT_EQ(failure(read(root, c.name, 10)), c.message);
    EXPECT_EQ(failure(create(root, c.name, "x", 0644)), c.message);
    EXPECT_EQ(failure(alias(root, c.name, "target")), c.message);
    // The directory staying empty proves refusal comes before any parent is built, even for create
    // and alias, which make missing directories.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Builds `count` components, e.g. components(3) is "c/c/c". The table's 65 components are refused
// as NOT_NORMAL.
std::string components(int count) {
    std::string path = "c";
    for (int i = 1; i < count; ++i) path += "/c";
    return path;
}

// Similar faults get different texts depending on where they sit. A relative root, an absolute
// name, a backslash, control or non-UTF-8 bytes and 4097 bytes give NOT_UTF8. Slashes, dots and
// depth give NOT_NORMAL. A root with a trailing or doubled slash is refused although the
// filesystem would accept it.
INSTANTIATE_TEST_SUITE_P(
    Table, PathRules,
    ::testing::Values(PathCase{"root_slash", "/", "file", NOT_NORMAL},
                      PathCase{"root_trailing_slash", "/tmp/", "file", NOT_NORMAL},
                      PathCase{"root_double_slash", "//tmp", "file", NOT_NORMAL},
                      PathCase{"root_dot_dot", "/tmp/..", "file", NOT_NORMAL},
                      PathCase{"root_relative", "tmp", "file", NOT_UTF8},
                      PathCase{"name_double_slash", "", "a//b", NOT_NORMAL},
                      PathCase{"name_trailing_slash", "", "a/", NOT_NORMAL},
                      PathCase{"name_dot", "", "a/./b", NOT_NORMAL},
                      PathCase{"name_dot_dot", "", "../b", NOT_NORMAL},
                      PathCase{"name_leading_slash", "", "/etc/passwd", NOT_UTF8},
                      PathCase{"name_empty", "", "", NOT_UTF8},
                      PathCase{"name_backslash", "", "a\\b", NOT_UTF8},
                      PathCase{"name_control", "", "a\nb", NOT_UTF8},
                      PathCase{"name_c1_control", "", "a\xc2\x85" "b", NOT_UTF8},
                      PathCase{"name_not_utf8", "", "a\xff", NOT_UTF8},
                      PathCase{"name_4097_bytes", "", std::string(4097, 'n'), NOT_UTF8},
                      PathCase{"name_65_components", "", components(65), NOT_NORMAL}),
    [](const auto& info) { return info.param.label; });

TEST(PayloadIo, CreatesReadsAndKeepsTheMode) {
    TempDir dir;
    ASSERT_EQ(failure(create(dir.path(), "a/b/file", "bytes", 0640)), "succeeded");
    EXPECT_EQ(read_file(dir / "a/b/file"), "bytes");
    EXPECT_EQ(mode_of(dir / "a/b/file"), 0640u);
    auto bytes = read(dir.path(), "a/b/file", 5);
    ASSERT_TRUE(bytes) << bytes.error().text();
    EXPECT_EQ(*bytes, "bytes");
    // Five bytes under a limit of 4 gets the same text as a wrong file type, so an over-limit read
    // cannot be told apart from a non-regular file by message.
    EXPECT_EQ(failure(read(dir.path(), "a/b/file", 4)), "Zadar file must be a bounded single-link regular file");
}

// The fs::path and string_view overloads write to the same place. A repeated name fails with
// EEXIST through either overload.
TEST(PayloadIo, PathAndTextNamesCreateAlike) {
    TempDir dir;
    ASSERT_EQ(failure(create(dir.path(), fs::path("x/by-path"), "p", 0644)), "succeeded");
    ASSERT_EQ(failure(create(dir.path(), std::string_view("x/by-text"), "t", 0644)), "succeeded");
    EXPECT_EQ(read_file(dir / "x/by-path"), "p");
    EXPECT_EQ(read_file(dir / "x/by-text"), "t");
    EXPECT_EQ(failure(create(dir.path(), fs::path("x/by-text"), "again", 0644)), io_text(dir / "x/by-text", EEXIST));
}

// Create fails with EEXIST instead of truncating, and the existing file keeps both its bytes and
// its 0600 mode.
TEST(PayloadIo, CreateNeverOverwrites) {
    TempDir dir;
    write_file(dir / "file", "original", 0600);
    EXPECT_EQ(failure(create(dir.path(), "file", "new", 0644)), io_text(dir / "file", EEXIST));
    EXPECT_EQ(read_file(dir / "file"), "original");
    EXPECT_EQ(mode_of(dir / "file"), 0600u);
}

// Sticky, setuid and setgid bits are refused before the parent "new" exists. 0777 is accepted and
// stored exactly, so file modes are not narrowed by the umask.
TEST(PayloadIo, ModesBeyondPermissionBitsAreRefusedBeforeCreation) {
    TempDir dir;
    for (unsigned mode : {01000u, 04755u, 02755u}) {
        EXPECT_EQ(failure(create(dir.path(), "new/file", "x", mode)), "Zadar output exceeds its byte or permission limits");
        EXPECT_FALSE(present(dir / "new"));
    }
    ASSERT_EQ(failure(create(dir.path(), "open", "x", 0777)), "succeeded");
    EXPECT_EQ(mode_of(dir / "open"), 0777u);
}

// LIMIT + 1 bytes is refused by create and by replace without leaving a file. After pop_back,
// exactly LIMIT bytes are written in full.
TEST(PayloadIo, WritesUpTo128MiB) {
    TempDir dir;
    std::string bytes(LIMIT + 1, 'z');
    EXPECT_EQ(failure(create(dir.path(), "over", bytes, 0644)), "Zadar output exceeds its byte or permission limits");
    EXPECT_EQ(failure(replace(dir.path(), "over", bytes, 0644)), "Zadar output exceeds its byte or permission limits");
    EXPECT_FALSE(present(dir / "over"));
    bytes.pop_back();
    ASSERT_EQ(failure(create(dir.path(), "exact", bytes, 0644)), "succeeded");
    EXPECT_EQ(fs::file_size(dir / "exact"), LIMIT);
}

// The limit argument itself is capped: LIMIT passes and LIMIT + 1 fails even though the file is
// only 3 bytes.
TEST(PayloadIo, ReadLimitIsAtMost128MiB) {
    TempDir dir;
    write_file(dir / "file", "abc");
    EXPECT_EQ(failure(read(dir.path(), "file", LIMIT)), "succeeded");
    EXPECT_EQ(failure(read(dir.path(), "file", LIMIT + 1)), "Zadar input limit exceeds 128 MiB");
}

// Under umask 077 a plain mkdir would give 0700, yet create and alias parents both come out 0755.
// The umask is restored before any ASSERT so a failure cannot leak it into later tests.
TEST(PayloadIo, MissingDirectoriesGetMode0755WhateverTheUmask) {
    TempDir dir;
    const mode_t previous = ::umask(077);
    const Status created = create(dir.path(), "one/two/file", "x", 0644);
    const Status linked = alias(dir.path(), "three/four/link", "../target");
    ::umask(previous);
    ASSERT_EQ(failure(created), "succeeded");
    ASSERT_EQ(failure(linked), "succeeded");
    for (const char* directory : {"one", "one/two", "three", "three/four"}) EXPECT_EQ(mode_of(dir / directory), 0755u) << directory;
    EXPECT_EQ(mode_of(dir / "one/two/file"), 0644u);
}

// Only missing directories get 0755; the existing 0700 parent is left as it was.
TEST(PayloadIo, ExistingDirectoriesKeepTheirMode) {
    TempDir dir;
    fs::create_directory(dir / "kept");
    ::chmod((dir / "kept").c_str(), 0700);
    ASSERT_EQ(failure(create(dir.path(), "kept/file", "x", 0644)), "succeeded");
    EXPECT_EQ(mode_of(dir / "kept"), 0700u);
}

// A missing parent gives ENOENT reported at the full path, and neither call makes it.
TEST(PayloadIo, ReadAndReplaceNeverCreateDirectories) {
    TempDir dir;
    EXPECT_EQ(failure(read(dir.path(), "absent/file", 10)), io_text(dir / "absent/file", ENOENT));
    EXPECT_EQ(failure(replace(dir.path(), "absent/file", "x", 0644)), io_text(dir / "absent/file", ENOENT));
    EXPECT_FALSE(present(dir / "absent"));
}

// A link as an intermediate component gives ENOTDIR, and a link as the last component gives ELOOP.
// A root that itself runs through a link is refused the same way. The absence of real/new shows
// create did not go through "linked".
TEST(PayloadIo, LinksAreNeverFollowed) {
    TempDir dir;
    write_file(dir / "real/file", "inside");
    fs::create_directory_symlink("real", dir / "linked");
    fs::create_symlink("real/file", dir / "file-link");
    // Links that stay inside the root are refused all the same.
    EXPECT_EQ(failure(read(dir.path(), "linked/file", 10)), io_text(dir / "linked/file", ENOTDIR));
    EXPECT_EQ(failure(read(dir.path(), "file-link", 10)), io_text(dir / "file-link", ELOOP));
    EXPECT_EQ(failure(read(dir / "linked", "file", 10)), io_text(dir / "linked/file", ENOTDIR));
    EXPECT_EQ(failure(create(dir.path(), "linked/new", "x", 0644)), io_text(dir / "linked/new", ENOTDIR));
    EXPECT_EQ(failure(replace(dir.path(), "file-link", "x", 0644)), io_text(dir / "file-link", ELOOP));
    EXPECT_FALSE(present(dir / "real/new"));
    EXPECT_EQ(read_file(dir / "real/file"), "inside");
}

// A link count above one is refused by read, Opened::input and replace. No replacement sibling
// remains, so replace refuses before making it.
TEST(PayloadIo, HardLinkedFilesAreRefused) {
    TempDir dir;
    write_file(dir / "file", "shared");
    fs::create_hard_link(dir / "file", dir / "other");
    const std::string refused = "Zadar file must be a bounded single-link regular file";
    EXPECT_EQ(failure(read(dir.path(), "file", 100)), refused);
    EXPECT_EQ(failure(Opened::input(dir.path(), "other", 100)), refused);
    EXPECT_EQ(failure(replace(dir.path(), "file", "new", 0644)), refused);
    EXPECT_EQ(read_file(dir / "file"), "shared");
    EXPECT_FALSE(present(dir / ".file.turbo-replacement"));
}

// Opening a FIFO for reading with no writer would wait. This test returning shows the type check
// does not block.
TEST(PayloadIo, FifoIsRefusedWithoutBlocking) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
    EXPECT_EQ(failure(read(dir.path(), "pipe", 100)), "Zadar file must be a bounded single-link regular file");
}

TEST(PayloadIo, DirectoryAtTheNameIsRefused) {
    TempDir dir;
    fs::create_directory(dir / "folder");
    EXPECT_EQ(failure(read(dir.path(), "folder", 100)), "Zadar file must be a bounded single-link regular file");
}

// Opened::input records the size at open time (4 for "held"). read is called on an rvalue,
// consuming the handle.
TEST(PayloadIo, OpenedReadsWhatWasOpened) {
    TempDir dir;
    write_file(dir / "file", "held");
    Opened opened = *Opened::input(dir.path(), "file", 100);
    EXPECT_EQ(opened.size, 4);
    auto bytes = std::move(opened).read(100);
    ASSERT_TRUE(bytes) << bytes.error().text();
    EXPECT_EQ(*bytes, "held");
}

// The file grows from 4 to 5 bytes after opening, and read refuses because the held size no longer
// matches.
TEST(PayloadIo, GrowthBetweenOpeningAndReadingIsRefused) {
    TempDir dir;
    write_file(dir / "file", "held");
    Opened opened = *Opened::input(dir.path(), "file", 100);
    append(dir / "file", "+");
    EXPECT_EQ(failure(std::move(opened).read(100)), "Zadar input size changed before reading");
}

// The append comes at ReadDone, after the bytes were taken, so the size check after reading fails
// with "while reading" rather than "before reading".
TEST(PayloadIo, GrowthWhileReadingIsRefused) {
    TempDir dir;
    write_file(dir / "file", "held");
    HookGuard guard(once_at(Step::ReadDone, [&] { append(dir / "file", "+"); }));
    EXPECT_EQ(failure(read(dir.path(), "file", 100)), "Zadar input size changed while reading");
}

// An output handle starts with size 0 and mode 0600. A second output at the same name fails with
// EEXIST.
TEST(PayloadIo, OutputStartsEmptyAndPrivate) {
    TempDir dir;
    auto opened = Opened::output(dir.path(), "sub/new");
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(opened->size, 0);
    EXPECT_EQ(mode_of(dir / "sub/new"), 0600u);
    EXPECT_EQ(failure(Opened::output(dir.path(), "sub/new")), io_text(dir / "sub/new", EEXIST));
}

// An ancestor renamed away and replaced by a link to where it went, between the walk and the file step.
void swap_for_link(const std::string& directory) {
    // The link target is the bare sibling name, a relative target resolving within the same
    // parent. The old path therefore still leads to the original contents.
    fs::rename(directory, directory + "-moved");
    fs::create_directory_symlink(fs::path(directory + "-moved").filename(), directory);
}

// Each operation runs until its step: Walked for read and create, Written for replace,
// AliasCreated for alias. There the ancestor "a" or "a/b" is swapped for a link, and the layer
// must report the change instead of finishing through the link.
TEST(PayloadIo, AncestorSwappedForALinkIsNoticed) {
    struct Case {
        const char* label;
        Step at;
        const char* swapped;
        std::function<std::string(const std::string& root)> failure;
    };
    const Case cases[] = {
        {"read", Step::Walked, "a/b", [](const std::string& root) { return failure(read(root, "a/b/file", 100)); }},
        {"create", Step::Walked, "a", [](const std::string& root) { return failure(create(root, "a/b/new", "x", 0644)); }},
        {"replace", Step::Written, "a/b", [](const std::string& root) { return failure(replace(root, "a/b/file", "new", 0644)); }},
        {"alias", Step::AliasCreated, "a", [](const std::string& root) { return failure(alias(root, "a/b/link", "file")); }},
    };
    for (const Case& c : cases) {
        TempDir dir;
        write_file(dir / "a/b/file", "old");
        HookGuard guard(once_at(c.at, [&] { swap_for_link(dir / c.swapped); }));
        EXPECT_EQ(c.failure(dir.path()), "Zadar file ancestor changed after opening") << c.label;
        // The expected path is rebuilt under the moved directory: swapping "a" gives
        // a-moved/b/file, and swapping "a/b" gives a/b-moved/file. Either way the old data
        // survives.
        EXPECT_EQ(read_file(dir / c.swapped + "-moved" + (std::string(c.swapped) == "a" ? "/b" : "") + "/file"), "old")
            << c.label;
        // Only meaningful for create, whose swap of "a" would have put "new" into the moved tree
        // had the layer followed the link.
        EXPECT_FALSE(present(dir / "a-moved/b/new")) << c.label;
    }
}

// A name moved aside and a fresh file planted at (or below) it between two steps.
TEST(PayloadIo, NameMovedAsideAndReplacedIsNoticed) {
    struct Case {
        const char* label;
        Step at;
        const char* moved;
        std::function<std::string(const std::string& root)> failure;
        const char* message;
    };
    // "ancestor" moves directory "a" after the walk, "file" moves the file after it was opened,
    // and "replaced" moves it after the replacement was written. The layer must report an ancestor
    // or destination change in each case.
    const Case cases[] = {
        {"ancestor", Step::Walked, "a", [](const std::string& root) { return failure(read(root, "a/file", 100)); },
         "Zadar file ancestor changed after opening"},
        {"file", Step::FileOpened, "a/file", [](const std::string& root) { return failure(read(root, "a/file", 100)); },
         "Zadar file destination changed after opening"},
        {"replaced", Step::Written, "a/file",
         [](const std::string& root) { return failure(replace(root, "a/file", "second", 0644)); },
         "Zadar file destination changed after opening"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        write_file(dir / "a/file", "old");
        HookGuard guard(once_at(c.at, [&] {
            fs::rename(dir / c.moved, dir / c.moved + "-moved");
            write_file(dir / "a/file", "planted");
        }));
        EXPECT_EQ(c.failure(dir.path()), c.message) << c.label;
        // The planted file keeps its bytes, so the layer neither read it as the original nor
        // replaced it.
        EXPECT_EQ(read_file(dir / "a/file"), "planted") << c.label;
    }
}

// Replace installs a new inode with the new mode rather than rewriting the old file, and leaves no
// hidden sibling behind. A missing destination gives ENOENT.
TEST(PayloadIo, ReplaceSwapsInANewFile) {
    TempDir dir;
    write_file(dir / "dir/receipt", "first", 0600);
    struct stat before {};
    ::stat((dir / "dir/receipt").c_str(), &before);
    ASSERT_EQ(failure(replace(dir.path(), "dir/receipt", "second, longer", 0644)), "succeeded");
    EXPECT_EQ(read_file(dir / "dir/receipt"), "second, longer");
    EXPECT_EQ(mode_of(dir / "dir/receipt"), 0644u);
    struct stat after {};
    ::stat((dir / "dir/receipt").c_str(), &after);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_FALSE(present(dir / "dir/.receipt.turbo-replacement"));
    EXPECT_EQ(failure(replace(dir.path(), "dir/absent", "x", 0644)), io_text(dir / "dir/absent", ENOENT));
}

// The sibling is '.' plus the name plus ".turbo-replacement" in the same directory. A leftover one
// makes replace fail with EEXIST, reported at the destination, and both files stay as they were.
// Once it is removed, replace succeeds.
TEST(PayloadIo, LeftoverReplacementSiblingBlocksReplace) {
    TempDir dir;
    write_file(dir / "receipt", "first");
    write_file(dir / ".receipt.turbo-replacement", "crashed");
    EXPECT_EQ(failure(replace(dir.path(), "receipt", "second", 0644)), io_text(dir / "receipt", EEXIST));
    EXPECT_EQ(read_file(dir / "receipt"), "first");
    EXPECT_EQ(read_file(dir / ".receipt.turbo-replacement"), "crashed");
    fs::remove(dir / ".receipt.turbo-replacement");
    ASSERT_EQ(failure(replace(dir.path(), "receipt", "second", 0644)), "succeeded");
    EXPECT_EQ(read_file(dir / "receipt"), "second");
}

// The destination grows after the replacement is written, and replace refuses to rename, keeping
// the appended receipt.
TEST(PayloadIo, ReceiptChangedBeforeTheRenameIsKept) {
    TempDir dir;
    write_file(dir / "receipt", "first");
    HookGuard guard(once_at(Step::Written, [&] { append(dir / "receipt", " and more"); }));
    EXPECT_EQ(failure(replace(dir.path(), "receipt", "second", 0644)), "Zadar receipt changed before replacement");
    EXPECT_EQ(read_file(dir / "receipt"), "first and more");
    // The failed replacement leaves its sibling, which blocks the next one.
    EXPECT_EQ(read_file(dir / ".receipt.turbo-replacement"), "second");
}

// Targets are stored verbatim, '..' included. Alias never replaces an existing link, failing with
// EEXIST instead.
TEST(PayloadIo, AliasStoresTheTargetAsGiven) {
    TempDir dir;
    ASSERT_EQ(failure(alias(dir.path(), "links/relative", "../somewhere/else")), "succeeded");
    EXPECT_EQ(fs::read_symlink(dir / "links/relative"), "../somewhere/else");
    // Linux stores link targets of at most 4,095 bytes; the layer itself allows 4,096.
    const std::string longest(LONGEST_ALIAS - 1, 't');
    ASSERT_EQ(failure(alias(dir.path(), "links/longest", longest)), "succeeded");
    EXPECT_EQ(fs::read_symlink(dir / "links/longest"), longest);
    EXPECT_EQ(failure(alias(dir.path(), "links/relative", "other")), io_text(dir / "links/relative", EEXIST));
}

// Over-long, empty, tab, embedded-NUL and non-UTF-8 targets all get one message, and the parent
// "sub" is never made.
TEST(PayloadIo, AliasTargetsMustBeBoundedText) {
    TempDir dir;
    for (const std::string& target : {std::string(LONGEST_ALIAS + 1, 't'), std::string(), std::string("a\tb"),
                                      std::string("a\0b", 3), std::string("\xfe")}) {
        EXPECT_EQ(failure(alias(dir.path(), "sub/link", target)), "Zadar resource alias target must be bounded UTF-8");
    }
    EXPECT_FALSE(present(dir / "sub"));
}

// The replacing link has the same target text, so only an identity comparison can notice the swap.
TEST(PayloadIo, AliasReplacedAfterCreationIsNoticed) {
    TempDir dir;
    HookGuard guard(once_at(Step::AliasCreated, [&] {
        // Made before the first goes, so it cannot reuse the first one's inode.
        fs::create_symlink("target", dir / "other");
        fs::rename(dir / "other", dir / "link");
    }));
    EXPECT_EQ(failure(alias(dir.path(), "link", "target")), "Zadar resource alias identity changed");
}

}  // namespace
}  // namespace package::macos::turbo_payload::payload_io
