/*
 * Unit tests for assembling a universal macOS bundle from an arm64 and an Intel slice. The tests
 * cover recording a slice bundle's inventory on disk, comparing two slice inventories and each
 * assembly step, merging the two executables with lipo, and checking the scope of an optional
 * payload and the Sparkle framework. Inventory, payload and framework tests build real trees
 * inside a `TempDir`. The merge and payload tests run commands through a `ScriptedHost` that
 * records each invocation. Comparison tests use hand-built inventories from `arm64_slice` and
 * `intel_slice`, and table rows change one entry each, expecting the exact error sentence or "ok".
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "formats/digest.hpp"
#include "packaging/macos/build/universal.hpp"
#include "packaging/macos/native/turbo_payload.hpp"
#include "packaging/macos/signing/sparkle.hpp"
#include "tests/support/scripted_host.hpp"
#include "tests/support/sparkle_layout.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos::universal {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScriptedHost;
using testing::TempDir;
using testing::write_file;

// These are 32 bytes: four leading bytes and then 28 zeros. The inventory test expects a file
// holding them to be flagged as code, and plain text not to be.
const std::string MACHO_BYTES = std::string("\xcf\xfa\xed\xfe", 4) + std::string(28, '\0');

// This turns a `Result` into one comparable string, so EXPECT_EQ checks success and the exact
// error sentence at once and prints the actual text on mismatch.
template <typename T>
std::string error_text(const Result<T>& result) {
    return result ? "ok" : result.error().text();
}

std::string sha(const std::string& bytes) { return formats::digest::sha256_hex(bytes); }

// --- inventory --------------------------------------------------------------------------------

// A slice bundle as the app build leaves it.
class SliceBundle : public ::testing::Test {
protected:
    // The fixture builds seven entries: Contents, its MacOS and Resources directories, Info.plist,
    // the executable with mode 0755, mlx.metallib, and the alias Contents/MacOS/Resources pointing
    // at "../Resources". Several limit tests below count on this total.
    SliceBundle() : app_(dir_ / "Vesk.app") {
        write_file(at("Contents/Info.plist"), "<plist/>");
        write_file(at("Contents/MacOS/vesk"), MACHO_BYTES, 0755);
        write_file(at("Contents/Resources/mlx.metallib"), "metal");
        fs::create_directory_symlink("../Resources", at("Contents/MacOS/Resources"));
    }
    std::string at(const std::string& relative) const { return app_ + "/" + relative; }
    Result<Inventory> taken() const { return inventory(app_); }

    TempDir dir_;
    std::string app_;
};

// The Resources mode is changed first, so the inventory must read real modes. The paths come back
// in sorted order, so "Contents/MacOS/Resources" comes before "Contents/MacOS/vesk" ('R' < 'v'). A
// file entry holds digest, mode and a code flag. The alias is recorded without its target text.
TEST_F(SliceBundle, RecordsDirectoriesFilesAndTheAlias) {
    chmod(at("Contents/Resources").c_str(), 0750);
    auto entries = taken();
    ASSERT_TRUE(entries) << entries.error().text();
    std::vector<fs::path> paths;
    for (const auto& [path, entry] : *entries) paths.push_back(path);
    EXPECT_EQ(paths, (std::vector<fs::path>{"Contents", "Contents/Info.plist", "Contents/MacOS", "Contents/MacOS/Resources",
                                            "Contents/MacOS/vesk", "Contents/Resources", "Contents/Resources/mlx.metallib"}));
    EXPECT_EQ(entries->at("Contents/MacOS/vesk"), Entry(File{sha(MACHO_BYTES), 0755, true}));
    EXPECT_EQ(entries->at("Contents/Info.plist"), Entry(File{sha("<plist/>"), 0644, false}));
    EXPECT_EQ(entries->at("Contents/Resources"), Entry(Directory{0750}));
    EXPECT_EQ(entries->at("Contents/MacOS/Resources"), Entry(Alias{}));
}

TEST_F(SliceBundle, CodeSignatureAndFilesBesideContentsAreNotSeen) {
    auto before = taken();
    // Everything under _CodeSignature, at any depth, and files beside Contents leave the inventory
    // unchanged. A sibling whose name only starts with _CodeSignature is seen, so the exclusion
    // matches the exact name.
    write_file(at("Contents/_CodeSignature/CodeResources"), "sealed");
    write_file(at("Contents/_CodeSignature/deeper/x"), "x");
    write_file(at("beside"), "x");
    EXPECT_EQ(taken(), before);
    write_file(at("Contents/_CodeSignatureX"), "x");
    EXPECT_NE(taken(), before);
}

TEST_F(SliceBundle, AliasWithATrailingSlashIsTheAlias) {
    fs::remove(at("Contents/MacOS/Resources"));
    fs::create_directory_symlink("../Resources/", at("Contents/MacOS/Resources"));
    // "../Resources/" with a trailing slash still counts as the one permitted alias.
    EXPECT_EQ(error_text(taken()), "ok");
}

// An alias is accepted only when both its place and its text match. Other text at the alias path,
// any other symlink, and the alias text at another path are all refused.
TEST_F(SliceBundle, OtherLinksAreRefused) {
    const std::string refused = "Unexpected or escaping slice resource symlink";
    fs::remove(at("Contents/MacOS/Resources"));
    fs::create_directory_symlink("Resources", at("Contents/MacOS/Resources"));
    EXPECT_EQ(error_text(taken()), refused);
    fs::remove(at("Contents/MacOS/Resources"));
    fs::create_directory_symlink("../Resources", at("Contents/MacOS/Resources"));
    fs::create_symlink("Info.plist", at("Contents/Link"));
    EXPECT_EQ(error_text(taken()), refused);
    fs::remove(at("Contents/Link"));
    // The alias's text, but at another place.
    fs::create_directory_symlink("../Resources", at("Contents/Resources/Resources"));
    EXPECT_EQ(error_text(taken()), refused);
}

TEST_F(SliceBundle, HardLinkedFileIsRefused) {
    // The second name lies outside the bundle, yet the link count alone is enough to refuse the
    // file.
    ASSERT_EQ(::link(at("Contents/Info.plist").c_str(), (dir_ / "outside").c_str()), 0);
    EXPECT_EQ(error_text(taken()), "Slice payload exceeds its size boundary or has hard-linked ownership");
}

TEST_F(SliceBundle, SizeBoundaryIsCheckedBeforeReading) {
    const std::string big = at("Contents/Resources/big");
    int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // This makes a sparse file of 8 GiB plus one byte (8,589,934,593). Nothing is written, so the
    // refusal has to come from the size in metadata, not from reading the data.
    ASSERT_EQ(::ftruncate(fd, (8LL << 30) + 1), 0);
    ::close(fd);
    EXPECT_EQ(error_text(taken()), "Slice payload exceeds its size boundary or has hard-linked ownership");
}

TEST_F(SliceBundle, NonFilePayloadIsRefused) {
    // A FIFO is neither a regular file, a directory nor a symlink, so it is refused as a non-file
    // payload.
    ASSERT_EQ(::mkfifo(at("Contents/Resources/pipe").c_str(), 0644), 0);
    EXPECT_EQ(error_text(taken()), "Slice contains a non-file payload");
}

TEST_F(SliceBundle, DepthAndLengthLimits) {
    std::string deep = "Contents";
    // "Contents" plus 47 "/d" parts makes 48 components, which is accepted. One more directory
    // makes 49, which is refused. The remove_all call clears the tree before the length check.
    for (int i = 2; i <= 48; ++i) deep += "/d";
    fs::create_directories(at(deep));
    EXPECT_EQ(error_text(taken()), "ok");
    fs::create_directories(at(deep + "/d"));
    EXPECT_EQ(error_text(taken()), "Slice inventory is too large");
    fs::remove_all(at("Contents/d"));

    const std::string name(255, 'n');
    std::string longest = "Contents";
    while (longest.size() + 1 + name.size() <= 1024) longest += "/" + name;
    longest += "/" + std::string(1024 - longest.size() - 1, 'm');
    ASSERT_EQ(longest.size(), 1024u);
    write_file(at(longest), "x");
    EXPECT_EQ(error_text(taken()), "ok");
    // One more byte makes 1025, so 1024 is the longest relative path accepted.
    write_file(at(longest + "m"), "x");
    EXPECT_EQ(error_text(taken()), "Slice inventory is too large");
}

TEST_F(SliceBundle, EntryLimitCountsThePathAboutToBeExamined) {
    // Seven entries so far; the limit is 20,000.
    for (int i = 0; i < 19993; ++i) write_file(at(fmt::format("Contents/Resources/f{}", i)), "");
    EXPECT_EQ(error_text(taken()), "ok");
    write_file(at("Contents/Resources/one-more"), "");
    EXPECT_EQ(error_text(taken()), "Slice inventory is too large");
}

TEST_F(SliceBundle, MissingContentsIsAnIoError) {
    // An I/O failure carries the full path and the OS error text, not a sentence of its own.
    fs::remove_all(at("Contents"));
    EXPECT_EQ(error_text(taken()), at("Contents") + ": No such file or directory (os error 2)");
}

// --- comparisons ------------------------------------------------------------------------------

const File CODE_ARM{std::string(64, 'a'), 0755, true};
// The digests are only 64 repeated characters. The code flag, not the path, marks which entries
// the comparison treats as Mach-O.
const File CODE_INTEL{std::string(64, 'b'), 0755, true};
const File RESOURCE{std::string(64, 'c'), 0644, false};

// There are nine entries. The main executable and the runtime library are code, and the alias and
// metallib appear only here, so this is the complete arm64 side.
Inventory arm64_slice() {
    return {{"Contents", Directory{0755}},
            {"Contents/Info.plist", RESOURCE},
            {"Contents/MacOS", Directory{0755}},
            {"Contents/MacOS/Resources", Alias{}},
            {"Contents/MacOS/vesk", CODE_ARM},
            {"Contents/Frameworks", Directory{0755}},
            {"Contents/Frameworks/libsentencepiece.0.dylib", File{std::string(64, 'd'), 0644, true}},
            {"Contents/Resources", Directory{0755}},
            {"Contents/Resources/mlx.metallib", File{std::string(64, 'e'), 0644, false}}};
}

// Starting from the arm64 set, this removes the two arm64-only entries and gives both code files
// new digests. All other entries stay identical, so the unchanged pair is the passing baseline.
Inventory intel_slice() {
    Inventory x = arm64_slice();
    x.erase("Contents/MacOS/Resources");
    x.erase("Contents/Resources/mlx.metallib");
    x["Contents/MacOS/vesk"] = CODE_INTEL;
    x["Contents/Frameworks/libsentencepiece.0.dylib"] = File{std::string(64, 'f'), 0644, true};
    return x;
}

struct SliceCase {
    std::string label;
    // This may change either inventory, or both, before they are compared.
    std::function<void(Inventory& a, Inventory& x)> change;
    std::string expected;
};

class SliceComparison : public ::testing::TestWithParam<SliceCase> {};

TEST_P(SliceComparison, OnlyCodeBytesAndTheArm64MetalResourceMayDiffer) {
    Inventory a = arm64_slice();
    Inventory x = intel_slice();
    GetParam().change(a, x);
    EXPECT_EQ(error_text(compare_slices(a, x)), GetParam().expected);
}

const std::string DIFFERS = "Slice resource, license or undeclared code differs: ";
const std::string SAME_CODE = "Both slices must contain the same main and base runtime files";
const std::string METAL = "Only arm64 may carry the required MLX Metal resource";
const std::string ALIAS = "Only arm64 may carry the MLX resource alias";
const std::string INCOMPLETE = "Slice runtime inventory is incomplete";

// A resource that differs in digest or mode, a changed directory mode, or a path present on one
// side only is reported with its path. Mlx.metallib must be a non-code file on arm64 alone, and
// the alias must appear only on arm64. Code files may differ in digest but must match in mode and
// code flag and exist on both sides. A Mach-O at an undeclared path is refused even when
// identical. An identical alias elsewhere passes as an ordinary entry. Removing the metallib, the
// alias, or the library from both sides is reported as incomplete.
INSTANTIATE_TEST_SUITE_P(
    Table, SliceComparison,
    ::testing::Values(
        SliceCase{"as_built", [](Inventory&, Inventory&) {}, "ok"},
        SliceCase{"resource_differs", [](Inventory&, Inventory& x) { x["Contents/Info.plist"] = File{std::string(64, '0'), 0644, false}; },
                  DIFFERS + "Contents/Info.plist"},
        SliceCase{"resource_mode_differs", [](Inventory&, Inventory& x) { x["Contents/Info.plist"] = File{RESOURCE.sha256, 0600, false}; },
                  DIFFERS + "Contents/Info.plist"},
        SliceCase{"directory_mode_differs", [](Inventory&, Inventory& x) { x["Contents/Resources"] = Directory{0700}; },
                  DIFFERS + "Contents/Resources"},
        SliceCase{"only_in_intel", [](Inventory&, Inventory& x) { x["Contents/Resources/extra"] = RESOURCE; },
                  DIFFERS + "Contents/Resources/extra"},
        SliceCase{"only_in_arm64", [](Inventory& a, Inventory&) { a["Contents/Resources/extra"] = RESOURCE; },
                  DIFFERS + "Contents/Resources/extra"},
        SliceCase{"metal_in_intel", [](Inventory& a, Inventory& x) { x["Contents/Resources/mlx.metallib"] = a["Contents/Resources/mlx.metallib"]; },
                  METAL},
        SliceCase{"metal_is_macho", [](Inventory& a, Inventory&) { a["Contents/Resources/mlx.metallib"] = CODE_ARM; }, METAL},
        SliceCase{"metal_is_directory", [](Inventory& a, Inventory&) { a["Contents/Resources/mlx.metallib"] = Directory{0755}; }, METAL},
        SliceCase{"alias_in_intel", [](Inventory&, Inventory& x) { x["Contents/MacOS/Resources"] = Alias{}; }, ALIAS},
        SliceCase{"alias_is_directory", [](Inventory& a, Inventory&) { a["Contents/MacOS/Resources"] = Directory{0755}; }, ALIAS},
        SliceCase{"code_mode_differs", [](Inventory&, Inventory& x) { x["Contents/MacOS/vesk"] = File{CODE_INTEL.sha256, 0700, true}; },
                  SAME_CODE},
        SliceCase{"code_not_macho", [](Inventory&, Inventory& x) { x["Contents/MacOS/vesk"] = File{CODE_INTEL.sha256, 0755, false}; },
                  SAME_CODE},
        SliceCase{"code_missing_in_intel", [](Inventory&, Inventory& x) { x.erase("Contents/Frameworks/libsentencepiece.0.dylib"); },
                  SAME_CODE},
        SliceCase{"undeclared_identical_macho", [](Inventory& a, Inventory& x) { a["Contents/Helpers/tool"] = x["Contents/Helpers/tool"] = CODE_ARM; },
                  DIFFERS + "Contents/Helpers/tool"},
        SliceCase{"equal_alias_entries_elsewhere", [](Inventory& a, Inventory& x) { a["Contents/Resources/link"] = x["Contents/Resources/link"] = Alias{}; },
                  "ok"},
        SliceCase{"no_metal", [](Inventory& a, Inventory&) { a.erase("Contents/Resources/mlx.metallib"); }, INCOMPLETE},
        SliceCase{"no_alias", [](Inventory& a, Inventory&) { a.erase("Contents/MacOS/Resources"); }, INCOMPLETE},
        SliceCase{"no_library_anywhere",
                  [](Inventory& a, Inventory& x) {
                      a.erase("Contents/Frameworks/libsentencepiece.0.dylib");
                      x.erase("Contents/Frameworks/libsentencepiece.0.dylib");
                  },
                  INCOMPLETE}),
    [](const auto& info) { return info.param.label; });

TEST(AssemblyComparison, EachStepHasItsSentence) {
    const Inventory a = arm64_slice();
    const Inventory x = intel_slice();
    // A copy must equal its source entry for entry.
    EXPECT_EQ(error_text(compare_copy(a, a)), "ok");
    Inventory changed = a;
    changed["Contents/Info.plist"] = File{std::string(64, '9'), 0644, false};
    EXPECT_EQ(error_text(compare_copy(changed, a)), "Assembly copy changed the source bundle");

    // The first pair of arguments is compared with the second pair, side by side. Passing arm64
    // twice or a changed arm64 inventory means a source moved during assembly.
    EXPECT_EQ(error_text(compare_sources(a, x, a, x)), "ok");
    EXPECT_EQ(error_text(compare_sources(a, a, a, x)), "Source slices changed during assembly");
    EXPECT_EQ(error_text(compare_sources(changed, x, a, x)), "Source slices changed during assembly");

    // Only the two code files change here. The library's mode also moves from 0644 to 0755 and is
    // still accepted, so code entries are left out of this comparison.
    Inventory merged = a;
    merged["Contents/MacOS/vesk"] = File{std::string(64, '7'), 0755, true};
    merged["Contents/Frameworks/libsentencepiece.0.dylib"] = File{std::string(64, '8'), 0755, true};
    EXPECT_EQ(error_text(compare_assembly(merged, a)), "ok");
    Inventory extra = merged;
    extra["Contents/Resources/extra"] = RESOURCE;
    // A path added or removed gets the inventory sentence, while a changed entry at an existing
    // path gets the ordinary-resource sentence.
    EXPECT_EQ(error_text(compare_assembly(extra, a)), "Assembly changed the resource inventory");
    Inventory missing = merged;
    missing.erase("Contents/Info.plist");
    EXPECT_EQ(error_text(compare_assembly(missing, a)), "Assembly changed the resource inventory");
    Inventory resource = merged;
    resource["Contents/Resources"] = Directory{0700};
    EXPECT_EQ(error_text(compare_assembly(resource, a)), "Assembly changed an ordinary resource or license");
}

TEST(CodePaths, MainExecutableThenRuntimeLibrary) {
    EXPECT_EQ(code_paths(), (std::vector<fs::path>{"Contents/MacOS/vesk", "Contents/Frameworks/libsentencepiece.0.dylib"}));
}

// --- merge ------------------------------------------------------------------------------------

// A lipo that joins by concatenation and thins by copying the named input back, so the merge's
// bookkeeping is tested without Mach-O files; `-archs` answers from a table.
class Merge : public ::testing::Test {
protected:
    // The inputs have different modes, 0750 and 0755, so the output mode shows which input it was
    // taken from. The `archs_` table, keyed by path, answers `-archs` for the inputs, the output
    // and both scratch slices. The fake lipo understands three argument shapes only: `-archs`,
    // `-create` (which concatenates and writes mode 0600), and `-thin` (which writes `thinned_`
    // for that architecture). Anything else is an error.
    Merge() {
        write_file(arm_, "arm64 bytes", 0750);
        write_file(intel_, "x86_64 bytes", 0755);
        fs::create_directory(scratch_);
        archs_[arm_] = "arm64";
        archs_[intel_] = "x86_64";
        archs_[output_] = "arm64 x86_64";
        archs_[scratch_ + "/arm64.slice"] = "arm64";
        archs_[scratch_ + "/x86_64.slice"] = "x86_64";
        host_.on("/usr/bin/lipo", std::nullopt, [this](const Invocation& run) -> Result<std::string> {
            const auto& arguments = run.arguments;
            if (arguments.size() == 2 && arguments[0] == "-archs") return archs_.at(arguments[1]) + "\n";
            if (arguments.size() == 5 && arguments[0] == "-create") {
                write_file(arguments[4], read_file(arguments[1]) + read_file(arguments[2]), 0600);
                return std::string();
            }
            if (arguments.size() == 5 && arguments[1] == "-thin") {
                write_file(arguments[4], thinned_(arguments[2]));
                return std::string();
            }
            return invalid("unexpected lipo");
        });
    }

    Result<formats::json::Value> merge(std::vector<MergeInput> inputs) {
        return merge_binary(host_, inputs, output_, scratch_);
    }

    TempDir dir_;
    std::string arm_ = dir_ / "arm64-vesk";
    std::string intel_ = dir_ / "x86_64-vesk";
    std::string output_ = dir_ / "merged-0";
    std::string scratch_ = dir_ / "scratch";
    std::map<std::string, std::string> archs_;
    // By default the thin step returns the input's bytes as they are now on disk, so each slice
    // round-trips exactly. Tests replace this to simulate changed output or a changed input.
    std::function<std::string(const std::string&)> thinned_ = [this](const std::string& architecture) {
        return read_file(architecture == "arm64" ? arm_ : intel_);
    };
    ScriptedHost host_;
};

TEST_F(Merge, ReceiptNamesTheOutputAndEachProvedSlice) {
    auto receipt = merge({{Architecture::arm64, arm_}, {Architecture::x86_64, intel_}});
    ASSERT_TRUE(receipt) << receipt.error().text();
    // The output digest covers the concatenation. Each slice entry pairs an architecture with the
    // digest of its input.
    const formats::json::Value expected = {
        {"sha256", sha("arm64 bytesx86_64 bytes")},
        {"slices", {{{"architecture", "arm64"}, {"sha256", sha("arm64 bytes")}},
                    {{"architecture", "x86_64"}, {"sha256", sha("x86_64 bytes")}}}}};
    EXPECT_EQ(*receipt, expected);
    struct stat info {};
    ASSERT_EQ(::stat(output_.c_str(), &info), 0);
    // The fake lipo wrote 0600, yet 0750 is expected, which is the arm64 input's mode.
    EXPECT_EQ(info.st_mode & 07777, 0750u);
    // The thinned slices are removed from scratch after a successful merge.
    EXPECT_TRUE(fs::is_empty(scratch_));
    // The order is fixed: check each input's architecture, create, check the output, then thin
    // each slice and check it.
    EXPECT_EQ(host_.commands(), (std::vector<std::string>{
                                    "/usr/bin/lipo -archs " + arm_,
                                    "/usr/bin/lipo -archs " + intel_,
                                    "/usr/bin/lipo -create " + arm_ + " " + intel_ + " -output " + output_,
                                    "/usr/bin/lipo -archs " + output_,
                                    "/usr/bin/lipo " + output_ + " -thin arm64 -output " + scratch_ + "/arm64.slice",
                                    "/usr/bin/lipo -archs " + scratch_ + "/arm64.slice",
                                    "/usr/bin/lipo " + output_ + " -thin x86_64 -output " + scratch_ + "/x86_64.slice",
                                    "/usr/bin/lipo -archs " + scratch_ + "/x86_64.slice",
                                }));
    // The create step runs with the caller's environment, no extra variables and stderr not
    // captured.
    const Invocation& create = host_.recorded()[2];
    EXPECT_FALSE(create.clean_environment);
    EXPECT_FALSE(create.capture_stderr);
    EXPECT_TRUE(create.environment.empty());
}

TEST_F(Merge, InputsMustBeOneArm64ThenOneIntel) {
    const std::string refused = "Universal assembly needs one ordered arm64 and Intel input";
    // Wrong order, a single input, a duplicate arm64 and a third input are all refused before any
    // command runs.
    EXPECT_EQ(error_text(merge({{Architecture::x86_64, intel_}, {Architecture::arm64, arm_}})), refused);
    EXPECT_EQ(error_text(merge({{Architecture::arm64, arm_}})), refused);
    EXPECT_EQ(error_text(merge({{Architecture::arm64, arm_}, {Architecture::arm64, arm_}})), refused);
    EXPECT_EQ(error_text(merge({{Architecture::arm64, arm_}, {Architecture::x86_64, intel_}, {Architecture::x86_64, intel_}})),
              refused);
    EXPECT_TRUE(host_.recorded().empty());
}

TEST_F(Merge, InputOfTheWrongArchitectureStopsBeforeLipoCreates) {
    // The Intel input now reports arm64, so the architecture check fails before lipo creates
    // anything.
    archs_[intel_] = "arm64";
    EXPECT_EQ(error_text(merge({{Architecture::arm64, arm_}, {Architecture::x86_64, intel_}})),
              "Mach-O slices differ from the explicit architecture scope");
    EXPECT_FALSE(fs::exists(output_));
}

TEST_F(Merge, SliceThatDiffersFromItsInputIsRefusedAndLeftInPlace) {
    // Every thinned slice differs from its input. The failed merge leaves both the scratch slice
    // and the output behind.
    thinned_ = [](const std::string& architecture) { return architecture + " other"; };
    EXPECT_EQ(error_text(merge({{Architecture::arm64, arm_}, {Architecture::x86_64, intel_}})),
              "Universal output did not preserve the exact compiled slice bytes");
    EXPECT_TRUE(fs::exists(scratch_ + "/arm64.slice"));
    EXPECT_TRUE(fs::exists(output_));
}

TEST_F(Merge, InputChangedAfterItsFirstDigestIsRefused) {
    // Thinning arm64 overwrites the Intel input, so the Intel slice later reads "changed". It then
    // fails against the digest taken before create, which shows slices are compared with the first
    // digests, not with a fresh read.
    thinned_ = [this](const std::string& architecture) {
        std::string before = read_file(architecture == "arm64" ? arm_ : intel_);
        write_file(intel_, "changed");
        return before;
    };
    EXPECT_EQ(error_text(merge({{Architecture::arm64, arm_}, {Architecture::x86_64, intel_}})),
              "Universal output did not preserve the exact compiled slice bytes");
}

TEST_F(Merge, LipoFailureIsReturnedUnchanged) {
    ScriptedHost failing;
    // The answers have no trailing newline and are still accepted.
    failing.answer("/usr/bin/lipo", {"-archs", arm_}, "arm64");
    failing.answer("/usr/bin/lipo", {"-archs", intel_}, "x86_64");
    failing.fail("/usr/bin/lipo", {"-create", arm_, intel_, "-output", output_},
                 PackageError::command("/usr/bin/lipo", "exit status: 1: "));
    std::vector<MergeInput> inputs = {{Architecture::arm64, arm_}, {Architecture::x86_64, intel_}};
    // The command error text passes through without any added context.
    EXPECT_EQ(error_text(merge_binary(failing, inputs, output_, scratch_)), "/usr/bin/lipo: exit status: 1: ");
}

// --- the payload and the update framework seen by the scope check ------------------------------

TEST(TurboPayload, NoReceiptAndNoPayloadGiveNoHelpers) {
    // With neither a receipt nor a payload, no helpers are returned and no command is run.
    TempDir dir;
    write_file(dir / "Vesk.app/Contents/Info.plist", "");
    ScriptedHost host;
    auto helpers = turbo_payload::verify_bundle(host, dir / "Vesk.app");
    ASSERT_TRUE(helpers) << helpers.error().text();
    EXPECT_TRUE(helpers->empty());
    EXPECT_TRUE(host.recorded().empty());
}

TEST(TurboPayload, PayloadWithoutReceiptIsRefused) {
    // Each root is tried alone in a fresh directory, so each one triggers the refusal by itself.
    for (const std::string root :
         {"Contents/Helpers/TurboBrackwing", "Contents/Resources/TurboBrackwing", "Contents/Resources/TurboBrackwingNotices"}) {
        TempDir dir;
        const std::string app = dir / "Vesk.app";
        fs::create_directories(fs::path(app + "/" + root).parent_path());
        fs::create_symlink("nowhere", app + "/" + root);  // even a dangling link is a payload
        ScriptedHost host;
        EXPECT_EQ(error_text(turbo_payload::verify_bundle(host, app)), "Zadar payload has no signed inventory") << root;
    }
}

TEST(TurboPayload, PresentPayloadIsAudited) {
    TempDir dir;
    // Once the receipt exists it is parsed, and an empty object fails the field check.
    write_file(dir / "Vesk.app/Contents/Resources/VeskTurboPayload.json", "{}");
    ScriptedHost host;
    EXPECT_EQ(error_text(turbo_payload::verify_bundle(host, dir / "Vesk.app")),
              "Zadar payload has missing or unknown fields");
}

TEST(TurboPayload, FailureToTestForTheReceiptIsReported) {
    TempDir dir;
    // A file where the Resources folder belongs makes the receipt test fail with the OS error
    // text, rather than reporting the receipt as absent.
    write_file(dir / "Vesk.app/Contents/Resources", "a file where a folder belongs");
    ScriptedHost host;
    EXPECT_EQ(error_text(turbo_payload::verify_bundle(host, dir / "Vesk.app")), "Not a directory (os error 20)");
    write_file(dir / "Loop.app/Contents/x", "");
    // Contents/Resources pointing to itself gives a symlink loop, and that OS error is returned as
    // well.
    fs::create_symlink("Resources", dir / "Loop.app/Contents/Resources");
    EXPECT_EQ(error_text(turbo_payload::verify_bundle(host, dir / "Loop.app")),
              "Too many levels of symbolic links (os error 40)");
}

// A framework laid out as the pinned release is.
void framework(const std::string& root) { testing::lay_sparkle_framework(root, MACHO_BYTES); }

TEST(UpdateFramework, ExecutablesInTheirFixedOrder) {
    TempDir dir;
    // The app path is built from the canonical temp directory, and the expected paths below are
    // plain concatenations of it.
    const std::string app = fs::canonical(dir.path()).string() + "/Vesk.app";
    fs::create_directories(app + "/Contents");
    // When there is no Sparkle.framework, the list is empty.
    auto none = sparkle::universal_binaries(app);
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_TRUE(none->empty());

    const std::string root = app + "/Contents/Frameworks/Sparkle.framework";
    framework(root);
    auto found = sparkle::universal_binaries(app);
    ASSERT_TRUE(found) << found.error().text();
    // Five executables come back in this fixed order: the framework binary, the two XPC services,
    // the Updater app and Autoupdate.
    EXPECT_EQ(*found, (std::vector<fs::path>{root + "/Versions/B/Sparkle",
                                             root + "/Versions/B/XPCServices/Installer.xpc/Contents/MacOS/Installer",
                                             root + "/Versions/B/XPCServices/Downloader.xpc/Contents/MacOS/Downloader",
                                             root + "/Versions/B/Updater.app/Contents/MacOS/Updater",
                                             root + "/Versions/B/Autoupdate"}));
}

struct FrameworkCase {
    std::string label;
    std::function<void(const std::string& root)> change;
    // Only the first "{root}" is replaced, by `root` in the test body below.
    std::string expected;  // "{root}" stands for the framework path
};

class UpdateFrameworkRefusal : public ::testing::TestWithParam<FrameworkCase> {};

TEST_P(UpdateFrameworkRefusal, HasItsSentence) {
    TempDir dir;
    const std::string app = dir / "Vesk.app";
    const std::string root = app + "/Contents/Frameworks/Sparkle.framework";
    framework(root);
    GetParam().change(root);
    std::string expected = GetParam().expected;
    if (auto at = expected.find("{root}"); at != std::string::npos) expected.replace(at, 6, root);
    EXPECT_EQ(error_text(sparkle::universal_binaries(app)), expected);
}

// A framework directory that is itself a symlink, or whose Info.plist names another version, is
// refused. So is a missing binary or Updater.app, and Versions/Current pointing at A. When Current
// is a real directory, reading it as a link fails with EINVAL, and that error is returned with its
// path. An executable replaced by a symlink, or by a shell script, gets the same regular-file
// sentence.
INSTANTIATE_TEST_SUITE_P(
    Table, UpdateFrameworkRefusal,
    ::testing::Values(
        FrameworkCase{"framework_is_a_link",
                      [](const std::string& root) {
                          fs::rename(root, root + ".real");
                          fs::create_directory_symlink(root + ".real", root);
                      },
                      "Sparkle framework must be a regular bundle directory"},
        FrameworkCase{"other_version",
                      [](const std::string& root) {
                          write_file(root + "/Versions/B/Resources/Info.plist",
                                     "<dict><key>CFBundleIdentifier</key><string>org.sparkle-project.Sparkle</string>"
                                     "<key>CFBundleShortVersionString</key><string>2.9.0</string>"
                                     "<key>CFBundleVersion</key><string>2064</string></dict>");
                      },
                      "Sparkle framework is not the pinned release"},
        FrameworkCase{"no_binary", [](const std::string& root) { fs::remove(root + "/Versions/B/Sparkle"); },
                      "Sparkle framework has no binary"},
        FrameworkCase{"no_updater", [](const std::string& root) { fs::remove_all(root + "/Versions/B/Updater.app"); },
                      "Sparkle framework has no Versions/B/Updater.app"},
        FrameworkCase{"current_elsewhere",
                      [](const std::string& root) {
                          fs::remove(root + "/Versions/Current");
                          fs::create_directory_symlink("A", root + "/Versions/Current");
                      },
                      "Sparkle framework has an unexpected layout"},
        FrameworkCase{"current_not_a_link",
                      [](const std::string& root) {
                          fs::remove(root + "/Versions/Current");
                          fs::create_directory(root + "/Versions/Current");
                      },
                      "{root}/Versions/Current: Invalid argument (os error 22)"},
        FrameworkCase{"executable_replaced_by_a_link",
                      [](const std::string& root) {
                          fs::rename(root + "/Versions/B/Autoupdate", root + "/Versions/B/Autoupdate.real");
                          fs::create_symlink("Autoupdate.real", root + "/Versions/B/Autoupdate");
                      },
                      "Sparkle executable must be a regular file"},
        FrameworkCase{"executable_not_macho",
                      [](const std::string& root) { write_file(root + "/Versions/B/Autoupdate", "#!/bin/sh\n", 0755); },
                      "Sparkle executable must be a regular file"}),
    [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace package::macos::universal
