/*
 * Tests the bundle seal, a JSON inventory of every entry in an app bundle. It records each entry's
 * path, kind, mode, size, SHA-256 hash and symlink target, plus a digest of the inventory and the
 * total file bytes. `seal` walks the tree and `verify` seals it again and compares the two.
 * `bundle_fingerprint` returns only the digest. `checked_digest` hashes one file while making sure
 * it is still the file the walk saw. Golden output pins the exact JSON, ordering and escaping.
 * Parameterised tables cover refusals such as escaping or dangling links, hard links, special
 * files, non-UTF-8 names and the size bounds, as well as files swapped between the walk and
 * hashing.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "formats/digest.hpp"
#include "packaging/macos/bundle_seal.hpp"
#include "packaging/macos/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/unprivileged.hpp"

namespace package::macos::replacement {
namespace {

using payload_manifest::BundleSeal;
using payload_manifest::seal;
using payload_manifest::seal_within;
using payload_manifest::SealLimits;
using testing::TempDir;
using testing::write_file;

const std::string ESCAPES = "Bundle symlink escapes its relocatable payload";
const std::string BOUNDS = "Bundle closure inventory exceeds bounds";

// Sets the mode explicitly with `chmod` after creating the directory, so the mode recorded in the
// seal does not depend on the process umask.
void directory(const std::string& path, mode_t mode = 0755) {
    std::filesystem::create_directories(path);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

void link(const std::string& target, const std::string& path) { ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0); }

// Only the "entries" array is dumped, so it can be compared with golden text independently of the
// digest and totals.
std::string entries_text(const BundleSeal& sealed) { return sealed.value()["entries"].dump(); }

// Nested directories, a relative link, an executable and a signature directory.
void fixture(const std::string& r) {
    directory(r);
    directory(r + "/Contents");
    directory(r + "/Contents/MacOS");
    directory(r + "/Contents/Resources");
    // The 0700 directory and the 0600 file show that the mode of each entry is recorded, not a
    // fixed default.
    directory(r + "/Contents/Resources/en.lproj", 0700);
    directory(r + "/Contents/_CodeSignature");
    directory(r + "/Contents/A");
    write_file(r + "/Contents/Info.plist", "<plist/>\n", 0644);
    write_file(r + "/Contents/MacOS/vesk", "#!/bin/sh\necho vesk\n", 0755);
    link("../Resources", r + "/Contents/MacOS/Resources");
    write_file(r + "/Contents/Resources/en.lproj/Strings.txt", "hello\n", 0600);
    // An empty file with a UTF-8 name checks that zero-size files and multibyte names are both
    // handled.
    write_file(r + "/Contents/Resources/caf\xc3\xa9.txt", "", 0644);
    write_file(r + "/Contents/_CodeSignature/CodeResources", "<sig/>\n", 0644);
    write_file(r + "/Contents/A-B", "dash", 0644);
    write_file(r + "/Contents/A/B", "slash", 0644);
}

// Written by an independent walk of the same tree (Python's json with sorted keys).
const std::string GOLDEN_ENTRIES =
    R"([{"kind":"directory","mode":493,"path":"Contents"},{"kind":"directory","mode":493,"path":"Contents/A"},)"
    R"({"kind":"file","mode":420,"path":"Contents/A-B","sha256":"af9d2c92ddc38ca77b3cd29e944c9b61928032808d3a3cb6c3a3c8965067291e","size":4},)"
    R"({"kind":"file","mode":420,"path":"Contents/A/B","sha256":"939d59d1285efa522f3964451c00cbfea1e22d19a6769b9aa00317fecd681e93","size":5},)"
    R"({"kind":"file","mode":420,"path":"Contents/Info.plist","sha256":"b62f9714ac7f08b49bdf44178409779fd47c9884ce5212cd2ce83cbb5bb566ec","size":9},)"
    R"({"kind":"directory","mode":493,"path":"Contents/MacOS"},)"
    R"({"kind":"symlink","path":"Contents/MacOS/Resources","target":"../Resources"},)"
    R"({"kind":"file","mode":493,"path":"Contents/MacOS/vesk","sha256":"2c79ce5696887940e2bb1dc9bd463b45133876c804ed6c108775c31b796df369","size":20},)"
    R"({"kind":"directory","mode":493,"path":"Contents/Resources"},)"
    "{\"kind\":\"file\",\"mode\":420,\"path\":\"Contents/Resources/caf\xc3\xa9.txt\",\"sha256\":\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\",\"size\":0},"
    R"({"kind":"directory","mode":448,"path":"Contents/Resources/en.lproj"},)"
    R"({"kind":"file","mode":384,"path":"Contents/Resources/en.lproj/Strings.txt","sha256":"5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03","size":6},)"
    R"({"kind":"directory","mode":493,"path":"Contents/_CodeSignature"},)"
    R"({"kind":"file","mode":420,"path":"Contents/_CodeSignature/CodeResources","sha256":"47020bdad0bf7f286be53b8ce4084e160d6b46903a934302829bd57931dfd1e4","size":7}])";
// This is the digest of GOLDEN_ENTRIES' exact text, so any change in formatting, key order or
// escaping changes it.
const std::string GOLDEN_DIGEST = "df821d969dab0b4705fec0fdec53bbb1f6cd14b17fc913ea61ee1a585a53b137";

TEST(BundleSeal, FixtureMatchesTheGolden) {
    TempDir dir;
    fixture(dir / "Vesk.app");
    auto sealed = seal(dir / "Vesk.app");
    ASSERT_TRUE(sealed.has_value()) << sealed.error().text();
    // Entries are sorted by the bytes of their whole relative path, not by walking one directory
    // at a time. "Contents/A-B" sorts between "Contents/A" and "Contents/A/B" because '-' comes
    // before '/'. Modes appear as decimal numbers, for example 493 for 0755. Symlink entries carry
    // a target but no mode.
    EXPECT_EQ(entries_text(*sealed), GOLDEN_ENTRIES);
    EXPECT_EQ(formats::digest::sha256_hex(GOLDEN_ENTRIES), GOLDEN_DIGEST);
    const auto& value = sealed->value();
    // The four top-level keys are entries, schema_version, sha256 and total_bytes.
    EXPECT_EQ(value.size(), 4u);
    EXPECT_EQ(value["sha256"], GOLDEN_DIGEST);
    EXPECT_EQ(value["schema_version"], 1);
    // The sum of the file sizes 4 + 5 + 9 + 20 + 0 + 6 + 7 = 51. Directories and symlinks add
    // nothing.
    EXPECT_EQ(value["total_bytes"], 51);
    EXPECT_EQ(bundle_fingerprint(dir / "Vesk.app").value(), GOLDEN_DIGEST);
}

TEST(BundleSeal, EmptyBundle) {
    TempDir dir;
    directory(dir / "Empty.app");
    auto sealed = seal(dir / "Empty.app");
    ASSERT_TRUE(sealed.has_value()) << sealed.error().text();
    // The bundle root itself is never an entry, so an empty bundle seals to an empty array whose
    // digest is taken over the text "[]".
    EXPECT_EQ(sealed->value().dump(),
              R"({"entries":[],"schema_version":1,"sha256":")" + formats::digest::sha256_hex("[]") +
                  R"(","total_bytes":0})");
    EXPECT_EQ(formats::digest::sha256_hex("[]"), "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");
}

TEST(BundleSeal, SingleDirectoryExample) {
    TempDir dir;
    directory(dir / "One.app/Contents");
    EXPECT_EQ(entries_text(seal(dir / "One.app").value()), R"([{"kind":"directory","mode":493,"path":"Contents"}])");
}

TEST(BundleSeal, NamesAreEscapedOnlyWhereJsonMust) {
    TempDir dir;
    directory(dir / "E.app");
    write_file(dir / "E.app/a\nb\x01\x7f\"\\c\t\xc3\xa9", "", 0644);
    EXPECT_EQ(entries_text(seal(dir / "E.app").value()),
              "[{\"kind\":\"file\",\"mode\":420,\"path\":\"a\\nb\\u0001\x7f\\\"\\\\c\\t\xc3\xa9\",\"sha256\":"
              "\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\",\"size\":0}]");
}

TEST(BundleSeal, SameBundleSealsEqualAndThroughALink) {
    TempDir dir;
    fixture(dir / "Vesk.app");
    link("Vesk.app", dir / "Alias.app");
    auto first = seal(dir / "Vesk.app");
    // The root is canonicalised first, so sealing through a symlink with a trailing slash gives a
    // value equal to sealing the real bundle.
    auto second = seal(dir / "Alias.app/");
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_EQ(first->value(), second->value());
    EXPECT_TRUE(first->verify(dir / "Vesk.app").has_value());
    EXPECT_TRUE(first->verify(dir / "Alias.app").has_value());
}

TEST(BundleSeal, ModeChangesTheSealButModificationTimeDoesNot) {
    TempDir dir;
    fixture(dir / "Vesk.app");
    const std::string vesk = dir / "Vesk.app/Contents/MacOS/vesk";
    const BundleSeal before = seal(dir / "Vesk.app").value();

    const timespec times[2] = {{1000, 0}, {1000, 0}};
    // Only the modification time changes here, and the old seal still verifies, so timestamps are
    // not part of the seal.
    ASSERT_EQ(utimensat(AT_FDCWD, vesk.c_str(), times, 0), 0);
    EXPECT_TRUE(before.verify(dir / "Vesk.app").has_value());

    // Setuid bits are kept in the recorded mode, so 04755 differs from 0755.
    ASSERT_EQ(chmod(vesk.c_str(), 04755), 0);
    const BundleSeal after = seal(dir / "Vesk.app").value();
    EXPECT_NE(after.value()["sha256"], before.value()["sha256"]);
    // In the sorted order, index 7 is "Contents/MacOS/vesk": Contents, A, A-B, A/B, Info.plist,
    // MacOS, MacOS/Resources, vesk.
    EXPECT_EQ(after.value()["entries"][7]["mode"], 04755);
    EXPECT_EQ(before.verify(dir / "Vesk.app").error(),
              PackageError::invalid("Signed bundle closure changed during artifact packaging"));
}

TEST(BundleSeal, ContentChangeIsNoticed) {
    TempDir dir;
    fixture(dir / "Vesk.app");
    const BundleSeal before = seal(dir / "Vesk.app").value();
    // "dash" is replaced by "hash", which has the same size, so the change is found only through
    // the content hash.
    write_file(dir / "Vesk.app/Contents/A-B", "hash", 0644);
    EXPECT_FALSE(before.verify(dir / "Vesk.app").has_value());
    EXPECT_NE(bundle_fingerprint(dir / "Vesk.app").value(), before.value()["sha256"].get<std::string>());
}

TEST(BundleSeal, VerifyReturnsTheNewSealsError) {
    TempDir dir;
    fixture(dir / "Vesk.app");
    const BundleSeal before = seal(dir / "Vesk.app").value();
    std::filesystem::rename(dir / "Vesk.app", dir / "Moved.app");
    // `verify` passes on the error from sealing again, so the ENOENT carries the bundle path that
    // was given.
    EXPECT_EQ(before.verify(dir / "Vesk.app").error(), PackageError::io(dir / "Vesk.app", IoError::from_errno(ENOENT)));
}

// A symlink to a directory inside the bundle is recorded once as a symlink and never followed. A
// "." link back to the root is accepted and does not loop.
TEST(BundleSeal, LinkToADirectoryIsRecordedOnceAndNotDescended) {
    TempDir dir;
    directory(dir / "L.app/Contents/Real");
    write_file(dir / "L.app/Contents/Real/f", "x", 0644);
    link("Real", dir / "L.app/Contents/Alias");
    link(".", dir / "L.app/Self");
    auto sealed = seal(dir / "L.app");
    ASSERT_TRUE(sealed.has_value()) << sealed.error().text();
    std::vector<std::string> paths;
    for (const auto& entry : sealed->value()["entries"]) paths.push_back(entry["path"]);
    EXPECT_EQ(paths, (std::vector<std::string>{"Contents", "Contents/Alias", "Contents/Real", "Contents/Real/f", "Self"}));
    EXPECT_EQ(sealed->value()["entries"][1].dump(), R"({"kind":"symlink","path":"Contents/Alias","target":"Real"})");
}

// Builds a small bundle and returns the failure of sealing it.
struct RefusalCase {
    std::string name;
    // `build` receives the bundle and a sibling directory outside it, so cases can create links
    // that point out of the bundle.
    std::function<void(const std::string& bundle, const std::string& outside)> build;
    // Takes the bundle path so that expected I/O errors can name the entry that failed.
    std::function<PackageError(const std::string& bundle)> expected;
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class SealRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(SealRefusal, FailsWithTheText) {
    const auto& c = GetParam();
    TempDir dir;
    directory(dir / "B.app/Contents/MacOS");
    directory(dir / "outside");
    c.build(dir / "B.app", dir / "outside");
    auto sealed = seal(dir / "B.app");
    ASSERT_FALSE(sealed.has_value());
    EXPECT_EQ(sealed.error(), c.expected(dir / "B.app"));
}

// Builds an expected `invalid` error with fixed text that does not depend on the bundle's
// location.
std::function<PackageError(const std::string&)> message(std::string text) {
    return [text](const std::string&) { return PackageError::invalid(text); };
}

// Builds an expected I/O error at `relative` inside the bundle, carrying the given errno.
std::function<PackageError(const std::string&)> io_at_entry(std::string relative, int code) {
    return [relative, code](const std::string& bundle) {
        return PackageError::io(bundle + "/" + relative, IoError::from_errno(code));
    };
}

// Cases without a setup body check the following: an absolute link escapes even when its target
// exists; link text longer than 1,024 bytes is refused before it is resolved; a dangling link is
// an I/O error at the link, so every target must be resolved; link text must be UTF-8; FIFOs are
// refused; and a name with a UTF-8 lead byte but no continuation byte is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, SealRefusal,
    ::testing::Values(
        RefusalCase{"absolute_link", [](auto& b, auto&) { link("/usr/lib", b + "/Contents/lib"); }, message(ESCAPES)},
        RefusalCase{"link_leaving_the_bundle",
                    [](auto& b, auto&) { link("../../outside", b + "/Contents/out"); }, message(ESCAPES)},
        RefusalCase{"link_into_a_sibling_sharing_the_name",
                    [](auto& b, auto&) {
                        // "B.app-x" starts with the same bytes as the bundle path, so containment
                        // must be checked by whole path components, not by a string prefix.
                        directory(b + "-x");
                        link("../../B.app-x", b + "/Contents/sibling");
                    },
                    message(ESCAPES)},
        RefusalCase{"chain_leaving_the_bundle",
                    [](auto& b, auto&) {
                        // This link stays inside the bundle on its own, but it resolves through
                        // Contents/x, which leaves it. Links must therefore be resolved through
                        // the whole chain.
                        link("../x", b + "/Contents/MacOS/chain");
                        link("../../outside", b + "/Contents/x");
                    },
                    message(ESCAPES)},
        RefusalCase{"long_link_text",
                    [](auto& b, auto&) { link(std::string(1025, 'a'), b + "/Contents/long"); }, message(ESCAPES)},
        RefusalCase{"dangling_link", [](auto& b, auto&) { link("missing", b + "/Contents/dangling"); },
                    io_at_entry("Contents/dangling", ENOENT)},
        RefusalCase{"link_text_not_utf8", [](auto& b, auto&) { link("MacOS/\xff", b + "/Contents/bad"); },
                    message("Bundle link target must be UTF-8")},
        RefusalCase{"second_hard_link_inside",
                    [](auto& b, auto&) {
                        write_file(b + "/Contents/MacOS/vesk", "x");
                        // A second name for a file, inside or outside the bundle, raises its link
                        // count, and the seal refuses any such file.
                        ASSERT_EQ(::link((b + "/Contents/MacOS/vesk").c_str(), (b + "/Contents/copy").c_str()), 0);
                    },
                    message("Bundle hard links do not establish isolated payload ownership")},
        RefusalCase{"second_hard_link_outside",
                    [](auto& b, const std::string& o) {
                        write_file(o + "/f", "x");
                        ASSERT_EQ(::link((o + "/f").c_str(), (b + "/Contents/f").c_str()), 0);
                    },
                    message("Bundle hard links do not establish isolated payload ownership")},
        RefusalCase{"fifo", [](auto& b, auto&) { ASSERT_EQ(mkfifo((b + "/Contents/pipe").c_str(), 0600), 0); },
                    message("Bundle contains unsupported filesystem object")},
        RefusalCase{"socket",
                    [](auto& b, auto&) {
                        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
                        sockaddr_un address{};
                        address.sun_family = AF_UNIX;
                        const std::string path = b + "/Contents/s";
                        // The path must fit `sun_path` with room left over; the zero-initialised
                        // address then supplies the terminating NUL that `copy` does not write.
                        ASSERT_LT(path.size(), sizeof address.sun_path);
                        path.copy(address.sun_path, path.size());
                        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
                        close(fd);
                    },
                    message("Bundle contains unsupported filesystem object")},
        RefusalCase{"name_not_utf8", [](auto& b, auto&) { write_file(b + "/Contents/\xc3(", "x"); },
                    message("Bundle path must be UTF-8")},
        RefusalCase{"path_over_1024_bytes",
                    [](auto& b, auto&) {
                        directory(b + "/" + std::string(255, 'd'));
                        directory(b + "/" + std::string(255, 'd') + "/" + std::string(255, 'e'));
                        directory(b + "/" + std::string(255, 'd') + "/" + std::string(255, 'e') + "/" +
                                  std::string(255, 'f'));
                        // 3 * 256 + 257 = 1025 bytes
                        write_file(b + "/" + std::string(255, 'd') + "/" + std::string(255, 'e') + "/" +
                                       std::string(255, 'f') + "/" + std::string(255, 'g') + "/" + "h",
                                   "");
                    },
                    message(BOUNDS)},
        RefusalCase{"forty_nine_components",
                    [](auto& b, auto&) {
                        // 48 directories plus the file make 49 path components, one more than the
                        // limit of 48.
                        std::string path = b;
                        for (int i = 0; i < 48; ++i) path += "/d";
                        directory(path);
                        write_file(path + "/f", "");
                    },
                    message(BOUNDS)}),
    [](const auto& info) { return info.param.name; });

// When the root cannot be resolved, the error carries the path exactly as given, not a partly
// canonical form.
TEST(BundleSeal, RootThatCannotBeCanonicalizedIsIoWithTheGivenPath) {
    TempDir dir;
    EXPECT_EQ(seal(dir / "none/../Vesk.app").error(),
              PackageError::io(dir / "none/../Vesk.app", IoError::from_errno(ENOENT)));
    write_file(dir / "file", "");
    // A regular file cannot be a bundle root and gives ENOTDIR.
    EXPECT_EQ(seal(dir / "file").error(), PackageError::io(dir / "file", IoError::from_errno(ENOTDIR)));
}

TEST(BundleSeal, UnlistableDirectoryIsIoWithItsPath) {
    TempDir dir;
    // The unprivileged walker reaches the bundle only as anyone may.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    directory(dir / "B.app/Contents/Locked", 0);
    // Sealing runs in a child process without privileges, since a privileged process could list a
    // mode-0 directory. The result comes back as text.
    const auto answer = testing::unprivileged([&] {
        auto sealed = seal(dir / "B.app");
        return sealed ? std::string("sealed") : sealed.error().text();
    });
    // An empty answer means the child process could not be started, which is distinct from a
    // sealing result.
    ASSERT_TRUE(answer.has_value()) << "no unprivileged child process";
    EXPECT_EQ(*answer, PackageError::io(dir / "B.app/Contents/Locked", IoError::from_errno(EACCES)).text());
}

TEST(BundleSeal, LongestAndDeepestPathsPass) {
    TempDir dir;
    const std::string bundle = dir / "B.app";
    // 47 directories of 20 bytes and a file name that brings the path to 1,024 bytes: 48 components.
    std::string relative;
    // 47 names of 20 bytes joined by 46 slashes make 986 bytes.
    for (int i = 0; i < 47; ++i) relative += (i ? "/" : "") + std::string(20, 'd');
    // 1024 - 986 - 1 = 37 bytes for the file name, leaving one byte for its slash. Together they
    // make exactly 1,024 bytes, so the path and component bounds are both inclusive.
    const std::string name(1024 - relative.size() - 1, 'n');
    directory(bundle + "/" + relative);
    write_file(bundle + "/" + relative + "/" + name, "");
    auto sealed = seal(bundle);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().text();
    const std::string longest = sealed->value()["entries"].back()["path"];
    EXPECT_EQ(longest.size(), 1024u);
    EXPECT_EQ(std::count(longest.begin(), longest.end(), '/'), 47);
}

TEST(BundleSeal, LinkTextOfExactly1024BytesPasses) {
    TempDir dir;
    directory(dir / "B.app/Contents");
    std::string text;
    while (text.size() + 2 <= 1024 - 8) text += "./";
    // The "./" loop stops at 1,016 bytes, so the slash padding has zero length here and "Contents"
    // brings the text to exactly 1,024 bytes. The link resolves to Contents inside the bundle.
    text += std::string(1024 - text.size() - 8, '/') + "Contents";
    ASSERT_EQ(text.size(), 1024u);
    link(text, dir / "B.app/link");
    auto sealed = seal(dir / "B.app");
    ASSERT_TRUE(sealed.has_value()) << sealed.error().text();
}

// What the path holds by the time its contents are hashed, after the walk examined a file there.
struct SwapCase {
    // Each case changes the path after its `lstat` is taken, so `checked_digest` must compare what
    // it opens against that earlier result.
    std::string name;
    std::function<void(const std::string& path, const std::string& outside)> swap;
    std::function<PackageError(const std::string& path)> expected;
};

void PrintTo(const SwapCase& c, std::ostream* out) { *out << c.name; }

class SealedFileSwap : public ::testing::TestWithParam<SwapCase> {};

TEST_P(SealedFileSwap, IsRefusedWithoutFollowingOrBlocking) {
    const auto& c = GetParam();
    TempDir dir;
    const std::string path = dir / "f";
    write_file(path, "four");
    write_file(dir / "outside", "four");
    // `walked` plays the part of the stat data the walk recorded for the file before it was
    // swapped.
    struct stat walked {};
    ASSERT_EQ(lstat(path.c_str(), &walked), 0);
    c.swap(path, dir / "outside");
    EXPECT_EQ(payload_manifest::checked_digest(path, walked).error(), c.expected(path));
}

const std::string CHANGED = "Bundle entry changed while it was sealed";

INSTANTIATE_TEST_SUITE_P(
    Cases, SealedFileSwap,
    ::testing::Values(
        SwapCase{"link_to_a_file_of_the_same_size",
                 [](auto& p, auto& o) {
                     // The replacement is a symlink to a file of the same size. Refusing it with
                     // ELOOP shows the file is opened without following links.
                     std::filesystem::remove(p);
                     link(o, p);
                 },
                 [](const std::string& p) { return PackageError::io(p, IoError::from_errno(ELOOP)); }},
        SwapCase{"fifo",
                 [](auto& p, auto&) {
                     // A FIFO must be refused without opening it in a way that blocks waiting for
                     // a writer, or the test would hang.
                     std::filesystem::remove(p);
                     ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
                 },
                 message(CHANGED)},
        SwapCase{"another_file_of_the_same_size",
                 [](auto& p, auto& o) { std::filesystem::rename(o, p); }, message(CHANGED)},
        SwapCase{"longer_contents", [](auto& p, auto&) { write_file(p, "fourteen"); }, message(CHANGED)},
        SwapCase{"removed", [](auto& p, auto&) { std::filesystem::remove(p); },
                 [](const std::string& p) { return PackageError::io(p, IoError::from_errno(ENOENT)); }}),
    [](const auto& info) { return info.param.name; });

// Hashing a file that has not changed gives the same digest as `sparkle::digest`. The 200,000-byte
// size makes the content longer than a trivially small file.
TEST(BundleSeal, UnchangedFileHashesAsTheFileDigest) {
    TempDir dir;
    write_file(dir / "f", std::string(200000, 'x'));
    struct stat walked {};
    ASSERT_EQ(lstat((dir / "f").c_str(), &walked), 0);
    EXPECT_EQ(payload_manifest::checked_digest(dir / "f", walked).value(), sparkle::digest(dir / "f").value());
}

// Many files hashed at once still give each its own digest.
TEST(BundleSeal, ManyFilesSealAsTheirOwnDigests) {
    TempDir dir;
    directory(dir / "B.app/Contents");
    // File i holds i * 1000 copies of one letter, so the files differ in size and content and file
    // 0 is empty.
    for (int i = 0; i < 64; ++i)
        write_file(dir / "B.app/Contents/" + std::to_string(i), std::string(static_cast<std::size_t>(i) * 1000, 'a' + i % 26));
    const BundleSeal sealed = seal(dir / "B.app").value();
    for (const auto& entry : sealed.value()["entries"]) {
        if (entry["kind"] != "file") continue;
        const std::string path = dir / ("B.app/" + entry["path"].get<std::string>());
        EXPECT_EQ(entry["sha256"], sparkle::digest(path).value()) << path;
    }
}

// The entry and byte bounds, at smaller values so the tree stays small.
TEST(BundleSealBounds, EntryCount) {
    // The Contents directory plus 4 files make 5 entries, which is exactly the limit and passes. A
    // fifth file makes 6 and is refused, so the entry limit is inclusive.
    TempDir dir;
    directory(dir / "B.app/Contents");
    for (int i = 0; i < 4; ++i) write_file(dir / "B.app/Contents/" + std::to_string(i), "");
    SealLimits five;
    five.entries = 5;
    EXPECT_TRUE(seal_within(dir / "B.app", five).has_value());
    write_file(dir / "B.app/Contents/4", "");
    EXPECT_EQ(seal_within(dir / "B.app", five).error(), PackageError::invalid(BOUNDS));
}

TEST(BundleSealBounds, TotalBytesInclusive) {
    TempDir dir;
    directory(dir / "B.app/Contents");
    write_file(dir / "B.app/Contents/a", std::string(6, 'a'));
    write_file(dir / "B.app/Contents/b", std::string(4, 'b'));
    SealLimits ten;
    ten.total_bytes = 10;
    auto sealed = seal_within(dir / "B.app", ten);
    ASSERT_TRUE(sealed.has_value());
    // 6 + 4 = 10 bytes equals the bound and is accepted.
    EXPECT_EQ(sealed->value()["total_bytes"], 10);
    write_file(dir / "B.app/Contents/c", "c");
    // One more byte exceeds the bound. The byte bound has its own message, separate from the other
    // bounds.
    EXPECT_EQ(seal_within(dir / "B.app", ten).error(), PackageError::invalid("Bundle closure exceeds byte bound"));
}

// These are the default limits that `seal` applies when no other limits are given.
TEST(BundleSealBounds, TheToolsOwnLimits) {
    const SealLimits limits;
    EXPECT_EQ(limits.entries, 20000u);
    EXPECT_EQ(limits.path_bytes, 1024u);
    EXPECT_EQ(limits.components, 48u);
    EXPECT_EQ(limits.total_bytes, 8589934592u);
    EXPECT_EQ(limits.target_bytes, 1024u);
}

}  // namespace
}  // namespace package::macos::replacement
