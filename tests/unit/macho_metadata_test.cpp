/*
 * Tests the Mach-O metadata reader by building thin and universal files byte by byte with the
 * macho_bytes helpers, writing each one to a temporary file and reading it back with read. One
 * table of accepted files compares the returned slices with expected Slice values. Another table
 * of refused files checks that each error is of kind Invalid and has an exact message. Each case
 * holds a function that builds its bytes when the case runs, usually by editing the plain slice in
 * one spot. Separate tests cover I/O failures, the Reader's byte-range bounds, the CPU type
 * mapping and load-path extraction.
 */
#include "packaging/macos/macho_metadata.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "tests/support/macho_bytes.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos::macho_metadata {
namespace {

namespace mb = testing::macho_bytes;
using mb::version;
using testing::TempDir;

// Command numbers written into test commands. Commands of the five dylib kinds are expected back
// as libraries in command order, whichever kind each one is.
constexpr std::uint32_t LOAD = 0xC, LAZY = 0x20, WEAK = 0x80000018, REEXPORT = 0x8000001F, UPWARD = 0x80000023;
// These commands only appear as ones the reader must step over without effect on the result.
constexpr std::uint32_t SEGMENT_64 = 0x19, UUID = 0x1B;
constexpr std::uint32_t VERSION_MIN_MACOSX = 0x24;

// Baseline slice that nearly every case starts from. It holds a 64-byte unrecognised command, a
// platform-1 build version at 14.0, a libSystem load and one run path. Byte order defaults to
// little-endian, so helpers that write raw words use little-endian to match.
mb::Slice plain(std::uint32_t cputype = mb::ARM64, mb::Order order = mb::Order::little) {
    mb::Slice s;
    s.order = order;
    s.cputype = cputype;
    // Subtype 3 for x86_64 and 0 for arm64 are the plain subtypes accepted by the Architecture
    // test below.
    s.cpusubtype = cputype == mb::X86_64 ? 3 : 0;
    // Refused cases index into this order: commands[1] is the build version, commands[2] the dylib
    // and commands[3] the run path, so reordering breaks them.
    s.commands = {mb::other(SEGMENT_64, 64), mb::build_version(1, version(14, 0), order, 1),
                  mb::dylib(LOAD, "/usr/lib/libSystem.B.dylib", order),
                  mb::rpath("@executable_path/../Frameworks", order)};
    return s;
}

std::string bytes_of(const mb::Slice& s) { return mb::slice(s); }

// Builds one slice after changing it.
std::function<std::string()> changed(std::function<void(mb::Slice&)> change) {
    // Captures the change by value and applies it to a fresh plain() arm64 slice on every call, so
    // cases never share a mutated slice.
    return [change] {
        mb::Slice s = plain();
        change(s);
        return mb::slice(s);
    };
}

// Universal file with arm64 first and x86_64 second, aligned to 2^12. wide selects 64-bit table
// records; both forms must return the slices in table order.
std::string fat_pair(bool wide = false) {
    return mb::universal_of({bytes_of(plain()), bytes_of(plain(mb::X86_64))}, {mb::ARM64, mb::X86_64}, 12, wide);
}

Result<std::vector<Slice>> read_bytes(const std::string& bytes) {
    // The temporary directory is removed when this returns, so the Result must already hold
    // everything read from the file.
    TempDir dir;
    testing::write_file(dir / "f", bytes);
    return read(dir / "f");
}

Slice slice_of(std::vector<std::string> libraries, std::vector<std::string> rpaths, MacVersion minimum,
               Architecture architecture, bool executable) {
    return Slice{std::move(libraries), std::move(rpaths), minimum, architecture, executable};
}

// Expected result for plain(): the patch field reads as 0 when the build version gives only 14.0,
// and executable is true because plain leaves the file type at its default.
const Slice PLAIN_ARM64 = slice_of({"/usr/lib/libSystem.B.dylib"}, {"@executable_path/../Frameworks"}, {14, 0, 0},
                                   Architecture::arm64, true);
const Slice PLAIN_X86_64 = slice_of({"/usr/lib/libSystem.B.dylib"}, {"@executable_path/../Frameworks"}, {14, 0, 0},
                                    Architecture::x86_64, true);

// --- files the reader accepts ---------------------------------------------------------------

struct GoodCase {
    std::string label;
    std::function<std::string()> bytes;
    std::vector<Slice> slices;
};

class AcceptedFiles : public ::testing::TestWithParam<GoodCase> {};

TEST_P(AcceptedFiles, GiveTheirSlices) {
    // bytes() is called here, so each case's file is built only when that case runs.
    auto slices = read_bytes(GetParam().bytes());
    // ASSERT rather than EXPECT, so a refused file never reaches the dereference on the next line.
    ASSERT_TRUE(slices) << GetParam().label << ": " << slices.error().text();
    EXPECT_EQ(*slices, GetParam().slices) << GetParam().label;
}

INSTANTIATE_TEST_SUITE_P(
    Table, AcceptedFiles,
    ::testing::Values(
        GoodCase{"thin arm64 executable", [] { return bytes_of(plain()); }, {PLAIN_ARM64}},
        GoodCase{"universal, 32-bit records, table order", [] { return fat_pair(); }, {PLAIN_ARM64, PLAIN_X86_64}},
        GoodCase{"universal, 64-bit records",
                 [] { return fat_pair(true); }, {PLAIN_ARM64, PLAIN_X86_64}},
        GoodCase{"little-endian universal header",
                 [] {
                     mb::Universal u;
                     u.order = mb::Order::little;
                     std::string s = bytes_of(plain(mb::X86_64));
                     // Record fields are CPU type, subtype, offset, size, alignment exponent and
                     // reserved. Offset 4096 is a multiple of 2^12, so only the header's byte
                     // order differs from the big-endian default.
                     u.records = {{mb::X86_64, 3, 4096, s.size(), 12, 0}};
                     u.placements = {{4096, s}};
                     return mb::universal(u);
                 },
                 {PLAIN_X86_64}},
        GoodCase{"x86_64 with the capability bit, library, big-endian slice",
                 [] {
                     // A big-endian slice with the capability bit set in its subtype still maps to
                     // x86_64. File type 6 makes executable false in the expected Slice.
                     mb::Slice s = plain(mb::X86_64, mb::Order::big);
                     s.cpusubtype = 0x80000003;
                     s.file_type = 6;
                     return mb::slice(s);
                 },
                 {slice_of({"/usr/lib/libSystem.B.dylib"}, {"@executable_path/../Frameworks"}, {14, 0, 0},
                           Architecture::x86_64, false)}},
        GoodCase{"five dylib kinds and two run paths in command order, unknown commands skipped",
                 changed([](mb::Slice& s) {
                     // Run paths and libraries interleave freely and each keeps its relative
                     // order. The UUID command is skipped, the build version may come after all
                     // loads, and a space inside a name is kept.
                     s.commands = {mb::rpath("@loader_path/a"), mb::dylib(LOAD, "/a"), mb::other(UUID, 16),
                                   mb::dylib(WEAK, "@rpath/b"), mb::dylib(REEXPORT, "/c"), mb::dylib(LAZY, "/d"),
                                   mb::dylib(UPWARD, "/e with space"), mb::rpath("/second"),
                                   mb::build_version(1, version(13, 5, 1))};
                 }),
                 {slice_of({"/a", "@rpath/b", "/c", "/d", "/e with space"}, {"@loader_path/a", "/second"},
                           {13, 5, 1}, Architecture::arm64, true)}},
        GoodCase{"both deployment commands agreeing",
                 changed([](mb::Slice& s) {
                     // Both deployment commands name 14.0, so they agree and the file is accepted.
                     // There is no run path command, so rpaths is empty.
                     s.commands = {mb::build_version(1, version(14, 0)), mb::version_min(VERSION_MIN_MACOSX, version(14, 0)),
                                   mb::dylib(LOAD, "/a")};
                 }),
                 {slice_of({"/a"}, {}, {14, 0, 0}, Architecture::arm64, true)}},
        GoodCase{"version minimum alone, no libraries",
                 changed([](mb::Slice& s) { s.commands = {mb::version_min(VERSION_MIN_MACOSX, version(10, 13))}; }),
                 {slice_of({}, {}, {10, 13, 0}, Architecture::arm64, true)}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// --- files the reader refuses ---------------------------------------------------------------

struct BadCase {
    std::string label;
    std::function<std::string()> bytes;
    std::string message;
};

class RefusedFiles : public ::testing::TestWithParam<BadCase> {};

// Every refusal must be kind Invalid, which separates bad content from the Io errors checked in
// ReadFailures.
TEST_P(RefusedFiles, WithTheirMessage) {
    auto slices = read_bytes(GetParam().bytes());
    ASSERT_FALSE(slices) << GetParam().label;
    EXPECT_EQ(slices.error().kind(), PackageError::Kind::Invalid) << GetParam().label;
    EXPECT_EQ(slices.error().text(), GetParam().message) << GetParam().label;
}

// Universal file with arm64 at offset 4096 and x86_64 at 8192, both aligned to 2^12. Each refused
// case edits one record or placement before serialising, so a single inconsistency decides the
// message.
std::function<std::string()> fat_with(std::function<void(mb::Universal&)> change, bool wide = false) {
    return [change, wide] {
        mb::Universal u;
        u.wide = wide;
        std::string arm = bytes_of(plain());
        std::string intel = bytes_of(plain(mb::X86_64));
        u.records = {{mb::ARM64, 0, 4096, arm.size(), 12, 0}, {mb::X86_64, 3, 8192, intel.size(), 12, 0}};
        u.placements = {{4096, arm}, {8192, intel}};
        change(u);
        return mb::universal(u);
    };
}

// Filler that is neither a thin nor a universal header. 12 bytes passes the 8-byte metadata check
// but is shorter than a 64-bit header.
std::string text(std::size_t size) { return std::string(size, 'a'); }

const char* const SLICE = "Invalid, duplicate or overlapping Mach-O slice";
const char* const NOT_MACOS = "Mach-O deployment platform is not macOS";
const char* const CONFLICT = "Invalid or conflicting Mach-O deployment minimum";
const char* const MALFORMED_PATH = "Malformed Mach-O load path";
const char* const EXTENT = "Invalid Mach-O load command extent";
const char* const SIZE = "Invalid Mach-O load command size";
const char* const DISAGREES = "Mach-O load command count disagrees with its size";

// A dylib command whose name-offset word is replaced.
mb::Command with_name_offset(std::uint32_t offset) {
    mb::Command command = mb::dylib(LOAD, "/a");
    mb::Writer word(mb::Order::little);
    // Little-endian to match plain()'s default order, which every caller uses.
    word.u32(offset);
    command.body.replace(0, 4, word.bytes());
    return command;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedFiles,
    ::testing::Values(
        BadCase{"fewer than 8 bytes", [] { return std::string("\xcf\xfa\xed\xfe", 4); }, "Truncated Mach-O metadata"},
        BadCase{"empty file", [] { return std::string(); }, "Truncated Mach-O metadata"},
        BadCase{"thin file of 31 bytes", [] { return bytes_of(plain()).substr(0, 31); }, "Truncated Mach-O header"},
        BadCase{"text of 12 bytes", [] { return text(12); }, "Truncated Mach-O header"},
        BadCase{"32-bit Mach-O", changed([](mb::Slice& s) { s.magic = 0xFEEDFACE; }), "Expected a 64-bit Mach-O slice"},
        BadCase{"text file", [] { return text(200); }, "Expected a 64-bit Mach-O slice"},
        BadCase{"three records", fat_with([](mb::Universal& u) { u.records.push_back(u.records[0]); }),
                "Invalid Mach-O architecture count"},
        BadCase{"zero records", fat_with([](mb::Universal& u) { u.count = 0; }), "Invalid Mach-O architecture count"},
        BadCase{"table past the end", [] { return std::string("\xca\xfe\xba\xbe\x00\x00\x00\x02", 8) + text(30); },
                "Truncated Mach-O metadata"},
        BadCase{"two arm64 records",
                fat_with([](mb::Universal& u) {
                    // A second arm64 record pointing at a valid arm64 slice makes a duplicate
                    // architecture rather than a mismatch.
                    u.records[1].cputype = mb::ARM64;
                    u.records[1].cpusubtype = 0;
                    u.placements[1].second = bytes_of(plain());
                }),
                SLICE},
        BadCase{"two x86_64 records of both subtypes",
                fat_with([](mb::Universal& u) {
                    // Subtypes 3 and 0x80000003 both map to x86_64, so this record duplicates the
                    // second one even though the subtype numbers differ.
                    mb::Slice s = plain(mb::X86_64);
                    s.cpusubtype = 0x80000003;
                    u.records[0] = {mb::X86_64, 0x80000003, 4096, mb::slice(s).size(), 12, 0};
                    u.placements[0].second = mb::slice(s);
                }),
                SLICE},
        BadCase{"overlapping slices", fat_with([](mb::Universal& u) { u.records[0].size = 4097; }), SLICE},
        BadCase{"second slice inside the first",
                fat_with([](mb::Universal& u) {
                    // The first size becomes 8192 + second size - 4096, so the first slice ends
                    // exactly where the second ends and wholly contains it.
                    u.records[0].size = 8192 + u.placements[1].second.size() - 4096;
                }),
                SLICE},
        BadCase{"slice starting inside the table",
                fat_with([](mb::Universal& u) {
                    // Offset 32 falls inside the 8-byte header plus two 20-byte records, which end
                    // at 48. Alignment 3 makes 32 aligned, so only the position can cause the
                    // refusal.
                    u.records[0].offset = 32;
                    u.records[0].align = 3;
                }),
                SLICE},
        BadCase{"misaligned slice", fat_with([](mb::Universal& u) { u.records[1].offset = 8200; }), SLICE},
        BadCase{"alignment exponent 64", fat_with([](mb::Universal& u) { u.records[1].align = 64; }), SLICE},
        BadCase{"slice past the end of the file", fat_with([](mb::Universal& u) { u.records[1].size += 1; }), SLICE},
        BadCase{"slice under 32 bytes", fat_with([](mb::Universal& u) { u.records[1].size = 31; }), SLICE},
        BadCase{"reserved word of a 64-bit record",
                fat_with([](mb::Universal& u) { u.records[1].reserved = 1; }, true),
                "Invalid Mach-O architecture reserved field"},
        BadCase{"overflowing 64-bit extent",
                fat_with([](mb::Universal& u) { u.records[1].size = UINT64_MAX - 100; }, true),
                "Overflowing Mach-O slice extent"},
        BadCase{"arm64e slice", changed([](mb::Slice& s) { s.cpusubtype = 2; }),
                "Unsupported Mach-O architecture or CPU subtype"},
        BadCase{"arm64e record", fat_with([](mb::Universal& u) { u.records[0].cpusubtype = 2; }),
                "Unsupported Mach-O architecture or CPU subtype"},
        BadCase{"x86_64 subtype 8", changed([](mb::Slice& s) { s.cputype = mb::X86_64, s.cpusubtype = 8; }),
                "Unsupported Mach-O architecture or CPU subtype"},
        BadCase{"i386", changed([](mb::Slice& s) { s.cputype = 7, s.cpusubtype = 3; }),
                "Unsupported Mach-O architecture or CPU subtype"},
        BadCase{"arm64 record over an x86_64 slice",
                fat_with([](mb::Universal& u) { std::swap(u.placements[0].second, u.placements[1].second);
                                                // Swapping the bytes changes their lengths, so each
                                                // record size is reset to its new placement. Only
                                                // the CPU type mismatch is left to refuse.
                                                u.records[0].size = u.placements[0].second.size();
                                                u.records[1].size = u.placements[1].second.size(); }),
                "Mach-O slice disagrees with its architecture table"},
        BadCase{"record subtype differing from the header's",
                fat_with([](mb::Universal& u) { u.records[1].cpusubtype = 0x80000003; }),
                "Mach-O slice disagrees with its architecture table"},
        BadCase{"command area larger than the slice", changed([](mb::Slice& s) { s.command_bytes = 100000; }), EXTENT},
        BadCase{"command area over 16 MiB",
                changed([](mb::Slice& s) {
                    // 16777224 is 16 MiB plus 8. The code bytes grow too, so the area still fits
                    // inside the slice and only the size cap refuses it.
                    s.command_bytes = 16777224;
                    s.code_bytes = 16777224;
                }),
                EXTENT},
        BadCase{"command area under 8 bytes a command", changed([](mb::Slice& s) { s.command_count = 100; }), EXTENT},
        BadCase{"more than 65,536 commands",
                changed([](mb::Slice& s) {
                    // 65537 commands of 8 bytes fill the area exactly, and the code bytes match,
                    // so only the count cap applies.
                    s.command_count = 65537;
                    s.command_bytes = 65537 * 8;
                    s.code_bytes = 65537 * 8;
                }),
                EXTENT},
        BadCase{"no commands and no area",
                changed([](mb::Slice& s) { s.commands.clear(); }), "Mach-O deployment minimum is missing"},
        BadCase{"no commands but an area", changed([](mb::Slice& s) { s.command_count = 0; }), DISAGREES},
        BadCase{"one command too many for the area",
                changed([](mb::Slice& s) {
                    // Claims five commands where four are written, with an area that cannot hold
                    // the fifth header. The expected error is a truncated command, not a count
                    // mismatch.
                    s.command_count = 5;
                    s.command_bytes = static_cast<std::uint32_t>(mb::slice(plain()).size() - 64 - 32 + 4);
                }),
                "Truncated Mach-O load command"},
        BadCase{"cmdsize 0", changed([](mb::Slice& s) { s.commands[0].cmdsize = 0; }), SIZE},
        BadCase{"cmdsize not a multiple of 8", changed([](mb::Slice& s) { s.commands[0].cmdsize = 68; }), SIZE},
        BadCase{"cmdsize past the area", changed([](mb::Slice& s) { s.commands.back().cmdsize = 4096; }), SIZE},
        BadCase{"commands shorter than the area",
                changed([](mb::Slice& s) { s.command_bytes = static_cast<std::uint32_t>(mb::slice(plain()).size() - 96 + 8); }),
                DISAGREES},
        BadCase{"build version shorter than its tools",
                changed([](mb::Slice& s) { s.commands[1].cmdsize = 24; }), "Invalid Mach-O build version command"},
        BadCase{"build version under 24 bytes",
                changed([](mb::Slice& s) { s.commands[1] = mb::other(0x32, 8); }), "Invalid Mach-O build version command"},
        BadCase{"version minimum of 24 bytes",
                changed([](mb::Slice& s) { s.commands.push_back(mb::other(VERSION_MIN_MACOSX, 16)); }),
                "Invalid Mach-O minimum version command"},
        BadCase{"iOS build version", changed([](mb::Slice& s) { s.commands[1] = mb::build_version(2, version(14, 0)); }),
                NOT_MACOS},
        BadCase{"iPhone version minimum", changed([](mb::Slice& s) { s.commands.push_back(mb::version_min(0x25, version(14, 0))); }),
                NOT_MACOS},
        BadCase{"tvOS version minimum", changed([](mb::Slice& s) { s.commands.push_back(mb::version_min(0x2F, version(14, 0))); }),
                NOT_MACOS},
        BadCase{"watchOS version minimum", changed([](mb::Slice& s) { s.commands.push_back(mb::version_min(0x30, version(8, 0))); }),
                NOT_MACOS},
        BadCase{"conflicting deployment commands",
                changed([](mb::Slice& s) { s.commands.push_back(mb::version_min(VERSION_MIN_MACOSX, version(13, 0))); }),
                CONFLICT},
        BadCase{"conflicting build versions",
                changed([](mb::Slice& s) { s.commands.push_back(mb::build_version(1, version(14, 1))); }), CONFLICT},
        BadCase{"major version 0", changed([](mb::Slice& s) { s.commands[1] = mb::build_version(1, version(0, 9)); }),
                CONFLICT},
        BadCase{"no deployment command",
                changed([](mb::Slice& s) { s.commands.erase(s.commands.begin() + 1); }),
                "Mach-O deployment minimum is missing"},
        BadCase{"name without NUL",
                changed([](mb::Slice& s) { s.commands[2] = mb::dylib(LOAD, "/usr/lib/x.dylib", mb::Order::little, false); }),
                MALFORMED_PATH},
        BadCase{"name offset inside the fixed part", changed([](mb::Slice& s) { s.commands[2] = with_name_offset(20); }),
                MALFORMED_PATH},
        BadCase{"name offset at cmdsize", changed([](mb::Slice& s) { s.commands[2] = with_name_offset(32); }),
                MALFORMED_PATH},
        BadCase{"empty name", changed([](mb::Slice& s) { s.commands[2] = mb::dylib(LOAD, ""); }), MALFORMED_PATH},
        BadCase{"name not UTF-8", changed([](mb::Slice& s) { s.commands[2] = mb::dylib(LOAD, "/a\xff"); }),
                MALFORMED_PATH},
        BadCase{"empty run path", changed([](mb::Slice& s) { s.commands[3] = mb::rpath(""); }), MALFORMED_PATH},
        BadCase{"dylib command of 16 bytes", changed([](mb::Slice& s) { s.commands[2] = mb::other(WEAK, 8); }),
                "Truncated Mach-O load path command"},
        BadCase{"run-path command of 8 bytes", changed([](mb::Slice& s) { s.commands[3] = mb::other(0x8000001C, 0); }),
                "Truncated Mach-O load path command"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// A missing file reports its path and the OS message; a directory fails with kind Io and the path
// as subject.
TEST(ReadFailures, AreIoErrorsWithThePath) {
    TempDir dir;
    auto missing = read(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), dir / "missing" + ": No such file or directory (os error 2)");
    std::filesystem::create_directory(dir / "directory");
    auto directory = read(dir / "directory");
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().kind(), PackageError::Kind::Io);
    EXPECT_EQ(directory.error().subject(), dir / "directory");
}

TEST(ReaderBytes, ExactRangesOnly) {
    TempDir dir;
    testing::write_file(dir / "f", "0123456789");
    // Reader takes a raw descriptor, the path for messages and a claimed size.
    int fd = ::open((dir / "f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The size is taken once; claiming 20 bytes stands for a file that shrank after it was taken.
    const Reader reader(fd, dir / "f", 20);
    // A zero-length read exactly at the claimed end is allowed and yields an empty string.
    EXPECT_EQ(*reader.bytes(2, 3), "234");
    EXPECT_EQ(*reader.bytes(20, 0), "");
    // Ranges are checked against the claimed size before any read, with no wraparound: {15, 6}
    // ends at 21 > 20, and both UINT64_MAX pairs overflow offset plus length.
    for (auto [offset, length] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
             {0, 21}, {21, 0}, {15, 6}, {UINT64_MAX, 2}, {2, UINT64_MAX}})
        EXPECT_EQ(reader.bytes(offset, length).error().text(), "Truncated Mach-O metadata");
    // (4, 12) ends at 16, within the claimed 20 but past the real 10 bytes, so it passes the
    // bounds check and the read itself comes up short.
    EXPECT_EQ(reader.bytes(4, 12).error().text(), dir / "f" + ": failed to fill whole buffer");
}

TEST(Architecture, SupportedPairs) {
    // Only these three type and subtype pairs are accepted. 0x0000000C lacks the 0x01000000 bit of
    // the accepted arm64 type and is refused, as is 7 with subtype 3.
    EXPECT_EQ(architecture(0x0100000C, 0), Result<Architecture>(Architecture::arm64));
    EXPECT_EQ(architecture(0x01000007, 3), Result<Architecture>(Architecture::x86_64));
    EXPECT_EQ(architecture(0x01000007, 0x80000003), Result<Architecture>(Architecture::x86_64));
    for (auto [type, subtype] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
             {0x0100000C, 2}, {0x0100000C, 0x80000000}, {0x01000007, 0}, {0x0000000C, 0}, {7, 3}})
        EXPECT_EQ(architecture(type, subtype).error().text(), "Unsupported Mach-O architecture or CPU subtype");
}

TEST(LoadPath, ReadsUpToTheFirstNul) {
    mb::Command command = mb::dylib(LOAD, "/a/b");
    // Eight zero bytes take the place of the command and size words, since the dylib body holds
    // only what follows them. The command then starts at byte 0 as load_path expects.
    std::string bytes = std::string(8, '\0') + command.body;
    auto name = load_path(bytes, static_cast<std::uint32_t>(bytes.size()), ByteOrder::little, 24);
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, "/a/b");
    // With a claimed size of 20, the 24-byte fixed part does not fit, so the command is refused
    // before the name offset is used.
    EXPECT_EQ(load_path(bytes, 20, ByteOrder::little, 24).error().text(), "Truncated Mach-O load path command");
}

}  // namespace
}  // namespace package::macos::macho_metadata
