// The runtime closure, deployment, merge and scope proofs on real Mach-O files inside the
// simulated Mac: otool, lipo and plutil are its stand-ins, and the installer's runtime host
// answers the same questions from the files themselves.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "formats/digest.hpp"
#include "packaging/macos/build/universal.hpp"
#include "packaging/macos/host.hpp"
#include "packaging/macos/install/installer_host.hpp"
#include "packaging/macos/signing/runtime_closure.hpp"
#include "tests/support/macho_fixtures.hpp"
#include "tests/support/simulated_mac.hpp"
#include "tests/support/sparkle_layout.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos {
namespace {

namespace fs = std::filesystem;
using testing::macho_fixture;
using testing::TempDir;
using testing::write_file;

// The install name through @rpath that every closure case looks for; exactly one bundle-local file
// must answer it.
const std::string LIBRARY = "@rpath/libsentencepiece.0.dylib";
// Run path from Contents/MacOS to Contents/Frameworks, the one location the closure accepts.
const std::string FRAMEWORKS = "@executable_path/../Frameworks";
// Minimal Info.plist with only the executable name and the minimum macOS version; the deployment
// cases vary the version text.
std::string info_plist(const std::string& minimum) {
    return fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                       "\t<key>CFBundleExecutable</key>\n\t<string>vesk</string>\n"
                       "\t<key>LSMinimumSystemVersion</key>\n\t<string>{}</string>\n</dict>\n</plist>\n",
                       minimum);
}

// Collapses a Status into "ok" or its error text; the template below does the same for any Result.
std::string text(const Status& status) { return status ? "ok" : status.error().text(); }

template <typename T>
std::string text(const Result<T>& result) {
    return result ? "ok" : result.error().text();
}

// Appends one `--arch` pair per architecture to the fixture arguments.
std::vector<std::string> with_arch(std::vector<std::string> arguments, const std::vector<std::string>& architectures) {
    for (const std::string& architecture : architectures) arguments.insert(arguments.end(), {"--arch", architecture});
    return arguments;
}

// The main executable linking the runtime library through the given run paths.
std::string executable(const std::vector<std::string>& rpaths, const std::vector<std::string>& architectures = {"arm64"},
                       const std::vector<std::string>& extra_libraries = {}) {
    // The runtime library is always the first dependency, extras follow, then run paths in the
    // order given; that order is the search order the external-path case relies on.
    std::vector<std::string> arguments = {"--dylib", LIBRARY};
    for (const std::string& library : extra_libraries) arguments.insert(arguments.end(), {"--dylib", library});
    for (const std::string& rpath : rpaths) arguments.insert(arguments.end(), {"--rpath", rpath});
    return macho_fixture(with_arch(arguments, architectures));
}

std::string dylib(const std::string& install_name, const std::vector<std::string>& architectures = {"arm64"},
                  const std::string& minimum = "14.0") {
    // Every dylib carries an explicit minimum version, 14.0 by default, so deployment checks have
    // a value to read.
    return macho_fixture(with_arch({"--kind", "dylib", "--install-name", install_name, "--minos", minimum}, architectures));
}

// Copies a built fixture into place, overwriting any earlier file, and sets its mode; the merge
// test uses a non-default mode to see which input's mode survives.
void place(const std::string& fixture, const std::string& path, fs::perms mode = fs::perms(0755)) {
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file(fixture, path, fs::copy_options::overwrite_existing);
    fs::permissions(path, mode);
}

// The three hosts that prove bundles: the developer's, and the installer's runtime host once
// and twice wrapped.
struct Hosts {
    // Members initialise in declaration order, so system exists before runtime wraps it and
    // runtime before twice wraps it; all() hands out pointers into this object, so it must outlive
    // the loop using them.
    SystemHost system;
    installer::RuntimeHost runtime{system};
    installer::RuntimeHost twice{runtime};
    std::vector<std::pair<std::string, Host*>> all() { return {{"system", &system}, {"runtime", &runtime}, {"twice", &twice}}; }
};

class RealBundle : public ::testing::Test {
protected:
    // Path of a file inside the app bundle under test.
    std::string at(const std::string& relative) const { return app_ + "/" + relative; }

    // An arm64 app whose executable finds its runtime library in Contents/Frameworks.
    void app(const std::vector<std::string>& rpaths = {FRAMEWORKS}, const std::vector<std::string>& architectures = {"arm64"}) {
        write_file(at("Contents/Info.plist"), info_plist("14.0"));
        // Main executable and runtime library are built for the same architectures, so a universal
        // app also gets a universal library.
        place(executable(rpaths, architectures), at("Contents/MacOS/vesk"));
        place(dylib(LIBRARY, architectures), at("Contents/Frameworks/libsentencepiece.0.dylib"));
    }

    // A fresh set of hosts per call; each result is tagged with the host's label so a failure
    // names which host disagreed.
    void expect_everywhere(const std::function<Status(Host&)>& check, const std::string& expected) {
        Hosts hosts;
        for (auto& [label, host] : hosts.all()) EXPECT_EQ(text(check(*host)), expected) << label;
    }

    void expect_closure(const std::string& expected) {
        expect_everywhere([&](Host& host) { return verify_runtime_closure(host, app_); }, expected);
    }

    // work_ is declared before app_, which is computed from it, so this order must stay.
    TempDir work_;
    std::string app_ = work_ / "Vesk.app";
};

TEST_F(RealBundle, ClosureFindsTheRuntimeLibraryInFrameworks) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    app();
    expect_closure("ok");
    SystemHost host;
    // Walks from the main executable for arm64 and returns every binary it reached.
    auto closure = verify_runtime_root(host, at("Contents/MacOS/vesk"), app_, Architecture::arm64);
    ASSERT_TRUE(closure) << closure.error().text();
    // The closure is exactly the executable and the one library: nothing else in the bundle is
    // pulled in.
    EXPECT_EQ(*closure, (PathSet{at("Contents/Frameworks/libsentencepiece.0.dylib"), at("Contents/MacOS/vesk")}));
}

TEST_F(RealBundle, ClosureRefusesARunPathThatFindsTheLibraryOutsideFirst) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    // Beside the bundle: Vesk.app/Contents/MacOS/../../../lib.
    app({"@executable_path/../../../lib", FRAMEWORKS});
    // With the outside copy present, the closure is refused even though Frameworks also holds the
    // library.
    place(dylib(LIBRARY), work_ / "lib/libsentencepiece.0.dylib");
    expect_closure("Runtime dependency prefers an external path: @rpath/libsentencepiece.0.dylib");
}

TEST_F(RealBundle, ClosureRefusesTwoBundleLocalCandidates) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    // Both run paths point inside the bundle and both hold the library, so the count is 2.
    app({FRAMEWORKS, "@executable_path/../Resources"});
    place(dylib(LIBRARY), at("Contents/Resources/libsentencepiece.0.dylib"));
    expect_closure("Expected one bundle-local dependency @rpath/libsentencepiece.0.dylib, found 2");
}

TEST_F(RealBundle, ClosureRefusesAMissingLibrary) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    app();
    fs::remove(at("Contents/Frameworks/libsentencepiece.0.dylib"));
    expect_closure("Expected one bundle-local dependency @rpath/libsentencepiece.0.dylib, found 0");
}

TEST_F(RealBundle, ClosureRefusesALinkThatLeavesTheBundle) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    app();
    place(dylib(LIBRARY), work_ / "lib/libsentencepiece.0.dylib");
    fs::remove(at("Contents/Frameworks/libsentencepiece.0.dylib"));
    // A symlink inside Frameworks that resolves to work_/lib is treated as an external path, not
    // as a bundle-local copy.
    fs::create_symlink(work_ / "lib/libsentencepiece.0.dylib", at("Contents/Frameworks/libsentencepiece.0.dylib"));
    expect_closure("Runtime dependency prefers an external path: @rpath/libsentencepiece.0.dylib");
}

TEST_F(RealBundle, ClosureHoldsAtMostSixtyFourBinaries) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    // The closure counts the main executable too: 63 libraries plus it is 64 and passes, while 64
    // plus it is 65 and exceeds the limit.
    for (int libraries : {63, 64}) {
        std::vector<std::string> arguments = {"--rpath", FRAMEWORKS};
        for (int i = 0; i < libraries; ++i) arguments.insert(arguments.end(), {"--dylib", fmt::format("@rpath/lib{}.dylib", i)});
        fs::remove_all(app_);
        write_file(at("Contents/Info.plist"), info_plist("14.0"));
        place(macho_fixture(arguments), at("Contents/MacOS/vesk"));
        // One dylib file is copied to all names; only the file names under Frameworks differ.
        const std::string library = dylib("@rpath/lib.dylib");
        for (int i = 0; i < libraries; ++i) place(library, at(fmt::format("Contents/Frameworks/lib{}.dylib", i)));
        SystemHost host;
        // std::nullopt asks for no specific architecture.
        auto closure = verify_runtime_root(host, at("Contents/MacOS/vesk"), app_, std::nullopt);
        if (libraries + 1 <= 64) {
            ASSERT_TRUE(closure) << closure.error().text();
            EXPECT_EQ(closure->size(), 64u);
        } else {
            EXPECT_EQ(text(closure), "Bundled runtime dependency limit exceeded");
        }
    }
}

// --- deployment -------------------------------------------------------------------------------

TEST_F(RealBundle, DeploymentPassesAtTheProductMinimumAndBelow) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    app();
    // A library whose minimum is 13.0 sits below the product minimum of 14.0 and is accepted.
    place(dylib("@rpath/libold.dylib", {"arm64"}, "13.0"), at("Contents/Frameworks/libold.dylib"));
    expect_everywhere([&](Host& host) { return verify_deployment(host, app_); }, "ok");
}

TEST_F(RealBundle, DeploymentRefusesANewerSlice) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    app();
    // A universal library whose x86_64 slice alone needs 14.0.1.
    const std::string newer = at("Contents/Frameworks/libnewer.dylib");
    SystemHost system;
    // lipo joins an arm64 slice at 14.0 and an x86_64 slice at 14.0.1, so each slice must be read
    // for the refusal to appear.
    ASSERT_EQ(text(run(system, "lipo",
                       {"-create", dylib("@rpath/libnewer.dylib", {"arm64"}), dylib("@rpath/libnewer.dylib", {"x86_64"}, "14.0.1"),
                        "-output", newer})),
              "ok");
    expect_everywhere([&](Host& host) { return verify_deployment(host, app_); },
                      "Bundled Mach-O requires a newer macOS than 14.0: " + newer);
    // Listing the newer library as optional lets the same bundle pass.
    expect_everywhere([&](Host& host) { return verify_deployment_with_optional(host, app_, {newer}); }, "ok");
}

TEST_F(RealBundle, DeploymentRefusesAnotherDeclaredMinimum) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    app();
    // The minimum must be the exact text 14.0: "14.0.0", equal in value, is refused like 13.0 and
    // 15.0.
    for (const std::string minimum : {"13.0", "14.0.0", "15.0"}) {
        write_file(at("Contents/Info.plist"), info_plist(minimum));
        expect_everywhere([&](Host& host) { return verify_deployment(host, app_); }, "Bundle minimum macOS version must be 14.0");
    }
}

// plutil answering with more than the value and its line end.
class TrailingPlutil : public SystemHost {
public:
    // Points plutil invocations at a script; all other programs run unchanged through SystemHost.
    explicit TrailingPlutil(std::string script) : script_(std::move(script)) {}
    Result<std::string> run(Invocation invocation) override {
        if (invocation.program == "/usr/bin/plutil") invocation.program = script_;
        return SystemHost::run(std::move(invocation));
    }

private:
    std::string script_;
};

TEST_F(RealBundle, DeploymentRefusesAPlutilAnswerWithTrailingText) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    app();
    const std::string script = work_ / "plutil";
    // The script prints plutil's answer, then an extra line "extra", which turns the value into
    // something other than 14.0.
    testing::write_script(script, "/usr/bin/plutil \"$@\" && echo extra\n");
    TrailingPlutil trailing(script);
    EXPECT_EQ(text(verify_deployment(trailing, app_)), "Bundle minimum macOS version must be 14.0");
    // A trailing "\r\n" after the answer is accepted, so only line-end characters are tolerated
    // after the value.
    testing::write_script(script, "/usr/bin/plutil \"$@\" && printf '\\r\\n'\n");
    EXPECT_EQ(text(verify_deployment(trailing, app_)), "ok");
}

// --- merge ------------------------------------------------------------------------------------

TEST(RealMerge, UniversalFileThinsBackToTheExactInputs) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    TempDir work;
    const std::string arm = work / "vesk-arm64";
    const std::string intel = work / "vesk-x86_64";
    // The arm64 input has mode 0751 and the x86_64 input 0755, so the merged file's 0751 shows its
    // mode comes from the arm64 input.
    place(executable({FRAMEWORKS}, {"arm64"}), arm, fs::perms(0751));
    place(executable({FRAMEWORKS}, {"x86_64"}), intel);
    fs::create_directory(work / "scratch");
    Hosts hosts;
    auto receipt = universal::merge_binary(hosts.system, {{Architecture::arm64, arm}, {Architecture::x86_64, intel}},
                                           work / "merged-0", work / "scratch");
    ASSERT_TRUE(receipt) << receipt.error().text();
    EXPECT_TRUE(fs::is_empty(work / "scratch"));
    EXPECT_EQ(fs::status(work / "merged-0").permissions(), fs::perms(0751));

    // Thinned again here, with the stand-in itself, not through the merge.
    for (const auto& [architecture, input] : {std::pair{"arm64", arm}, std::pair{"x86_64", intel}}) {
        // Each slice is thinned back out of the merged file and must match its input byte for
        // byte.
        const std::string thin = work / fmt::format("thin-{}", architecture);
        ASSERT_EQ(text(run(hosts.system, "lipo", {work / "merged-0", "-thin", architecture, "-output", thin})), "ok");
        EXPECT_EQ(testing::read_file(thin), testing::read_file(input)) << architecture;
    }
    // The receipt holds the merged file's SHA-256 and, in arm64 then x86_64 order, each input's
    // SHA-256.
    const formats::json::Value expected = {
        {"sha256", formats::digest::sha256_hex(testing::read_file(work / "merged-0"))},
        {"slices", {{{"architecture", "arm64"}, {"sha256", formats::digest::sha256_hex(testing::read_file(arm))}},
                    {{"architecture", "x86_64"}, {"sha256", formats::digest::sha256_hex(testing::read_file(intel))}}}}};
    EXPECT_EQ(*receipt, expected);
    // Every host must read the merged file as exactly arm64 plus x86_64.
    for (auto& [label, host] : hosts.all())
        EXPECT_EQ(text(host->verify_architectures(work / "merged-0", {Architecture::arm64, Architecture::x86_64})), "ok") << label;
}

TEST(RealMerge, UniversalInputIsRefusedBeforeLipoCreates) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    TempDir work;
    place(executable({FRAMEWORKS}, {"arm64"}), work / "arm");
    // The x86_64 input is itself universal, so its slices do not match the one declared
    // architecture.
    place(executable({FRAMEWORKS}, {"arm64", "x86_64"}), work / "fat");
    SystemHost host;
    EXPECT_EQ(text(universal::merge_binary(host, {{Architecture::arm64, work / "arm"}, {Architecture::x86_64, work / "fat"}},
                                           work / "merged-0", work.path())),
              "Mach-O slices differ from the explicit architecture scope");
    // The refusal comes before lipo runs, so no output file is left.
    EXPECT_FALSE(fs::exists(work / "merged-0"));
}

// --- slice comparison -------------------------------------------------------------------------

// Two slice bundles as the per-architecture builds leave them.
class RealSlices : public ::testing::Test {
protected:
    // Both bundles share plist, license, executable and a library of mode 0644; only arm64 gets
    // the Metal library and the MacOS/Resources symlink, and the as-built case still passes.
    RealSlices() {
        for (const auto& [bundle, architecture] : {std::pair{arm_, "arm64"}, std::pair{intel_, "x86_64"}}) {
            write_file(bundle + "/Contents/Info.plist", info_plist("14.0"));
            write_file(bundle + "/Contents/Resources/Licenses/LICENSE.txt", "licence text");
            place(executable({FRAMEWORKS}, {architecture}), bundle + "/Contents/MacOS/vesk");
            place(dylib(LIBRARY, {architecture}), bundle + "/Contents/Frameworks/libsentencepiece.0.dylib",
                  fs::perms(0644));
        }
        write_file(arm_ + "/Contents/Resources/mlx.metallib", "MTLB metal library");
        fs::create_directory_symlink("../Resources", arm_ + "/Contents/MacOS/Resources");
    }

    // Inventories both bundles, returning the first inventory error, then compares them.
    std::string compare() {
        auto a = universal::inventory(arm_);
        if (!a) return a.error().text();
        auto x = universal::inventory(intel_);
        if (!x) return x.error().text();
        return text(universal::compare_slices(*a, *x));
    }

    TempDir work_;
    std::string arm_ = work_ / "arm64/Vesk.app";
    std::string intel_ = work_ / "x86_64/Vesk.app";
};

// One table row: the label becomes the test name, change edits the bundles, expected is the
// sentence compare() must give.
struct SliceRow {
    std::string label;
    std::function<void(const std::string& arm, const std::string& intel)> change;
    std::string expected;
};

class RealSliceTable : public RealSlices, public ::testing::WithParamInterface<SliceRow> {};

TEST_P(RealSliceTable, GivesItsSentence) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    GetParam().change(arm_, intel_);
    EXPECT_EQ(compare(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RealSliceTable,
    ::testing::Values(
        SliceRow{"as_built", [](const std::string&, const std::string&) {}, "ok"},
        SliceRow{"signatures_aside",
                 [](const std::string& arm, const std::string&) { write_file(arm + "/Contents/_CodeSignature/CodeResources", "x"); },
                 "ok"},
        SliceRow{"resource_differs",
                 [](const std::string&, const std::string& intel) {
                     // One added byte in the x86_64 license is enough to be reported with its
                     // relative path.
                     write_file(intel + "/Contents/Resources/Licenses/LICENSE.txt", "licence text.");
                 },
                 "Slice resource, license or undeclared code differs: Contents/Resources/Licenses/LICENSE.txt"},
        SliceRow{"metal_in_intel",
                 [](const std::string&, const std::string& intel) {
                     write_file(intel + "/Contents/Resources/mlx.metallib", "MTLB metal library");
                 },
                 "Only arm64 may carry the required MLX Metal resource"},
        SliceRow{"resource_mode_differs",
                 [](const std::string&, const std::string& intel) {
                     // A mode change on a resource is reported like a content change, with the
                     // file's path.
                     fs::permissions(intel + "/Contents/Info.plist", fs::perms(0600));
                 },
                 "Slice resource, license or undeclared code differs: Contents/Info.plist"},
        SliceRow{"code_mode_differs",
                 [](const std::string&, const std::string& intel) {
                     // A mode change on the main executable falls under the main and base runtime
                     // files, so it gives a different sentence.
                     fs::permissions(intel + "/Contents/MacOS/vesk", fs::perms(0700));
                 },
                 "Both slices must contain the same main and base runtime files"},
        SliceRow{"undeclared_macho",
                 [](const std::string& arm, const std::string& intel) {
                     // The same universal library in both bundles is still refused, because it is
                     // code that no list declares.
                     for (const std::string& bundle : {arm, intel})
                         place(dylib("@rpath/libextra.dylib", {"arm64", "x86_64"}), bundle + "/Contents/Frameworks/libextra.dylib");
                 },
                 "Slice resource, license or undeclared code differs: Contents/Frameworks/libextra.dylib"},
        SliceRow{"extra_link",
                 [](const std::string&, const std::string& intel) {
                     // A new symlink, even one pointing at a sibling file, is refused.
                     fs::create_symlink("LICENSE.txt", intel + "/Contents/Resources/Licenses/COPYING");
                 },
                 "Unexpected or escaping slice resource symlink"},
        SliceRow{"no_metal",
                 [](const std::string& arm, const std::string&) { fs::remove(arm + "/Contents/Resources/mlx.metallib"); },
                 "Slice runtime inventory is incomplete"}),
    [](const auto& info) { return info.param.label; });

// --- scope ------------------------------------------------------------------------------------

// The update framework as the pinned release lays it out, with universal executables.
void sparkle_framework(const std::string& app) {
    // Builds the framework tree inside the app's Frameworks directory with the identity plist, a
    // universal framework binary and universal helper executables.
    const std::string root = app + "/Contents/Frameworks/Sparkle.framework";
    write_file(root + "/Versions/B/Resources/Info.plist", testing::SPARKLE_IDENTITY_PLIST);
    place(dylib("@rpath/Sparkle.framework/Versions/B/Sparkle", {"arm64", "x86_64"}), root + "/Versions/B/Sparkle");
    const std::string helper = macho_fixture({"--arch", "arm64", "--arch", "x86_64"});
    // The framework's own binary is the dylib above; the other four are helper executables.
    for (std::size_t i = 1; i < testing::SPARKLE_EXECUTABLES.size(); ++i)
        place(helper, root + "/" + testing::SPARKLE_EXECUTABLES[i]);
    // Versions/Current points at B.
    fs::create_directory_symlink("B", root + "/Versions/Current");
}

// Matches the install name given to the framework binary above, so the main executable's
// dependency resolves to it.
const std::string SPARKLE = "@rpath/Sparkle.framework/Versions/B/Sparkle";

TEST_F(RealBundle, ScopeOfAnArm64AppWithAUniversalUpdateFramework) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    write_file(at("Contents/Info.plist"), info_plist("14.0"));
    place(executable({FRAMEWORKS}, {"arm64"}, {SPARKLE}), at("Contents/MacOS/vesk"));
    place(dylib(LIBRARY), at("Contents/Frameworks/libsentencepiece.0.dylib"));
    sparkle_framework(app_);
    // With the arm64-only scope the universal framework is accepted beside an arm64 main
    // executable.
    expect_everywhere([&](Host& host) { return universal::verify_scope(host, app_, false); }, "ok");
    // The same bundle is refused when the scope asks for both architectures.
    expect_everywhere([&](Host& host) { return universal::verify_scope(host, app_, true); },
                      "Mach-O slices differ from the explicit architecture scope");
}

TEST_F(RealBundle, ScopeOfAnArm64AppRefusesAUniversalMainExecutable) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    app();
    // A universal main executable is refused in an arm64-only scope.
    place(executable({FRAMEWORKS}, {"arm64", "x86_64"}), at("Contents/MacOS/vesk"));
    expect_everywhere([&](Host& host) { return universal::verify_scope(host, app_, false); },
                      "Mach-O slices differ from the explicit architecture scope");
}

TEST_F(RealBundle, ScopeOfAUniversalApp) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    app({FRAMEWORKS}, {"arm64", "x86_64"});
    expect_everywhere([&](Host& host) { return universal::verify_scope(host, app_, true); }, "ok");
    // An x86_64 slice that resolves nothing inside fails the second walk.
    place(macho_fixture({"--arch", "arm64", "--dylib", LIBRARY, "--rpath", FRAMEWORKS}), work_ / "arm");
    // The x86_64 slice depends on the library but has no run path, so it cannot find it inside the
    // bundle.
    place(macho_fixture({"--arch", "x86_64", "--dylib", LIBRARY}), work_ / "intel");
    SystemHost system;
    // The joined executable replaces the main one, so the arm64 walk passes and the x86_64 walk
    // finds 0 copies.
    ASSERT_EQ(text(run(system, "lipo", {"-create", work_ / "arm", work_ / "intel", "-output", at("Contents/MacOS/vesk")})), "ok");
    expect_everywhere([&](Host& host) { return universal::verify_scope(host, app_, true); },
                      "Expected one bundle-local dependency @rpath/libsentencepiece.0.dylib, found 0");
}

TEST_F(RealBundle, ScopeRefusesAZadarPayloadWithoutItsInventory) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    app();
    // A Mach-O placed under this Helpers path without an inventory is refused by the scope check.
    place(macho_fixture({"--arch", "arm64"}), at("Contents/Helpers/TurboBrackwing/helper"));
    expect_everywhere([&](Host& host) { return universal::verify_scope(host, app_, false); },
                      "Zadar payload has no signed inventory");
}

}  // namespace
}  // namespace package::macos

namespace package::macos {
namespace {

TEST_F(RealBundle, ReadinessProbeOfTheBuiltAppNamesItsOwnLibrary) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    app();
    // The fixture answers `--check-local-runtime` with a line before the library list, so the
    // check must find the VESK_RUNTIME_LIBRARIES line among other output.
    write_file(work_ / "answers.json",
               R"({"answers": [{"argv": ["--check-local-runtime"], "stdout": "loading\nVESK_RUNTIME_LIBRARIES=[\"${executable_dir}/../Frameworks/libsentencepiece.0.dylib\"]\n"}]})");
    // The answers file is embedded as a section of the built executable, which replies from it
    // when run.
    place(macho_fixture({"--dylib", LIBRARY, "--rpath", FRAMEWORKS, "--section", work_ / "answers.json"}),
          at("Contents/MacOS/vesk"));
    SystemHost host;
    Invocation probe;
    probe.program = at("Contents/MacOS/vesk");
    probe.arguments = {"--check-local-runtime"};
    // The probe runs with a clean environment and standard error captured, as the check expects.
    probe.clean_environment = true;
    probe.capture_stderr = true;
    auto output = host.run(probe);
    ASSERT_TRUE(output) << output.error().text();
    EXPECT_EQ(text(verify_loaded_runtime(*output, app_)), "ok");
    // The same answer read against a copy of the bundle names the first bundle's library.
    fs::copy(app_, work_ / "Copy.app", fs::copy_options::recursive);
    EXPECT_EQ(text(verify_loaded_runtime(*output, work_ / "Copy.app")),
              "Readiness probe loaded a runtime library from outside its bundle");
}

TEST_F(RealBundle, HelperScopeOnRealExecutables) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    SystemHost host;
    // Each row gives fixture arguments and the expected sentence: a plain arm64 binary and one
    // using only a system framework at 13.0 pass, a 14.1 minimum is refused, and any run path or
    // @rpath dependency is refused.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--arch", "arm64"}, "ok"},
        {{"--arch", "arm64", "--minos", "13.0", "--dylib", "/System/Library/Frameworks/AppKit.framework/AppKit"}, "ok"},
        {{"--arch", "arm64", "--minos", "14.1"}, "Installer helper requires macOS newer than 14.0"},
        {{"--arch", "arm64", "--rpath", "@loader_path/../Frameworks"},
         "Installer helper must use only macOS system runtime libraries"},
        {{"--arch", "arm64", "--dylib", "@rpath/libx.dylib"}, "Installer helper must use only macOS system runtime libraries"},
        {{"--arch", "arm64", "--arch", "x86_64"}, "Mach-O slices differ from the explicit architecture scope"},
    };
    for (const auto& [arguments, expected] : cases)
        EXPECT_EQ(text(replacement::helper_runtime_scope(host, macho_fixture(arguments), false)), expected)
            << fmt::format("{}", fmt::join(arguments, " "));
    // The universal helper refused above passes once the final argument is true.
    EXPECT_EQ(text(replacement::helper_runtime_scope(host, macho_fixture({"--arch", "arm64", "--arch", "x86_64"}), true)), "ok");
}

}  // namespace
}  // namespace package::macos
