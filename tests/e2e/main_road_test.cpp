// `package --build` and `package --run` on the sample Vesk checkout, as the real binary in the
// simulated Mac with its dx, open, codesign and otool stand-ins.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "packaging/settings.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/release_build.hpp"
#include "tests/support/signing_kit.hpp"
#include "tests/support/simulated_mac.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/upstream_fixtures.hpp"
#include "tests/support/vesk_checkout.hpp"

namespace package::testing {
namespace {

namespace fs = std::filesystem;

// Every build run here lacks provisioned signing, so standard error starts with this exact text,
// trailing newline included; expect_failure puts it in front of each expected message and a
// byte-for-byte comparison follows.
const std::string KEYCHAIN_WARNING =
    "This build cannot store cloud API keys in the protected Keychain. Configure provisioned signing to use cloud "
    "credentials.\n";

// Strips only trailing newlines and spaces, so git output "abc123\n" becomes "abc123"; leading and
// inner whitespace stay, and empty text stays empty.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// The <key> names of a property list's text, in order.
std::vector<std::string> keys_of(const std::string& text) {
    // Matches are collected in document order, so the list keeps the plist's key order and repeats
    // any duplicate key.
    std::vector<std::string> keys;
    // The capture takes everything between the tags that is not '<'; a key holding markup would
    // not match and would simply be missing from the list.
    const std::regex key("<key>([^<]*)</key>");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), key); it != std::sregex_iterator(); ++it)
        keys.push_back((*it)[1]);
    return keys;
}

// Each test gets its own SimulatedMac, so checkout, target directory and dx record never carry
// over between tests.
class MainRoad : public ::testing::Test {
protected:
    // Every test assumes this order: the upstream fixtures are published into the simulated root
    // before the checkout is made, and a successful --notices run comes before any test body.
    void SetUp() override {
        VESK_REQUIRE_SIMULATED_MAC();
        publish_upstream(mac_.root());
        vesk_checkout(checkout_);
        ASSERT_EQ(package({"--notices"}).status, 0);
    }

    // The base is the simulated Mac's own environment plus the build directory and the dx record
    // path; caller extras are appended last.
    Environment environment(const Environment& extra = {}) const {
        Environment environment = mac_.environment();
        environment.emplace_back("CARGO_TARGET_DIR", target_);
        environment.emplace_back("VESK_SIMULATED_DX_RECORD", dx_record_);
        environment.insert(environment.end(), extra.begin(), extra.end());
        return environment;
    }

    // Runs the real packager with the checkout as working directory, so relative source lookups
    // resolve inside the sample checkout.
    RunResult package(const std::vector<std::string>& arguments, const Environment& extra = {}) const {
        return mac_.run_package(arguments, environment(extra), checkout_);
    }

    // Uses the fixture environment without extras, for inspection tools such as codesign and otool
    // run after a build.
    RunResult inside(const std::vector<std::string>& command) const {
        return mac_.run(command, environment(), checkout_);
    }

    std::string git(const std::string& arguments) const {
        return trimmed(inside({"sh", "-c", "git " + arguments}).standard_output);
    }

    // The profile picks the output folder, e.g. "release" gives <target>/macos/release/Vesk.app.
    std::string bundle(const std::string& profile = "debug") const { return target_ + "/macos/" + profile + "/Vesk.app"; }

    // Exact equality: a failure must print nothing on standard output and only the warning
    // followed by the one message line on standard error.
    void expect_failure(const RunResult& result, const std::string& message) const {
        EXPECT_EQ(result.status, 1) << result.describe();
        EXPECT_EQ(result.standard_output, "");
        EXPECT_EQ(result.standard_error, KEYCHAIN_WARNING + message + "\n");
    }

    // Declared before the path members on purpose: they are built from mac_.work() in declaration
    // order, so moving mac_ below them would read an unconstructed object.
    SimulatedMac mac_;
    std::string checkout_ = mac_.work() + "/vesk";
    std::string target_ = mac_.work() + "/target";
    std::string dx_record_ = mac_.work() + "/dx-arguments";
};

TEST_F(MainRoad, BuildPrintsTheBundleAndLeavesItStampedSignedAndComplete) {
    RunResult result = package({"--build"});
    ASSERT_EQ(result.status, 0) << result.describe();
    EXPECT_EQ(result.standard_output, bundle() + "\n");
    EXPECT_EQ(result.standard_error, KEYCHAIN_WARNING);
    EXPECT_EQ(read_file(dx_record_),
              "bundle\n--macos\n--locked\n--bin\nvesk\n--package-types\nmacos\n--out-dir\n" + target_ +
                  "/macos/debug\n--target\naarch64-apple-darwin\n");

    // The golden debug plist holds @COMMIT@ and @TREE@, which are replaced with this checkout's
    // HEAD commit and tree hashes before comparison.
    std::string golden = read_file(std::string(VESK_SOURCE_DIR) + "/tests/fixtures/golden/Info.plist.debug");
    golden = std::regex_replace(golden, std::regex("@COMMIT@"), git("rev-parse HEAD"));
    golden = std::regex_replace(golden, std::regex("@TREE@"), git("rev-parse 'HEAD^{tree}'"));
    const std::string stamped = read_file(bundle() + "/Contents/Info.plist");
    // Key lists are compared first so a missing or reordered key shows up as a readable list
    // difference before the full-text comparison.
    EXPECT_EQ(keys_of(stamped), keys_of(golden));
    EXPECT_EQ(stamped, golden);

    const std::string contents = bundle() + "/Contents";
    EXPECT_TRUE(fs::is_regular_file(contents + "/Resources/Licenses/THIRD_PARTY_NOTICES.txt"));
    EXPECT_TRUE(fs::is_regular_file(contents + "/Resources/Licenses/Rust-Crates.txt"));
    EXPECT_TRUE(read_file(contents + "/Resources/native-symbols.css").starts_with("[data-platform=macos] .vesk-symbol {"));
    // MacOS/Resources must be a relative link to ../Resources, not a copy or an absolute link, so
    // it still resolves after the bundle is moved.
    EXPECT_TRUE(fs::is_symlink(contents + "/MacOS/Resources"));
    EXPECT_EQ(fs::read_symlink(contents + "/MacOS/Resources"), "../Resources");
    const std::string build = target_ + "/aarch64-apple-darwin/debug";
    // The bundled library is the built one, re-signed in place: its bytes differ, its signature holds.
    const std::string library = contents + "/Frameworks/libsentencepiece.0.dylib";
    EXPECT_NE(read_file(library), read_file(build + "/libsentencepiece.0.dylib"));
    RunResult library_signature = inside({"codesign", "--verify", "--strict", library});
    EXPECT_EQ(library_signature.status, 0) << library_signature.describe();
    // The Metal library is copied unchanged from the simulated mlx build output, unlike the dylib,
    // which is re-signed.
    EXPECT_EQ(read_file(contents + "/Resources/mlx.metallib"), read_file(build + "/build/mlx-sys-sim/out/mlx.metallib"));
    EXPECT_TRUE(read_file(contents + "/Resources/mlx.metallib").starts_with("MTLB"));

    // No load command in the executable or the bundled library may name the build directory, so
    // the bundle never depends on the machine it was built on.
    for (const std::string& file : {contents + "/MacOS/vesk", contents + "/Frameworks/libsentencepiece.0.dylib"}) {
        RunResult load = inside({"otool", "-l", file});
        ASSERT_EQ(load.status, 0) << load.describe();
        EXPECT_EQ(load.standard_output.find("path " + build), std::string::npos) << load.standard_output;
    }
    RunResult load = inside({"otool", "-l", contents + "/MacOS/vesk"});
    // The executable must search @executable_path/../Frameworks so the bundled libsentencepiece is
    // found at run time.
    EXPECT_NE(load.standard_output.find("@executable_path/../Frameworks"), std::string::npos);
    RunResult strict = inside({"codesign", "--verify", "--deep", "--strict", bundle()});
    EXPECT_EQ(strict.status, 0) << strict.describe();
}

TEST_F(MainRoad, ASecondBuildReplacesTheFirst) {
    ASSERT_EQ(package({"--build"}).status, 0);
    // A stray file placed in the first bundle shows whether the second build replaces the bundle
    // or merges into it.
    write_file(bundle() + "/Contents/Resources/left-over", "old");
    RunResult second = package({"--build"});
    ASSERT_EQ(second.status, 0) << second.describe();
    EXPECT_EQ(second.standard_output, bundle() + "\n");
    EXPECT_FALSE(fs::exists(bundle() + "/Contents/Resources/left-over"));
}

TEST_F(MainRoad, AForeignBundleAtTheDestinationIsRefusedAndKept) {
    fs::create_directories(bundle() + "/Contents");
    // The identifier is not Vesk's, so the packager must treat the directory as foreign.
    write_file(bundle() + "/Contents/Info.plist", "<dict><key>CFBundleIdentifier</key><string>other</string></dict>");
    expect_failure(package({"--build"}),
                   bundle() + " exists but is not a Vesk bundle produced by this packager; move it aside first");
    EXPECT_TRUE(fs::exists(bundle() + "/Contents/Info.plist"));
    // No dx record means the refusal happened before compilation started.
    EXPECT_FALSE(fs::exists(dx_record_));
}

TEST_F(MainRoad, ADirtyCheckoutBuildsForDebugButNotForRelease) {
    // Rewriting a tracked source file makes the checkout dirty without committing.
    write_file(checkout_ + "/src/main.rs", "fn main() {}\n");
    expect_failure(package({"--build", "--release"}),
                   "Distribution and release packaging require a clean checkout; commit the intended source before "
                   "packaging");
    EXPECT_FALSE(fs::exists(dx_record_));
    // Release refusal happens before the release output directory is even created; debug then
    // proceeds and stamps the tree as dirty.
    EXPECT_FALSE(fs::exists(target_ + "/macos/release"));
    RunResult debug = package({"--build"});
    ASSERT_EQ(debug.status, 0) << debug.describe();
    EXPECT_NE(read_file(bundle() + "/Contents/Info.plist").find("<key>VeskSourceTree</key>\n\t<string>dirty</string>"),
              std::string::npos);
}

TEST_F(MainRoad, ABuildDirectoryReachedThroughALinkIntoTheCheckoutIsRefused) {
    fs::create_directories(checkout_ + "/target");
    // The link lives outside the checkout but points into it, so the build directory looks
    // external until its path is resolved.
    fs::create_symlink(checkout_, mac_.work() + "/through");
    const std::string inside_target = mac_.work() + "/through/target/out";
    RunResult result = mac_.run_package({"--build"}, environment({{"CARGO_TARGET_DIR", inside_target}}), checkout_);
    EXPECT_EQ(result.status, 1) << result.describe();
    // Only the end is checked, since the sentence may follow other standard error output.
    EXPECT_TRUE(result.standard_error.ends_with(
        "Mac build output and application bundles must be outside the source checkout\n"))
        << result.describe();
    EXPECT_FALSE(fs::exists(dx_record_));
}

struct Failure {
    std::string name;
    Environment environment;
    std::string message;  // the end of the sentence
};

// Without this overload gtest would print the struct's raw bytes in failure messages.
void PrintTo(const Failure& f, std::ostream* out) { *out << f.name; }

class MainRoadFailure : public MainRoad, public ::testing::WithParamInterface<Failure> {};

TEST_P(MainRoadFailure, RemovesTheIncompleteBundle) {
    Environment extra = GetParam().environment;
    // The table is built before any fixture exists, so the checkout path is filled in here for the
    // @CHECKOUT_FILE@ placeholder.
    for (auto& [name, value] : extra)
        if (value == "@CHECKOUT_FILE@") value = checkout_ + "/src/main.rs";
    RunResult result = package({"--build"}, extra);
    EXPECT_EQ(result.status, 1) << result.describe();
    EXPECT_EQ(result.standard_output, "");
    EXPECT_TRUE(result.standard_error.starts_with(KEYCHAIN_WARNING)) << result.describe();
    EXPECT_TRUE(result.standard_error.ends_with(GetParam().message + "\n")) << result.describe();
    // dx did run (its record exists), yet the half-built bundle is gone while the profile
    // directory survives.
    EXPECT_TRUE(fs::exists(dx_record_));
    EXPECT_FALSE(fs::exists(bundle()));
    EXPECT_TRUE(fs::is_directory(target_ + "/macos/debug"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, MainRoadFailure,
    ::testing::Values(
        Failure{"source_moved", {{"VESK_SIMULATED_DX_EDIT", "@CHECKOUT_FILE@"}},
                "Source changed during compilation; rebuild from the current source"},
        Failure{"dx_fails", {{"VESK_SIMULATED_DX_FAIL", "1"}}, "error: linking with `cc` failed: exit status: 1\n"},
        Failure{"no_native_icons", {{"VESK_SIMULATED_DX_SYMBOLS", "short"}}, "The app did not produce its native icons"}),
    [](const auto& info) { return info.param.name; });

TEST_F(MainRoad, ADxFailureNamesDx) {
    RunResult result = package({"--build"}, {{"VESK_SIMULATED_DX_FAIL", "1"}});
    // The dx failure is reported directly after the warning, prefixed with the tool name and its
    // exit status.
    EXPECT_TRUE(result.standard_error.starts_with(KEYCHAIN_WARNING + "dx: exit status: 101: ")) << result.describe();
}

TEST_F(MainRoad, ABundleInUseIsPreservedAndNamed) {
    // With the busy switch set, the failed build must keep the incomplete bundle instead of
    // deleting it, and name the reason.
    RunResult result = package({"--build"}, {{"VESK_SIMULATED_DX_BUSY", "1"}, {"VESK_SIMULATED_DX_FAIL", "1"}});
    EXPECT_EQ(result.status, 1) << result.describe();
    EXPECT_NE(result.standard_error.find("; incomplete bundle preserved: " + bundle() +
                                         " is running or has open files; leave it in place until it is idle\n"),
              std::string::npos)
        << result.describe();
    EXPECT_TRUE(fs::exists(bundle() + "/Contents/MacOS/vesk"));
}

TEST_F(MainRoad, RunOpensTheAppWithTheFixedWordsAndEnvironmentAndWaits) {
    RunResult result;
    std::atomic<bool> returned = false;
    // package --run blocks until the app ends, so it runs on a thread while the test plays the
    // user closing the window.
    std::thread run([&] {
        result = package({"--run"}, {{"LANG", "C.UTF-8"}, {"VESK_DEV_SESSION", "s1"}, {"SECRET", "no"}});
        returned = true;
    });
    // The app runs until the simulated user closes its window; -W keeps the command waiting until then.
    std::vector<std::string> windows;
    // Stops as soon as a window record appears or the command has returned; returning first means
    // it did not wait and fails the next expectation.
    eventually("the app's window opening", [&] {
        windows = window_records(mac_.root());
        return returned || !windows.empty();
    });
    EXPECT_FALSE(returned) << "package --run returned while the app was still open";
    // Deleting the window records is how the simulated user closes the windows, letting the app
    // end and open return.
    for (const std::string& window : windows) fs::remove(window);
    run.join();
    ASSERT_EQ(result.status, 0) << result.describe();
    EXPECT_EQ(result.standard_output, bundle() + "\n");
    // Only the fixed PATH plus HOME, TMPDIR, LANG and VESK_DEV_SESSION are forwarded, in the order
    // environment() lists them; SECRET was passed but must not appear.
    std::string expected = "-n\n-W\n-a\n" + bundle() + "\n--env\nPATH=/usr/bin:/bin:/usr/sbin:/sbin\n";
    for (const auto& [name, value] : environment({{"LANG", "C.UTF-8"}, {"VESK_DEV_SESSION", "s1"}}))
        if (name == "HOME" || name == "TMPDIR" || name == "LANG" || name == "VESK_DEV_SESSION")
            expected += "--env\n" + name + "=" + value + "\n";
    // calls-1 is the record of the first open invocation in this simulated Mac.
    EXPECT_EQ(read_file(mac_.root() + "/open/calls-1"), expected);
    // -W: the app has run to its end before the command returned.
    EXPECT_EQ(read_file(mac_.root() + "/open/app-output-1"),
              "Vesk ran with PATH=/usr/bin:/bin:/usr/sbin:/sbin HOME=" + mac_.home() + " TMPDIR=" + mac_.temporary() +
                  " LANG=C.UTF-8 VESK_DEV_SESSION=s1\n");
}

}  // namespace
}  // namespace package::testing

namespace package::testing {
namespace {

TEST_F(MainRoad, ReleaseWithDeveloperIdEmbedsAndSignsTheUpdateFrameworkAndStampsTheFeed) {
    // developer_id builds a signing kit under work/kit and yields the identity the packager is
    // told to sign with.
    const Environment signing{{"VESK_MAC_DEVELOPER_ID", developer_id(mac_, mac_.work() + "/kit")}};
    RunResult result = package({"--build", "--release"}, signing);
    ASSERT_EQ(result.status, 0) << result.describe();
    EXPECT_EQ(result.standard_output, bundle("release") + "\n");
    EXPECT_TRUE(read_file(dx_record_).ends_with("--release\n--target\naarch64-apple-darwin\n"));

    const std::string contents = bundle("release") + "/Contents";
    EXPECT_TRUE(fs::is_directory(contents + "/Frameworks/Sparkle.framework/Versions/B"));
    const std::string info = read_file(contents + "/Info.plist");
    // The feed URL is derived from the packager's release host setting, so the expectation follows
    // that setting.
    const std::string feed = "https://" + std::string(settings::RELEASE_HOST) + "/mac-rust/updates/stable/appcast.xml";
    EXPECT_NE(info.find("\t<key>SUFeedURL</key>\n\t<string>" + feed + "</string>\n\t<key>SUPublicEDKey</key>\n\t<string>" +
                        std::string(*settings::UPDATE_PUBLIC_KEY) + "</string>\n"),
              std::string::npos)
        << info;
    EXPECT_NE(info.find("\t<key>SUScheduledCheckInterval</key>\n\t<integer>14400</integer>\n"), std::string::npos);
    // Without a provisioned distribution profile, no distribution channel key may be stamped.
    EXPECT_EQ(info.find("VeskDistributionChannel"), std::string::npos);  // no provisioned distribution profile
    // Both the embedded update framework and the executable must show a Developer ID Application
    // authority in codesign's display, which goes to standard error.
    for (const std::string& code : {contents + "/Frameworks/Sparkle.framework", contents + "/MacOS/vesk"}) {
        RunResult display = inside({"codesign", "-dvvv", code});
        EXPECT_NE(display.standard_error.find("Authority=Developer ID Application: "), std::string::npos)
            << display.describe();
    }
    RunResult strict = inside({"codesign", "--verify", "--deep", "--strict", bundle("release")});
    EXPECT_EQ(strict.status, 0) << strict.describe();
    // A successful signed build leaves no signing scratch directories in the build folder.
    EXPECT_EQ(signing_scratch_directories(target_), 0);
}

// A signing identity alone brings the clean-checkout rule, even without --release, and the refusal
// comes before dx runs or any scratch is made.
TEST_F(MainRoad, DeveloperIdFromADirtyCheckoutIsRefusedBeforeAnythingIsBuilt) {
    write_file(checkout_ + "/src/main.rs", "fn main() {}\n");
    const Environment signing{{"VESK_MAC_DEVELOPER_ID", developer_id(mac_, mac_.work() + "/kit")}};
    RunResult result = package({"--build"}, signing);
    EXPECT_EQ(result.status, 1) << result.describe();
    EXPECT_TRUE(result.standard_error.ends_with(
        "Distribution and release packaging require a clean checkout; commit the intended source before packaging\n"));
    EXPECT_FALSE(fs::exists(dx_record_));
    EXPECT_EQ(signing_scratch_directories(target_), 0);
}

// Every simulated Mac has its own pid namespace, so a killed signed build leaves scratch names that
// the next build's pid and counter repeat.
TEST_F(MainRoad, ScratchLeftByKilledSignedBuildsNeitherStopsNorOutlivesTheNext) {
    // Plants 32 pids times 3 counters, 96 directories named signing-input-<pid>-<counter>,
    // covering names the next build may pick.
    for (int pid = 1; pid <= 32; ++pid)
        for (int counter = 0; counter < 3; ++counter)
            write_file(target_ + "/signing-input-" + std::to_string(pid) + "-" + std::to_string(counter) +
                           "/app.entitlements",
                       "left by a killed build");
    const Environment signing{{"VESK_MAC_DEVELOPER_ID", developer_id(mac_, mac_.work() + "/kit")}};
    // The build must succeed despite the colliding names and remove every planted directory as
    // well as its own.
    RunResult result = package({"--build", "--release"}, signing);
    ASSERT_EQ(result.status, 0) << result.describe();
    EXPECT_EQ(result.standard_output, bundle("release") + "\n");
    EXPECT_EQ(signing_scratch_directories(target_), 0);
}

TEST_F(MainRoad, ACachedUpdateFrameworkChangedAfterExtractionNeverReachesTheBundle) {
    const Environment signing{{"VESK_MAC_DEVELOPER_ID", developer_id(mac_, mac_.work() + "/kit")}};
    ASSERT_EQ(package({"--build", "--release"}, signing).status, 0);
    const std::string installer = "Sparkle.framework/Versions/B/XPCServices/Installer.xpc/Contents/Info.plist";
    // The framework extracted on the first build stays cached under the build folder by version;
    // this edits that cache after extraction.
    const std::string cached = target_ + "/sparkle/2.10.0/" + installer;
    const std::string planted = "<!-- planted in the cached update framework -->\n";
    write_file(cached, read_file(cached) + planted);
    RunResult again = package({"--build", "--release"}, signing);
    ASSERT_EQ(again.status, 0) << again.describe();
    // The planted text must not reach the bundle, and no leftover embedding staging directory may
    // remain.
    EXPECT_EQ(read_file(bundle("release") + "/Contents/Frameworks/" + installer).find(planted), std::string::npos);
    EXPECT_FALSE(fs::exists(target_ + "/sparkle/2.10.0.embedding"));
}

}  // namespace
}  // namespace package::testing
