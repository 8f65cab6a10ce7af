// The real `package` binary run as a process: the front, the dispatcher, the build directory and
// the package and release locks. A recording stand-in `dx` comes first on PATH.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "formats/digest.hpp"
#include "formats/json.hpp"
#include "packaging/build_output.hpp"
#include "packaging/macos/error.hpp"
#include "packaging/macos/host.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"

namespace package {
namespace {

using macos::Environment;
using macos::PreparedCommand;
using testing::TempDir;
using Words = std::vector<std::string>;
// Variables over the base environment; an absent value unsets the variable.
using Overrides = std::map<std::string, std::optional<std::string>>;

// The usage line the front prints when `--platform` is misused or given without a supported value;
// every platform refusal in the front table expects exactly this text.
const std::string FRONT_USAGE =
    "package [--platform ios|android] --build|--run [--release] | --install-windows-protocol "
    "<installed-executable> | --sign-update x64|arm64 | --update-key new|show|export|import\n";
// Built from `macos::USAGE_LINE` plus a newline, so these tests follow whatever usage the
// dispatcher declares instead of holding their own copy.
const std::string MAC_USAGE = std::string(macos::USAGE_LINE) + "\n";
// Printed ahead of the checkout refusal whenever a Mac build starts without provisioned signing;
// `ProvisionedSigningSkipsTheKeychainWarning` shows it disappears once the three signing variables
// are set.
const std::string KEYCHAIN_WARNING =
    "This build cannot store cloud API keys in the protected Keychain. Configure provisioned signing to use cloud "
    "credentials.\n";
// What a build started outside a checkout of the app answers.
const std::string NOT_CHECKOUT = "Run the Mac build from the Vesk source checkout\n";

// The status stays -1 when the process did not exit normally or could not be captured, so such a
// run never matches the expected status 0 or 1.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// A private world per test: a project root, a home, and a bin directory with the dx stand-in.
class World {
public:
    // Each World lives under its own temporary directory, so tests share no build directory, lock
    // or record file.
    World() {
        std::filesystem::create_directories(root());
        std::filesystem::create_directories(home());
        // The script writes each of its arguments on its own line into `$DX_RECORD`, replacing the
        // file, and exits with `DX_EXIT` or 0. The record therefore holds only the last run, and
        // its absence proves dx never started.
        testing::write_script(temp_ / "bin/dx", "printf '%s\\n' \"$@\" > \"$DX_RECORD\"\nexit \"${DX_EXIT:-0}\"\n");
    }

    std::string root() const { return temp_ / "project"; }
    std::string home() const { return temp_ / "home"; }
    std::string record() const { return temp_ / "dx-arguments"; }
    std::string path(const std::string& name) const { return temp_ / name; }

    // Builds the child environment from scratch rather than from the test process, so only PATH,
    // HOME, DX_RECORD and the overrides reach the binary.
    Environment environment(const Overrides& overrides) const {
        std::map<std::string, std::optional<std::string>> variables{
            {"PATH", temp_ / "bin:/usr/bin:/bin"}, {"HOME", home()}, {"DX_RECORD", record()}};
        // An override replaces a base variable or adds a new one; a `std::nullopt` value survives
        // here and is dropped below, which is how `{"HOME", std::nullopt}` unsets HOME.
        for (const auto& [name, value] : overrides) variables[name] = value;
        Environment environment;
        // Only present values become environment entries, in the map's sorted name order.
        for (const auto& [name, value] : variables)
            if (value) environment.emplace_back(name, *value);
        return environment;
    }

    // The binary started in `directory` (the project root unless given) through env -C.
    PreparedCommand command(const Words& arguments, const Overrides& overrides = {},
                            const std::string& directory = {}) const {
        PreparedCommand command;
        // `env -C` switches the directory in the child itself, so the binary starts in the given
        // directory without the test changing its own working directory.
        command.program = "/usr/bin/env";
        // An empty `directory` means the project root; the binary path comes from the
        // `VESK_PACKAGE_BINARY` definition.
        command.arguments = {"-C", directory.empty() ? root() : directory, VESK_PACKAGE_BINARY};
        command.arguments.insert(command.arguments.end(), arguments.begin(), arguments.end());
        command.environment = environment(overrides);
        return command;
    }

    Outcome run(const Words& arguments, const Overrides& overrides = {}) const {
        // Captures both output streams and waits for the process, then reduces the result through
        // `finish`.
        return finish(macos::capture(command(arguments, overrides)));
    }

    // A capture failure fails the current test and yields a default Outcome: status -1 with empty
    // streams.
    static Outcome finish(const std::expected<macos::Captured, macos::IoError>& captured) {
        EXPECT_TRUE(captured) << captured.error().text();
        if (!captured) return {};
        // Death by a signal also maps to -1, since only a normal exit carries a status code.
        int status = WIFEXITED(captured->status) ? WEXITSTATUS(captured->status) : -1;
        return {status, captured->standard_output, captured->standard_error};
    }

    // The build directory the binary is expected to derive when CARGO_TARGET_DIR is absent; the
    // root is canonicalised first, and `ProjectRootIsCanonical` checks the binary does the same
    // through a symlink.
    std::string default_target() const {
        return build_output::directory(home(), std::filesystem::canonical(root()).string());
    }

private:
    TempDir temp_;
};

std::string dx_record(const World& world) { return testing::read_file(world.record()); }

// Joins the words with a newline after each, matching the script's `printf '%s\n'` output; for
// example `{"build", "--ios"}` becomes `"build\n--ios\n"`, and an empty list gives an empty
// string.
std::string lines(const Words& words) {
    std::string text;
    for (const auto& word : words) text += word + "\n";
    return text;
}

// A refusal must exit with exactly 1, print exactly `err` on standard error and nothing on
// standard output.
void expect_failure(const Outcome& outcome, const std::string& err) {
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, err);
    EXPECT_EQ(outcome.out, "");
}

// --- the tool's own provenance -------------------------------------------------------------

std::string git(const Words& arguments) {
    // Runs git in the source tree with the test process's own environment, not a World's, so the
    // real PATH finds git.
    PreparedCommand command;
    command.program = "git";
    command.arguments = {"-C", VESK_SOURCE_DIR};
    command.arguments.insert(command.arguments.end(), arguments.begin(), arguments.end());
    command.environment = macos::environment_snapshot();
    auto captured = macos::capture(command);
    // A failed or nonzero git run fails the test; the text is then empty.
    EXPECT_TRUE(captured && captured->status == 0);
    std::string text = captured ? captured->standard_output : "";
    while (!text.empty() && (text.back() == '\n')) text.pop_back();
    return text;
}

TEST(PackagerProvenance, OneCompactLineOfTheBuiltCheckout) {
    World world;
    Outcome outcome = world.run({"--packager-provenance"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    // Together with the next check, the output must be exactly one line: its only newline is the
    // final character.
    ASSERT_TRUE(outcome.out.ends_with("\n"));
    EXPECT_EQ(outcome.out.find('\n'), outcome.out.size() - 1);
    auto record = formats::json::parse(outcome.out.substr(0, outcome.out.size() - 1));
    ASSERT_TRUE(record);
    // The record must have exactly these five keys, no more and no fewer.
    EXPECT_TRUE(formats::json::exact_keys(*record, {"architecture", "clean", "commit", "release", "tree"}));
    // Re-serialising the parsed record compactly must reproduce the output byte for byte, which
    // proves the output is already compact with sorted keys.
    EXPECT_EQ(formats::json::compact(*record).value() + "\n", outcome.out);  // compact, keys sorted
    // The build records the checkout as it was when the tool was built; run the tests right after it.
    EXPECT_EQ((*record)["commit"], git({"rev-parse", "HEAD"}));
    EXPECT_EQ((*record)["tree"], git({"rev-parse", "HEAD^{tree}"}));
    // `clean` is true only when the porcelain status, untracked files included, prints nothing.
    EXPECT_EQ((*record)["clean"], git({"status", "--porcelain", "--untracked-files=normal"}).empty());
#if defined(__aarch64__)
    // The expected architecture follows the target this test was compiled for.
    EXPECT_EQ((*record)["architecture"], "arm64");
#else
    EXPECT_EQ((*record)["architecture"], "x86_64");
#endif
#ifdef NDEBUG
    // A build with NDEBUG defined must report itself as a release build.
    EXPECT_EQ((*record)["release"], true);
#else
    EXPECT_EQ((*record)["release"], false);
#endif
}

TEST(PackagerProvenance, FollowedByAnythingIsNotSpecial) {
    World world;
    // `--packager-provenance` is recognised only as the sole argument; in either position next to
    // another word it falls through to the dispatcher's usage refusal.
    expect_failure(world.run({"--packager-provenance", "--build"}), MAC_USAGE);
    expect_failure(world.run({"--build", "--packager-provenance"}), MAC_USAGE);
}

TEST(PackagerProvenance, AnsweredEvenUnderAVerificationProfile) {
    World world;
    // Neither a set verification profile nor a missing HOME stops the provenance answer, although
    // both refuse other commands elsewhere in this file.
    EXPECT_EQ(world.run({"--packager-provenance"}, {{"VESK_APP_TEST_PROFILE", ""}, {"HOME", std::nullopt}}).status, 0);
}

// --- the front ------------------------------------------------------------------------------

struct FrontCase {
    // Used as the test name suffix through the instantiation's name generator.
    std::string name;
    Words arguments;
    Overrides overrides;
    std::string err;
};

// GoogleTest finds this overload for the parameter type, so failure messages show only the case
// name instead of a byte dump of the struct.
void PrintTo(const FrontCase& c, std::ostream* out) { *out << c.name; }

class FrontRefusals : public ::testing::TestWithParam<FrontCase> {};

TEST_P(FrontRefusals, SentenceOnStandardErrorAndStatusOne) {
    World world;
    expect_failure(world.run(GetParam().arguments, GetParam().overrides), GetParam().err);
    // The record file exists only if the dx script ran, so its absence shows the front refused
    // before starting dx.
    EXPECT_FALSE(std::filesystem::exists(world.record()));  // dx never ran
}

const std::string WINDOWS_KEY = "The Windows update key and feed require a Windows host.\n";
const std::string LAUNCH_SERVICES =
    "Verification profiles require launching the verified app bundle through LaunchServices with its explicit "
    "profile environment.\n";
const std::string EXECUTABLE =
    "Verification profiles require launching the verified executable with its explicit profile environment.\n";

// Platform misuse (missing, unsupported, repeated, non-UTF-8 or combined with other modes) gives
// the front usage. Windows-only commands give Windows refusals, and a verification profile refuses
// every `--run`. `profile_before_windows` shows the profile refusal wins over the Windows key
// refusal, and `windows_protocol_alone` falls through to the Mac usage. An empty PATH entry leaves
// dx unstartable and yields the spawn error.
INSTANTIATE_TEST_SUITE_P(
    Table, FrontRefusals,
    ::testing::Values(
        FrontCase{"platform_alone", {"--platform", "ios"}, {}, FRONT_USAGE},
        FrontCase{"platform_mac", {"--platform", "mac", "--build"}, {}, FRONT_USAGE},
        FrontCase{"platform_debug", {"--platform", "ios", "--build", "--debug"}, {}, FRONT_USAGE},
        FrontCase{"platform_without_value", {"--build", "--platform"}, {}, FRONT_USAGE},
        FrontCase{"platform_twice", {"--platform", "ios", "--platform", "android", "--build"}, {}, FRONT_USAGE},
        FrontCase{"platform_not_utf8", {"--platform", "i\xffos", "--build"}, {}, FRONT_USAGE},
        FrontCase{"platform_update_key", {"--platform", "ios", "--update-key"}, {}, FRONT_USAGE},
        FrontCase{"update_key", {"--update-key", "show"}, {}, WINDOWS_KEY},
        FrontCase{"sign_update", {"--sign-update", "arm64"}, {}, WINDOWS_KEY},
        FrontCase{"windows_protocol", {"--install-windows-protocol", "C:\\Vesk\\vesk.exe"}, {},
                  "Windows protocol installation requires Windows.\n"},
        FrontCase{"windows_protocol_alone", {"--install-windows-protocol"}, {}, MAC_USAGE},
        FrontCase{"profile_run", {"--run"}, {{"VESK_APP_TEST_PROFILE", ""}}, LAUNCH_SERVICES},
        FrontCase{"profile_run_release", {"--run", "--release"}, {{"VESK_APP_TEST_PROFILE", "p"}}, LAUNCH_SERVICES},
        FrontCase{"profile_mobile_run", {"--platform", "ios", "--run"}, {{"VESK_APP_TEST_PROFILE", ""}}, EXECUTABLE},
        FrontCase{"profile_before_windows", {"--update-key", "--run"}, {{"VESK_APP_TEST_PROFILE", "x"}},
                  LAUNCH_SERVICES},
        FrontCase{"dx_missing", {"--platform", "ios", "--build"}, {{"PATH", "/nonexistent"}},
                  "dx did not start: No such file or directory (os error 2)\n"}),
    [](const auto& info) { return info.param.name; });

TEST(Front, ProfileLeavesBuildAlone) {
    World world;
    // A verification profile does not refuse `--build`; the build proceeds into the Mac dispatcher
    // and reaches its checkout refusal, after the keychain warning.
    Outcome outcome = world.run({"--build"}, {{"VESK_APP_TEST_PROFILE", ""}});
    expect_failure(outcome, KEYCHAIN_WARNING + NOT_CHECKOUT);
}

struct DxCase {
    std::string name;
    Words arguments;
    // The exact arguments the dx script must have recorded, one per line.
    Words dx;
};

void PrintTo(const DxCase& c, std::ostream* out) { *out << c.name; }

class MobileFront : public ::testing::TestWithParam<DxCase> {};

TEST_P(MobileFront, RunsDxWithExactArguments) {
    World world;
    Outcome outcome = world.run(GetParam().arguments);
    // The mobile paths exit 0 when dx does.
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(dx_record(world), lines(GetParam().dx));
    // The mobile paths take no package lock, so the default build directory is never created.
    EXPECT_FALSE(std::filesystem::exists(world.default_target()));  // no lock, no build directory
}

// Builds always add `--locked`, runs use `serve` without it, Android always adds `--target
// aarch64-linux-android`, and `--release` comes last. `--platform` may appear before or after the
// other flags with the same result.
INSTANTIATE_TEST_SUITE_P(
    Table, MobileFront,
    ::testing::Values(
        DxCase{"ios_run", {"--platform", "ios", "--run"}, {"serve", "--ios"}},
        DxCase{"ios_build", {"--platform", "ios", "--build"}, {"build", "--ios", "--locked"}},
        DxCase{"ios_run_release", {"--platform", "ios", "--run", "--release"}, {"serve", "--ios", "--release"}},
        DxCase{"android_build_release",
               {"--platform", "android", "--build", "--release"},
               {"build", "--android", "--locked", "--target", "aarch64-linux-android", "--release"}},
        DxCase{"android_run", {"--platform", "android", "--run"}, {"serve", "--android", "--target",
                                                                    "aarch64-linux-android"}},
        DxCase{"platform_after_build", {"--build", "--platform", "ios"}, {"build", "--ios", "--locked"}},
        DxCase{"platform_last", {"--build", "--release", "--platform", "android"},
               {"build", "--android", "--locked", "--target", "aarch64-linux-android", "--release"}}),
    [](const auto& info) { return info.param.name; });

TEST(Front, DxFailureIsStatusOneWithoutItsCode) {
    World world;
    // dx exits with 3 here; the binary reports 1, not dx's own code, and adds nothing on standard
    // error.
    Outcome outcome = world.run({"--platform", "ios", "--build"}, {{"DX_EXIT", "3"}});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(dx_record(world), lines({"build", "--ios", "--locked"}));
}

TEST(Front, DxInheritsTheWholeEnvironment) {
    World world;
    // Replaces the recording script with one that records two variables instead of its arguments.
    testing::write_script(world.path("bin/dx"), "printf '%s\\n' \"$APPLE_ID\" \"$ORT_LIB_PATH\" > \"$DX_RECORD\"\n");
    // Both variables are set only through the overrides, so finding them in the record shows the
    // front hands its whole environment to dx.
    Outcome outcome = world.run({"--platform", "ios", "--run"}, {{"APPLE_ID", "dev@example.com"}, {"ORT_LIB_PATH", "/o"}});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(dx_record(world), lines({"dev@example.com", "/o"}));
}

// --- the macOS dispatcher -------------------------------------------------------------------

TEST(Dispatcher, NoArgumentsTakesThePackageLockThenFailsWithUsage) {
    World world;
    // With no arguments the dispatcher creates the package lock in the default build directory
    // before it refuses with the usage.
    expect_failure(world.run({}), MAC_USAGE);
    EXPECT_TRUE(std::filesystem::exists(world.default_target() + "/.vesk-package.lock"));
}

TEST(Dispatcher, TargetDirectoryForms) {
    World world;
    // A configured build directory is printed exactly as given, without normalising the doubled
    // slash or the trailing dot.
    Outcome configured = world.run({"--target-directory"}, {{"CARGO_TARGET_DIR", "/somewhere//target/."}});
    EXPECT_EQ(configured.status, 0);
    EXPECT_EQ(configured.out, "/somewhere//target/.\n");
    EXPECT_EQ(configured.err, "");

    Outcome derived = world.run({"--target-directory"});
    EXPECT_EQ(derived.status, 0);
    EXPECT_EQ(derived.out, world.default_target() + "\n");
    // Asking for the directory takes no lock, so the derived directory is not created.
    EXPECT_FALSE(std::filesystem::exists(world.default_target()));  // no lock taken

    // Without HOME there is nothing to derive the default from, and the command is refused.
    expect_failure(world.run({"--target-directory"}, {{"HOME", std::nullopt}}),
                   "Set HOME to an absolute path before building the Mac app\n");
    // A relative CARGO_TARGET_DIR such as `target` is refused.
    expect_failure(world.run({"--target-directory"}, {{"CARGO_TARGET_DIR", "target"}}),
                   "CARGO_TARGET_DIR must be an absolute UTF-8 path without parent traversal\n");
}

TEST(Dispatcher, TargetDirectoryWithMoreWordsIsABuildUsage) {
    World world;
    // `--target-directory` is special only as the sole argument; with more words it becomes an
    // unknown build command.
    expect_failure(world.run({"--target-directory", "x"}), MAC_USAGE);
}

TEST(Dispatcher, ProjectRootIsCanonical) {
    World world;
    // `link` points at the project root, and the binary is started inside `link`.
    std::filesystem::create_directory_symlink(world.root(), world.path("link"));
    auto captured = macos::capture(world.command({"--target-directory"}, {}, world.path("link")));
    Outcome outcome = World::finish(captured);
    // The printed directory equals the one derived from the canonical root, so the binary resolves
    // the symlink before deriving the directory.
    EXPECT_EQ(outcome.out, world.default_target() + "\n");
}

TEST(Dispatcher, VanishedCurrentDirectory) {
    World world;
    PreparedCommand command;
    command.program = "/bin/sh";
    // The shell enters the directory, removes it and replaces itself with the binary, so the
    // binary starts in a directory that no longer exists. `sh` fills `$0`, making the directory
    // `$1` and the binary `$2`.
    command.arguments = {"-c", "cd \"$1\" && rmdir \"$1\" && exec \"$2\" --build", "sh", world.path("gone"),
                         VESK_PACKAGE_BINARY};
    command.environment = world.environment({});
    std::filesystem::create_directory(world.path("gone"));
    // The error names `.`, the current directory, with ENOENT.
    expect_failure(World::finish(macos::capture(command)), ".: No such file or directory (os error 2)\n");
}

TEST(Dispatcher, LockNotObtainableNamesTheBuildDirectory) {
    World world;
    // A regular file stands where a directory of the build path must be, so the lock directory
    // under it cannot be created.
    testing::write_file(world.path("file"), "");
    const std::string target = world.path("file/target");
    // The error names the build directory itself, with ENOTDIR.
    expect_failure(world.run({"--notices"}, {{"CARGO_TARGET_DIR", target}}),
                   target + ": Not a directory (os error 20)\n");
}

struct CommandCase {
    std::string name;
    Words arguments;
    std::string err;
    // Checked against the existence of `.vesk-package.lock` in the configured build directory
    // after the run.
    bool locked;  // whether the package lock was taken in the build directory
};

void PrintTo(const CommandCase& c, std::ostream* out) { *out << c.name; }

class DispatcherCommands : public ::testing::TestWithParam<CommandCase> {};

TEST_P(DispatcherCommands, Outcome) {
    World world;
    const std::string target = world.path("target");
    // Each case gets a fresh build directory path that nothing else creates, so the lock file can
    // only come from this run.
    expect_failure(world.run(GetParam().arguments, {{"CARGO_TARGET_DIR", target}}), GetParam().err);
    // The lock must exist exactly when the case says it was taken, even when the command then
    // fails.
    EXPECT_EQ(std::filesystem::exists(target + "/.vesk-package.lock"), GetParam().locked);
}


const std::string INSTALL_USAGE =
    "package --install source.app destination-directory version build commit tree arm64|universal "
    "[bundle-identifier]\n";

// Builds the eight install words after `--install` (nine with the identifier): source,
// destination, version, build number, a 40-character commit, a 40-character tree and the scope.
Words install(const std::string& scope, bool identifier = false) {
    Words words{"--install", "/src/Vesk.app", "/Applications", "1.0", "1", std::string(40, 'a'),
                std::string(40, 'b'), scope};
    if (identifier) words.push_back("app.vesk.mac");
    return words;
}

// The app-intent, fixture and install commands never take the package lock, whether they fail on
// usage or later. Replacement, Intel linking, notices, install smoke, the release commands, build,
// run and unknown words all take it first, even when they then fail on their own usage. The
// install usage is refused with 6 words and with 9 after the flag. `release_first` shows
// `--release` must follow `--build`.
INSTANTIATE_TEST_SUITE_P(
    Table, DispatcherCommands,
    ::testing::Values(
        CommandCase{"inspect_usage", {"--inspect-app-intents"}, "package --inspect-app-intents /absolute/request.json\n",
                    false},
        CommandCase{"inspect", {"--inspect-app-intents", "/r.json"}, "/r.json: No such file or directory (os error 2)\n",
                    false},
        CommandCase{"credential_usage", {"--credential-fixture", "a", "b"},
                    "package --credential-fixture /absolute/fixture-manifest.json\n", false},
        CommandCase{"credential", {"--credential-fixture", "/m.json"}, "/m.json: No such file or directory (os error 2)\n",
                    false},
        CommandCase{"credential_relative", {"--credential-fixture", "m.json"}, "Fixture manifest must be absolute\n",
                    false},
        CommandCase{"permission_usage", {"--permission-fixture"},
                    "package --permission-fixture /absolute/fixture-manifest.json\n", false},
        CommandCase{"permission", {"--permission-fixture", "/m.json"}, "/m.json: No such file or directory (os error 2)\n",
                    false},
        CommandCase{"permission_usage_long", {"--permission-fixture", "/m.json", "/n.json"},
                    "package --permission-fixture /absolute/fixture-manifest.json\n", false},
        CommandCase{"install_usage", {"--install", "a", "b", "c", "d", "e", "f"}, INSTALL_USAGE, false},
        CommandCase{"install_usage_long", Words(10, "--install"), INSTALL_USAGE, false},
        CommandCase{"install_scope", install("intel"), "Installer architecture scope must be arm64 or universal\n",
                    false},
        CommandCase{"install_scope_not_utf8", install("arm\xff"), "Installer metadata must be UTF-8\n", false},
        // Past its words the installation asks hdiutil for the attached images; Linux has none.
        CommandCase{"install", install("arm64"), "/usr/bin/hdiutil: No such file or directory (os error 2)\n", false},
        CommandCase{"install_identifier", install("universal", true),
                    "/usr/bin/hdiutil: No such file or directory (os error 2)\n", false},
        CommandCase{"replacement_usage", {"--replacement"},
                    "package --replacement /absolute/release-manifest.json\n", true},
        // Past the environment gates the manifest is read.
        CommandCase{"replacement", {"--replacement", "/m.json"}, "/m.json: No such file or directory (os error 2)\n",
                    true},
        CommandCase{"link_intel_usage", {"--link-intel", "--profile", "release"}, MAC_USAGE, true},
        CommandCase{"notices_without_cargo_about", {"--notices"}, "cargo-about: No such file or directory (os error 2)\n",
                    true},
        CommandCase{"notices_extra", {"--notices", "x"}, MAC_USAGE, true},
        CommandCase{"test_install_relative", {"--test-install", "release"}, MAC_USAGE, true},
        CommandCase{"test_install_extra", {"--test-install", "/a", "/b"}, MAC_USAGE, true},
        CommandCase{"test_install_missing", {"--test-install", "/nonexistent/release"},
                    "/nonexistent/release: No such file or directory (os error 2)\n", true},
        // The update directory of a build directory that has cut nothing yet does not exist.
        CommandCase{"test_install", {"--test-install"}, "Install smoke requires an absolute release output directory\n",
                    true},
        CommandCase{"release_update_extra", {"--release-update", "x"}, MAC_USAGE, true},
        CommandCase{"publish_update_extra", {"--publish-update", "x"}, MAC_USAGE, true},
        CommandCase{"published_download_extra", {"--published-download", "x"}, MAC_USAGE, true},
        CommandCase{"build", {"--build"}, KEYCHAIN_WARNING + NOT_CHECKOUT, true},
        CommandCase{"run_release", {"--run", "--release"}, KEYCHAIN_WARNING + NOT_CHECKOUT, true},
        CommandCase{"release_first", {"--release", "--build"}, MAC_USAGE, true},
        CommandCase{"unknown", {"--bogus"}, MAC_USAGE, true}),
    [](const auto& info) { return info.param.name; });

// Release commands lock `macos/release` under the build directory, the parent of the update
// directory, with a separate release lock file.
TEST(Dispatcher, ReleaseCommandsLockTheUpdateDirectorysParent) {
    World world;
    const std::string target = world.path("target");
    // Nothing is cut there yet, so the command stops at the release record, under the lock.
    expect_failure(world.run({"--published-download"}, {{"CARGO_TARGET_DIR", target}}),
                   target + "/macos/release/update/release.json: No such file or directory (os error 2)\n");
    // The lock file exists although the command failed, so the lock was taken before the release
    // record was read.
    EXPECT_TRUE(std::filesystem::exists(target + "/macos/release/.vesk-release.lock"));
    // The update directory itself is not created by a command that only reads it.
    EXPECT_FALSE(std::filesystem::exists(target + "/macos/release/update"));
}

TEST(Dispatcher, TestInstallLocksTheParentOfTheCanonicalDirectory) {
    World world;
    // `alias` is a symlink to `real`, so `alias/cut` and `real/cut` are the same directory.
    std::filesystem::create_directories(world.path("real/cut"));
    std::filesystem::create_directory_symlink(world.path("real"), world.path("alias"));
    expect_failure(world.run({"--test-install", world.path("alias/cut")}, {{"CARGO_TARGET_DIR", world.path("t")}}),
                   world.path("real/cut/release.json") + ": No such file or directory (os error 2)\n");
    // The release lock goes in the parent of the canonical directory (`real`), not in the parent
    // of the path as given, which would be the temporary root.
    EXPECT_TRUE(std::filesystem::exists(world.path("real/.vesk-release.lock")));
    EXPECT_FALSE(std::filesystem::exists(world.path(".vesk-release.lock")));
}

TEST(Dispatcher, ReleaseLockFailureNamesTheDirectoryPassed) {
    World world;
    const std::string target = world.path("target");
    std::filesystem::create_directories(target + "/macos");
    // A regular file takes the place of the `macos/release` directory.
    testing::write_file(target + "/macos/release", "");
    expect_failure(world.run({"--publish-update"}, {{"CARGO_TARGET_DIR", target}}),
                   target + "/macos/release/update: File exists (os error 17)\n");
}

TEST(Dispatcher, BuildSettingsRefusalsEndTheBuild) {
    World world;
    // An inherited ONNX runtime path refuses the build.
    expect_failure(world.run({"--build"}, {{"ORT_LIB_PATH", "/x"}}),
                   "Unset ORT_LIB_PATH before building the Mac app; ambient ONNX runtime overrides are not "
                   "qualified\n");
    // A developer identity that is not 40 characters, here 3, refuses the build.
    expect_failure(world.run({"--build"}, {{"VESK_MAC_DEVELOPER_ID", "abc"}}),
                   "VESK_MAC_DEVELOPER_ID must be the exact 40-digit certificate SHA-1\n");
    // One notary variable alone refuses the build: either all three key variables or the profile
    // alone are accepted.
    expect_failure(world.run({"--build"}, {{"VESK_NOTARY_KEY_ID", "A"}}),
                   "Set VESK_NOTARY_KEY, VESK_NOTARY_KEY_ID and VESK_NOTARY_ISSUER together, or VESK_NOTARY_PROFILE "
                   "alone\n");
}

TEST(Dispatcher, ProvisionedSigningSkipsTheKeychainWarning) {
    World world;
    // A 40-character identity with a provisioning profile and entitlements counts as provisioned
    // signing, so only the checkout refusal remains.
    Outcome outcome = world.run({"--build"}, {{"VESK_MAC_SIGNING_IDENTITY", std::string(40, 'A')},
                                              {"VESK_MAC_PROVISIONING_PROFILE", "/p/profile"},
                                              {"VESK_MAC_ENTITLEMENTS", "/p/entitlements"}});
    expect_failure(outcome, NOT_CHECKOUT);
}

TEST(Dispatcher, ReleaseUpdateReadsItsSettingsThenProvesTheNotaryCredentials) {
    World world;
    // An empty developer identity is refused before anything else runs.
    expect_failure(world.run({"--release-update"}, {{"VESK_MAC_DEVELOPER_ID", ""}}),
                   "VESK_MAC_DEVELOPER_ID must be the exact 40-digit certificate SHA-1\n");
    // Off a Mac there is no notarytool: the credential probe is the cut's first command.
    const Outcome probed = world.run({"--release-update"}, {{"VESK_MAC_DEVELOPER_ID", std::string(40, 'c')}});
    EXPECT_EQ(probed.status, 1);
    EXPECT_EQ(probed.out, "");
    // Only the start and end of the message are fixed, since the middle carries the probe's own
    // failure.
    EXPECT_TRUE(probed.err.starts_with("The notary service did not accept the release credentials: ")) << probed.err;
    EXPECT_TRUE(probed.err.ends_with("set VESK_NOTARY_KEY, VESK_NOTARY_KEY_ID and VESK_NOTARY_ISSUER.\n")) << probed.err;
}

// --- the package lock between two processes -------------------------------------------------

// Whether /proc/locks lists `pid` as waiting for a lock on the inode.
bool waiting_for_lock(pid_t pid, ino_t inode) {
    // Blocked requests in /proc/locks carry `->` after the entry number, while held locks do not.
    std::ifstream locks("/proc/locks");
    std::string line;
    // Spaces around the pid keep pid 12 from matching 123 or 4123.
    const std::string owner = " " + std::to_string(pid) + " ";
    // The inode ends the `major:minor:inode` field, so a leading colon and a trailing space pin it
    // exactly.
    const std::string file = ":" + std::to_string(inode) + " ";
    while (std::getline(locks, line))
        if (line.find("->") != std::string::npos && line.find(owner) != std::string::npos &&
            line.find(file) != std::string::npos)
            return true;
    return false;
}

TEST(PackageLock, SecondBuildForTheSameCheckoutWaits) {
    World world;
    const std::string target = world.path("target");
    // The test holds the package lock itself, in-process, on the build directory the child will
    // use.
    auto held = build_output::OutputLock::named(target, ".vesk-package.lock");
    ASSERT_TRUE(held);
    struct stat info {};
    // The lock file's inode is what /proc/locks lists, so it is read while the file certainly
    // exists.
    ASSERT_EQ(stat((target + "/.vesk-package.lock").c_str(), &info), 0);

    const std::string err_path = world.path("second.err");
    // O_CLOEXEC keeps these descriptors out of any other child; the child's standard error goes to
    // a file the test reads afterwards.
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto pid = macos::spawn(world.command({"--build"}, {{"CARGO_TARGET_DIR", target}}), out, err);
    // The parent's copies are closed once spawn returns; the child keeps the streams it was
    // handed.
    close(err);
    close(out);
    ASSERT_TRUE(pid);

    // The child must come to wait on the lock.
    const bool waiting = testing::eventually("the second build waiting on the lock",
                                             [&] { return waiting_for_lock(*pid, info.st_ino); });
    int status = 0;
    EXPECT_TRUE(waiting);
    // WNOHANG returning 0 means the child has not exited.
    EXPECT_EQ(waitpid(*pid, &status, WNOHANG), 0);  // still blocked
    // The keychain warning is printed only after the lock is obtained, so an empty file shows the
    // child stopped at the lock.
    EXPECT_EQ(testing::read_file(err_path), "");    // has printed nothing yet

    // Assigning an error destroys the held lock object, which releases the lock and lets the child
    // continue.
    held = std::unexpected(macos::IoError::custom("released"));  // closes the lock file
    // A blocking wait now returns once the child finishes its build attempt.
    ASSERT_EQ(waitpid(*pid, &status, 0), *pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    // Once the lock was free, the child went on to the keychain warning and the checkout refusal,
    // exiting with 1.
    EXPECT_EQ(testing::read_file(err_path), KEYCHAIN_WARNING + NOT_CHECKOUT);
}

}  // namespace
}  // namespace package
