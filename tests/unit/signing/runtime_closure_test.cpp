/*
 * Tests the macOS packaging checks: the runtime dependency walk from a bundle executable,
 * `system_path`, the deployment minimum checks, the readiness-probe receipt parser and the
 * installer helper scope. `LoaderHost` extends `ScriptedHost`. It answers load metadata and
 * deployment minima from maps and records every metadata query. The `Closure` fixture builds a
 * bundle under a canonicalized temporary directory and registers metadata for each binary it
 * writes; `Deployment` and `Probe` build on it. The helper-scope tests instead script `lipo` and
 * `otool` output on a plain `ScriptedHost`. Most cases compare the exact error text, so any change
 * of wording in the checked code must be made here too.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "packaging/macos/files.hpp"
#include "packaging/macos/signing/runtime_closure.hpp"
#include "tests/support/scripted_host.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedHost;
using testing::TempDir;
using testing::write_file;

// Thirty-two bytes: four fixed bytes followed by 28 zeros. `macho()` and `outside()` write them
// with mode 0755, and `PlainFileInsideIsNotABundledBinary` shows that file content, not registered
// metadata, decides whether a file counts as a binary.
const std::string MACHO_BYTES = std::string("\xcf\xfa\xed\xfe", 4) + std::string(28, '\0');

// Answers load metadata and deployment minima from tables, and counts what it was asked.
class LoaderHost : public ScriptedHost {
public:
    // Keyed by the absolute path the walk asks for; because `base_` is canonical, the fixture's
    // keys match the canonical paths the walk resolves to.
    std::map<std::string, LoadMetadata> metadata;
    // A path without an entry gets 14.0.0, which equals the bundle minimum the deployment tests
    // expect, so only entries a test sets can fail that check.
    std::map<std::string, std::vector<MacVersion>> minima;
    // Every `load_metadata` call in order, with the architecture it carried, including calls that
    // end in an error.
    std::vector<std::pair<std::string, std::optional<Architecture>>> asked;

    // The query is recorded before the lookup, so a failed lookup still counts as one read.
    Result<LoadMetadata> load_metadata(const std::string& path, std::optional<Architecture> architecture) override {
        asked.emplace_back(path, architecture);
        auto found = metadata.find(path);
        // `EdgesOfTheWalk` expects this exact text after erasing the executable's entry.
        if (found == metadata.end()) return invalid("Mach-O dependency metadata is missing");
        return found->second;
    }
    Result<std::vector<MacVersion>> deployment_minima(const std::string& path) override {
        auto found = minima.find(path);
        // Default of a single slice at 14.0.0, e.g. the `equal` case of `BinaryMinimum` passes
        // with this same value.
        if (found == minima.end()) return std::vector<MacVersion>{{14, 0, 0}};
        return found->second;
    }
};

// Maps success to "ok" so that passing and failing outcomes are compared as plain strings in one
// `EXPECT_EQ`.
std::string error_text(const Status& status) { return status ? "ok" : status.error().text(); }

// Same for results that carry a value; the value itself is discarded.
template <typename T>
std::string error_text(const Result<T>& result) {
    return result ? "ok" : result.error().text();
}

// An absolute name under /usr/lib, which `system_path` accepts, so the walk does not look for it
// inside the bundle.
constexpr std::string_view SYSTEM = "/usr/lib/libSystem.B.dylib";
// An @rpath name, which resolves only through the run paths listed in the loader's metadata.
constexpr std::string_view LIBRARY = "@rpath/libsentencepiece.0.dylib";

// A bundle with its executable and a Frameworks folder, under a canonical temporary directory.
class Closure : public ::testing::Test {
protected:
    // Members initialize in declaration order, so `dir_` exists before `base_` canonicalizes it.
    // Canonicalizing keeps expected paths equal to the walk's resolved paths when the temporary
    // directory is reached through a link. The body runs after `host_` is built, so every fixture
    // starts with an executable that links only `SYSTEM`.
    Closure() : base_(fs::canonical(dir_.path()).string()), app_(base_ + "/Vesk.app") {
        macho("Contents/MacOS/vesk");
    }

    // Joins with a slash and does no normalization; callers pass clean relative paths.
    std::string at(const std::string& relative) const { return app_ + "/" + relative; }
    std::string executable() const { return at("Contents/MacOS/vesk"); }

    // A Mach-O file in the bundle that links only the system library.
    std::string macho(const std::string& relative) {
        // Parent folders are created as needed, as the nested A and B folders in
        // `LoaderPathIsTheCanonicalFolderOfTheLibrary` rely on.
        write_file(at(relative), MACHO_BYTES, 0755);
        // Links `SYSTEM` only and has no run paths, so a library added this way ends the walk
        // unless a later `links()` call replaces its entry.
        host_.metadata[at(relative)] = {{std::string(SYSTEM)}, {}};
        return at(relative);
    }
    std::string outside(const std::string& name) {
        // Writes beside the bundle rather than inside it, and registers no metadata for the file.
        write_file(base_ + "/" + name, MACHO_BYTES, 0755);
        return base_ + "/" + name;
    }
    // Replaces any earlier entry; the order of both lists is kept, and run-path order decides
    // which candidate is found first.
    void links(const std::string& path, std::vector<std::string> libraries, std::vector<std::string> rpaths = {}) {
        host_.metadata[path] = {std::move(libraries), std::move(rpaths)};
    }

    // Walks from the fixture's executable with the bundle as root; no architecture unless a test
    // passes one.
    Result<PathSet> walk(std::optional<Architecture> architecture = std::nullopt) {
        return verify_runtime_root(host_, executable(), app_, architecture);
    }

    TempDir dir_;
    std::string base_;
    std::string app_;
    LoaderHost host_;
};

// Both names are system paths, so neither is resolved or read; the Foundation path has no metadata
// entry and the walk still succeeds.
TEST_F(Closure, SystemLibrariesOnlyGiveTheExecutableAlone) {
    links(executable(), {std::string(SYSTEM), "/System/Library/Frameworks/Foundation.framework/Versions/C/Foundation"});
    auto closure = walk();
    ASSERT_TRUE(closure) << closure.error().text();
    EXPECT_EQ(*closure, PathSet{executable()});
}

// @executable_path is the folder of the executable, Contents/MacOS, so ../Frameworks reaches the
// library written there.
TEST_F(Closure, RunPathIntoFrameworksIsFollowed) {
    const std::string library = macho("Contents/Frameworks/libsentencepiece.0.dylib");
    links(executable(), {std::string(SYSTEM), std::string(LIBRARY)}, {"@executable_path/../Frameworks"});
    auto closure = walk();
    ASSERT_TRUE(closure) << closure.error().text();
    EXPECT_EQ(*closure, (PathSet{executable(), library}));
}

// Run paths are tried in order: `base_` comes first and holds a copy, so the walk fails even
// though a bundle copy is reachable by the second run path.
TEST_F(Closure, OutsideCopyFoundFirstIsPreferredAndRefused) {
    macho("Contents/Frameworks/libsentencepiece.0.dylib");
    outside("libsentencepiece.0.dylib");
    links(executable(), {std::string(LIBRARY)}, {base_, "@executable_path/../Frameworks"});
    EXPECT_EQ(error_text(walk()), "Runtime dependency prefers an external path: @rpath/libsentencepiece.0.dylib");
}

// With the bundle run path first, the later outside copy is not taken as the resolution and the
// walk passes.
TEST_F(Closure, OutsideCopyAfterTheBundleMatchIsIgnored) {
    macho("Contents/Frameworks/libsentencepiece.0.dylib");
    outside("libsentencepiece.0.dylib");
    links(executable(), {std::string(LIBRARY)}, {"@executable_path/../Frameworks", base_});
    EXPECT_EQ(error_text(walk()), "ok");
}

// Both run paths reach a distinct bundle file of the same name, and the count of 2 is reported
// rather than picking one.
TEST_F(Closure, TwoBundleLocalCandidatesAreRefused) {
    macho("Contents/Frameworks/libsentencepiece.0.dylib");
    macho("Contents/Resources/libsentencepiece.0.dylib");
    links(executable(), {std::string(LIBRARY)}, {"@executable_path/../Frameworks", "@executable_path/../Resources"});
    EXPECT_EQ(error_text(walk()), "Expected one bundle-local dependency @rpath/libsentencepiece.0.dylib, found 2");
}

// Libraries is a link to Frameworks, and @loader_path of the executable is Contents/MacOS. Both
// run paths therefore reach one canonical file, which is counted once and appears once in the
// closure.
TEST_F(Closure, TwoRunPathsReachingOneFileThroughALinkPass) {
    const std::string library = macho("Contents/Frameworks/libsentencepiece.0.dylib");
    fs::create_directory_symlink("Frameworks", at("Contents/Libraries"));
    links(executable(), {std::string(LIBRARY)}, {"@executable_path/../Frameworks", "@loader_path/../Libraries"});
    auto closure = walk();
    ASSERT_TRUE(closure) << closure.error().text();
    EXPECT_EQ(*closure, (PathSet{executable(), library}));
}

// Where a file lies is judged by its link target: the bundle entry points beside the bundle and is
// refused as external.
TEST_F(Closure, LinkInsideTheBundleToAnOutsideFileCountsAsOutside) {
    fs::create_directories(at("Contents/Frameworks"));
    fs::create_symlink(outside("libsentencepiece.0.dylib"), at("Contents/Frameworks/libsentencepiece.0.dylib"));
    links(executable(), {std::string(LIBRARY)}, {"@executable_path/../Frameworks"});
    EXPECT_EQ(error_text(walk()), "Runtime dependency prefers an external path: @rpath/libsentencepiece.0.dylib");
}

// The name begins with /usr/lib, but the two parent steps climb back to the root and then into
// `base_`. It is therefore not a system path; it resolves to the outside file and is refused.
TEST_F(Closure, AbsoluteNameClimbingOutOfTheSystemFolderIsNotASystemPath) {
    outside("x.dylib");
    const std::string name = "/usr/lib/../.." + base_ + "/x.dylib";
    links(executable(), {name});
    EXPECT_EQ(error_text(walk()), "Runtime dependency prefers an external path: " + name);
}

// One case of a name that must resolve to no bundle file; `label` names the generated test.
struct Unresolved {
    std::string label;
    std::string name;
    std::vector<std::string> rpaths;
};

class UnresolvedName : public Closure, public ::testing::WithParamInterface<Unresolved> {};

// The library exists in Frameworks, yet each case must report zero matches. No run paths gives
// nothing to expand; a relative run path or a bare name is not searched; a folder is not a match;
// an unknown @ form is not expanded.
TEST_P(UnresolvedName, FailsWithTheCountZero) {
    macho("Contents/Frameworks/libsentencepiece.0.dylib");
    links(executable(), {GetParam().name}, GetParam().rpaths);
    EXPECT_EQ(error_text(walk()), fmt::format("Expected one bundle-local dependency {}, found 0", GetParam().name));
}

INSTANTIATE_TEST_SUITE_P(
    Names, UnresolvedName,
    ::testing::Values(Unresolved{"missing", "@rpath/libmissing.dylib", {"@executable_path/../Frameworks"}},
                      Unresolved{"no_run_paths", std::string(LIBRARY), {}},
                      Unresolved{"relative_run_path", std::string(LIBRARY), {"../Frameworks"}},
                      Unresolved{"relative_name", "libsentencepiece.0.dylib", {"@executable_path/../Frameworks"}},
                      Unresolved{"directory", "@executable_path/../Frameworks", {}},
                      Unresolved{"unknown_at_form", "@loader_path_x/libsentencepiece.0.dylib", {}}),
    [](const auto& info) { return info.param.label; });

// @loader_path of the first library is its canonical folder Frameworks/A, so ../B reaches
// Frameworks/B. Through the link it would be Contents/First/.., that is Contents/B, which does not
// exist.
TEST_F(Closure, LoaderPathIsTheCanonicalFolderOfTheLibrary) {
    const std::string first = macho("Contents/Frameworks/A/libfirst.dylib");
    const std::string second = macho("Contents/Frameworks/B/libsecond.dylib");
    fs::create_directory_symlink("Frameworks/A", at("Contents/First"));
    links(executable(), {"@executable_path/../First/libfirst.dylib"});
    links(first, {"@loader_path/../B/libsecond.dylib"});
    auto closure = walk();
    ASSERT_TRUE(closure) << closure.error().text();
    EXPECT_EQ(*closure, (PathSet{executable(), first, second}));
}

// The shared library is reached from both a and b but read once. The four reads are the
// executable, a, b and shared, and each one carries the requested architecture.
TEST_F(Closure, LibraryReachedTwiceIsReadOnceAndTheArchitectureIsPassedOn) {
    const std::string a = macho("Contents/Frameworks/liba.dylib");
    const std::string b = macho("Contents/Frameworks/libb.dylib");
    const std::string shared = macho("Contents/Frameworks/libshared.dylib");
    links(executable(), {"@rpath/liba.dylib", "@rpath/libb.dylib"}, {"@executable_path/../Frameworks"});
    links(a, {"@loader_path/libshared.dylib"});
    links(b, {"@loader_path/libshared.dylib"});
    auto closure = walk(Architecture::x86_64);
    ASSERT_TRUE(closure) << closure.error().text();
    EXPECT_EQ(closure->size(), 4u);
    std::map<std::string, int> reads;
    for (const auto& [path, architecture] : host_.asked) {
        ++reads[path];
        EXPECT_EQ(architecture, Architecture::x86_64) << path;
    }
    EXPECT_EQ(reads[shared], 1);
    EXPECT_EQ(host_.asked.size(), 4u);
}

class ClosureLimit : public Closure, public ::testing::WithParamInterface<std::size_t> {};

// The limit counts the executable too: 63 libraries make 64 binaries and pass, while 64 make 65
// and fail.
TEST_P(ClosureLimit, AllowsSixtyFourBinaries) {
    const std::size_t libraries = GetParam();
    std::vector<std::string> names;
    for (std::size_t i = 0; i < libraries; ++i) {
        macho(fmt::format("Contents/Frameworks/lib{}.dylib", i));
        names.push_back(fmt::format("@rpath/lib{}.dylib", i));
    }
    links(executable(), names, {"@executable_path/../Frameworks"});
    const bool fits = libraries + 1 <= 64;
    EXPECT_EQ(error_text(walk()), fits ? "ok" : "Bundled runtime dependency limit exceeded");
}

INSTANTIATE_TEST_SUITE_P(Counts, ClosureLimit, ::testing::Values(63, 64));

// Metadata is registered for the text file, so the refusal comes from its content and not from a
// failed lookup.
TEST_F(Closure, PlainFileInsideIsNotABundledBinary) {
    write_file(at("Contents/Frameworks/libtext.dylib"), "not a binary");
    links(executable(), {"@executable_path/../Frameworks/libtext.dylib"});
    host_.metadata[at("Contents/Frameworks/libtext.dylib")] = {{std::string(SYSTEM)}, {}};
    EXPECT_EQ(error_text(walk()), "Runtime dependency is not a bundled Mach-O binary");
}

// The start of the walk must itself lie inside the root, even with metadata registered for it.
TEST_F(Closure, ExecutableOutsideTheRootIsNotABundledBinary) {
    const std::string elsewhere = outside("tool");
    host_.metadata[elsewhere] = {{std::string(SYSTEM)}, {}};
    EXPECT_EQ(error_text(verify_runtime_root(host_, elsewhere, app_, std::nullopt)),
              "Runtime dependency is not a bundled Mach-O binary");
}

TEST_F(Closure, EdgesOfTheWalk) {
    // "/" has no parent folder to serve as the executable directory.
    EXPECT_EQ(error_text(verify_runtime_root(host_, "/", app_, std::nullopt)), "Missing executable directory");
    // A root that does not exist fails with the operating system's error text, prefixed by the
    // path.
    EXPECT_EQ(error_text(verify_runtime_root(host_, executable(), base_ + "/absent", std::nullopt)),
              base_ + "/absent: No such file or directory (os error 2)");
    // Without metadata for the start, the host's own error is returned unchanged.
    host_.metadata.erase(executable());
    EXPECT_EQ(error_text(walk()), "Mach-O dependency metadata is missing");
}

// The bundle is opened through a link and with a trailing slash. The first query must still be the
// canonical executable with no architecture, showing the path is canonicalized before the walk
// begins.
TEST_F(Closure, AppClosureStartsAtTheMainExecutableOfTheCanonicalBundle) {
    const std::string library = macho("Contents/Frameworks/libsentencepiece.0.dylib");
    links(executable(), {std::string(LIBRARY)}, {"@executable_path/../Frameworks"});
    fs::create_directory_symlink(app_, base_ + "/Linked.app");
    EXPECT_EQ(error_text(verify_runtime_closure(host_, base_ + "/Linked.app/")), "ok");
    ASSERT_FALSE(host_.asked.empty());
    EXPECT_EQ(host_.asked.front(), (std::pair<std::string, std::optional<Architecture>>{executable(), std::nullopt}));
    EXPECT_EQ(error_text(verify_runtime_closure(host_, base_ + "/None.app")),
              base_ + "/None.app: No such file or directory (os error 2)");
}

// Prefixes are matched component by component: an empty component as in /usr//lib is accepted,
// LibraryX and libexec are not prefixes, and a parent step, a relative path or an @ form is
// refused.
TEST(SystemPath, ComponentWisePrefixWithoutParentSteps) {
    EXPECT_TRUE(system_path("/usr/lib/libc++.1.dylib"));
    EXPECT_TRUE(system_path("/usr//lib/libz.dylib"));
    EXPECT_TRUE(system_path("/System/Library/Frameworks/AppKit.framework/AppKit"));
    EXPECT_FALSE(system_path("/usr/libexec/x"));
    EXPECT_FALSE(system_path("/usr/lib/../../tmp/x.dylib"));
    EXPECT_FALSE(system_path("/System/LibraryX/x"));
    EXPECT_FALSE(system_path("usr/lib/x"));
    EXPECT_FALSE(system_path("@loader_path/../Frameworks"));
}

// --- deployment -------------------------------------------------------------------------------

const std::string PLIST = "<plist><dict><key>LSMinimumSystemVersion</key><string>14.0</string></dict></plist>";

// Writes an Info.plist that declares 14.0, so the file-level check passes and the `plutil` answer
// decides the outcome.
class Deployment : public Closure {
protected:
    Deployment() { write_file(at("Contents/Info.plist"), PLIST); }

    // The answer is tied to this exact argument list, so the deployment check must run `plutil`
    // with these arguments on the bundle's Info.plist.
    void plutil(std::string answer) {
        host_.answer("/usr/bin/plutil",
                     {"-extract", "LSMinimumSystemVersion", "raw", "-o", "-", at("Contents/Info.plist")},
                     std::move(answer));
    }
};

struct PlutilCase {
    std::string label;
    std::string answer;
    bool accepted;
};

class PlutilAnswer : public Deployment, public ::testing::WithParamInterface<PlutilCase> {};

// Only trailing CR and LF are stripped: "14.0\r\n\r\n" becomes "14.0" and passes. Spaces, a third
// version part, extra lines or empty output leave something other than "14.0".
TEST_P(PlutilAnswer, OnlyTrailingLineEndsAreRemoved) {
    plutil(GetParam().answer);
    EXPECT_EQ(error_text(verify_deployment(host_, app_)),
              GetParam().accepted ? "ok" : "Bundle minimum macOS version must be 14.0");
}

INSTANTIATE_TEST_SUITE_P(Answers, PlutilAnswer,
                         ::testing::Values(PlutilCase{"bare", "14.0", true}, PlutilCase{"line_feed", "14.0\n", true},
                                           PlutilCase{"crlf_twice", "14.0\r\n\r\n", true},
                                           PlutilCase{"three_parts", "14.0.0\n", false},
                                           PlutilCase{"leading_space", " 14.0\n", false},
                                           PlutilCase{"trailing_space", "14.0 \n", false},
                                           PlutilCase{"trailing_text", "14.0\nextra\n", false},
                                           PlutilCase{"empty", "", false}),
                         [](const auto& info) { return info.param.label; });

// Exactly one command runs; it adds no environment, does not clear the inherited one and does not
// capture standard error.
TEST_F(Deployment, PlutilRunsPlainlyOnTheInfoPlist) {
    plutil("14.0\n");
    ASSERT_EQ(error_text(verify_deployment(host_, app_)), "ok");
    ASSERT_EQ(host_.recorded().size(), 1u);
    const Invocation& run = host_.recorded().front();
    EXPECT_TRUE(run.environment.empty());
    EXPECT_FALSE(run.clean_environment);
    EXPECT_FALSE(run.capture_stderr);
}

// The declared minimum in the file is checked first: 13.0 and an absent key are refused without
// running any command. A lone non-UTF-8 byte and a removed file give errors prefixed by the plist
// path.
TEST_F(Deployment, DeclaredMinimumIsCheckedBeforePlutil) {
    write_file(at("Contents/Info.plist"), "<dict><key>LSMinimumSystemVersion</key><string>13.0</string></dict>");
    EXPECT_EQ(error_text(verify_deployment(host_, app_)), "Bundle minimum macOS version must be 14.0");
    write_file(at("Contents/Info.plist"), "<dict></dict>");
    EXPECT_EQ(error_text(verify_deployment(host_, app_)), "Bundle must declare exactly one minimum macOS version");
    EXPECT_TRUE(host_.recorded().empty());
    write_file(at("Contents/Info.plist"), "\xff");
    EXPECT_EQ(error_text(verify_deployment(host_, app_)), at("Contents/Info.plist") + ": stream did not contain valid UTF-8");
    fs::remove(at("Contents/Info.plist"));
    EXPECT_EQ(error_text(verify_deployment(host_, app_)),
              at("Contents/Info.plist") + ": No such file or directory (os error 2)");
}

// A failing `plutil` run returns its error unchanged, with no added context.
TEST_F(Deployment, PlutilFailureIsReturnedUnchanged) {
    host_.fail("/usr/bin/plutil", {"-extract", "LSMinimumSystemVersion", "raw", "-o", "-", at("Contents/Info.plist")},
               PackageError::command("/usr/bin/plutil", "exit status: 1: "));
    EXPECT_EQ(error_text(verify_deployment(host_, app_)), "/usr/bin/plutil: exit status: 1: ");
}

struct MinimumCase {
    std::string label;
    std::vector<MacVersion> minima;
    bool accepted;
};

class BinaryMinimum : public Deployment, public ::testing::WithParamInterface<MinimumCase> {};

// Every slice's minimum must be at most 14.0.0. With slices 13.0.0 and 14.1.0 the second fails the
// check. Naming the library as optional excuses it in every case.
TEST_P(BinaryMinimum, NoSliceMayNeedANewerMacUnlessExcused) {
    plutil("14.0\n");
    const std::string library = macho("Contents/Frameworks/libsentencepiece.0.dylib");
    host_.minima[library] = GetParam().minima;
    EXPECT_EQ(error_text(verify_deployment(host_, app_)),
              GetParam().accepted ? "ok" : "Bundled Mach-O requires a newer macOS than 14.0: " + library);
    EXPECT_EQ(error_text(verify_deployment_with_optional(host_, app_, {library})), "ok");
}

INSTANTIATE_TEST_SUITE_P(
    Minima, BinaryMinimum,
    ::testing::Values(MinimumCase{"equal", {{14, 0, 0}}, true}, MinimumCase{"older", {{13, 5, 0}}, true},
                      MinimumCase{"patch_newer", {{14, 0, 1}}, false}, MinimumCase{"major_newer", {{15, 0, 0}}, false},
                      MinimumCase{"second_slice_newer", {{13, 0, 0}, {14, 1, 0}}, false}),
    [](const auto& info) { return info.param.label; });

// --- readiness probe ---------------------------------------------------------------------------

class Probe : public Closure {
protected:
    // Each probe test starts with the library present in the bundle's Frameworks folder.
    Probe() { library_ = macho("Contents/Frameworks/libsentencepiece.0.dylib"); }
    // Builds a receipt line: the key, an equals sign, and a JSON array holding one path string.
    std::string receipt(const std::string& path) const { return "VESK_RUNTIME_LIBRARIES=[\"" + path + "\"]"; }
    std::string library_;
};

// The receipt line is found among other lines with CRLF endings, and a later line holding only the
// key, with no equals sign, is not counted as a second receipt.
TEST_F(Probe, ReceiptAmongOtherLinesPasses) {
    const std::string output = "starting\r\n" + receipt(library_) + "\r\nready\nVESK_RUNTIME_LIBRARIES\n";
    EXPECT_EQ(error_text(verify_loaded_runtime(output, app_)), "ok");
}

// A reported path through a link to the bundle canonicalizes to the bundle copy and passes.
TEST_F(Probe, ReportedPathThroughALinkToTheBundleCopyPasses) {
    fs::create_directory_symlink(app_, base_ + "/Alias.app");
    EXPECT_EQ(error_text(verify_loaded_runtime(receipt(base_ + "/Alias.app/Contents/Frameworks/libsentencepiece.0.dylib"), app_)), "ok");
}

// Each output must fail with its message. A leading space means no receipt line is found; trailing
// text or a non-string array is malformed; spaces around an empty array still parse, but zero
// entries, like two, is the wrong count. A relative path, a different file name, a copy outside
// the bundle and a path that does not exist are each refused in turn.
TEST_F(Probe, Refusals) {
    const std::string copy = outside("libsentencepiece.0.dylib");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "Readiness probe must return one loaded-library receipt"},
        {" " + receipt(library_), "Readiness probe must return one loaded-library receipt"},
        {receipt(library_) + "\n" + receipt(library_), "Readiness probe must return one loaded-library receipt"},
        {"VESK_RUNTIME_LIBRARIES=", "Malformed loaded-library receipt"},
        {"VESK_RUNTIME_LIBRARIES={}", "Malformed loaded-library receipt"},
        {"VESK_RUNTIME_LIBRARIES=[1]", "Malformed loaded-library receipt"},
        {receipt(library_) + " x", "Malformed loaded-library receipt"},
        {"VESK_RUNTIME_LIBRARIES= [] ", "Loaded-library receipt has an unexpected number of images"},
        {"VESK_RUNTIME_LIBRARIES=[\"" + library_ + "\",\"" + library_ + "\"]",
         "Loaded-library receipt has an unexpected number of images"},
        {receipt("Contents/Frameworks/libsentencepiece.0.dylib"), "Loaded runtime image has no absolute path"},
        {receipt(at("Contents/Frameworks/libsentencepiece.dylib")), "Expected one loaded libsentencepiece.0.dylib, found 0"},
        {receipt(copy), "Readiness probe loaded a runtime library from outside its bundle"},
        {receipt(base_ + "/absent/libsentencepiece.0.dylib"),
         base_ + "/absent/libsentencepiece.0.dylib: No such file or directory (os error 2)"},
    };
    // Streams the output with any mismatch so a failing case can be identified.
    for (const auto& [output, message] : cases) EXPECT_EQ(error_text(verify_loaded_runtime(output, app_)), message) << output;
}

TEST_F(Probe, NulInTheReportedPathCannotCutItShortToTheBundleCopy) {
    const std::string output = "VESK_RUNTIME_LIBRARIES=[\"" + library_ + "\\u0000/elsewhere/libsentencepiece.0.dylib\"]";
    auto result = verify_loaded_runtime(output, app_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), PackageError::Kind::Io);
}

TEST_F(Probe, MissingBundleCopyIsAnIoError) {
    // With the bundle copy removed, the receipt fails on the filesystem error for that path.
    fs::remove(library_);
    EXPECT_EQ(error_text(verify_loaded_runtime(receipt(library_), app_)),
              library_ + ": No such file or directory (os error 2)");
}

// --- helper scope -----------------------------------------------------------------------------

std::string otool_section(const std::string& header, const std::string& minimum, const std::vector<std::string>& libraries,
                          const std::vector<std::string>& rpaths) {
    // Builds text shaped like `otool -l` output: a header line, load command 0 carrying the
    // minimum, then one LC_LOAD_DYLIB per library and one LC_RPATH per run path, numbered on from
    // 1. For example, one library and one run path give load commands 0, 1 and 2.
    std::string text = header + "\nLoad command 0\n      cmd LC_BUILD_VERSION\n  cmdsize 32\n platform 1\n    minos " +
                       minimum + "\n      sdk 14.0\n";
    int index = 1;
    for (const auto& library : libraries)
        text += fmt::format("Load command {}\n          cmd LC_LOAD_DYLIB\n      cmdsize 56\n         name {} (offset 24)\n",
                            index++, library);
    for (const auto& rpath : rpaths)
        text += fmt::format("Load command {}\n          cmd LC_RPATH\n      cmdsize 32\n         path {} (offset 12)\n",
                            index++, rpath);
    return text;
}

struct HelperCase {
    std::string label;
    std::string minimum;
    std::vector<std::string> libraries;
    std::vector<std::string> rpaths;
    std::string expected;
};

class HelperScope : public ::testing::TestWithParam<HelperCase> {};

// Only `lipo` and `otool` are scripted, with `lipo` reporting arm64 alone. Passing false for the
// last argument makes a single slice acceptable.
TEST_P(HelperScope, SystemLibrariesAndTheProductMinimumOnly) {
    const HelperCase& c = GetParam();
    TempDir dir;
    const std::string helper = dir / "helper";
    write_file(helper, MACHO_BYTES, 0755);
    ScriptedHost host;
    host.answer("/usr/bin/lipo", {"-archs", helper}, "arm64\n");
    host.answer("/usr/bin/otool", {"-arch", "all", "-l", helper}, otool_section(helper + ":", c.minimum, c.libraries, c.rpaths));
    EXPECT_EQ(error_text(replacement::helper_runtime_scope(host, helper, false)), c.expected);
}

// The shared refusal text for any helper that reaches beyond system libraries.
const std::string LOCAL = "Installer helper must use only macOS system runtime libraries";

// A minimum above 14.0 is refused; a run path into a system folder is allowed; an @loader_path run
// path or a bundled library is refused; a name climbing out of /usr/lib by a parent step is
// refused.
INSTANTIATE_TEST_SUITE_P(
    Helpers, HelperScope,
    ::testing::Values(
        HelperCase{"system_only", "14.0", {std::string(SYSTEM), "/System/Library/Frameworks/AppKit.framework/AppKit"}, {}, "ok"},
        HelperCase{"older_minimum", "13.0", {std::string(SYSTEM)}, {}, "ok"},
        HelperCase{"newer_minimum", "14.0.1", {std::string(SYSTEM)}, {}, "Installer helper requires macOS newer than 14.0"},
        HelperCase{"bundled_library", "14.0", {std::string(SYSTEM), "@rpath/libx.dylib"}, {}, LOCAL},
        HelperCase{"run_path", "14.0", {std::string(SYSTEM)}, {"@loader_path/../Frameworks"}, LOCAL},
        HelperCase{"system_run_path", "14.0", {std::string(SYSTEM)}, {"/usr/lib/swift"}, "ok"},
        HelperCase{"climbing_out", "14.0", {"/usr/lib/../local/lib/libx.dylib"}, {}, LOCAL}),
    [](const auto& info) { return info.param.label; });

// With the flag set and `lipo` reporting arm64 only, the slices fail the check before `otool` is
// run.
TEST(HelperScopeArchitectures, UniversalFlagDemandsBothSlices) {
    TempDir dir;
    const std::string helper = dir / "helper";
    write_file(helper, MACHO_BYTES, 0755);
    ScriptedHost host;
    host.answer("/usr/bin/lipo", {"-archs", helper}, "arm64\n");
    EXPECT_EQ(error_text(replacement::helper_runtime_scope(host, helper, true)),
              "Mach-O slices differ from the explicit architecture scope");
    // Only the `lipo` command is recorded, proving the check stops before reading load commands.
    EXPECT_EQ(host.commands(), std::vector<std::string>{"/usr/bin/lipo -archs " + helper});
}

}  // namespace
}  // namespace package::macos
