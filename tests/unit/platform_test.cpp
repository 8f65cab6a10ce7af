/*
 * Tests the platform wrappers for exclusive and swapping renames, quarantine extended attributes
 * and full flushes. Each call returns a result that either holds a value or an error carrying an
 * errno code. full_sync_with takes the drive flush and the plain flush as function arguments, so
 * the fake flushes below can script each errno and count how often each one runs.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/quarantine.hpp"
#include "platform/rename.hpp"
#include "platform/sync.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::platform {
namespace {

using testing::TempDir;
using testing::read_file;
using testing::write_file;

// rename_exclusive must fail with EEXIST instead of replacing the target, so b keeps its content.
// The same source can then move to a free name.
TEST(Rename, ExclusiveRefusesAnExistingTarget) {
    TempDir dir;
    write_file(dir / "a", "A");
    write_file(dir / "b", "B");
    auto refused = rename_exclusive(AT_FDCWD, dir / "a", AT_FDCWD, dir / "b");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, EEXIST);
    EXPECT_EQ(read_file(dir / "b"), "B");
    ASSERT_TRUE(rename_exclusive(AT_FDCWD, dir / "a", AT_FDCWD, dir / "c"));
    EXPECT_EQ(read_file(dir / "c"), "A");
}

// Both names are resolved against one directory descriptor. The swap needs both entries to exist:
// with "absent" missing it fails with ENOENT instead of behaving like a plain rename.
TEST(Rename, SwapExchangesBothAndNeedsBoth) {
    TempDir dir;
    write_file(dir / "old/file", "old");
    write_file(dir / "new/file", "new");
    int directory = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(rename_swap(directory, "old", directory, "new"));
    EXPECT_EQ(read_file(dir / "old/file"), "new");
    EXPECT_EQ(read_file(dir / "new/file"), "old");
    auto missing = rename_swap(directory, "old", directory, "absent");
    close(directory);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
}

// quarantine returns a result holding an optional. An existing file without the attribute succeeds
// with an empty optional, while a missing file is an error.
TEST(Quarantine, AbsentSetReadRemove) {
    TempDir dir;
    write_file(dir / "f", "x");
    auto absent = quarantine(dir / "f");
    ASSERT_TRUE(absent) << absent.error().text();
    // File systems without user extended attributes refuse set_quarantine, so the rest of the test
    // only runs where the attribute can be stored.
    if (!set_quarantine(dir / "f", "0083;00000000;Safari;")) GTEST_SKIP() << "no user extended attributes here";
    EXPECT_EQ(**quarantine(dir / "f"), "0083;00000000;Safari;");
    int fd = open((dir / "f").c_str(), O_RDONLY);
    EXPECT_EQ(**quarantine(fd), "0083;00000000;Safari;");
    EXPECT_TRUE(remove_quarantine(fd));
    // Removing an attribute that is already gone still counts as success.
    EXPECT_TRUE(remove_quarantine(fd));  // absent is fine
    close(fd);
    EXPECT_FALSE(*quarantine(dir / "f"));
    EXPECT_FALSE(quarantine(dir / "missing"));
}

TEST(Sync, FlushesAnOpenFile) {
    TempDir dir;
    write_file(dir / "f", "x");
    int fd = open((dir / "f").c_str(), O_RDONLY);
    EXPECT_TRUE(full_sync(fd));
    close(fd);
    // An invalid descriptor reaches the caller as EBADF.
    EXPECT_EQ(full_sync(-1).error().code, EBADF);
}

// What the fake flushes answered and how often each ran.
int drive_answer = 0;
int drive_calls = 0;
int plain_calls = 0;
int plain_answer = 0;

// Fails with EINTR only on the first call and succeeds on every later call. This lets the EINTR
// case show that the drive flush is retried instead of handing over to the plain flush.
int fake_drive(int) {
    ++drive_calls;
    if (drive_answer == EINTR && drive_calls > 1) return 0;
    if (drive_answer == 0) return 0;
    errno = drive_answer;
    return -1;
}

int fake_plain(int) {
    ++plain_calls;
    if (plain_answer == 0) return 0;
    errno = plain_answer;
    return -1;
}

// Only ENOTSUP, EOPNOTSUPP, ENOTTY and EINVAL from the drive flush run the plain flush, and the
// plain flush's result becomes the answer (ENOTSUP then EIO gives EIO). Any other drive error,
// such as EIO, EBADF or ENOSPC, is returned as it is and the plain flush never runs.
TEST(Sync, TheDriveFlushFallsBackToThePlainOneOnlyWhereTheFileSystemRefusesIt) {
    const struct {
        int drive;
        int plain;
        int error;  // 0: success
        int plain_runs;
    } cases[] = {
        {0, 0, 0, 0},          {EINTR, 0, 0, 0},     {ENOTSUP, 0, 0, 1}, {EOPNOTSUPP, 0, 0, 1},
        {ENOTTY, 0, 0, 1},     {EINVAL, 0, 0, 1},    {ENOTSUP, EIO, EIO, 1}, {EIO, 0, EIO, 0},
        {EBADF, 0, EBADF, 0},  {ENOSPC, 0, ENOSPC, 0},
    };
    for (const auto& c : cases) {
        drive_answer = c.drive;
        plain_answer = c.plain;
        // The counters are global, so they are reset before each case. Otherwise plain_calls would
        // add up across the table.
        drive_calls = plain_calls = 0;
        const auto flushed = full_sync_with(3, fake_drive, fake_plain);
        EXPECT_EQ(flushed ? 0 : flushed.error().code, c.error) << "drive errno " << c.drive;
        EXPECT_EQ(plain_calls, c.plain_runs) << "drive errno " << c.drive;
    }
}

}  // namespace
}  // namespace package::platform
