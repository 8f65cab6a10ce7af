/*
 * Tests the file helpers used when packaging the macOS app. These cover reads with and without a
 * size limit, replacing regular files without writing through links, and writers that must fail
 * when close reports an error. They also cover checks on configured paths, canonical paths, the
 * shape of timestamp text, the pattern matching in authorized, and file digests. Errors are
 * compared as PackageError values; I/O errors render as the path, the OS message and "(os error
 * N)".
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "formats/digest.hpp"
#include "packaging/macos/files.hpp"
#include "tests/support/failing_close.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// One size case: the file length, the read limit, and whether limited_file must accept the file.
struct LimitCase {
    std::string name;
    std::size_t size;
    std::uint64_t limit;
    bool accepted;
};

class LimitedFile : public ::testing::TestWithParam<LimitCase> {};

TEST_P(LimitedFile, AcceptsUpToTheLimit) {
    const auto& c = GetParam();
    TempDir dir;
    const std::string bytes(c.size, 'x');
    write_file(dir / "input", bytes);
    auto read = limited_file(dir / "input", c.limit);
    if (c.accepted) {
        ASSERT_TRUE(read.has_value()) << read.error().text();
        EXPECT_EQ(*read, bytes);
    } else {
        ASSERT_FALSE(read.has_value());
        // Going over the limit is an invalid-input error that carries no path, not an I/O error.
        EXPECT_EQ(read.error(), PackageError::invalid("Signing input exceeds the supported size"));
    }
}

// The limit is inclusive: 10 bytes pass a limit of 10 and 11 fail. The "chunks" pair repeats the
// one-byte-over boundary at 65536*2+7 bytes, checking the limit against the total of a larger
// file.
INSTANTIATE_TEST_SUITE_P(Sizes, LimitedFile,
                         ::testing::Values(LimitCase{"exactly", 10, 10, true}, LimitCase{"one_more", 11, 10, false},
                                           LimitCase{"empty", 0, 0, true}, LimitCase{"byte_over_zero", 1, 0, false},
                                           LimitCase{"chunks_exact", 65536 * 2 + 7, 65536 * 2 + 7, true},
                                           LimitCase{"chunks_over", 65536 * 2 + 8, 65536 * 2 + 7, false},
                                           LimitCase{"unbounded", 100, UINT64_MAX, true}),
                         [](const auto& info) { return info.param.name; });

// How the stamped Info.plist and the native icon stylesheet are written into a bundle.
TEST(ReplaceRegular, ReplacesOrCreatesARegularFileAndNeverWritesThroughALink) {
    TempDir dir;
    write_file(dir / "Info.plist", "old and longer");
    // The shorter new content replaces all the old bytes, so replacing also truncates.
    ASSERT_TRUE(replace_regular(dir / "Info.plist", "new").has_value());
    EXPECT_EQ(read_file(dir / "Info.plist"), "new");
    ASSERT_TRUE(replace_regular(dir / "native-symbols.css", "css").has_value());
    EXPECT_EQ(read_file(dir / "native-symbols.css"), "css");

    write_file(dir / "outside", "outside");
    // A link to an existing file is refused with ELOOP and its target stays unchanged, so the last
    // path component is opened without following links.
    ASSERT_EQ(symlink((dir / "outside").c_str(), (dir / "linked").c_str()), 0);
    EXPECT_EQ(replace_regular(dir / "linked", "new").error(), PackageError::io(dir / "linked", IoError::from_errno(ELOOP)));
    EXPECT_EQ(read_file(dir / "outside"), "outside");
    // A dangling link is refused the same way, and the missing target is not created through it.
    ASSERT_EQ(symlink((dir / "missing").c_str(), (dir / "dangling").c_str()), 0);
    EXPECT_EQ(replace_regular(dir / "dangling", "new").error(),
              PackageError::io(dir / "dangling", IoError::from_errno(ELOOP)));
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));

    // A FIFO without a reader fails at once instead of waiting for one.
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    // ENXIO is what a non-blocking open of a FIFO for writing returns when no reader is present.
    EXPECT_EQ(replace_regular(dir / "pipe", "new").error(), PackageError::io(dir / "pipe", IoError::from_errno(ENXIO)));
    std::filesystem::create_directory(dir / "folder");
    // A directory is refused with EISDIR rather than being replaced.
    EXPECT_EQ(replace_regular(dir / "folder", "new").error(),
              PackageError::io(dir / "folder", IoError::from_errno(EISDIR)));
}

TEST(LimitedFileErrors, MissingFileIsIoWithThePath) {
    TempDir dir;
    auto read = limited_file(dir / "absent", 10);
    ASSERT_FALSE(read.has_value());
    // The message is the path, the OS text for ENOENT and its errno number.
    EXPECT_EQ(read.error().text(), dir / "absent" + ": No such file or directory (os error 2)");
}

TEST(LimitedFileErrors, FollowsLinks) {
    TempDir dir;
    write_file(dir / "real", "abc");
    ASSERT_EQ(symlink("real", (dir / "link").c_str()), 0);
    // Unlike replace_regular, limited_file follows a symlink; the relative target "real" resolves
    // against the link's directory.
    EXPECT_EQ(limited_file(dir / "link", 3).value(), "abc");
}

TEST(LimitedFileErrors, DirectoryIsRefused) {
    TempDir dir;
    auto read = limited_file(dir.path(), 10);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().text(), dir.path() + ": Is a directory (os error 21)");
}

// A FIFO without a writer would block an ordinary open forever.
TEST(LimitedFileErrors, FifoIsRefusedWithoutWaiting) {
    TempDir dir;
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    auto read = limited_file(dir / "fifo", 10);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind(), PackageError::Kind::Io);
    // The FIFO is refused on its file type, with a custom "Not a regular file" message instead of
    // an errno text, so the read never waits for a writer.
    EXPECT_EQ(read.error().text(), dir / "fifo" + ": Not a regular file");
}

TEST(WholeFile, ReadsEverything) {
    TempDir dir;
    const std::string bytes(200000, 'q');
    write_file(dir / "big", bytes);
    EXPECT_EQ(whole_file(dir / "big").value(), bytes);
    // A failed read names the missing file as the error's subject.
    EXPECT_EQ(whole_file(dir / "none").error().subject(), dir / "none");
}

TEST(UniquePath, OneOrTheCount) {
    // Exactly one candidate is returned as is; any other count yields an error naming the noun and
    // the count found.
    EXPECT_EQ(unique_path({"/a"}, "app bundle").value(), "/a");
    EXPECT_EQ(unique_path({}, "app bundle").error(), PackageError::invalid("Expected one app bundle, found 0"));
    EXPECT_EQ(unique_path({"/a", "/b"}, "dylib").error(), PackageError::invalid("Expected one dylib, found 2"));
}

struct PathCase {
    std::string name;
    std::optional<std::string> value;
    std::optional<std::string> error;  // absent: accepted unchanged
};

class ConfiguredPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(ConfiguredPath, Checks) {
    const auto& c = GetParam();
    auto path = configured_path("CARGO_TARGET_DIR", c.value);
    if (!c.error) {
        ASSERT_TRUE(path.has_value()) << path.error().text();
        EXPECT_EQ(*path, *c.value);
    } else {
        ASSERT_FALSE(path.has_value());
        EXPECT_EQ(path.error(), PackageError::invalid(*c.error));
    }
}

// One message covers relative, empty, non-UTF-8 and NUL-containing paths as well as ".."
// components.
const std::string TRAVERSAL = "CARGO_TARGET_DIR must be an absolute UTF-8 path without parent traversal";

// Only a whole ".." component counts as traversal, so "..x" and "a.." pass. "." components and
// doubled or trailing slashes are kept unchanged rather than normalised. An unset variable gets
// its own message.
INSTANTIATE_TEST_SUITE_P(
    Values, ConfiguredPath,
    ::testing::Values(
        PathCase{"absent", std::nullopt, "Set CARGO_TARGET_DIR to an absolute path before building the Mac app"},
        PathCase{"plain", "/tmp/build", {}}, PathCase{"dot_kept", "/tmp/./build", {}},
        PathCase{"double_slash_kept", "/tmp//build/", {}}, PathCase{"dots_in_name", "/tmp/..x/a..", {}},
        PathCase{"root", "/", {}}, PathCase{"parent", "/tmp/../etc", TRAVERSAL},
        PathCase{"trailing_parent", "/tmp/..", TRAVERSAL}, PathCase{"relative", "tmp/build", TRAVERSAL},
        PathCase{"empty", "", TRAVERSAL}, PathCase{"not_utf8", "/tmp/\xff", TRAVERSAL},
        PathCase{"nul", std::string("/tmp/a\0b", 8), TRAVERSAL}),
    [](const auto& info) { return info.param.name; });

TEST(Canonical, ResolvesLinksAndFailsWithThePath) {
    TempDir dir;
    std::filesystem::create_directories(dir / "real/sub");
    ASSERT_EQ(symlink("real", (dir / "link").c_str()), 0);
    // The link is resolved first and ".." then applies to the real directory, so link/./sub/..
    // ends at real.
    EXPECT_EQ(canonical(dir / "link/./sub/..").value(), dir / "real");
    auto missing = canonical(dir / "link/none");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text(), dir / "link/none" + ": No such file or directory (os error 2)");
}

TEST(CopyText, CopiesBytesAndNamesTheFailingSide) {
    TempDir dir;
    // The source holds a NUL and a 0xff byte, and they arrive intact, so copy_text copies raw
    // bytes; the longer old destination is truncated.
    write_file(dir / "source", std::string("a\0\xff", 3));
    write_file(dir / "destination", "much longer old content");
    ASSERT_TRUE(copy_text(dir / "source", dir / "destination").has_value());
    EXPECT_EQ(read_file(dir / "destination"), std::string("a\0\xff", 3));
    // The error subject names whichever side failed: the missing source here, the missing
    // destination directory on the next line.
    EXPECT_EQ(copy_text(dir / "none", dir / "destination").error().subject(), dir / "none");
    EXPECT_EQ(copy_text(dir / "source", dir / "no/such/dir").error().subject(), dir / "no/such/dir");
}

TEST(WriteWhole, CreatesOrTruncates) {
    TempDir dir;
    ASSERT_TRUE(write_whole(dir / "new", "fresh").has_value());
    EXPECT_EQ(read_file(dir / "new"), "fresh");
    ASSERT_TRUE(write_whole(dir / "new", "x").has_value());
    EXPECT_EQ(read_file(dir / "new"), "x");
    // A missing parent directory is not created; the write fails with ENOENT on the full target
    // path.
    EXPECT_EQ(write_whole(dir / "no/new", "x").error().text(), dir / "no/new" + ": No such file or directory (os error 2)");
}

TEST(Writers, AnErrorThatShowsOnlyAtCloseFailsTheWrite) {
    TempDir dir;
    write_file(dir / "source", "bytes");
    struct Row {
        std::string name;
        std::function<Status(const std::string&)> write;
    };
    const Row rows[] = {
        {"write_whole", [](const std::string& path) { return write_whole(path, "bytes"); }},
        {"write_new", [](const std::string& path) { return write_new(path, "bytes"); }},
        {"replace_regular", [](const std::string& path) { return replace_regular(path, "bytes"); }},
        {"copy_text", [&dir](const std::string& path) { return copy_text(dir / "source", path); }},
    };
    for (const Row& row : rows) {
        const std::string target = dir / ("late-" + row.name);
        // FailingClose makes close fail with EIO for paths that match the predicate. Each writer
        // must report this as an I/O error on its target even though every write succeeded, and a
        // failure count of one shows close was reached exactly once.
        testing::FailingClose failing([&row](const std::string& path) { return path.ends_with("/late-" + row.name); });
        const Status written = row.write(target);
        ASSERT_FALSE(written) << row.name;
        EXPECT_EQ(written.error(), PackageError::io(target, IoError::from_errno(EIO))) << row.name;
        EXPECT_EQ(failing.failures(), 1) << row.name;
    }
}

TEST(Timestamp, ShapeOnly) {
    // Only the shape is checked: digits in YYYY-MM-DDTHH:MM:SSZ positions, an upper-case T and Z,
    // and nothing after the Z. Month 13 and all nines pass because no field is range-checked.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"2024-01-31T12:00:00Z", true},  {"2024-13-31T12:00:00Z", true},  {"9999-99-99T99:99:99Z", true},
        {"2024-01-31T12:00:0Z", false},  {"2024-01-31t12:00:00Z", false}, {"2024-01-31T12:00:00z", false},
        {"2024-01-31T12:00:00+0", false}, {"2024/01/31T12:00:00Z", false}, {"2024-01-31T12-00:00Z", false},
        {"2024-0a-31T12:00:00Z", false}, {"", false},                      {"2024-01-31T12:00:00Z ", false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(timestamp(text), expected) << text;
}

TEST(Authorized, ExactOrPrefixWildcard) {
    struct Case {
        std::string pattern, value;
        bool expected;
    };
    // An exact match always passes. A trailing ".*" matches any value that starts with the text
    // before the "*", including "TEAM." itself, but only when the pattern has no other "*".
    // Otherwise, as in "T*M.*", "TEAM.**" and a lone "*", the pattern must equal the value
    // literally.
    const std::vector<Case> cases = {
        {"TEAM.com.vesk.app", "TEAM.com.vesk.app", true},
        {"TEAM.com.vesk.app", "TEAM.com.vesk.apps", false},
        {"TEAM.*", "TEAM.com.vesk.app", true},
        {"TEAM.*", "TEAM.", true},
        {"TEAM.*", "OTHER.com.vesk.app", false},
        {"TEAM.*", "TEAM", false},
        {"*", "*", true},
        {"*", "TEAM.com.vesk.app", false},
        {"*", "", false},
        {"T*M.*", "T*M.app", false},
        {"T*M.*", "T*M.*", true},
        {"TEAM.**", "TEAM.*x", false},
        {"", "", true},
        {"", "x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(authorized(c.pattern, c.value), c.expected) << c.pattern << " " << c.value;
}

TEST(LockDigest, HashesCargoLock) {
    TempDir dir;
    write_file(dir / "Cargo.lock", "version = 3\n");
    // lock_digest hashes Cargo.lock in the given directory with sha256_hex, and a trailing slash
    // on the directory gives the same digest.
    EXPECT_EQ(lock_digest(dir.path()).value(), formats::digest::sha256_hex("version = 3\n"));
    EXPECT_EQ(lock_digest(dir.path() + "/").value(), formats::digest::sha256_hex("version = 3\n"));
    TempDir empty;
    // Without a lock file the error subject is the Cargo.lock path, not the directory.
    EXPECT_EQ(lock_digest(empty.path()).error().subject(), empty / "Cargo.lock");
}

TEST(SparkleDigest, LowercaseHexOfTheFile) {
    TempDir dir;
    write_file(dir / "empty", "");
    write_file(dir / "abc", "abc");
    // The expected values are fixed lowercase hex strings for an empty file and for the three
    // bytes "abc".
    EXPECT_EQ(sparkle::digest(dir / "empty").value(),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sparkle::digest(dir / "abc").value(),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sparkle::digest(dir / "none").error().text(), dir / "none" + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace package::macos
