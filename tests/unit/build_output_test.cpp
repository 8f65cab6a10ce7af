/*
 * Tests where macOS build outputs go and how they are locked. `build_output::directory` puts a
 * per-source-tree cache under HOME, named by the SHA-256 of the source root. `target_directory`
 * chooses between CARGO_TARGET_DIR and that cache. `OutputLock` creates the lock's directory and
 * holds an exclusive `flock` that lasts through moves and is released on destruction.
 * `previous_output` decides whether an existing app bundle may be replaced. Lock state is checked
 * from outside by trying the same lock through a second open of the file.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "formats/digest.hpp"
#include "packaging/build_output.hpp"
#include "packaging/settings.hpp"
#include "tests/support/scripted_lookup.hpp"
#include "tests/support/temp_dir.hpp"

namespace package {
namespace {

using build_output::OutputLock;
using macos::PackageError;
using testing::lookup_of;
using testing::TempDir;

// Whether another open file description could take the lock right now.
bool lockable(const std::string& path) {
    // `flock` locks belong to an open file description, so a fresh `open` here conflicts with a
    // lock held elsewhere in this same process.
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    // LOCK_NB makes the attempt return at once instead of waiting. On success, the `close` below
    // drops the lock again.
    bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
}

TEST(BuildOutputDirectory, HomeCachesAndTheRootDigest) {
    EXPECT_EQ(build_output::directory("/Users/dev", "/src/vesk"),
              "/Users/dev/Library/Caches/Vesk/Build/" + formats::digest::sha256_hex("/src/vesk"));
    // A trailing slash on HOME gives the same directory, with no doubled separator.
    EXPECT_EQ(build_output::directory("/Users/dev/", "/src/vesk"),
              "/Users/dev/Library/Caches/Vesk/Build/" + formats::digest::sha256_hex("/src/vesk"));
    // Different source roots hash to different cache directories, so separate checkouts do not
    // share outputs.
    EXPECT_NE(build_output::directory("/h", "/src/a"), build_output::directory("/h", "/src/b"));
}

TEST(OutputLock, CreatesTheDirectoryAndHoldsAnExclusiveLock) {
    TempDir temp;
    const std::string directory = temp / "a/b/c";
    const std::string path = directory + "/.vesk-package.lock";
    {
        auto lock = OutputLock::named(directory, ".vesk-package.lock");
        ASSERT_TRUE(lock) << lock.error().text();
        EXPECT_FALSE(lockable(path));
        // Moving the lock must keep it held: the moved-from object is destroyed at the end of the
        // block, while `moved` still holds the lock until then.
        OutputLock moved = std::move(*lock);
        EXPECT_FALSE(lockable(path));
    }
    // Leaving the block destroys `moved`, which releases the lock.
    EXPECT_TRUE(lockable(path));
    // The lock file is left in place after release.
    EXPECT_TRUE(std::filesystem::exists(path));  // never deleted
}

// Opening the lock must not truncate an existing file, because another process may already hold
// it.
TEST(OutputLock, NeverTruncatesAnExistingFile) {
    TempDir temp;
    testing::write_file(temp / "held.lock", "content");
    ASSERT_TRUE(OutputLock::named(temp.path(), "held.lock"));
    EXPECT_EQ(testing::read_file(temp / "held.lock"), "content");
}

TEST(OutputLock, DirectoryUnderAFileIsTheSystemError) {
    TempDir temp;
    testing::write_file(temp / "file", "");
    auto lock = OutputLock::named(temp / "file/sub", ".vesk-package.lock");
    ASSERT_FALSE(lock);
    // The error is the bare errno from creating the directory, with no path attached.
    EXPECT_EQ(lock.error(), macos::IoError::from_errno(ENOTDIR));
}

// `release` locks ".vesk-release.lock" in the parent of the given directory and does not create
// that directory itself.
TEST(OutputLock, ReleaseLocksTheParent) {
    TempDir temp;
    const std::string update = temp / "macos/release/update";
    {
        auto lock = OutputLock::release(update);
        ASSERT_TRUE(lock) << lock.error().text();
        EXPECT_FALSE(lockable(temp / "macos/release/.vesk-release.lock"));
        EXPECT_FALSE(std::filesystem::exists(update));
    }
    // The temporary result is destroyed at the end of this statement, which releases its lock
    // before the next line checks it. The call also shows that a trailing slash is accepted.
    ASSERT_TRUE(OutputLock::release(temp / "macos/release/update/"));
    EXPECT_TRUE(lockable(temp / "macos/release/.vesk-release.lock"));
}

// "/", "//" and the empty path all have no parent directory to put the lock in, so each is refused
// with the same text.
TEST(OutputLock, RootHasNoParent) {
    for (const std::string& path : {std::string("/"), std::string(""), std::string("//")}) {
        auto lock = OutputLock::release(path);
        ASSERT_FALSE(lock) << path;
        EXPECT_EQ(lock.error().text(), "Release output has no parent");
    }
}

TEST(TargetDirectory, CargoTargetDirUnchangedElseHomeCaches) {
    // CARGO_TARGET_DIR is returned byte for byte, without normalisation, and HOME is then not
    // checked at all, even when it is relative.
    EXPECT_EQ(*macos::target_directory("/src", lookup_of({{"CARGO_TARGET_DIR", "/t//x/."}, {"HOME", "rel"}})),
              "/t//x/.");
    EXPECT_EQ(*macos::target_directory("/src", lookup_of({{"HOME", "/Users/dev"}})),
              build_output::directory("/Users/dev", "/src"));
    // Without either variable there is nowhere to build, so the message asks for HOME.
    EXPECT_EQ(macos::target_directory("/src", lookup_of({})).error(),
              PackageError::invalid("Set HOME to an absolute path before building the Mac app"));
    EXPECT_EQ(macos::target_directory("/src", lookup_of({{"HOME", "/a/../b"}})).error(),
              PackageError::invalid("HOME must be an absolute UTF-8 path without parent traversal"));
    // An empty CARGO_TARGET_DIR is refused rather than treated as unset, so it never falls back to
    // HOME.
    EXPECT_EQ(macos::target_directory("/src", lookup_of({{"CARGO_TARGET_DIR", ""}, {"HOME", "/h"}})).error(),
              PackageError::invalid("CARGO_TARGET_DIR must be an absolute UTF-8 path without parent traversal"));
}

// Builds a minimal Info.plist whose only key is the bundle identifier.
std::string plist_naming(std::string_view identifier) {
    return "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>\n<key>CFBundleIdentifier</key>\n<string>" +
           std::string(identifier) + "</string>\n</dict></plist>\n";
}

std::string refusal(const std::string& path) {
    return path + " exists but is not a Vesk bundle produced by this packager; move it aside first";
}

void make_bundle(const std::string& bundle, const std::string& plist) {
    std::filesystem::create_directories(bundle + "/Contents");
    testing::write_file(bundle + "/Contents/Info.plist", plist);
}

TEST(PreviousOutput, NothingThereIsNothingToRemove) {
    TempDir temp;
    EXPECT_EQ(macos::previous_output(temp / "Vesk.app"), false);
}

TEST(PreviousOutput, UnreadablePathIsAnIoError) {
    TempDir temp;
    testing::write_file(temp / "file", "");
    EXPECT_EQ(macos::previous_output(temp / "file/Vesk.app").error().kind(), PackageError::Kind::Io);
}

// Each path refused here holds something other than a direct-build bundle with a single,
// well-formed plist: a plain file, another identifier, the store identifier, a duplicated
// identifier, a plist with a trailing non-UTF-8 byte, a bundle without a plist, or a symlink to a
// real bundle. Every one gets the same "move it aside" refusal.
TEST(PreviousOutput, RefusesWhatThisToolDidNotMake) {
    TempDir temp;
    testing::write_file(temp / "plain", "");
    make_bundle(temp / "Other.app", plist_naming("com.example.other"));
    make_bundle(temp / "Twice.app", plist_naming(settings::DIRECT_APP_IDENTIFIER) +
                                        plist_naming(settings::DIRECT_APP_IDENTIFIER));
    make_bundle(temp / "Store.app", plist_naming(settings::STORE_APP_IDENTIFIER));
    make_bundle(temp / "Binary.app", plist_naming(settings::DIRECT_APP_IDENTIFIER) + "\xff");
    std::filesystem::create_directories(temp / "Empty.app");
    make_bundle(temp / "Real.app", plist_naming(settings::DIRECT_APP_IDENTIFIER));
    std::filesystem::create_directory_symlink(temp / "Real.app", temp / "Link.app");
    for (const char* name : {"plain", "Other.app", "Twice.app", "Store.app", "Binary.app", "Empty.app", "Link.app"}) {
        const std::string path = temp / name;
        EXPECT_EQ(macos::previous_output(path).error(), PackageError::invalid(refusal(path))) << name;
    }
}

}  // namespace
}  // namespace package
