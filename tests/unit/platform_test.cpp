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

TEST(Quarantine, AbsentSetReadRemove) {
    TempDir dir;
    write_file(dir / "f", "x");
    auto absent = quarantine(dir / "f");
    ASSERT_TRUE(absent) << absent.error().text();
    if (!set_quarantine(dir / "f", "0083;00000000;Safari;")) GTEST_SKIP() << "no user extended attributes here";
    EXPECT_EQ(**quarantine(dir / "f"), "0083;00000000;Safari;");
    int fd = open((dir / "f").c_str(), O_RDONLY);
    EXPECT_EQ(**quarantine(fd), "0083;00000000;Safari;");
    EXPECT_TRUE(remove_quarantine(fd));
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
    EXPECT_EQ(full_sync(-1).error().code, EBADF);
}

}  // namespace
}  // namespace package::platform
