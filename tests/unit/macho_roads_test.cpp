// The two roads to Mach-O facts must agree on real files: otool and lipo (the simulated Mac's
// stand-ins, run by SystemHost) and the in-process reader of the installer's runtime host.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>

#include "packaging/macos/host.hpp"
#include "packaging/macos/install/installer_host.hpp"
#include "packaging/macos/macho.hpp"
#include "packaging/macos/macho_metadata.hpp"
#include "tests/support/macho_fixtures.hpp"
#include "tests/support/stand_in_host.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos {
namespace {

using testing::macho_fixture;
using testing::StandInHost;

// arguments go to macho_fixture to build the file. minima holds one entry per slice, so a
// universal file lists its minimum twice.
struct Fixture {
    std::string label;
    std::vector<std::string> arguments;
    std::vector<Architecture> architectures;  // as the file holds them, sorted
    std::vector<std::string> libraries;       // of the first slice
    std::vector<std::string> rpaths;          // of the first slice
    std::vector<MacVersion> minima;           // empty: another platform, which both roads refuse
    bool executable;
};

// Each Result is turned into a string so one EXPECT_EQ compares success values and error messages
// alike. A passing Status becomes "ok".
std::string text(const Status& status) { return status ? "ok" : status.error().text(); }

std::string text(const Result<LoadMetadata>& metadata) {
    if (!metadata) return metadata.error().text();
    std::string line;
    // Libraries come before run paths, each line tagged L or R, so a swap between the two lists
    // shows as a difference.
    for (const auto& library : metadata->libraries) line += "L " + library + "\n";
    for (const auto& rpath : metadata->rpaths) line += "R " + rpath + "\n";
    return line;
}

std::string text(const Result<std::vector<MacVersion>>& minima) {
    if (!minima) return minima.error().text();
    std::string line;
    for (const MacVersion& v : *minima)
        line += std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch) + " ";
    return line;
}

// The path object is a member so it lives through each whole test; the refusal test below also
// creates one before it uses the tools.
class MachoRoads : public ::testing::TestWithParam<Fixture> {
    testing::StandInPath path_;
};

TEST_P(MachoRoads, ToolsAndReaderAgree) {
    const Fixture& f = GetParam();
    const std::string path = macho_fixture(f.arguments);
    StandInHost tools;
    SystemHost system;
    // The installer's RuntimeHost is built over a SystemHost and is the in-process road compared
    // with the tools.
    installer::RuntimeHost reader(system);

    // Another platform: every query must give the same refusal text on both roads.
    if (f.minima.empty()) {
        // The tools list the libraries of any platform; only the minima must be refused on both
        // roads, and the reader refuses the whole file.
        const std::string refused = "Mach-O deployment platform is not macOS";
        EXPECT_EQ(text(tools.deployment_minima(path)), refused);
        EXPECT_EQ(text(reader.deployment_minima(path)), refused);
        EXPECT_EQ(text(reader.load_metadata(path, std::nullopt)), refused);
        EXPECT_EQ(text(reader.verify_executable(path)), refused);
        return;
    }

    // What the file holds, read once in process.
    auto slices = macho_metadata::read(path);
    ASSERT_TRUE(slices) << slices.error().text();
    ASSERT_FALSE(slices->empty());
    EXPECT_EQ(slices->front().libraries, f.libraries) << f.label;
    EXPECT_EQ(slices->front().rpaths, f.rpaths) << f.label;
    // macho_slices must count the same slices the reader returns.
    EXPECT_EQ(macho_slices(path), Result<std::size_t>(slices->size()));

    // Load metadata of the whole file and of each slice it holds.
    EXPECT_EQ(text(tools.load_metadata(path, std::nullopt)), text(reader.load_metadata(path, std::nullopt))) << f.label;
    // Metadata is compared for the whole file and for each architecture the file holds, so slice
    // selection is checked on both roads.
    for (Architecture a : f.architectures)
        EXPECT_EQ(text(tools.load_metadata(path, a)), text(reader.load_metadata(path, a))) << f.label << " " << name(a);

    auto minima = reader.deployment_minima(path);
    EXPECT_EQ(text(tools.deployment_minima(path)), text(minima)) << f.label;
    // The reader's minima must also equal the fixture's, so both roads have to be right as well as
    // agree.
    EXPECT_EQ(text(minima), text(Result<std::vector<MacVersion>>(f.minima))) << f.label;

    EXPECT_EQ(text(tools.verify_executable(path)), text(reader.verify_executable(path))) << f.label;
    // Only fixtures marked executable pass. The universal executable and the library, bundle and
    // dylib kinds expect the message instead.
    EXPECT_EQ(text(reader.verify_executable(path)), f.executable ? "ok" : "Zadar helper must be one executable Mach-O slice");

    using A = Architecture;
    // These expected sets include ones that fail for a given file, so error texts must match too.
    // {x86_64, arm64} is in a different order from the sorted architectures.
    for (const std::vector<A>& expected : std::vector<std::vector<A>>{{A::arm64}, {A::x86_64}, {A::x86_64, A::arm64}}) {
        EXPECT_EQ(text(tools.verify_architectures(path, expected)), text(reader.verify_architectures(path, expected)))
            << f.label;
    }
    // The file's own sorted architecture list must always verify.
    EXPECT_EQ(text(reader.verify_architectures(path, f.architectures)), "ok") << f.label;
}

const std::vector<std::string> SYSTEM = {"/usr/lib/libSystem.B.dylib"};

// Puts libSystem first, because every fixture's first slice lists it ahead of the requested
// libraries.
std::vector<std::string> with_system(std::vector<std::string> libraries) {
    libraries.insert(libraries.begin(), SYSTEM.front());
    return libraries;
}

using A = Architecture;

INSTANTIATE_TEST_SUITE_P(
    Fixtures, MachoRoads,
    ::testing::Values(
        Fixture{"thin arm64 executable",
                {"--dylib", "/usr/lib/libfoo.dylib", "--rpath", "@executable_path/../Frameworks"},
                {A::arm64},
                with_system({"/usr/lib/libfoo.dylib"}),
                {"@executable_path/../Frameworks"},
                {{14, 0, 0}},
                true},
        Fixture{"thin x86_64 executable", {"--arch", "x86_64"}, {A::x86_64}, SYSTEM, {}, {{14, 0, 0}}, true},
        Fixture{"universal executable with weak and re-exported libraries",
                {"--arch", "x86_64", "--arch", "arm64", "--dylib", "@rpath/libbar.dylib", "--weak-dylib",
                 "/usr/lib/libw.dylib", "--rpath", "@loader_path/../lib", "--rpath", "/opt/second"},
                {A::arm64, A::x86_64},
                with_system({"@rpath/libbar.dylib", "/usr/lib/libw.dylib"}),
                {"@loader_path/../lib", "/opt/second"},
                {{14, 0, 0}, {14, 0, 0}},
                false},
        Fixture{"the five dylib commands",
                {"--arch", "arm64", "--arch", "x86_64", "--dylib", "/usr/lib/libA.dylib", "--weak-dylib",
                 "/usr/lib/libW.dylib", "--lazy-dylib", "/usr/lib/libL.dylib", "--upward-dylib", "@rpath/libU.dylib",
                 "--reexport-dylib", "/usr/lib/libR.dylib"},
                {A::arm64, A::x86_64},
                // ld64.lld-14 writes a re-exported library twice: as a plain and as a re-export load.
                with_system({"/usr/lib/libA.dylib", "/usr/lib/libW.dylib", "/usr/lib/libR.dylib", "/usr/lib/libR.dylib",
                             "/usr/lib/libL.dylib", "@rpath/libU.dylib"}),
                {},
                {{14, 0, 0}, {14, 0, 0}},
                false},
        Fixture{"dylib", {"--kind", "dylib", "--install-name", "@rpath/libvesk.dylib", "--dylib", "/usr/lib/libz.dylib"},
                {A::arm64}, with_system({"/usr/lib/libz.dylib"}), {}, {{14, 0, 0}}, false},
        Fixture{"universal bundle", {"--kind", "bundle", "--arch", "arm64", "--arch", "x86_64"}, {A::arm64, A::x86_64},
                SYSTEM, {}, {{14, 0, 0}, {14, 0, 0}}, false},
        Fixture{"chosen minima with a patch level", {"--arch", "x86_64", "--arch", "arm64", "--minos", "13.5.1"},
                {A::arm64, A::x86_64}, SYSTEM, {}, {{13, 5, 1}, {13, 5, 1}}, false},
        Fixture{"an old minimum written as LC_VERSION_MIN_MACOSX",
                {"--arch", "x86_64", "--minos", "10.13", "--sdk", "10.14"}, {A::x86_64}, SYSTEM, {}, {{10, 13, 0}},
                true},
        Fixture{"an iOS build version", {"--platform", "ios"}, {A::arm64}, SYSTEM, {}, {}, true}),
    [](const auto& info) { return "fixture" + std::to_string(info.index); });

// A universal file the stand-ins read without llvm-lipo must still be refused where its header
// lies: a slice that runs into the next one, or an entry that names another architecture than the
// slice it points at.
TEST(MachoRoadsRefusal, MalformedUniversalHeaders) {
    testing::StandInPath path;
    const std::string bytes = testing::read_file(macho_fixture({"--arch", "x86_64", "--arch", "arm64"}));
    // Reads field `field` of record `index` as a big-endian word. The header is 8 bytes and each
    // record has five 4-byte fields, so entry(1, 2), the second record's offset, sits at 8 + 20 +
    // 8 = 36.
    const auto entry = [&bytes](int index, int field) {
        const std::size_t at = 8 + 20 * index + 4 * field;
        return std::uint32_t(std::uint8_t(bytes[at])) << 24 | std::uint32_t(std::uint8_t(bytes[at + 1])) << 16 |
               std::uint32_t(std::uint8_t(bytes[at + 2])) << 8 | std::uint32_t(std::uint8_t(bytes[at + 3]));
    };
    struct Change {
        int index, field;  // fields of an entry: CPU type, subtype, offset, size, alignment
        std::uint32_t value;
    };
    // Writes each change back big-endian at the same positions entry reads, leaving all other
    // bytes as the fixture produced them.
    const auto with = [&bytes](std::vector<Change> changes) {
        std::string changed = bytes;
        for (const Change& c : changes)
            for (int i = 0; i < 4; ++i) changed[8 + 20 * c.index + 4 * c.field + i] = char(c.value >> (24 - 8 * i));
        return changed;
    };
    // The first case sets the first size to the gap between the two offsets plus 64, so it runs 64
    // bytes into the next slice. The second swaps CPU type and subtype between the two entries.
    const struct {
        const char* label;
        std::string bytes;
    } cases[] = {
        {"overlapping slices", with({{0, 3, entry(1, 2) - entry(0, 2) + 64}})},
        {"entries naming each other's slice",
         with({{0, 0, entry(1, 0)}, {0, 1, entry(1, 1)}, {1, 0, entry(0, 0)}, {1, 1, entry(0, 1)}})},
    };
    testing::TempDir dir;
    StandInHost tools;
    for (const auto& c : cases) {
        const std::string file = dir / "universal";
        // Written with mode 0755, like an executable.
        testing::write_file(file, c.bytes, 0755);
        // Both the tools and the reader must refuse each file; only refusal is checked, not the
        // message.
        EXPECT_FALSE(tools.load_metadata(file, std::nullopt)) << c.label;
        EXPECT_FALSE(macho_metadata::read(file)) << c.label;
    }
}

}  // namespace
}  // namespace package::macos
