/*
 * Tests RuntimeHost, a Host wrapper that allows only a fixed list of programs to run, replaces the
 * environment of each run with LANG=C alone, and passes failures of the wrapped host through
 * unchanged. It answers Mach-O questions (dependency metadata, deployment minima, the
 * single-executable check and the architecture check) by reading the files itself, never calling
 * the wrapped host. Test files are built byte by byte, and the answers helper renders every
 * question's result as text so two hosts can be compared. Wrapping one RuntimeHost in another must
 * change nothing.
 */
#include "packaging/macos/install/installer_host.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "packaging/macos/install/installer_origin.hpp"
#include "tests/support/macho_bytes.hpp"
#include "tests/support/scripted_host.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos::installer {
namespace {

namespace mb = testing::macho_bytes;
using testing::ScriptedHost;
using testing::TempDir;

// Collapses a Result into "ok" or its error text for comparison.
template <typename T>
std::string outcome(const Result<T>& result) {
    return result ? std::string("ok") : result.error().text();
}

// Describes one slice: its CPU type, subtype 3 for x86_64 and 0 otherwise, a Mach-O file type (2
// for an executable, 6 for a dylib), a build-version command with the given minimum, then one 0xC
// (LC_LOAD_DYLIB) command per library and one rpath command per path.
mb::Slice slice(std::uint32_t cputype, std::uint32_t file_type, std::vector<std::string> libraries,
                std::vector<std::string> rpaths, std::uint32_t minimum) {
    mb::Slice s;
    s.cputype = cputype;
    s.cpusubtype = cputype == mb::X86_64 ? 3 : 0;
    s.file_type = file_type;
    s.commands = {mb::build_version(1, minimum)};
    for (const auto& name : libraries) s.commands.push_back(mb::dylib(0xC, name));
    for (const auto& path : rpaths) s.commands.push_back(mb::rpath(path));
    return s;
}

// The byte-built files every case reads.
struct Files {
    // dir is declared first so the file paths below can be derived from it.
    TempDir dir;
    std::string thin = dir / "thin";
    std::string universal = dir / "universal";
    std::string dylib = dir / "lib.dylib";
    std::string bare = dir / "bare";
    std::string three = dir / "three";
    Files() {
        // thin is a single arm64 executable with two libraries, one rpath and a 14.0 minimum.
        testing::write_file(thin, mb::slice(slice(mb::ARM64, 2, {"/usr/lib/libSystem.B.dylib", "@rpath/a.dylib"},
                                                  {"@executable_path/../Frameworks"}, mb::version(14, 0))));
        // universal holds an x86_64 slice (13.5) and then an arm64 slice (14.0); the second list
        // gives the architectures recorded in the fat table, in the same order.
        testing::write_file(universal,
                            mb::universal_of({mb::slice(slice(mb::X86_64, 2, {"/x"}, {"/rx"}, mb::version(13, 5))),
                                              mb::slice(slice(mb::ARM64, 2, {"/a", "/b"}, {"/ra"}, mb::version(14, 0)))},
                                             {mb::X86_64, mb::ARM64}));
        testing::write_file(dylib, mb::slice(slice(mb::ARM64, 6, {"/usr/lib/libSystem.B.dylib"}, {}, mb::version(14, 0))));
        // bare has an rpath but links no library.
        testing::write_file(bare, mb::slice(slice(mb::ARM64, 2, {}, {"/r"}, mb::version(14, 0))));
        // three is a universal header with three default records, which the reader refuses before
        // any slice is read.
        mb::Universal u;
        u.records.resize(3);
        testing::write_file(three, mb::universal(u));
    }
};

// Formats a version with a leading space as major.minor.patch, so 14.0 becomes " 14.0.0".
std::string version_text(const MacVersion& v) {
    return " " + std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

// One answer of every Mach-O question for one file, as text, so two hosts can be compared.
std::vector<std::string> answers(Host& host, const std::string& path) {
    std::vector<std::string> lines;
    // Asks for load metadata with no architecture (all slices), then for arm64, then for x86_64.
    for (std::optional<Architecture> a :
         std::vector<std::optional<Architecture>>{std::nullopt, Architecture::arm64, Architecture::x86_64}) {
        auto metadata = host.load_metadata(path, a);
        std::string line = outcome(metadata);
        if (metadata)
            for (const auto& l : metadata->libraries) line += " L" + l;
        if (metadata)
            for (const auto& r : metadata->rpaths) line += " R" + r;
        lines.push_back(line);
    }
    // Appends the minima, the executable check, the check against both architectures, and the
    // arm64-only check, giving seven lines per file.
    auto minima = host.deployment_minima(path);
    std::string line = outcome(minima);
    if (minima)
        for (const MacVersion& v : *minima) line += version_text(v);
    lines.push_back(line);
    lines.push_back(outcome(host.verify_executable(path)));
    lines.push_back(outcome(host.verify_architectures(path, {Architecture::x86_64, Architecture::arm64})));
    lines.push_back(outcome(host.verify_architectures(path, {Architecture::arm64})));
    return lines;
}

// The program and arguments pass through unchanged and capture_stderr is kept. The run is forced
// to a clean environment holding only LANG=C, so the caller's PATH, LANG and DYLD variable are all
// dropped.
TEST(RuntimeHostRun, CleanEnvironmentWithOnlyLangC) {
    ScriptedHost inner;
    inner.answer("/usr/bin/codesign", {"-dv", "/A.app"}, "out");
    RuntimeHost host(inner);
    Invocation invocation;
    invocation.program = "/usr/bin/codesign";
    invocation.arguments = {"-dv", "/A.app"};
    invocation.environment = {{"PATH", "/evil"}, {"LANG", "de_DE.UTF-8"}, {"DYLD_INSERT_LIBRARIES", "/x"}};
    invocation.capture_stderr = true;
    EXPECT_EQ(outcome(host.run(invocation)), "ok");
    ASSERT_EQ(inner.recorded().size(), 1u);
    const Invocation& ran = inner.recorded()[0];
    EXPECT_EQ(ran.program, "/usr/bin/codesign");
    EXPECT_EQ(ran.arguments, invocation.arguments);
    EXPECT_TRUE(ran.clean_environment);
    EXPECT_TRUE(ran.capture_stderr);
    EXPECT_EQ(ran.environment, (Environment{{"LANG", "C"}}));
}

// Matching is on the exact string, so relative names, a trailing slash, a doubled slash or a stray
// trailing byte are refused as Invalid before the wrapped host sees anything. The error text ends
// with the refused program's name.
TEST(RuntimeHostRun, AllowsExactlyTheEightPrograms) {
    for (std::string_view program : ALLOWED_PROGRAMS) {
        ScriptedHost inner;
        inner.answer(std::string(program), {}, "");
        RuntimeHost host(inner);
        EXPECT_EQ(outcome(run(host, std::string(program), {})), "ok") << program;
    }
    for (std::string program : {"/usr/bin/lipo", "otool", "/usr/bin/otool", "/usr/sbin/spctl", "/usr/bin/sandbox-exec",
                                "codesign", "/usr/bin/codesign/", "/usr/bin//codesign", "/usr/bin/plutil\xff"}) {
        ScriptedHost inner;
        RuntimeHost host(inner);
        auto result = run(host, program, {"-version"});
        ASSERT_FALSE(result) << program;
        EXPECT_EQ(result.error().kind(), PackageError::Kind::Invalid);
        EXPECT_TRUE(result.error().text().starts_with(
            "Installer command is not available in the supported macOS environment: "))
            << result.error().text();
        EXPECT_TRUE(inner.recorded().empty()) << program;
    }
    ScriptedHost inner;
    RuntimeHost host(inner);
    EXPECT_EQ(outcome(run(host, "/usr/sbin/spctl", {})),
              "Installer command is not available in the supported macOS environment: /usr/sbin/spctl");
}

// A failure from the wrapped host keeps its own text rather than being rewrapped.
TEST(RuntimeHostRun, FailuresOfTheWrappedHostPassThrough) {
    ScriptedHost inner;
    inner.fail("/bin/ps", {}, PackageError::command("/bin/ps", "exit status: 1: "));
    RuntimeHost host(inner);
    EXPECT_EQ(outcome(run(host, "/bin/ps", {})), "/bin/ps: exit status: 1: ");
}

// file is a pointer to member selecting which Files path a row reads; answers holds the seven
// expected lines.
struct MachoCase {
    std::string label;
    std::string Files::*file;
    std::vector<std::string> answers;
};

class RuntimeHostMacho : public ::testing::TestWithParam<MachoCase> {};

const std::string MISSING = "Mach-O dependency metadata is missing";
const std::string NOT_ONE = "Zadar helper must be one executable Mach-O slice";
const std::string SCOPE = "Mach-O slices differ from the explicit architecture scope";

// Every answer comes from parsing the file, so the wrapped host must record no run.
TEST_P(RuntimeHostMacho, AnswersFromTheFileWithoutATool) {
    Files files;
    ScriptedHost inner;
    RuntimeHost host(inner);
    EXPECT_EQ(answers(host, files.*GetParam().file), GetParam().answers) << GetParam().label;
    EXPECT_TRUE(inner.recorded().empty());
}

// A thin file answers only for its own architecture, and combined metadata lists every slice's
// libraries, then its rpaths, in table order. Two slices or a dylib file type fail the
// single-executable check, and a file that links no library lacks metadata even though it has an
// rpath. Rows are named by index because gtest parameter names allow only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, RuntimeHostMacho,
    ::testing::Values(
        MachoCase{"thin executable", &Files::thin,
                  {"ok L/usr/lib/libSystem.B.dylib L@rpath/a.dylib R@executable_path/../Frameworks",
                   "ok L/usr/lib/libSystem.B.dylib L@rpath/a.dylib R@executable_path/../Frameworks", MISSING,
                   "ok 14.0.0", "ok", SCOPE, "ok"}},
        MachoCase{"universal executable, slices in table order", &Files::universal,
                  {"ok L/x L/a L/b R/rx R/ra", "ok L/a L/b R/ra", "ok L/x R/rx", "ok 13.5.0 14.0.0", NOT_ONE, "ok",
                   SCOPE}},
        MachoCase{"library", &Files::dylib,
                  {"ok L/usr/lib/libSystem.B.dylib", "ok L/usr/lib/libSystem.B.dylib", MISSING, "ok 14.0.0", NOT_ONE,
                   SCOPE, "ok"}},
        MachoCase{"links no library", &Files::bare, {MISSING, MISSING, MISSING, "ok 14.0.0", "ok", SCOPE, "ok"}},
        MachoCase{"reader failures pass through", &Files::three,
                  std::vector<std::string>(7, "Invalid Mach-O architecture count")}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// The expected list must match the slices one for one, so a duplicated arm64 fails even though
// every listed architecture is present, while order does not matter.
TEST(RuntimeHostMacho, ExpectedArchitecturesAreCountedNotJustCompared) {
    Files files;
    ScriptedHost inner;
    RuntimeHost host(inner);
    EXPECT_EQ(outcome(host.verify_architectures(files.universal, {Architecture::arm64, Architecture::arm64})), SCOPE);
    EXPECT_EQ(outcome(host.verify_architectures(files.thin, {Architecture::arm64, Architecture::arm64})), SCOPE);
    EXPECT_EQ(outcome(host.verify_architectures(files.universal, {Architecture::arm64, Architecture::x86_64})), "ok");
}

// Each wrapped host records exactly one invocation, the plutil run, with identical fields, so the
// allowlist and the environment replacement applied twice give the same result as applying them
// once.
TEST(RuntimeHostWrap, DoubleWrapBehavesLikeASingleOne) {
    Files files;
    ScriptedHost single_inner;
    ScriptedHost double_inner;
    for (ScriptedHost* inner : {&single_inner, &double_inner}) inner->answer("/usr/bin/plutil", {"-p", "x"}, "p");
    RuntimeHost single(single_inner);
    RuntimeHost middle(double_inner);
    RuntimeHost outer(middle);
    for (const std::string& path : {files.thin, files.universal, files.dylib, files.bare, files.three})
        EXPECT_EQ(answers(outer, path), answers(single, path)) << path;
    Invocation invocation;
    invocation.program = "/usr/bin/plutil";
    invocation.arguments = {"-p", "x"};
    invocation.environment = {{"HOME", "/h"}};
    EXPECT_EQ(outcome(outer.run(invocation)), outcome(single.run(invocation)));
    EXPECT_EQ(outcome(run(outer, "/usr/bin/lipo", {})), outcome(run(single, "/usr/bin/lipo", {})));
    ASSERT_EQ(double_inner.recorded().size(), 1u);
    ASSERT_EQ(single_inner.recorded().size(), 1u);
    const Invocation& a = single_inner.recorded()[0];
    const Invocation& b = double_inner.recorded()[0];
    EXPECT_EQ(std::tie(a.program, a.arguments, a.environment, a.clean_environment, a.capture_stderr),
              std::tie(b.program, b.arguments, b.environment, b.clean_environment, b.capture_stderr));
}

}  // namespace
}  // namespace package::macos::installer
