/*
 * Unit tests for the macOS install smoke run: the sandbox profile text and its quoting, the
 * translocation and Gatekeeper readers, the scenario's step order, the exercise's attach and
 * detach results, and how the top-level run treats release directories and old proofs. Most tests
 * drive a ScriptedHost, which returns scripted output or errors for exact command lines and
 * records each command it is given. Assertions therefore compare either the recorded command
 * sequence or the error text. Scene scripts the successful path of a scenario, and Release writes
 * a release record into a cut release directory for run.
 */
#include "packaging/macos/install/install_smoke_run.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "platform/quarantine.hpp"
#include "tests/support/cut_release.hpp"
#include "tests/support/scripted_host.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos::install_smoke {
namespace {

namespace json = formats::json;
using testing::CutRelease;
using testing::ScriptedHost;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

template <typename T>
std::string outcome(const Result<T>& result) {
    // Collapses a Result to "ok" or its error text, so one string comparison covers success and
    // every failure message.
    return result ? std::string("ok") : result.error().text();
}

bool exists(const std::string& path) {
    struct stat info {};
    // lstat does not follow links, so a symlink counts as present even when its target is missing.
    return lstat(path.c_str(), &info) == 0;
}

// spctl output that the signature check accepts: an "accepted" line, here prefixed by a path,
// followed by the notarized source line.
const std::string NOTARIZED = "/x: accepted\nsource=Notarized Developer ID\n";

std::string refusal(const std::string& program) {
    // The exact denial line the scenario looks for in a failed probe;
    // DemandsSandboxExecsRefusalOfEachProbe shows that a bare "Operation not permitted" is not
    // accepted as proof.
    return fmt::format("sandbox-exec: execvp() of '{}' failed: Operation not permitted", program);
}

// A Mac without developer tools whose sandbox refuses them and whose Gatekeeper accepts the image.
struct Scene {
    CutRelease release;
    TempDir dir;
    // Its profile_path, image and volume paths are used below to script exact command arguments,
    // so they must exist before the constructor runs.
    Workspace workspace = *Workspace::create(dir / "ws");
    // Created in the constructor because the scenario copies the profile into this directory.
    std::string logs = dir / "logs";
    ScriptedHost host;
    bool checked = false;
    // Only records that it ran, so tests can tell whether the scenario got as far as the checks
    // step.
    Checks checks = [this](Host&, const json::Value&, const Workspace&, const std::string&) -> Status {
        checked = true;
        return {};
    };

    Scene() {
        std::filesystem::create_directory(logs);
        // A failing xcode-select means no developer directory is added to the profile.
        host.fail("/usr/bin/xcode-select", {{"-p"}}, PackageError::invalid("xcode-select: no developer tools"));
        // Each probe must fail with the sandbox's refusal text; an unscripted or successful probe
        // stops the scenario.
        for (const std::string program : {"/usr/bin/lipo", "/usr/bin/otool"})
            host.fail("/usr/bin/sandbox-exec", {{"-f", workspace.profile_path, program, "-version"}},
                      PackageError::invalid("/usr/bin/sandbox-exec: exited; log: " + refusal(program)));
        // The codesign and spctl scripts apply to the release image itself, while attach and
        // detach apply to the workspace copy and its mount point.
        host.answer("/usr/bin/codesign", {"--verify", "--strict", release.image}, "");
        host.answer("/usr/sbin/spctl",
                    {"--assess", "--type", "open", "--verbose=2", "--context", "context:primary-signature", release.image},
                    NOTARIZED);
        host.answer("/usr/bin/hdiutil",
                    {"attach", workspace.image, "-readonly", "-nobrowse", "-noautoopen", "-mountpoint", workspace.volume}, "");
        host.answer("/usr/bin/hdiutil", {"detach", workspace.volume, "-quiet"}, "");
    }

    Status play(std::optional<std::string> home = "/Users/release") {
        // The default HOME matches the profile_text call in
        // RunsItsStepsInOrderAndQuarantinesTheImageCopy.
        return scenario(host, workspace, logs, release.record, home, checks);
    }
};

TEST(InstallSmokeProfile, QuotesPathsAndRefusesControlCharacters) {
    // A quote and a backslash are each escaped with a backslash, and the whole path is wrapped in
    // quotes.
    EXPECT_EQ(*profile("/Users/a\"b\\c"), "\"/Users/a\\\"b\\\\c\"");
    // Rejected: a newline, DEL, a two-byte UTF-8 C1 control and a lone 0xff byte; all give the
    // same message.
    for (std::string bad : {std::string("/Users/a\nb"), std::string("/Users/\x7f"), std::string("/Users/\xc2\x85"),
                            std::string("/Users/\xff")})
        EXPECT_EQ(outcome(profile(bad)), "Invalid developer path for install smoke sandbox") << bad;
}

TEST(InstallSmokeProfile, HasFiveLinesAndTheDeveloperDirectoryOnlyWhenThereIsOne) {
    // The profile has five lines: version, allow default, file-read denial of toolchain and
    // home-relative tool directories, exec denial of tool binaries, and an unsandboxed exec
    // allowance for ps.
    const std::string without = *profile_text(std::nullopt, "/Users/r");
    EXPECT_EQ(without,
              "(version 1)\n(allow default)\n"
              "(deny file-read* (subpath \"/Applications/Xcode.app\") (subpath \"/Library/Developer\") "
              "(subpath \"/opt/homebrew\") (subpath \"/usr/local\") (subpath \"/Users/r/.cargo\") "
              "(subpath \"/Users/r/.rustup\") (subpath \"/Users/r/.local/share/mise\"))\n"
              "(deny process-exec (literal \"/usr/bin/lipo\") (literal \"/usr/bin/otool\") (literal \"/usr/bin/xcrun\") "
              "(literal \"/usr/bin/xcodebuild\") (literal \"/usr/bin/xcode-select\") (literal \"/usr/bin/clang\") "
              "(literal \"/usr/bin/clang++\") (literal \"/usr/bin/swift\") (literal \"/usr/bin/git\") "
              "(literal \"/usr/bin/make\") (literal \"/usr/bin/nm\") (literal \"/usr/bin/ld\") (literal \"/usr/bin/ar\") "
              "(literal \"/usr/bin/install_name_tool\"))\n"
              "(allow process-exec (with no-sandbox) (literal \"/bin/ps\"))\n");
    const std::string with = *profile_text("/Applications/Xcode-beta.app/Contents/Developer", "/Users/r");
    // A developer directory is appended as the last subpath of the file-read denial.
    EXPECT_NE(with.find("(subpath \"/Users/r/.local/share/mise\") (subpath \"/Applications/Xcode-beta.app/Contents/Developer\"))\n"),
              std::string::npos);
    // The home path goes through the same validation as the developer path.
    EXPECT_EQ(outcome(profile_text(std::nullopt, "/Users/a\nb")), "Invalid developer path for install smoke sandbox");
}

TEST(InstallSmokeTranslocation, ReadsTheThreeAnswers) {
    TempDir dir;
    Workspace workspace = *Workspace::create(dir / "ws");
    // Surrounding whitespace is ignored; any other wording is an error, not false.
    for (auto [answer, expected] : {std::pair{"Would translocate\n", "true"}, {"  Would not translocate ", "false"},
                                    {"Would maybe translocate", "Install smoke could not read the translocation policy"}}) {
        ScriptedHost host;
        host.answer("/usr/bin/security", {"translocate-policy-check", "/v/Install Vesk.app"}, answer);
        auto result = translocates(host, workspace, "/v/Install Vesk.app");
        EXPECT_EQ(result ? (*result ? "true" : "false") : result.error().text(), expected) << answer;
    }
}

TEST(InstallSmokeSignature, DemandsAcceptanceAsNotarizedDeveloperId) {
    TempDir dir;
    Workspace workspace = *Workspace::create(dir / "ws");
    const std::string refused = "Install smoke requires Gatekeeper acceptance as Notarized Developer ID";
    // Both cases with the notarized source are accepted; a plain Developer ID source, a missing
    // source, a rejection or a trailing space after "accepted" is refused.
    for (auto [output, expected] : {std::pair{std::string("accepted\nsource=Notarized Developer ID"), std::string("ok")},
                                    {NOTARIZED, "ok"},
                                    {"/a: accepted\nsource=Developer ID\n", refused},
                                    {"/a: accepted\n", refused},
                                    {"/a: rejected\nsource=Notarized Developer ID\n", refused},
                                    {"/a: accepted \nsource=Notarized Developer ID\n", refused}}) {
        ScriptedHost host;
        // With false as the last argument, signature checks deeply across all architectures and
        // assesses the app with type execute.
        host.answer("/usr/bin/codesign", {"--verify", "--strict", "--deep", "--all-architectures", "/i/Vesk.app"}, "");
        host.answer("/usr/sbin/spctl", {"--assess", "--type", "execute", "--verbose=2", "/i/Vesk.app"}, output);
        EXPECT_EQ(outcome(signature(host, workspace, "/i/Vesk.app", false)), expected) << output;
    }
}

TEST(InstallSmokeScenario, RunsItsStepsInOrderAndQuarantinesTheImageCopy) {
    Scene scene;
    ASSERT_EQ(outcome(scene.play()), "ok");
    EXPECT_TRUE(scene.checked);
    const std::string ws = scene.workspace.root;
    // The steps run in this order: developer path, both probes, image signature and assessment,
    // then attach and detach of the workspace copy.
    EXPECT_EQ(scene.host.commands(),
              (std::vector<std::string>{
                  "/usr/bin/xcode-select -p",
                  "/usr/bin/sandbox-exec -f " + ws + "/no-developer-tools.sb /usr/bin/lipo -version",
                  "/usr/bin/sandbox-exec -f " + ws + "/no-developer-tools.sb /usr/bin/otool -version",
                  "/usr/bin/codesign --verify --strict " + scene.release.image,
                  "/usr/sbin/spctl --assess --type open --verbose=2 --context context:primary-signature " + scene.release.image,
                  "/usr/bin/hdiutil attach " + ws + "/Vesk.dmg -readonly -nobrowse -noautoopen -mountpoint " + ws + "/volume",
                  "/usr/bin/hdiutil detach " + ws + "/volume -quiet",
              }));
    // The workspace image is a copy of the release image's bytes.
    EXPECT_EQ(read_file(scene.workspace.image), "disk image");
    // The copy must carry exactly this quarantine attribute value.
    EXPECT_EQ(*platform::quarantine(scene.workspace.image), "0083;6acd62cc;Safari;00000000-0000-0000-0000-000000000000");
    const std::string text = read_file(scene.workspace.profile_path);
    // The profile kept in the logs directory must be identical to the one the probes used.
    EXPECT_EQ(read_file(scene.logs + "/no-developer-tools.sb"), text);
    EXPECT_EQ(text, *profile_text(std::nullopt, "/Users/release"));
}

TEST(InstallSmokeScenario, TakesTheDeveloperDirectoryOnlyWhenAbsolute) {
    for (auto [answer, eighth] : {std::pair{"/Library/Developer/CommandLineTools\n", true}, {"relative/dev\n", false}}) {
        Scene scene;
        // Replacing the host drops every script from Scene, so only xcode-select answers.
        scene.host = ScriptedHost();
        scene.host.answer("/usr/bin/xcode-select", {"-p"}, answer);
        // Everything after the profile is irrelevant here: the lipo probe fails unscripted.
        (void)scene.play();
        const std::string text = read_file(scene.workspace.profile_path);
        // A trailing newline is trimmed; only an absolute answer is added to the profile, and a
        // relative one is left out entirely.
        EXPECT_EQ(text.find("(subpath \"/Library/Developer/CommandLineTools\")") != std::string::npos, eighth) << answer;
        EXPECT_EQ(text.find("relative"), std::string::npos);
    }
}

TEST(InstallSmokeScenario, RefusesAHomeThatIsNotAbsolute) {
    for (std::optional<std::string> home : {std::optional<std::string>(), std::optional<std::string>("Users/r")}) {
        Scene scene;
        // A missing or relative HOME is refused before any profile is written.
        EXPECT_EQ(outcome(scene.play(home)), "Install smoke needs an absolute HOME");
        EXPECT_FALSE(exists(scene.workspace.profile_path));
    }
}

TEST(InstallSmokeScenario, DemandsSandboxExecsRefusalOfEachProbe) {
    for (std::string_view log : {"lipo version 1", "some other failure"}) {
        Scene scene;
        // A separate host is built and then copied over scene.host, replacing Scene's scripts.
        ScriptedHost host;
        host.fail("/usr/bin/xcode-select", {{"-p"}}, PackageError::invalid("none"));
        if (log == "lipo version 1")
            host.answer("/usr/bin/sandbox-exec", {"-f", scene.workspace.profile_path, "/usr/bin/lipo", "-version"}, "lipo 1");
        else
            host.fail("/usr/bin/sandbox-exec", {{"-f", scene.workspace.profile_path, "/usr/bin/lipo", "-version"}},
                      PackageError::invalid("exited with 1: Operation not permitted"));
        scene.host = host;
        EXPECT_EQ(outcome(scene.play()), "Install smoke did not prove sandbox denial of /usr/bin/lipo");
        // Checks are never reached when denial is unproven.
        EXPECT_FALSE(scene.checked);
    }
}

TEST(InstallSmokeScenario, RefusesAnImageCopyWithAnotherDigest) {
    Scene scene;
    // 64 hex characters, the length of a SHA-256 digest, that cannot match the copied image's
    // digest.
    scene.release.record["disk_image_sha256"] = std::string(64, 'a');
    // The error names the workspace copy, and the checks do not run.
    EXPECT_EQ(outcome(scene.play()), "Install smoke artifact digest differs: " + scene.workspace.image);
    EXPECT_FALSE(scene.checked);
}

TEST(InstallSmokeExercise, AlwaysDetachesAndCombinesTheResults) {
    const std::string attach_failed = "hdiutil: attach failed";
    const std::string detach_failed = "hdiutil: detach failed";
    struct Case {
        // attach, checks and detach choose whether each step succeeds; expected is the combined
        // outcome.
        bool attach, checks, detach;
        std::string expected;
    };
    // Stands in for the volume path, which is known only once each Scene exists.
    const std::string volume_marker = "{volume}";
    for (const Case& c : std::vector<Case>{
             {true, true, true, "ok"},
             {true, false, true, "checks failed"},
             {false, true, true, attach_failed},
             {true, true, false, "Installation checks passed; install smoke could not detach {volume}: " + detach_failed},
             {true, false, false, "checks failed; install smoke could not detach {volume}: " + detach_failed},
             {false, true, false, attach_failed + "; install smoke could not detach {volume}: " + detach_failed},
         }) {
        Scene scene;
        ScriptedHost host;
        const std::vector<std::string> attach = {"attach", scene.workspace.image, "-readonly", "-nobrowse",
                                                 "-noautoopen", "-mountpoint", scene.workspace.volume};
        const std::vector<std::string> detach = {"detach", scene.workspace.volume, "-quiet"};
        if (c.attach) host.answer("/usr/bin/hdiutil", attach, "");
        else host.fail("/usr/bin/hdiutil", attach, PackageError::invalid(attach_failed));
        if (c.detach) host.answer("/usr/bin/hdiutil", detach, "");
        else host.fail("/usr/bin/hdiutil", detach, PackageError::invalid(detach_failed));
        bool ran = false;
        Checks checks = [&](Host&, const json::Value&, const Workspace&, const std::string&) -> Status {
            ran = true;
            if (!c.checks) return invalid("checks failed");
            return {};
        };
        std::string expected = c.expected;
        if (auto at = expected.find(volume_marker); at != std::string::npos)
            expected.replace(at, volume_marker.size(), scene.workspace.volume);
        EXPECT_EQ(outcome(exercise(host, scene.workspace, scene.logs, scene.release.record, checks)), expected);
        // Checks run only when attach succeeded.
        EXPECT_EQ(ran, c.attach);
        // Detach is always the last command, whatever failed before it.
        EXPECT_EQ(host.commands().back(), "/usr/bin/hdiutil detach " + scene.workspace.volume + " -quiet");
    }
}

// ---- The run

struct Release {
    CutRelease cut;
    // Appending "" gives cut.dir a trailing separator, and the constructor pops it, leaving the
    // directory path as a plain string.
    std::string dir = cut.dir / "";
    Checks checks = [](Host&, const json::Value&, const Workspace&, const std::string&) -> Status { return {}; };
    Release() {
        dir.pop_back();
        // run reads the record from release.json in the release directory.
        write_file(cut.dir / "release.json", *json::compact(cut.record));
    }
};

TEST(InstallSmokeRun, RefusesAReleaseDirectoryThatIsNotAnAbsoluteDirectory) {
    Release release;
    write_file(release.cut.dir / "install-validation.json", "old");
    // A relative path and a path to a file (the image) are both refused.
    for (const std::string& path : {std::string("relative/dir"), release.cut.image}) {
        EXPECT_EQ(outcome(run(path, release.checks)), "Install smoke requires an absolute release output directory");
    }
    // The refusal happens before the old proof is touched, so the proof survives.
    EXPECT_TRUE(exists(release.cut.dir / "install-validation.json"));
}

TEST(InstallSmokeRun, RemovesTheOldProofBeforeReadingTheRecord) {
    // "link" makes release.json a symlink to a file that is never written.
    for (std::string_view kind : {"invalid", "link"}) {
        Release release;
        const std::string record = release.cut.dir / "release.json";
        std::filesystem::remove(record);
        if (kind == "invalid") write_file(record, "{not json");
        else ASSERT_EQ(symlink((release.cut.dir / "elsewhere.json").c_str(), record.c_str()), 0);
        write_file(release.cut.dir / "install-validation.json", "old");
        // An unparsable record and a symlinked record fail differently, but in both cases the old
        // proof is already gone.
        EXPECT_EQ(outcome(run(release.dir, release.checks)),
                  kind == "invalid" ? "Install smoke release receipt is invalid"
                                    : "Install smoke requires absolute regular artifact files");
        EXPECT_FALSE(exists(release.cut.dir / "install-validation.json"));
    }
}

// The real host on this machine has no sandbox-exec: the run fails at the first denial probe, says
// where its logs are, keeps them, removes its workspace and writes no proof.
TEST(InstallSmokeRun, AFailedScenarioNamesItsLogsAndLeavesNoProofOrWorkspace) {
    Release release;
    TempDir temporary;
    // TMPDIR is pointed at a fresh directory so that the workspace's removal can be checked; the
    // old value is restored afterwards so other tests are unaffected.
    const char* saved = std::getenv("TMPDIR");
    const std::string restore = saved ? saved : "";
    setenv("TMPDIR", temporary.path().c_str(), 1);
    auto result = run(release.dir, release.checks);
    if (saved) setenv("TMPDIR", restore.c_str(), 1);
    else unsetenv("TMPDIR");
    ASSERT_FALSE(result);
    const std::string text = result.error().text();
    const std::string prefix = "Install smoke did not prove sandbox denial of /usr/bin/lipo; install smoke logs: ";
    ASSERT_TRUE(text.starts_with(prefix)) << text;
    // Everything after the fixed prefix is the logs path that the run reports.
    const std::string logs = text.substr(prefix.size());
    // Logs are kept inside the release directory, under install-smoke-logs, in a directory with a
    // vesk-install-smoke- prefix.
    EXPECT_TRUE(logs.starts_with(release.dir + "/install-smoke-logs/vesk-install-smoke-")) << logs;
    EXPECT_TRUE(exists(logs + "/no-developer-tools.sb"));
    // Each command the run issues is logged in its own numbered file.
    EXPECT_TRUE(exists(logs + "/01.command.txt"));
    // The temporary directory is empty, so the workspace was removed even though the run failed.
    EXPECT_TRUE(std::filesystem::is_empty(temporary.path()));
    EXPECT_FALSE(exists(release.cut.dir / "install-validation.json"));
}

}  // namespace
}  // namespace package::macos::install_smoke
