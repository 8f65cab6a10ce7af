/*
 * Tests how commands are prepared and run. system_command_with_input builds an Invocation's
 * environment from a snapshot: it refuses ambient ONNX Runtime overrides for build commands,
 * strips signing variables from dx, and binds a qualified ONNX input to one exact invocation.
 * execute_command then runs the prepared command, collecting its output and formatting failures.
 * Preparation always comes first, because execution takes the invocation together with its
 * PreparedCommand. Error text shapes and the architecture helpers are covered as well.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>

#include "formats/digest.hpp"
#include "packaging/macos/host.hpp"
#include "packaging/macos/native/ort_input.hpp"
#include "tests/support/ort_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos {
namespace {

using testing::TempDir;

// Builds an Invocation with the given program and arguments and every other field left at its
// default.
Invocation command(std::string program, std::vector<std::string> arguments = {}) {
    Invocation invocation;
    invocation.program = std::move(program);
    invocation.arguments = std::move(arguments);
    return invocation;
}

// Returns the first value for the name in the prepared environment, or nullopt if it is absent.
std::optional<std::string> variable(const PreparedCommand& prepared, const std::string& name) {
    for (const auto& [n, v] : prepared.environment)
        if (n == name) return v;
    return std::nullopt;
}

TEST(ErrorText, FourShapes) {
    // The usage text is checked only by its length.
    EXPECT_EQ(PackageError::usage().text().size(), 499u);
    EXPECT_EQ(PackageError::invalid("Plain sentence").text(), "Plain sentence");
    EXPECT_EQ(PackageError::io("/missing", IoError::from_errno(ENOENT)).text(),
              "/missing: No such file or directory (os error 2)");
    EXPECT_EQ(PackageError::io("/x", IoError::custom("Release output has no parent")).text(),
              "/x: Release output has no parent");
    // The invalid 0xff byte in the command name is shown as the UTF-8 replacement sequence before
    // ": detail".
    EXPECT_EQ(PackageError::command("to\xffol", "detail").text(), "to\xef\xbf\xbdol: detail");
}

TEST(ErrorText, IoAtPassesSuccessAndWrapsFailure) {
    std::expected<int, IoError> ok = 7;
    // io_at passes a success value through unchanged and attaches the path to a failure.
    EXPECT_EQ(*io_at("/p", ok), 7);
    std::expected<void, IoError> bad = std::unexpected(IoError::from_errno(EACCES));
    EXPECT_EQ(io_at("/p", bad).error().text(), "/p: Permission denied (os error 13)");
}

// The ONNX Runtime refusal, in environment order, with its exceptions.
struct OverrideCase {
    std::string name;
    Environment snapshot;
    Invocation invocation;
    // The variable the refusal must name; empty means preparation must succeed.
    std::optional<std::string> refused;
};

class OverrideRefusal : public ::testing::TestWithParam<OverrideCase> {};

TEST_P(OverrideRefusal, NamesTheFirstInEnvironmentOrder) {
    const auto& c = GetParam();
    // A null input pointer means no qualified ONNX input takes part.
    auto prepared = system_command_with_input(c.invocation, c.snapshot, nullptr);
    if (!c.refused) {
        EXPECT_TRUE(prepared.has_value()) << prepared.error().text();
        return;
    }
    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(prepared.error().text(), "Unset " + *c.refused +
                                           " before building the Mac app; ambient ONNX runtime overrides are "
                                           "not qualified");
}

// Appends a pair to the invocation's own environment, which is checked after the snapshot.
Invocation with_override(Invocation invocation, std::string name, std::string value) {
    invocation.environment.emplace_back(std::move(name), std::move(value));
    return invocation;
}

// The refusal applies to dx and to cargo build, but not to cargo metadata, bare cargo, dx given by
// path, or git. An empty ORT_CXX_STDLIB counts as unset. The first offender in snapshot order is
// named, and snapshot variables come before the invocation's overrides. clean_environment gives no
// exemption.
INSTANTIATE_TEST_SUITE_P(
    Table, OverrideRefusal,
    ::testing::Values(
        OverrideCase{"empty_cxx_stdlib_passes", {{"ORT_CXX_STDLIB", ""}}, command("dx", {"bundle"}), std::nullopt},
        OverrideCase{"cxx_stdlib_refused", {{"ORT_CXX_STDLIB", "c++"}}, command("cargo", {"build"}), "ORT_CXX_STDLIB"},
        OverrideCase{"environment_order",
                     {{"ORT_DYLIB_PATH", "/a"}, {"ORT_LIB_PATH", "/b"}},
                     command("dx"),
                     "ORT_DYLIB_PATH"},
        OverrideCase{"snapshot_before_override",
                     {{"DOCS_RS", "1"}},
                     with_override(command("dx"), "ORT_LIB_PATH", "/x"),
                     "DOCS_RS"},
        OverrideCase{"override_refused", {}, with_override(command("dx"), "ORT_LIB_PATH", "/x"), "ORT_LIB_PATH"},
        OverrideCase{"cargo_metadata_free", {{"ORT_LIB_PATH", "/x"}}, command("cargo", {"metadata"}), std::nullopt},
        OverrideCase{"bare_cargo_free", {{"ORT_LIB_PATH", "/x"}}, command("cargo"), std::nullopt},
        OverrideCase{"dx_path_free", {{"ORT_LIB_PATH", "/x"}}, command("/usr/local/bin/dx"), std::nullopt},
        OverrideCase{"git_free", {{"CXXSTDLIB", "x"}}, command("git", {"status"}), std::nullopt},
        OverrideCase{"clean_still_refused",
                     {{"ORT_CUDA_VERSION", "12"}},
                     [] {
                         auto i = command("dx");
                         i.clean_environment = true;
                         return i;
                     }(),
                     "ORT_CUDA_VERSION"}),
    [](const auto& info) { return info.param.name; });

// A clean environment replaces PATH with a fixed system path and copies only HOME, LANG, TMPDIR
// and VESK_DEV_SESSION from the snapshot, in that order; SECRET and the snapshot's PATH are
// dropped.
TEST(Preparation, CleanEnvironmentKeepsOnlyThePassThroughVariables) {
    Environment snapshot = {{"HOME", "/Users/a"}, {"SECRET", "x"}, {"LANG", "en"}, {"TMPDIR", "/t"},
                            {"VESK_DEV_SESSION", "1"}, {"PATH", "/opt/bin"}};
    auto invocation = command("codesign");
    invocation.clean_environment = true;
    auto prepared = system_command_with_input(invocation, snapshot, nullptr);
    ASSERT_TRUE(prepared);
    Environment expected = {{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}, {"HOME", "/Users/a"}, {"LANG", "en"},
                            {"TMPDIR", "/t"}, {"VESK_DEV_SESSION", "1"}};
    EXPECT_EQ(prepared->environment, expected);

    // The invocation's pairs are applied afterwards and override even the fixed PATH; for the
    // repeated LANG the later pair wins.
    invocation.environment = {{"PATH", "/custom"}, {"LANG", "C"}, {"LANG", "C.UTF-8"}};
    prepared = system_command_with_input(invocation, snapshot, nullptr);
    EXPECT_EQ(variable(*prepared, "PATH"), "/custom");
    EXPECT_EQ(variable(*prepared, "LANG"), "C.UTF-8");  // the later pair wins
}

TEST(Preparation, DxNeverSeesAppleSigningVariables) {
    // APPLE_ID is set before environment_snapshot so it enters through the snapshot, and it is
    // unset right after preparation so later tests do not see it.
    setenv("APPLE_ID", "someone", 1);
    auto invocation = command("dx", {"bundle"});
    invocation.environment = {{"APPLE_PASSWORD", "secret"}, {"KEEP", "1"}};
    auto prepared = system_command_with_input(invocation, environment_snapshot(), nullptr);
    unsetenv("APPLE_ID");
    ASSERT_TRUE(prepared);
    // For dx, signing variables are removed whether they come from the snapshot or from the
    // invocation, while unrelated pairs such as KEEP stay.
    for (auto name : APPLE_SIGNING_VARIABLES) EXPECT_FALSE(variable(*prepared, std::string(name))) << name;
    EXPECT_EQ(variable(*prepared, "KEEP"), "1");

    auto other = command("cargo", {"build"});
    other.environment = {{"APPLE_ID", "kept"}};
    // Other programs keep a signing variable the invocation passes.
    EXPECT_EQ(variable(*system_command_with_input(other, {}, nullptr), "APPLE_ID"), "kept");
}

// The qualified input lets ORT_LIB_PATH through only when it comes from the invocation and the
// arguments are exactly the Intel bundle command; one extra argument breaks the binding, and a
// non-build program gets a different error.
TEST(Preparation, QualifiedInputLetsItsOwnLibraryPathPass) {
    TempDir dir;
    const ort_input::Prepared input = testing::prepared_ort_fixture(dir / "inputs", dir.path());
    auto invocation = command("dx", {"bundle", "--locked", "--target", "x86_64-apple-darwin"});
    invocation.environment = {{"ORT_LIB_PATH", input.directory()}};
    EXPECT_TRUE(system_command_with_input(invocation, {}, &input));
    // The same variable in the tool's environment is still refused.
    auto refused = system_command_with_input(invocation, {{"ORT_LIB_PATH", "/x"}}, &input);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("Unset ORT_LIB_PATH"), std::string::npos);
    // Another shape is refused by the binding.
    invocation.arguments.push_back("--target");
    EXPECT_EQ(system_command_with_input(invocation, {}, &input).error().text(),
              "Qualified ONNX input is bound only to the exact Intel build invocation");
    EXPECT_EQ(system_command_with_input(command("make"), {}, &input).error().text(),
              "Qualified input requires an application build command");
}

// Running real processes.

Result<std::string> run_script(const std::string& body, bool capture_stderr = false) {
    // Runs the body through /bin/sh -c with an empty snapshot, optionally capturing stderr.
    Invocation invocation = command("/bin/sh", {"-c", body});
    invocation.capture_stderr = capture_stderr;
    auto prepared = system_command_with_input(invocation, {}, nullptr);
    return execute_command(invocation, *prepared);
}

TEST(Execution, OutputAndFailureTexts) {
    // Without capture only stdout is returned; with capture the result is stdout, a newline, then
    // stderr.
    EXPECT_EQ(*run_script("printf 'out'"), "out");
    EXPECT_EQ(*run_script("printf out", true), "out\n");
    EXPECT_EQ(*run_script("printf out; printf err >&2", true), "out\nerr");
    // A failure names the program and the exit status or signal, followed by the stdout and stderr
    // text together ("ab"), which is empty for the killed shell.
    EXPECT_EQ(run_script("printf a; printf b >&2; exit 1").error().text(), "/bin/sh: exit status: 1: ab");
    EXPECT_EQ(run_script("kill -9 $$").error().text(), "/bin/sh: signal: 9 (SIGKILL): ");
    // Output that is not valid UTF-8 is an error naming the byte index where decoding stopped.
    EXPECT_EQ(run_script("printf 'ok\\377'").error().text(),
              "/bin/sh: invalid utf-8 sequence of 1 bytes from index 2");
    EXPECT_EQ(run_script("printf 'ok\\342\\202'").error().text(),
              "/bin/sh: incomplete utf-8 byte sequence from index 2");
    // Standard input is closed: the child reads end of file at once.
    EXPECT_EQ(*run_script("cat; echo done"), "done\n");
}

TEST(Execution, DrainsBothPipesTogether) {
    // Far more than a pipe buffer on both streams, interleaved.
    auto result = run_script("i=0; while [ $i -lt 2000 ]; do echo xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx; "
                             "echo yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy >&2; i=$((i+1)); done",
                             true);
    ASSERT_TRUE(result);
    // Each stream gets 2000 lines of over 50 bytes, so stdout alone is about 102000 bytes; passing
    // 200000 means both pipes were read to the end without either one filling up and stalling the
    // child.
    EXPECT_GT(result->size(), 200000u);
}

TEST(Execution, BareNamesAreFoundOnTheChildsPath) {
    TempDir dir;
    testing::write_script(dir / "only-here", "echo found\n");
    // The bare name is searched on the child's PATH (the temp directory), not on the test
    // process's PATH.
    Invocation invocation = command("only-here");
    invocation.clean_environment = true;
    invocation.environment = {{"PATH", dir.path()}};
    auto prepared = system_command_with_input(invocation, {}, nullptr);
    EXPECT_EQ(*execute_command(invocation, *prepared), "found\n");

    Invocation missing = command("no-such-program-here");
    missing.clean_environment = true;
    prepared = system_command_with_input(missing, {}, nullptr);
    // A program that cannot be found fails with ENOENT under its own name.
    EXPECT_EQ(execute_command(missing, *prepared).error().text(),
              "no-such-program-here: No such file or directory (os error 2)");
}

TEST(Execution, SystemHostPassesOnlyTheCleanVariables) {
    // SystemHost::run takes the real process environment, so these setenv calls reach it and are
    // undone right after the run.
    setenv("VESK_DEV_SESSION", "abc", 1);
    setenv("VESK_TEST_SECRET", "hidden", 1);
    SystemHost host;
    Invocation invocation = command("/usr/bin/env");
    invocation.clean_environment = true;
    auto output = host.run(invocation);
    unsetenv("VESK_TEST_SECRET");
    unsetenv("VESK_DEV_SESSION");
    ASSERT_TRUE(output) << output.error().text();
    // Under a clean environment the fixed system PATH and VESK_DEV_SESSION appear in the child's
    // env output, while VESK_TEST_SECRET does not.
    EXPECT_NE(output->find("PATH=/usr/bin:/bin:/usr/sbin:/sbin\n"), std::string::npos);
    EXPECT_NE(output->find("VESK_DEV_SESSION=abc\n"), std::string::npos);
    EXPECT_EQ(output->find("VESK_TEST_SECRET"), std::string::npos);
}

TEST(Architectures, InvokeAndScopeNames) {
    // invoke runs the binary through /usr/bin/arch with a "-" plus architecture flag, a clean
    // environment and no stderr capture.
    Invocation i = invoke(Architecture::x86_64, "/b/vesk", "--app-provenance");
    EXPECT_EQ(i.program, "/usr/bin/arch");
    EXPECT_EQ(i.arguments, (std::vector<std::string>{"-x86_64", "/b/vesk", "--app-provenance"}));
    EXPECT_TRUE(i.clean_environment);
    EXPECT_FALSE(i.capture_stderr);
    // Scopes expand to names in a fixed order, arm64 before x86_64, which matches the enum order.
    EXPECT_EQ(names(Scope::arm64), std::vector<std::string>{"arm64"});
    EXPECT_EQ(names(Scope::universal), (std::vector<std::string>{"arm64", "x86_64"}));
    EXPECT_LT(Architecture::arm64, Architecture::x86_64);
}

TEST(Architectures, ValidateLipoAnswer) {
    const std::vector<Architecture> arm = {Architecture::arm64};
    const std::vector<Architecture> both = {Architecture::arm64, Architecture::x86_64};
    // Names are split on any whitespace, including non-breaking and em spaces, and their order
    // does not matter.
    EXPECT_TRUE(architecture::validate("arm64\n", arm));
    EXPECT_TRUE(architecture::validate("x86_64 arm64", both));
    EXPECT_TRUE(architecture::validate("\xc2\xa0x86_64\u2003arm64\n", both));
    // A repeated name, a missing or extra slice, empty output and an unknown name all fail with
    // the same message.
    for (auto [answer, expected] : std::vector<std::pair<std::string, std::vector<Architecture>>>{
             {"arm64 arm64", both}, {"arm64 x86_64", arm}, {"", arm}, {"arm64e", arm}}) {
        auto result = architecture::validate(answer, expected);
        ASSERT_FALSE(result) << answer;
        EXPECT_EQ(result.error().text(), "Mach-O slices differ from the explicit architecture scope");
    }
}

}  // namespace
}  // namespace package::macos
