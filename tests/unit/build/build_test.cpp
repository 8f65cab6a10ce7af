/*
 * Unit tests for the macOS packaging build steps. The steps covered are scanning a compiled binary
 * for absolute metallib paths, resolving payloads inside the Cargo target directory, and copying
 * payloads only to destinations that stay inside the bundle. The tests also cover stripping
 * development rpaths, installing the Metal resource with its alias, building the app launch
 * invocation, and refusing build output inside the source checkout. Filesystem cases build real
 * trees under a TempDir. Tool-running steps go through ScriptedHost subclasses that record each
 * command and fake its effect, so the exact command lists can be compared.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "packaging/build_output.hpp"
#include "packaging/macos/build/build.hpp"
#include "tests/support/scripted_host.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedHost;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

// Writes the bytes to a real temp file and passes compiled_metallib an open descriptor, so every
// case exercises the scanner over an actual file read. The descriptor is closed before returning,
// and the TempDir removes the file when it leaves scope.
std::expected<std::set<std::string>, IoError> metallib_of(const std::string& bytes) {
    TempDir dir;
    write_file(dir / "vesk", bytes);
    int fd = open((dir / "vesk").c_str(), O_RDONLY);
    auto found = compiled_metallib(fd);
    close(fd);
    return found;
}

using Paths = std::set<std::string>;

// A run is kept only if it follows a zero byte, begins with a slash, ends exactly in
// "/mlx.metallib" and is itself closed by a zero byte.
TEST(CompiledMetallib, TakesAbsoluteMetalPathsEndedByAZeroByte) {
    using namespace std::string_literals;
    // The junk run between the two copies is ignored, and the repeated path collapses to one entry
    // because the result is a set.
    EXPECT_EQ(*metallib_of("\0/t/a/mlx.metallib\0junk\0/t/a/mlx.metallib\0"s), Paths{"/t/a/mlx.metallib"});
    // The first run starts at the x, not at the slash, so it is not absolute and only the second
    // path survives.
    EXPECT_EQ(*metallib_of("x/t/b/mlx.metallib\0/t/a/mlx.metallib\0"s), Paths{"/t/a/mlx.metallib"});  // run starts at x
    // A relative path, a path with an extra suffix and a path with a trailing slash each fail the
    // exact ending, so nothing is found.
    EXPECT_EQ(*metallib_of("\0t/mlx.metallib\0/t/mlx.metallib.bak\0/t/mlx.metallib/\0"s), Paths{});
    EXPECT_EQ(*metallib_of("\0/t/mlx.metallib"s), Paths{});  // no zero byte after it
    // A run holding a 0xFF byte is rejected even though it starts with a slash and ends correctly.
    EXPECT_EQ(*metallib_of("\0/t/\xff/mlx.metallib\0"s), Paths{});
    // Two distinct paths both survive, compared as a sorted set.
    EXPECT_EQ(*metallib_of("\0/a/mlx.metallib\0/b/mlx.metallib\0"s), (Paths{"/a/mlx.metallib", "/b/mlx.metallib"}));
}

TEST(CompiledMetallib, RunsLongerThan4096BytesAreDiscardedWhole) {
    const std::string suffix = "/mlx.metallib";
    // 4096 - 1 - 13 gives 4082 filler bytes, so one slash, the filler and the 13-byte suffix total
    // exactly 4096.
    const std::string fits = "/" + std::string(4096 - 1 - suffix.size(), 'd') + suffix;
    ASSERT_EQ(fits.size(), 4096u);
    EXPECT_EQ(*metallib_of(std::string(1, '\0') + fits + std::string(1, '\0')), Paths{fits});
    const std::string longer = "/" + fits;
    // This run is 4097 bytes and its last 4096 bytes are exactly the valid path above. An empty
    // result therefore shows the whole over-long run is dropped rather than trimmed to a matching
    // tail.
    EXPECT_EQ(*metallib_of(std::string(1, '\0') + longer + std::string(1, '\0')), Paths{});
    // A run across the 16,384-byte chunk boundary is read whole.
    const std::string across = std::string(16380, 'x') + std::string(1, '\0') + "/c/mlx.metallib" + std::string(1, '\0');
    // The 16,380 filler bytes and a zero byte put the path at offsets 16381 to 16395, straddling
    // 16384. The filler run itself is far over 4096 bytes and is discarded, but its zero byte
    // still starts the next run.
    EXPECT_EQ(*metallib_of(across), Paths{"/c/mlx.metallib"});
}

TEST(CompiledMetallib, AReadFailureIsReturned) {
    // A descriptor of -1 makes the read fail, and the error carries errno EBADF instead of an
    // empty set.
    auto found = compiled_metallib(-1);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().code, EBADF);
}

// Each test gets a fresh target directory holding a 40,000-byte library under lib and a bundle
// skeleton with Contents/MacOS and Contents/Resources. The library's repeated filler lets copies
// be compared byte for byte.
struct Tree {
    TempDir dir;
    std::string target = dir / "target";
    std::string bundle = dir / "Vesk.app";
    Tree() {
        fs::create_directories(target + "/lib");
        fs::create_directories(bundle + "/Contents/MacOS");
        fs::create_directories(bundle + "/Contents/Resources");
        write_file(target + "/lib/libsentencepiece.0.dylib", std::string(40000, 'L'));
    }
};

TEST(TargetPayload, CanonicalFileInsideTheBuildDirectory) {
    Tree tree;
    fs::create_symlink(tree.target + "/lib", tree.dir / "via");
    // The path goes through a symlink outside the target, yet it resolves to the canonical file
    // inside it, and that canonical path is returned.
    auto path = target_payload(tree.dir / "via/libsentencepiece.0.dylib", tree.target);
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_EQ(*path, tree.target + "/lib/libsentencepiece.0.dylib");
    write_file(tree.dir / "outside.dylib", "x");
    EXPECT_EQ(target_payload(tree.dir / "outside.dylib", tree.target).error().text(),
              "Compiled runtime payload escapes the Cargo target directory");
    // A sibling named target2 shares the target's string prefix, so it catches a plain prefix
    // comparison.
    fs::create_directories(tree.target + "2");
    write_file(tree.target + "2/x", "x");
    EXPECT_EQ(target_payload(tree.target + "2/x", tree.target).error().text(),
              "Compiled runtime payload escapes the Cargo target directory");
    // A directory inside the target is refused with the same message as an outside file.
    EXPECT_EQ(target_payload(tree.target + "/lib", tree.target).error().text(),
              "Compiled runtime payload escapes the Cargo target directory");
    // A missing path fails during resolution, and the error names that path as its subject.
    EXPECT_EQ(target_payload(tree.target + "/missing", tree.target).error().subject(), tree.target + "/missing");
}

TEST(CopyPayload, CopiesANewFileAndProvesIt) {
    Tree tree;
    const std::string copy = tree.bundle + "/Contents/Frameworks/libsentencepiece.0.dylib";
    // Contents/Frameworks does not exist yet, so a success here shows copy_payload makes the
    // destination's directories.
    ASSERT_TRUE(copy_payload(tree.target + "/lib/libsentencepiece.0.dylib", copy, tree.bundle));
    EXPECT_EQ(read_file(copy), std::string(40000, 'L'));
    // A second copy onto the existing file fails as an Io error naming the destination, so an
    // earlier copy is never overwritten.
    auto again = copy_payload(tree.target + "/lib/libsentencepiece.0.dylib", copy, tree.bundle);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), PackageError::Kind::Io);
    EXPECT_EQ(again.error().subject(), copy);
}

TEST(CopyPayload, RefusesDestinationsThatLeaveTheBundle) {
    Tree tree;
    const std::string source = tree.target + "/lib/libsentencepiece.0.dylib";
    // A bare name has no directory part to check against the bundle.
    EXPECT_EQ(copy_payload(source, "name", tree.bundle).error().text(), "Runtime payload has no bundle directory");
    EXPECT_EQ(copy_payload(source, tree.dir / "elsewhere/lib.dylib", tree.bundle).error().text(),
              "Runtime payload destination escapes its bundle");
    // The refusal happens before any directory is made, so the outside parent is never created.
    EXPECT_FALSE(fs::exists(tree.dir / "elsewhere"));
    // Contents/Outward links to the temp root, so a destination under it resolves outside the
    // bundle.
    fs::create_symlink(tree.dir.path(), tree.bundle + "/Contents/Outward");
    EXPECT_EQ(copy_payload(source, tree.bundle + "/Contents/Outward/lib.dylib", tree.bundle).error().text(),
              "Runtime payload destination escapes its bundle");
    // The directories a refused destination names are not made outside the bundle either.
    EXPECT_EQ(copy_payload(source, tree.bundle + "/Contents/Outward/new/deeper/lib.dylib", tree.bundle).error().text(),
              "Runtime payload destination escapes its bundle");
    // Deeper directories named through the outward link are not created at the link's real target.
    EXPECT_FALSE(fs::exists(tree.dir / "new"));
    // A dangling symlink sitting at the destination is refused, and its target is not created by
    // the copy.
    fs::create_symlink(tree.dir / "dangling", tree.bundle + "/Contents/Resources/lib.dylib");
    EXPECT_EQ(copy_payload(source, tree.bundle + "/Contents/Resources/lib.dylib", tree.bundle).error().text(),
              "Runtime payload destination escapes its bundle");
    EXPECT_FALSE(fs::exists(tree.dir / "dangling"));
}

// A host whose load metadata comes from a table that the scripted install_name_tool edits.
class RpathHost : public ScriptedHost {
public:
    // Per-file load metadata. Lookup uses operator[], so an unknown path gets a default entry with
    // no rpaths.
    std::map<std::string, LoadMetadata> files;
    // When false, install_name_tool is recorded but edits nothing, imitating a deletion that did
    // not take effect.
    bool deletes = true;

    RpathHost() {
        // The arguments are -delete_rpath, the rpath and the file, so at(1) is the rpath and at(2)
        // the file. std::erase removes every copy of that rpath.
        on("install_name_tool", std::nullopt, [this](const Invocation& i) -> Result<std::string> {
            auto& rpaths = files[i.arguments.at(2)].rpaths;
            if (deletes) std::erase(rpaths, i.arguments.at(1));
            return std::string();
        });
        on("/bin/ln", std::nullopt, [](const Invocation& i) -> Result<std::string> {
            // Makes the link for real so tests can read it back with read_symlink.
            fs::create_symlink(i.arguments.at(1), i.arguments.at(2));
            return std::string();
        });
    }
    Result<LoadMetadata> load_metadata(const std::string& path, std::optional<Architecture>) override {
        // The architecture is ignored; every lookup goes to the same table.
        return files[path];
    }
};

TEST(RemoveDevelopmentRpaths, DeletesDevelopmentEntriesInSortedOrder) {
    RpathHost host;
    // /opt/x appears twice but is deleted once. Relative, @-prefixed and system-prefixed entries
    // stay.
    host.files["/b/vesk"].rpaths = {"/opt/x", "@executable_path/../Frameworks", "/usr/lib/swift", "/usr/libexec/a",
                                    "/usr/lib/../../opt", "relative", "/System/Library/Frameworks", "/opt/x"};
    ASSERT_TRUE(remove_development_rpaths(host, "/b/vesk"));
    // Lexical order puts "/usr/lib/../../opt" before "/usr/libexec/a" because '/' sorts below 'e'.
    EXPECT_EQ(host.commands(), (std::vector<std::string>{"install_name_tool -delete_rpath /opt/x /b/vesk",
                                                         "install_name_tool -delete_rpath /usr/lib/../../opt /b/vesk",
                                                         "install_name_tool -delete_rpath /usr/libexec/a /b/vesk"}));
    // The surviving entries keep their original relative order.
    EXPECT_EQ(host.files["/b/vesk"].rpaths,
              (std::vector<std::string>{"@executable_path/../Frameworks", "/usr/lib/swift", "relative",
                                        "/System/Library/Frameworks"}));
}

TEST(RemoveDevelopmentRpaths, NothingToDeleteRunsNothingAndASurvivorFails) {
    RpathHost host;
    host.files["/b/vesk"].rpaths = {"/usr/lib/swift", "@loader_path"};
    ASSERT_TRUE(remove_development_rpaths(host, "/b/vesk"));
    // With no development entries, install_name_tool is never run.
    EXPECT_TRUE(host.recorded().empty());
    host.files["/b/vesk"].rpaths = {"/Users/dev/target"};
    // With deletion disabled, the rpath is still present afterwards, so the final check fails even
    // though every command succeeded.
    host.deletes = false;
    EXPECT_EQ(remove_development_rpaths(host, "/b/vesk").error().text(),
              "Bundled runtime retains a development search path");
}

TEST(InstallMetalResource, CopiesAndLinksThroughLn) {
    Tree tree;
    write_file(tree.target + "/mlx.metallib", "MTLB metal");
    RpathHost host;
    // The metallib is copied into Contents/Resources. Contents/MacOS/Resources becomes a relative
    // link to ../Resources, made by /bin/ln, the only command run.
    ASSERT_TRUE(install_metal_resource(host, tree.target + "/mlx.metallib", tree.bundle));
    EXPECT_EQ(read_file(tree.bundle + "/Contents/Resources/mlx.metallib"), "MTLB metal");
    EXPECT_EQ(fs::read_symlink(tree.bundle + "/Contents/MacOS/Resources"), "../Resources");
    EXPECT_EQ(host.commands(),
              std::vector<std::string>{"/bin/ln -s ../Resources " + tree.bundle + "/Contents/MacOS/Resources"});
}

TEST(InstallMetalResource, AnExistingAliasIsRefused) {
    Tree tree;
    write_file(tree.target + "/mlx.metallib", "MTLB metal");
    // A directory already at the alias path is refused rather than replaced.
    fs::create_directories(tree.bundle + "/Contents/MacOS/Resources");
    RpathHost host;
    EXPECT_EQ(install_metal_resource(host, tree.target + "/mlx.metallib", tree.bundle).error().text(),
              "Metal resource alias already exists");
}

TEST(InstallMetalResource, AMacOSFolderElsewhereEscapes) {
    Tree tree;
    write_file(tree.target + "/mlx.metallib", "MTLB metal");
    fs::remove(tree.bundle + "/Contents/MacOS");
    fs::create_directories(tree.dir / "other/MacOS");
    // Contents/MacOS links to a folder outside the bundle whose sibling Resources exists. The
    // relative alias would then resolve outside, so it is refused.
    fs::create_symlink(tree.dir / "other/MacOS", tree.bundle + "/Contents/MacOS");
    fs::create_directories(tree.dir / "other/Resources");
    RpathHost host;
    EXPECT_EQ(install_metal_resource(host, tree.target + "/mlx.metallib", tree.bundle).error().text(),
              "Metal resource alias escapes its bundle");
}

TEST(ApplicationLaunch, OpensANewInstanceWithTheFixedPathAndFourVariables) {
    // The input mixes kept variables with PATH=/evil, SECRET and VESK_DEV. None of those three may
    // reach the launched app.
    const Environment environment{{"PATH", "/evil"},   {"LANG", "en_US.UTF-8"}, {"HOME", "/Users/a"},
                                  {"SECRET", "x"},     {"TMPDIR", "/tmp/t"},    {"VESK_DEV_SESSION", "1"},
                                  {"VESK_DEV", "2"}};
    const Invocation launch = application_launch("/t/Vesk.app", environment);
    EXPECT_EQ(launch.program, "/usr/bin/open");
    // -n opens a new instance and -W waits for it. PATH is replaced by a fixed system value, and
    // only LANG, HOME, TMPDIR and VESK_DEV_SESSION follow, in that order.
    EXPECT_EQ(launch.arguments,
              (std::vector<std::string>{"-n", "-W", "-a", "/t/Vesk.app", "--env", "PATH=/usr/bin:/bin:/usr/sbin:/sbin",
                                        "--env", "LANG=en_US.UTF-8", "--env", "HOME=/Users/a", "--env",
                                        "TMPDIR=/tmp/t", "--env", "VESK_DEV_SESSION=1"}));
    // Variables travel only through --env arguments. The open process itself gets a cleared
    // environment, and its stderr is not captured.
    EXPECT_TRUE(launch.environment.empty());
    EXPECT_TRUE(launch.clean_environment);
    EXPECT_FALSE(launch.capture_stderr);
}

TEST(OutsideCheckout, ConfiguredAndLinkedPathsInsideAreRefused) {
    TempDir dir;
    // The root is canonical, so a symlinked temp directory cannot make inside paths compare as
    // outside.
    const std::string root = fs::canonical(dir.path()).string() + "/checkout";
    fs::create_directories(root + "/target");
    fs::create_directories(dir / "away");
    fs::create_symlink(root, dir / "link");
    const std::string inside = "Mac build output and application bundles must be outside the source checkout";
    EXPECT_EQ(outside_checkout(root + "/target", root).error().text(), inside);
    // A path that does not exist yet is still judged by where it would be, here inside the
    // checkout.
    EXPECT_EQ(outside_checkout(root + "/not/yet", root).error().text(), inside);
    EXPECT_EQ(outside_checkout(root, root).error().text(), inside);
    // Paths reached through a link to the checkout are refused, including ones whose missing tail
    // never resolves.
    EXPECT_EQ(outside_checkout(dir / "link/target", root).error().text(), inside);
    EXPECT_EQ(outside_checkout(dir / "link/missing/deeper", root).error().text(), inside);
    EXPECT_TRUE(outside_checkout(dir / "away/target", root));
    // A sibling whose name begins with the checkout's name is accepted, so the check is not a
    // plain string prefix.
    EXPECT_TRUE(outside_checkout(root + "-sibling/target", root));
    EXPECT_TRUE(outside_checkout(dir / "away/missing", root));
}

TEST(DevelopmentRpath, AbsoluteOutsideTheSystemPrefixesOrWithParentComponents) {
    EXPECT_TRUE(development_rpath("/opt/x"));
    // /usr/libexec shares a string prefix with /usr/lib but is not under it, so it counts as
    // development.
    EXPECT_TRUE(development_rpath("/usr/libexec"));
    // Any .. component makes a path development even when it starts under a system prefix.
    EXPECT_TRUE(development_rpath("/usr/lib/../x"));
    EXPECT_FALSE(development_rpath("/usr/lib"));
    EXPECT_FALSE(development_rpath("/System/Library/Frameworks"));
    // Paths starting with @ are not absolute, so they never count.
    EXPECT_FALSE(development_rpath("@executable_path/../Frameworks"));
}

}  // namespace
}  // namespace package::macos
