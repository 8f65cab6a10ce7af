/*
 * Tests the macOS packaging helpers that read Mach-O facts. They parse otool load-command text
 * into libraries, rpaths and per-slice deployment minima, parse version strings, read magic bytes
 * for slice counts, expand @-prefixed load paths, walk an app bundle for Mach-O files, and run
 * otool and lipo through the default Host methods. Most groups are table-driven gtest suites whose
 * rows pair an input with the expected value or the exact error text, so any changed message must
 * be mirrored here. Host tests use a ScriptedHost that answers exact argument lists with canned
 * output and records each invocation; file tests build their inputs in a TempDir.
 */
#include "packaging/macos/macho.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "packaging/macos/host.hpp"
#include "tests/support/scripted_host.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedHost;
using testing::TempDir;
using testing::write_file;

// Reduces an error to its text so expectations compare plain strings.
std::string error_of(const PackageError& error) { return error.text(); }

template <typename T>
std::string outcome(const Result<T>& result) {
    // Collapses a result to "ok" or its error text, so one EXPECT_EQ covers both success and
    // failure rows.
    return result ? std::string("ok") : error_of(result.error());
}

// --- load_metadata ---------------------------------------------------------------------------

struct LoadCase {
    // Streamed into failing assertions to identify the row, since generated case names are only
    // indices.
    std::string label;
    std::string output;
    std::vector<std::string> libraries;
    std::vector<std::string> rpaths;
    std::string error;  // empty: success
};

class LoadMetadataText : public ::testing::TestWithParam<LoadCase> {};

// Error rows check only the message; success rows require both lists to match exactly, order
// included.
TEST_P(LoadMetadataText, ReadsLibrariesAndRpaths) {
    const LoadCase& c = GetParam();
    auto metadata = load_metadata(c.output);
    if (!c.error.empty()) {
        ASSERT_FALSE(metadata) << c.label;
        EXPECT_EQ(error_of(metadata.error()), c.error);
        return;
    }
    // Streaming the error text makes a row that should succeed report why it did not.
    ASSERT_TRUE(metadata) << metadata.error().text();
    EXPECT_EQ(metadata->libraries, c.libraries);
    EXPECT_EQ(metadata->rpaths, c.rpaths);
}

// A complete LC_LOAD_DYLIB block with extra fields such as cmdsize and time stamp. It is appended
// to rows that must still yield one library, so success does not hinge on the row's own,
// deliberately broken command.
const std::string DYLIB_BLOCK =
    "Load command 11\n"
    "          cmd LC_LOAD_DYLIB\n"
    "      cmdsize 56\n"
    "         name /usr/lib/libSystem.B.dylib (offset 24)\n"
    "   time stamp 2 Thu Jan  1 00:00:02 1970\n";

// The first row mixes \r\n with \n endings, skips the "/x/a:" header line and expects libraries
// and rpaths in output order. The error rows show three rules: output with rpaths but no libraries
// is still "missing"; a name without a trailing " (offset N)" is malformed; and a value left empty
// once that suffix is cut is reported as empty.
INSTANTIATE_TEST_SUITE_P(
    Table, LoadMetadataText,
    ::testing::Values(
        LoadCase{"all five dylib commands and rpaths in order",
                 "/x/a:\r\n"
                 "Load command 0\n      cmd LC_RPATH\n  cmdsize 32\n     path @loader_path/../lib (offset 12)\n"
                 "Load command 1\n      cmd LC_LOAD_DYLIB\n     name /usr/lib/libA.dylib (offset 24)\n"
                 "Load command 2\n      cmd LC_REEXPORT_DYLIB\n     name @rpath/B.dylib (offset 24)\n"
                 "Load command 3\n      cmd LC_LOAD_WEAK_DYLIB\n     name @executable_path/C (offset 24)\n"
                 "Load command 4\n      cmd LC_LAZY_LOAD_DYLIB\n     name /D (offset 24)\r\n"
                 "Load command 5\n      cmd LC_LOAD_UPWARD_DYLIB\n     name /E (offset 24)\n"
                 "Load command 6\n      cmd LC_RPATH\n     path /opt/second (offset 12)\n",
                 {"/usr/lib/libA.dylib", "@rpath/B.dylib", "@executable_path/C", "/D", "/E"},
                 {"@loader_path/../lib", "/opt/second"},
                 ""},
        LoadCase{"a name that itself contains the offset marker keeps up to the last one",
                 "Load command 0\n cmd LC_LOAD_DYLIB\n name /a (offset 3)/b.dylib (offset 24)\n",
                 {"/a (offset 3)/b.dylib"}, {}, ""},
        LoadCase{"names under LC_ID_DYLIB and LC_LOAD_DYLINKER are ignored",
                 "Load command 0\n cmd LC_ID_DYLIB\n name @rpath/self.dylib (offset 24)\n"
                 "Load command 1\n cmd LC_LOAD_DYLINKER\n name /usr/lib/dyld (offset 12)\n" + DYLIB_BLOCK,
                 {"/usr/lib/libSystem.B.dylib"}, {}, ""},
        LoadCase{"a Load command line ends the command", "Load command 0\n cmd LC_LOAD_DYLIB\nLoad command 1\n"
                 " name /ignored (offset 24)\n" + DYLIB_BLOCK, {"/usr/lib/libSystem.B.dylib"}, {}, ""},
        LoadCase{"path lines under a dylib command are not rpaths",
                 "Load command 0\n cmd LC_LOAD_DYLIB\n path /p (offset 12)\n name /n (offset 24)\n", {"/n"}, {}, ""},
        LoadCase{"a value holding spaces is kept as written", "Load command 0\n cmd LC_LOAD_DYLIB\n"
                 " name /Library/My Lib/x.dylib (offset 24)\n", {"/Library/My Lib/x.dylib"}, {}, ""},
        LoadCase{"only rpaths", "Load command 0\n cmd LC_RPATH\n path /p (offset 12)\n", {}, {},
                 "Mach-O dependency metadata is missing"},
        LoadCase{"empty output", "", {}, {}, "Mach-O dependency metadata is missing"},
        LoadCase{"no offset suffix", "Load command 0\n cmd LC_LOAD_DYLIB\n name /usr/lib/libA.dylib\n", {}, {},
                 "Malformed Mach-O load path"},
        LoadCase{"only the offset suffix", "Load command 0\n cmd LC_LOAD_DYLIB\n name (offset 24)\n", {}, {},
                 "Malformed Mach-O load path"},
        LoadCase{"empty value", "Load command 0\n cmd LC_RPATH\n path  (offset 12)\n", {}, {},
                 "Empty Mach-O load path"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// --- mac_version -----------------------------------------------------------------------------

struct VersionCase {
    std::string text;
    // Left empty when the text must be refused with the malformed-version message.
    std::optional<MacVersion> version;
};

class MacVersionText : public ::testing::TestWithParam<VersionCase> {};

// The row's expectation picks the branch: refusal must carry the one malformed-version message,
// and success must equal the expected triple.
TEST_P(MacVersionText, ParsesOrRefuses) {
    auto version = mac_version(GetParam().text);
    if (!GetParam().version) {
        ASSERT_FALSE(version) << GetParam().text;
        EXPECT_EQ(error_of(version.error()), "Malformed Mach-O deployment version");
        return;
    }
    ASSERT_TRUE(version) << GetParam().text;
    EXPECT_EQ(*version, *GetParam().version);
}

// Accepted texts have two or three dot-separated decimal fields, with a missing patch read as 0
// and leading zeros allowed. The major field is capped at 65535, and minor and patch at 255, so
// 65536.0 and 14.256 fail. Signs, blanks, empty fields, a fourth field, a single field and 0.9 are
// all refused.
INSTANTIATE_TEST_SUITE_P(
    Table, MacVersionText,
    ::testing::Values(VersionCase{"14.0", MacVersion{14, 0, 0}}, VersionCase{"13.5.2", MacVersion{13, 5, 2}},
                      VersionCase{"65535.255.255", MacVersion{65535, 255, 255}},
                      VersionCase{"0014.000.007", MacVersion{14, 0, 7}}, VersionCase{"14", std::nullopt},
                      VersionCase{"1.2.3.4", std::nullopt}, VersionCase{"0.9", std::nullopt},
                      VersionCase{"14.256", std::nullopt}, VersionCase{"14.0.256", std::nullopt},
                      VersionCase{"65536.0", std::nullopt}, VersionCase{"+14.0", std::nullopt},
                      VersionCase{"14.-1", std::nullopt}, VersionCase{" 14.0", std::nullopt},
                      VersionCase{"14.0 ", std::nullopt}, VersionCase{"14..0", std::nullopt},
                      VersionCase{"14.", std::nullopt}, VersionCase{"", std::nullopt},
                      VersionCase{"1a.0", std::nullopt}));

// Ordering is by major, then minor, then patch, so 13.9.9 sorts before 14.0.0.
TEST(MacVersionOrder, ByMajorMinorPatch) {
    EXPECT_LT((MacVersion{13, 9, 9}), (MacVersion{14, 0, 0}));
    EXPECT_LT((MacVersion{14, 0, 0}), (MacVersion{14, 0, 1}));
    EXPECT_EQ((MacVersion{14, 1, 0}), (MacVersion{14, 1, 0}));
}

// --- deployment_minima and slice_minimum ------------------------------------------------------

std::string build_version(std::string platform, std::string minos, std::string number = "0") {
    // Builds one LC_BUILD_VERSION block in otool -l layout. Platform and minos are inserted
    // verbatim, so rows can pass numbers, names or malformed values. The trailing "version
    // 1053.12" tool line must not be taken as a minimum under this command.
    return "Load command " + number + "\n      cmd LC_BUILD_VERSION\n  cmdsize 32\n platform " + platform +
           "\n    minos " + minos + "\n      sdk 14.0\n   ntools 1\n     tool 3\n  version 1053.12\n";
}

std::string version_min(std::string command, std::string version, std::string number = "1") {
    // Builds an LC_VERSION_MIN_* block whose minimum sits on a version line. The command is a
    // parameter so the non-macOS variants can be tested.
    return "Load command " + number + "\n      cmd " + command + "\n  cmdsize 16\n  version " + version +
           "\n      sdk 14.0\n";
}

// A load command with no deployment fields, used to show that unrelated commands are passed over.
const std::string SEGMENT = "Load command 2\n      cmd LC_SEGMENT_64\n  cmdsize 72\n  segname __PAGEZERO\n";

struct MinimaCase {
    std::string label;
    std::string output;
    // The path otool prints in each section header; a header naming any other path is refused.
    std::string path;
    // Slice count the file claims, which the number of section headers must match exactly.
    std::size_t slices;
    // One minimum per slice, in the order the sections appear in the output.
    std::vector<MacVersion> minima;
    std::string error;
};

class DeploymentMinimaText : public ::testing::TestWithParam<MinimaCase> {};

TEST_P(DeploymentMinimaText, ReadsOneMinimumPerSlice) {
    const MinimaCase& c = GetParam();
    // The expected slice count is passed in rather than read from the text, so mismatches between
    // the two can be tested.
    auto minima = deployment_minima(c.output, c.path, c.slices);
    if (!c.error.empty()) {
        ASSERT_FALSE(minima) << c.label;
        EXPECT_EQ(error_of(minima.error()), c.error) << c.label;
        return;
    }
    // On failure, the row label and the error text are both printed.
    ASSERT_TRUE(minima) << c.label << ": " << minima.error().text();
    EXPECT_EQ(*minima, c.minima) << c.label;
}

// Header path: a thin file's section starts with this path and a colon, while each universal slice
// adds " (architecture NAME)" before the colon.
const std::string P = "/b/Vesk.app/Contents/MacOS/vesk";

// Leading blank lines are skipped. Three cases count as missing metadata: any other text before
// the first header, a thin header when two slices are expected, or another file's header. Too few
// or too many sections are incomplete, a repeated header is a duplicate, and header names must be
// non-empty and blank-free. When several slices fail, the first slice's error is returned, as in
// the last row.
INSTANTIATE_TEST_SUITE_P(
    Table, DeploymentMinimaText,
    ::testing::Values(
        MinimaCase{"thin", "\n" + P + ":\n" + SEGMENT + build_version("1", "14.0", "3"), P, 1, {{14, 0, 0}}, ""},
        MinimaCase{"universal, in output order",
                   P + " (architecture x86_64):\n" + build_version("1", "13.5") + P + " (architecture arm64):\n" +
                       build_version("MACOS", "14.1.2"),
                   P, 2, {{13, 5, 0}, {14, 1, 2}}, ""},
        MinimaCase{"one-slice universal file", P + " (architecture arm64):\n" + build_version("1", "14.0"), P, 1,
                   {{14, 0, 0}}, ""},
        MinimaCase{"both commands agreeing",
                   P + ":\n" + build_version("1", "13.0", "0") + version_min("LC_VERSION_MIN_MACOSX", "13.0"), P, 1,
                   {{13, 0, 0}}, ""},
        MinimaCase{"version minimum only", P + ":\n" + version_min("LC_VERSION_MIN_MACOSX", "10.13"), P, 1,
                   {{10, 13, 0}}, ""},
        MinimaCase{"path not UTF-8", "", "/b/\xff", 1, {}, "Mach-O deployment path is not UTF-8"},
        MinimaCase{"thin output for two slices", P + ":\n" + build_version("1", "14.0"), P, 2, {},
                   "Mach-O architecture metadata is missing"},
        MinimaCase{"text before the first header", "otool: warning\n" + P + ":\n" + build_version("1", "14.0"), P, 1,
                   {}, "Mach-O architecture metadata is missing"},
        MinimaCase{"another file's header", "/other:\n" + build_version("1", "14.0"), P, 1, {},
                   "Mach-O architecture metadata is missing"},
        MinimaCase{"one slice of two", P + " (architecture arm64):\n" + build_version("1", "14.0"), P, 2, {},
                   "Mach-O architecture metadata is incomplete"},
        MinimaCase{"three sections for two slices",
                   P + " (architecture arm64):\n" + build_version("1", "14.0") + P + " (architecture x86_64):\n" +
                       build_version("1", "14.0") + P + " (architecture arm64e):\n" + build_version("1", "14.0"),
                   P, 2, {}, "Mach-O architecture metadata is incomplete"},
        MinimaCase{"no output", "\n\n", P, 1, {}, "Mach-O architecture metadata is incomplete"},
        MinimaCase{"duplicated architecture header",
                   P + " (architecture arm64):\n" + build_version("1", "14.0") + P + " (architecture arm64):\n" +
                       build_version("1", "14.0"),
                   P, 2, {}, "Duplicate Mach-O architecture metadata"},
        MinimaCase{"duplicated thin header", P + ":\n" + build_version("1", "14.0") + P + ":\n", P, 1, {},
                   "Duplicate Mach-O architecture metadata"},
        MinimaCase{"header without its colon", P + " (architecture arm64)\n", P, 1, {},
                   "Malformed Mach-O architecture metadata"},
        MinimaCase{"header with an empty name", P + " (architecture ):\n", P, 1, {},
                   "Malformed Mach-O architecture metadata"},
        MinimaCase{"header with a blank in the name", P + " (architecture arm 64):\n", P, 1, {},
                   "Malformed Mach-O architecture metadata"},
        MinimaCase{"non-macOS build platform", P + ":\n" + build_version("2", "14.0"), P, 1, {},
                   "Mach-O deployment platform is not macOS"},
        MinimaCase{"the failure of the first failing slice",
                   P + " (architecture arm64):\n" + build_version("1", "14") + P + " (architecture x86_64):\n" +
                       build_version("2", "14.0"),
                   P, 2, {}, "Malformed Mach-O deployment version"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

struct SliceCase {
    std::string label;
    std::string text;
    // Left empty when the row expects failure with the error text.
    std::optional<MacVersion> minimum;
    std::string error;
};

class SliceMinimumText : public ::testing::TestWithParam<SliceCase> {};

// Returns views into text, so text must outlive the result. A trailing newline yields no empty
// last line and empty text yields no lines; for example, "a\nb\n" gives {"a", "b"}.
std::vector<std::string_view> split_lines(const std::string& text) {
    std::vector<std::string_view> lines;
    std::string_view rest = text;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        lines.push_back(rest.substr(0, end));
        // Without this break, npos + 1 wraps to zero, remove_prefix removes nothing and the loop
        // never ends.
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return lines;
}

TEST_P(SliceMinimumText, FindsTheOneMinimum) {
    const SliceCase& c = GetParam();
    // slice_minimum receives the body lines of one slice, without any architecture header line.
    auto minimum = slice_minimum(split_lines(c.text));
    if (!c.minimum) {
        ASSERT_FALSE(minimum) << c.label;
        EXPECT_EQ(error_of(minimum.error()), c.error) << c.label;
        return;
    }
    ASSERT_TRUE(minimum) << c.label << ": " << minimum.error().text();
    EXPECT_EQ(*minimum, *c.minimum) << c.label;
}

// The platform must be the number 1 or the word MACOS; lowercase macos and 2 are refused. Repeated
// deployment commands may agree but must not differ. A cmd line before any "Load command" line, a
// second cmd in one command, or a command number that is not one space followed by digits is
// malformed. Only one space after a key is stripped, so "minos  14.0" keeps a leading blank and
// fails version parsing.
INSTANTIATE_TEST_SUITE_P(
    Table, SliceMinimumText,
    ::testing::Values(
        SliceCase{"platform MACOS", build_version("MACOS", "14.0"), MacVersion{14, 0, 0}, ""},
        SliceCase{"tool version lines ignored", build_version("1", "12.3.1"), MacVersion{12, 3, 1}, ""},
        SliceCase{"repeated equal commands", build_version("1", "14.0", "0") + build_version("1", "14.0", "1"),
                  MacVersion{14, 0, 0}, ""},
        SliceCase{"platform 2", build_version("2", "14.0"), std::nullopt, "Mach-O deployment platform is not macOS"},
        SliceCase{"platform written as a name", build_version("macos", "14.0"), std::nullopt,
                  "Mach-O deployment platform is not macOS"},
        SliceCase{"build version without platform", "Load command 0\n cmd LC_BUILD_VERSION\n minos 14.0\n",
                  std::nullopt, "Mach-O deployment platform is not macOS"},
        SliceCase{"build version without minimum", "Load command 0\n cmd LC_BUILD_VERSION\n platform 1\n",
                  std::nullopt, "Mach-O deployment minimum is missing"},
        SliceCase{"version minimum without version", "Load command 0\n cmd LC_VERSION_MIN_MACOSX\n sdk 14.0\n",
                  std::nullopt, "Mach-O deployment minimum is missing"},
        SliceCase{"iPhone minimum", version_min("LC_VERSION_MIN_IPHONEOS", "14.0"), std::nullopt,
                  "Mach-O deployment platform is not macOS"},
        SliceCase{"watch minimum", version_min("LC_VERSION_MIN_WATCHOS", "8.0"), std::nullopt,
                  "Mach-O deployment platform is not macOS"},
        SliceCase{"conflicting commands", build_version("1", "13.0", "0") + version_min("LC_VERSION_MIN_MACOSX", "12.0"),
                  std::nullopt, "Mach-O slice has conflicting deployment commands"},
        SliceCase{"conflicting build versions", build_version("1", "13.0", "0") + build_version("1", "14.0", "1"),
                  std::nullopt, "Mach-O slice has conflicting deployment commands"},
        SliceCase{"no deployment command", SEGMENT, std::nullopt, "Mach-O deployment minimum is missing"},
        SliceCase{"nothing at all", "", std::nullopt, "Mach-O deployment minimum is missing"},
        SliceCase{"cmd before any load command", " cmd LC_BUILD_VERSION\n", std::nullopt,
                  "Malformed Mach-O load command"},
        SliceCase{"two cmd lines", "Load command 0\n cmd LC_SEGMENT_64\n cmd LC_BUILD_VERSION\n", std::nullopt,
                  "Malformed Mach-O load command"},
        SliceCase{"load command number with a letter", "Load command 1a\n", std::nullopt,
                  "Malformed Mach-O load command"},
        SliceCase{"load command number after two blanks", "Load command  7\n", std::nullopt,
                  "Malformed Mach-O load command"},
        SliceCase{"two platforms", "Load command 0\n cmd LC_BUILD_VERSION\n platform 1\n platform 1\n minos 14.0\n",
                  std::nullopt, "Duplicate Mach-O deployment platform"},
        SliceCase{"two minos lines", "Load command 0\n cmd LC_BUILD_VERSION\n platform 1\n minos 14.0\n minos 14.0\n",
                  std::nullopt, "Duplicate Mach-O deployment minimum"},
        SliceCase{"two version lines", "Load command 0\n cmd LC_VERSION_MIN_MACOSX\n version 14.0\n version 14.0\n",
                  std::nullopt, "Duplicate Mach-O deployment minimum"},
        SliceCase{"malformed minos", build_version("1", "14.0.0.0"), std::nullopt,
                  "Malformed Mach-O deployment version"},
        SliceCase{"minos keeps its text after the single space", "Load command 0\n cmd LC_BUILD_VERSION\n"
                  " platform 1\n minos  14.0\n", std::nullopt, "Malformed Mach-O deployment version"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(FinishDeployment, NoCommandKeepsTheMinimum) {
    // With no pending command, finish_deployment passes the earlier minimum straight through.
    auto kept = finish_deployment(std::nullopt, MacVersion{13, 0, 0});
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, (MacVersion{13, 0, 0}));
    // With neither input, the call still succeeds, but the optional inside the result is empty,
    // and callers must check that separately.
    auto none = finish_deployment(std::nullopt, std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
}

// --- magic and slice count -------------------------------------------------------------------

struct MagicCase {
    // File contents; rows with embedded zero bytes use the s suffix, because a plain literal would
    // stop at the first NUL.
    std::string bytes;
    bool macho;
    std::string slices;  // "1", "2" or the error text
};

class MagicBytes : public ::testing::TestWithParam<MagicCase> {};

TEST_P(MagicBytes, MachoAndSliceCount) {
    TempDir dir;
    write_file(dir / "f", GetParam().bytes);
    // macho reports only whether the magic matches, so it succeeds with false for non-Mach-O
    // bytes, while macho_slices turns them into an error.
    auto is_macho = macho(dir / "f");
    ASSERT_TRUE(is_macho);
    EXPECT_EQ(*is_macho, GetParam().macho);
    auto slices = macho_slices(dir / "f");
    // Success and failure are folded into one string so the slices column can hold either a count
    // or an error text.
    EXPECT_EQ(slices ? std::to_string(*slices) : slices.error().text(), GetParam().slices);
}

using namespace std::string_literals;

// Each of the four thin magics counts as one slice, whatever follows. Fat magics read a count from
// the next four bytes, in the byte order the magic is written in. So the reversed magic followed
// by 01 00 00 00 gives 1, while the same magic followed by 00 00 00 01 reads as 16777216 and is
// refused. Counts 0 and 33 are refused and 32 is accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, MagicBytes,
    ::testing::Values(MagicCase{"\xfe\xed\xfa\xce", true, "1"}, MagicCase{"\xfe\xed\xfa\xcf....", true, "1"},
                      MagicCase{"\xce\xfa\xed\xfe", true, "1"}, MagicCase{"\xcf\xfa\xed\xfe", true, "1"},
                      MagicCase{"\xca\xfe\xba\xbe\x00\x00\x00\x02"s, true, "2"},
                      MagicCase{"\xca\xfe\xba\xbf\x00\x00\x00\x20"s, true, "32"},
                      MagicCase{"\xbe\xba\xfe\xca\x01\x00\x00\x00"s, true, "1"},
                      MagicCase{"\xbf\xba\xfe\xca\x02\x00\x00\x00"s, true, "2"},
                      MagicCase{"\xca\xfe\xba\xbe\x00\x00\x00\x00"s, true, "Invalid Mach-O architecture count"},
                      MagicCase{"\xca\xfe\xba\xbe\x00\x00\x00\x21"s, true, "Invalid Mach-O architecture count"},
                      MagicCase{"\xbe\xba\xfe\xca\x00\x00\x00\x01"s, true, "Invalid Mach-O architecture count"},
                      MagicCase{"plain text", false, "Deployment input is not Mach-O"},
                      MagicCase{"\x7f" "ELF", false, "Deployment input is not Mach-O"}));

// macho returns false for files shorter than a magic. macho_slices needs the whole magic, and for
// fat files the count too, so it fails with a short-read error. A missing file is an OS error for
// both.
TEST(Magic, ShortFiles) {
    TempDir dir;
    write_file(dir / "empty", "");
    write_file(dir / "three", "\xca\xfe\xba");
    write_file(dir / "fat-no-count", "\xca\xfe\xba\xbe\x00");
    EXPECT_EQ(macho(dir / "empty"), Result<bool>(false));
    EXPECT_EQ(macho(dir / "three"), Result<bool>(false));
    EXPECT_EQ(outcome(macho_slices(dir / "empty")), dir / "empty" + ": failed to fill whole buffer");
    EXPECT_EQ(outcome(macho_slices(dir / "fat-no-count")), dir / "fat-no-count" + ": failed to fill whole buffer");
    EXPECT_EQ(outcome(macho(dir / "missing")), dir / "missing" + ": No such file or directory (os error 2)");
    EXPECT_EQ(outcome(macho_slices(dir / "missing")), dir / "missing" + ": No such file or directory (os error 2)");
}

// --- expand_load_path -----------------------------------------------------------------------

TEST(ExpandLoadPath, Table) {
    // e is the executable directory and l the loading binary's directory, passed in that order to
    // expand_load_path.
    const fs::path e = "/A/Contents/MacOS";
    const fs::path l = "/A/Contents/Frameworks";
    struct Case {
        std::string name;
        std::optional<fs::path> path;
    };
    // Prefixes are replaced as text, without folding "..". "@loader_path//abs" gives /abs, so an
    // absolute remainder replaces the base, and absolute names pass through unchanged. @rpath,
    // relative names and a prefix followed by anything other than / or the end give no path.
    for (const Case& c : std::vector<Case>{
             {"@executable_path/../Frameworks/x.dylib", "/A/Contents/MacOS/../Frameworks/x.dylib"},
             {"@loader_path/../lib/y.dylib", "/A/Contents/Frameworks/../lib/y.dylib"},
             {"@loader_path", l},
             {"@executable_path", e},
             {"@loader_path//abs", "/abs"},
             {"/usr/lib/libSystem.B.dylib", "/usr/lib/libSystem.B.dylib"},
             {"@rpath/z.dylib", std::nullopt},
             {"relative/z.dylib", std::nullopt},
             {"@executable_pathx/z", std::nullopt},
         })
        EXPECT_EQ(expand_load_path(c.name, e, l), c.path) << c.name;
}

// --- bundled_machos --------------------------------------------------------------------------

const std::string THIN = "\xcf\xfa\xed\xfe rest of a slice";

// Builds a small app bundle with three Mach-O files (the main executable, a binary in a versioned
// framework directory and a dylib) and two non-Mach-O files that the walk must skip.
struct Bundle {
    TempDir dir;
    // Declared after dir, so dir is initialised first and the bundle path can be derived from it.
    std::string app = dir / "Vesk.app";
    Bundle() {
        fs::create_directories(app + "/Contents/MacOS");
        fs::create_directories(app + "/Contents/Frameworks/Sparkle.framework/Versions/B");
        fs::create_directories(app + "/Contents/Resources");
        // Only the executable gets mode 0755; the other files use write_file's default mode.
        write_file(app + "/Contents/MacOS/vesk", THIN, 0755);
        write_file(app + "/Contents/Frameworks/Sparkle.framework/Versions/B/Sparkle", THIN);
        write_file(app + "/Contents/Frameworks/libonnxruntime.dylib", THIN);
        write_file(app + "/Contents/Resources/readme.txt", "text");
        write_file(app + "/Contents/Info.plist", "<plist/>");
    }
};

TEST(BundledMachos, FindsEveryMachoOnceThroughLinks) {
    Bundle b;
    // Framework-style links, including a directory link to a whole sibling framework, make the
    // same binary reachable by several paths.
    fs::create_directory_symlink("B", b.app + "/Contents/Frameworks/Sparkle.framework/Versions/Current");
    fs::create_directory_symlink("Sparkle.framework", b.app + "/Contents/Frameworks/Again.framework");
    fs::create_symlink("Versions/Current/Sparkle", b.app + "/Contents/Frameworks/Sparkle.framework/Sparkle");
    auto found = bundled_machos(b.app);
    ASSERT_TRUE(found) << found.error().text();
    // Each Mach-O must appear once, under its real path, and the result must equal these paths
    // sorted.
    std::vector<fs::path> expected = {b.app + "/Contents/Frameworks/Sparkle.framework/Versions/B/Sparkle",
                                      b.app + "/Contents/Frameworks/libonnxruntime.dylib",
                                      b.app + "/Contents/MacOS/vesk"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(std::vector<fs::path>(found->begin(), found->end()), expected);
}

// Each change is applied to a fresh Bundle so that cases do not affect one another.
TEST(BundledMachos, Refusals) {
    struct Case {
        std::string label;
        std::function<void(Bundle&)> change;
        std::string error;
    };
    std::vector<Case> cases = {
        {"link to a file outside",
         [](Bundle& b) { write_file(b.dir / "outside", THIN), fs::create_symlink(b.dir / "outside", b.app + "/x"); },
         "Bundle deployment input escapes its bundle"},
        {"link to a sibling with the bundle's name as prefix",
         [](Bundle& b) {
             // The sibling's name starts with the bundle's own name, so containment cannot be a
             // plain string-prefix test on paths.
             fs::create_directories(b.dir / "Vesk.app2");
             fs::create_directory_symlink(b.dir / "Vesk.app2", b.app + "/Contents/y");
         },
         "Bundle deployment input escapes its bundle"},
        {"text dylib", [](Bundle& b) { write_file(b.app + "/Contents/Frameworks/libtext.dylib", "text"); },
         "Bundled dylib is not Mach-O"},
        {"executable not Mach-O", [](Bundle& b) { write_file(b.app + "/Contents/MacOS/vesk", "#!/bin/sh\n"); },
         "Bundled app executable must be a Mach-O binary"},
        {"executable missing", [](Bundle& b) { fs::remove(b.app + "/Contents/MacOS/vesk"); },
         "{app}/Contents/MacOS/vesk: No such file or directory (os error 2)"},
        {"dangling link",
         [](Bundle& b) { fs::create_symlink(b.app + "/gone", b.app + "/Contents/dangling"); },
         "{app}/Contents/dangling: No such file or directory (os error 2)"},
        {"a pipe", [](Bundle& b) { ASSERT_EQ(mkfifo((b.app + "/Contents/pipe").c_str(), 0600), 0); },
         "Unsupported bundle deployment input"},
    };
    for (const Case& c : cases) {
        Bundle b;
        c.change(b);
        std::string expected = c.error;
        // The {app} placeholder becomes this case's bundle path, which is only known once the
        // TempDir exists.
        if (expected.starts_with("{app}")) expected.replace(0, 5, b.app);
        EXPECT_EQ(outcome(bundled_machos(b.app)), expected) << c.label;
    }
    // A missing bundle root fails with the OS error reported against the root path.
    EXPECT_EQ(outcome(bundled_machos("/nonexistent/Vesk.app")),
              "/nonexistent/Vesk.app: No such file or directory (os error 2)");
}

// --- the default Host forms ------------------------------------------------------------------

TEST(HostDefaults, LoadMetadataRunsOtool) {
    ScriptedHost host;
    // Answers are keyed by program and exact arguments: asking for one architecture passes it to
    // -arch, and asking for none passes "all".
    host.answer("otool", {"-arch", "x86_64", "-l", "/f"}, "Load command 0\n cmd LC_LOAD_DYLIB\n name /x (offset 24)\n");
    host.answer("otool", {"-arch", "all", "-l", "/f"}, "Load command 0\n cmd LC_RPATH\n path /p (offset 12)\n");
    auto metadata = host.load_metadata("/f", Architecture::x86_64);
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->libraries, std::vector<std::string>{"/x"});
    // The all-architectures answer holds only an rpath, so parsing fails as missing dependency
    // metadata.
    EXPECT_EQ(outcome(host.load_metadata("/f", std::nullopt)), "Mach-O dependency metadata is missing");
    // Default load_metadata calls add no environment variables, keep the inherited environment and
    // leave stderr uncaptured.
    for (const Invocation& invocation : host.recorded()) {
        EXPECT_TRUE(invocation.environment.empty());
        EXPECT_FALSE(invocation.clean_environment);
        EXPECT_FALSE(invocation.capture_stderr);
    }
    ScriptedHost failing;
    // nullopt matches any argument list. The handler fails as a command error, and load_metadata
    // must pass that error out unchanged.
    failing.on("otool", std::nullopt, [](const Invocation&) -> Result<std::string> {
        return std::unexpected(PackageError::command("otool", "exit status: 1: "));
    });
    EXPECT_EQ(outcome(failing.load_metadata("/f", std::nullopt)), "otool: exit status: 1: ");
}

// The file's magic is read first to learn the slice count, and otool's output is then checked
// against that count.
TEST(HostDefaults, DeploymentMinimaCountsSlicesThenRunsOtool) {
    TempDir dir;
    const std::string fat = dir / "fat";
    // A fat header claiming two slices; the s suffix keeps the zero bytes.
    write_file(fat, "\xca\xfe\xba\xbe\x00\x00\x00\x02"s);
    ScriptedHost host;
    host.answer("otool", {"-arch", "all", "-l", fat},
                fat + " (architecture x86_64):\n" + build_version("1", "13.0") + fat + " (architecture arm64):\n" +
                    build_version("1", "14.0"));
    auto minima = host.deployment_minima(fat);
    ASSERT_TRUE(minima) << minima.error().text();
    EXPECT_EQ(*minima, (std::vector<MacVersion>{{13, 0, 0}, {14, 0, 0}}));

    write_file(dir / "text", "text");
    EXPECT_EQ(outcome(host.deployment_minima(dir / "text")), "Deployment input is not Mach-O");
    // The text file is refused from its magic before otool runs, so only the first call is
    // recorded.
    EXPECT_EQ(host.recorded().size(), 1u);
}

TEST(HostDefaults, VerifyExecutableCountsHeaderWords) {
    // Shared otool -hv prefix: a path line, a title and a column heading, before the rows that
    // vary by case.
    const std::string header = "/h:\nMach header\n      magic  cputype cpusubtype  caps    filetype ncmds\n";
    struct Case {
        std::string output;
        bool accepted;
    };
    // Accepted rows hold a single EXECUTE word and no other file-type word. A second slice row,
    // DYLIB, BUNDLE, two type words on one row or EXECUTED are refused. Unicode blanks such as
    // U+3000 and U+00A0 still separate words.
    for (const Case& c : std::vector<Case>{
             {header + "MH_MAGIC_64    ARM64        ALL  0x00     EXECUTE    16\n", true},
             {header + "MH_MAGIC_64 ARM64 ALL 0x00 EXECUTE\n/h (architecture x86_64):\nMH_MAGIC_64 X86_64 ALL EXECUTE\n",
              false},
             {header + "MH_MAGIC_64    ARM64        ALL  0x00     DYLIB    16\n", false},
             {header + "MH_MAGIC_64    ARM64        ALL  0x00     BUNDLE    16\n", false},
             {header + "MH_MAGIC_64 EXECUTE DYLIB\n", false},
             {"EXECUTED\n", false},
             {"\u3000EXECUTE\u00a0\n", true},
         }) {
        ScriptedHost host;
        // This check runs otool by absolute path with -hv over all architectures.
        host.answer("/usr/bin/otool", {"-arch", "all", "-hv", "/h"}, c.output);
        EXPECT_EQ(outcome(host.verify_executable("/h")),
                  c.accepted ? "ok" : "Zadar helper must be one executable Mach-O slice")
            << c.output;
        ASSERT_EQ(host.recorded().size(), 1u);
        // Unlike the lipo check below, this call keeps the inherited environment.
        EXPECT_FALSE(host.recorded()[0].clean_environment);
    }
}

TEST(HostDefaults, VerifyArchitecturesRunsLipoClean) {
    struct Case {
        std::string output;
        std::vector<Architecture> expected;
        bool accepted;
    };
    // The expected list's order does not matter, but lipo must report the same set with no
    // repeats. A duplicated, missing or extra architecture is refused, and output without a final
    // newline is accepted.
    const std::vector<Architecture> both = {Architecture::arm64, Architecture::x86_64};
    for (const Case& c : std::vector<Case>{{"x86_64 arm64\n", both, true},
                                           {"arm64 x86_64", both, true},
                                           {"arm64 arm64\n", both, false},
                                           {"arm64\n", both, false},
                                           {"arm64\n", {Architecture::arm64}, true},
                                           {"arm64 x86_64\n", {Architecture::arm64}, false}}) {
        ScriptedHost host;
        host.answer("/usr/bin/lipo", {"-archs", "/f"}, c.output);
        EXPECT_EQ(outcome(host.verify_architectures("/f", c.expected)),
                  c.accepted ? "ok" : "Mach-O slices differ from the explicit architecture scope")
            << c.output;
        ASSERT_EQ(host.recorded().size(), 1u);
        // lipo -archs runs with a clean environment and with stderr left uncaptured.
        EXPECT_TRUE(host.recorded()[0].clean_environment);
        EXPECT_FALSE(host.recorded()[0].capture_stderr);
    }
}

}  // namespace
}  // namespace package::macos
