/*
 * Tests the simulated Mac itself: its command runner, Mach-O fixtures that answer from an embedded
 * JSON section, and the simulated macOS tools (ps, lsof, arch, hdiutil, sips, tiffutil, security,
 * sandbox-exec, xcode-select, spctl, ditto, notarytool, stapler and sleep). Some tests build a
 * SimulatedMac and run commands through it; tests that start with VESK_RUN_INSIDE_SIMULATED_MAC
 * call tools directly through run_here or capture. fixture and answers_naming build answering
 * executables, and expect_answers runs a table of commands and compares the status and both output
 * streams exactly. Several tools read switch files under the simulated root, which tests write and
 * remove to change an answer part-way through.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "darwin/scripted/scripted_platform.hpp"
#include "darwin/window_observation.hpp"
#include "packaging/macos/bundle_seal.hpp"
#include "packaging/macos/install/install_smoke_run.hpp"
#include "platform/descriptor.hpp"
#include "tests/support/disk_image.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/release_build.hpp"
#include "tests/support/simulated_mac.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::testing {
namespace {

// The source copy of the simulated tools. Inside the simulated Mac they appear at /usr/bin and
// /usr/sbin, as the first test checks.
const std::string KIT = std::string(VESK_SOURCE_DIR) + "/simulated-mac";

// lstat does not follow links, so a dangling link still counts as existing.
bool exists(const std::string& path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
}

// A Mach-O fixture whose embedded answers are `answers`.
std::string fixture(const SimulatedMac& mac, const std::string& name, const nlohmann::json& answers,
                    const std::vector<std::string>& options = {}) {
    // The answers JSON is written into the mac's work folder and passed as --section, followed by
    // any extra options such as --arch. A failed build is only EXPECTed, so the path is returned
    // even then.
    std::string document = mac.work() + "/" + name + ".json";
    write_file(document, answers.dump());
    std::string output = mac.work() + "/" + name;
    std::vector<std::string> all = {"--section", document};
    all.insert(all.end(), options.begin(), options.end());
    EXPECT_TRUE(make_macho(output, all));
    return output;
}

// For --who the answer prints who, then the expanded ${arch} and ${executable}. Any other
// arguments fall to the default: stderr unknown and exit 3. For example, thin --who prints "thin
// arm64 <path of thin>".
nlohmann::json answers_naming(const std::string& who) {
    return {{"answers", {{{"argv", {"--who"}}, {"stdout", who + " ${arch} ${executable}\n"}}}},
            {"default", {{"stderr", "unknown\n"}, {"exit", 3}}}};
}

// A command and how it must end.
struct Case {
    std::vector<std::string> command;
    int status;
    std::string standard_output;
    std::string standard_error;
};

void expect_answers(const SimulatedMac& mac, const std::vector<Case>& cases, const Environment& environment) {
    // Each case runs from / with the given environment. shown joins the command words so a failure
    // names its case.
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& word : c.command) shown += " " + word;
        RunResult result = mac.run(c.command, environment, "/");
        EXPECT_EQ(result.status, c.status) << shown << ": " << result.describe();
        EXPECT_EQ(result.standard_output, c.standard_output) << shown;
        EXPECT_EQ(result.standard_error, c.standard_error) << shown;
    }
}

TEST(SimulatedMac, StandInsShadowUsrBinOnlyInside) {
    VESK_REQUIRE_SIMULATED_MAC();
    SimulatedMac mac;
    // Inside the simulated Mac, the two tool paths read back the kit's files byte for byte.
    RunResult inside = mac.run({"/bin/cat", "/usr/bin/ps", "/usr/sbin/lsof"});
    ASSERT_EQ(inside.status, 0) << inside.describe();
    EXPECT_EQ(inside.standard_output, read_file(KIT + "/bin/ps") + read_file(KIT + "/sbin/lsof"));

    // The literal is split because a hex escape takes every hex digit that follows: "\x7fELF"
    // would swallow the E. Outside, /usr/bin/ps is still the host's ELF binary.
    EXPECT_EQ(read_file("/usr/bin/ps").substr(0, 4), "\x7f" "ELF");
    // Outside, lsof is absent or is not the kit's copy, and neither the state link nor a
    // binfmt_misc entry exists.
    EXPECT_FALSE(exists("/usr/sbin/lsof") && read_file("/usr/sbin/lsof") == read_file(KIT + "/sbin/lsof"));
    EXPECT_FALSE(exists("/var/lib/vesk-simulated"));
    EXPECT_FALSE(exists("/proc/sys/fs/binfmt_misc/vesk-macho"));
    // The harness installs Rosetta's runtime; the runner itself writes nothing into the root.
    std::vector<std::string> entries;
    // Lists every regular file under the fresh root; exactly one runtime file is expected.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(mac.root()))
        if (entry.is_regular_file()) entries.push_back(std::filesystem::relative(entry.path(), mac.root()).string());
    EXPECT_EQ(entries, std::vector<std::string>{"Library/Apple/usr/libexec/oah/libRosettaRuntime"});
}

TEST(SimulatedMac, StandInsFindTheRootWithACleanEnvironment) {
    VESK_REQUIRE_SIMULATED_MAC();
    SimulatedMac mac;
    // With an empty environment, tools still find the root through the fixed link under /var/lib.
    RunResult link = mac.run({"/usr/bin/readlink", "/var/lib/vesk-simulated/root"}, {}, "/");
    ASSERT_EQ(link.status, 0) << link.describe();
    EXPECT_EQ(link.standard_output, mac.root() + "\n");

    // The default environment carries VESK_SIMULATED_ROOT with the same value.
    RunResult variable = mac.run({"/usr/bin/printenv", "VESK_SIMULATED_ROOT"});
    EXPECT_EQ(variable.standard_output, mac.root() + "\n") << variable.describe();
}

TEST(SimulatedMac, CommandsGetExactlyTheGivenEnvironmentAndDirectory) {
    VESK_REQUIRE_SIMULATED_MAC();
    SimulatedMac mac;
    // env prints only the two variables it was given, so the runner adds none, and the value
    // containing a space arrives as one word.
    RunResult result = mac.run({"/usr/bin/env"}, {{"ONE", "1"}, {"TWO", "a b"}}, mac.home());
    EXPECT_EQ(result.standard_output, "ONE=1\nTWO=a b\n") << result.describe();
    RunResult directory = mac.run({"/bin/pwd"}, {}, mac.home());
    EXPECT_EQ(directory.standard_output, mac.home() + "\n");
    RunResult failing = mac.run({"/bin/sh", "-c", "echo out; echo err >&2; exit 7"});
    EXPECT_EQ(failing.status, 7);
    EXPECT_EQ(failing.standard_output, "out\n");
    EXPECT_EQ(failing.standard_error, "err\n");
}

// The command runs in the foreground: Ctrl-C (SIGINT) ends it as on a Mac, and a signal's end
// is reported without the shell's own note.
TEST(SimulatedMac, InterruptsEndTheCommand) {
    VESK_REQUIRE_SIMULATED_MAC();
    SimulatedMac mac;
    // The shell kills itself before exit 3 runs, so the status is 128 plus the signal number: INT
    // (2) gives 130, QUIT (3) gives 131 and KILL (9) gives 137. stderr stays empty.
    for (const auto& [signal, status] : {std::pair{"INT", 130}, std::pair{"QUIT", 131}, std::pair{"KILL", 137}}) {
        RunResult result = mac.run({"/bin/sh", "-c", std::string("kill -") + signal + " $$; exit 3"});
        EXPECT_EQ(result.status, status) << signal << ": " << result.describe();
        EXPECT_EQ(result.standard_error, "") << signal;
    }
}

TEST(SimulatedMac, RunsTheRealPackageBinary) {
    VESK_REQUIRE_SIMULATED_MAC();
    SimulatedMac mac;
    // With no arguments the package binary exits 1, writes nothing to stdout and prints its usage
    // line on stderr.
    RunResult result = mac.run_package({});
    EXPECT_EQ(result.status, 1) << result.describe();
    EXPECT_EQ(result.standard_output, "");
    EXPECT_NE(result.standard_error.find(macos::USAGE_LINE), std::string::npos) << result.describe();
}

TEST(SimulatedMac, MachOFixtureGivesItsEmbeddedAnswer) {
    VESK_REQUIRE_SIMULATED_MAC();
    SimulatedMac mac;
    std::string thin = fixture(mac, "thin", answers_naming("thin"));
    std::string places = fixture(
        mac, "places", {{"answers", {{{"argv", {"--where", "a b"}}, {"stdout", "${executable_dir} ${env:HOME} ${env:UNSET}|${other}"}}}}});
    ASSERT_TRUE(make_macho(mac.work() + "/plain", {}));

    // The cases are: the matched answer; two misses that take the default; a relative run through
    // sh, where ${executable} still gives the absolute path; a partial argv match with no default,
    // which exits 0 silently; and a fixture with no section at all.
    const std::vector<Case> cases = {
        {{thin, "--who"}, 0, "thin arm64 " + thin + "\n", ""},
        {{thin, "--other"}, 3, "", "unknown\n"},
        {{thin}, 3, "", "unknown\n"},
        {{"/bin/sh", "-c", "cd " + mac.work() + " && ./thin --who"}, 0, "thin arm64 " + thin + "\n", ""},
        {{places, "--where", "a b"}, 0, mac.work() + " " + mac.home() + " |${other}", ""},
        {{places, "--where"}, 0, "", ""},
        {{mac.work() + "/plain", "--who"}, 0, "", ""},
    };
    expect_answers(mac, cases, mac.environment());

    // Truncated JSON makes the run exit 70, with stderr naming the file and "invalid answers".
    write_file(mac.work() + "/broken.json", "{\"answers\": [");
    ASSERT_TRUE(make_macho(mac.work() + "/broken", {"--section", mac.work() + "/broken.json"}));
    RunResult broken = mac.run({mac.work() + "/broken"});
    EXPECT_EQ(broken.status, 70);
    EXPECT_TRUE(broken.standard_error.starts_with("simulator: " + mac.work() + "/broken: invalid answers: "))
        << broken.describe();

    // capture runs on the host rather than through the simulated Mac, and the fixture must fail
    // there.
    auto outside = macos::capture(macos::PreparedCommand{thin, {"--who"}, {}});
    EXPECT_FALSE(outside) << "a Mach-O file must not run outside the simulated Mac";

    // A fixed lifetime is refused: what must stay running holds on a file.
    std::string timed = fixture(mac, "timed", {{"default", {{"stdout", "up\n"}, {"sleep", 1}}}});
    RunResult refused = mac.run({timed});
    EXPECT_EQ(refused.status, 70);
    EXPECT_EQ(refused.standard_output, "");
    EXPECT_EQ(refused.standard_error,
              "simulator: " + timed + ": \"sleep\" is not an answer; keep the process running with \"hold\"\n");
}

// A held answer keeps its process running for as long as its file exists, and ends it once the
// file goes.
TEST(SimulatedMac, AHeldProcessRunsUntilItsFileGoes) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    TempDir work;
    // Created first, because the held answer keeps the process running only while this file
    // exists.
    const std::string hold = work / "hold";
    write_file(hold, "");
    write_file(work / "answers.json", nlohmann::json{{"default", {{"stdout", "up\n"}, {"hold", hold}}}}.dump());
    const std::string executable = work / "Held";
    ASSERT_TRUE(make_macho(executable, {"--section", work / "answers.json"}));
    std::optional<std::expected<macos::Captured, macos::IoError>> ended;
    // capture blocks until the process ends, so it runs on its own thread; ended stays empty until
    // then.
    std::thread held([&] { ended = macos::capture(macos::PreparedCommand{executable, {}, {}}); });
    // Waits until ps lists the executable's full path as a whole line. The added leading newline
    // lets the first line match too.
    eventually("the held process appearing in ps", [&] {
        auto listed = macos::capture(macos::PreparedCommand{"/bin/ps", {"-axo", "comm="}, {}});
        return listed && ("\n" + listed->standard_output).find("\n" + executable + "\n") != std::string::npos;
    });
    // Removing the hold file ends the process; join then waits for capture to return.
    std::filesystem::remove(hold);
    held.join();
    ASSERT_TRUE(ended && *ended);
    EXPECT_EQ((*ended)->status, 0);
    EXPECT_EQ((*ended)->standard_output, "up\n");
}

TEST(SimulatedMac, ArchPicksTheSlice) {
    VESK_REQUIRE_SIMULATED_MAC();
    SimulatedMac mac;
    std::string arm = fixture(mac, "arm", answers_naming("arm"));
    std::string intel = fixture(mac, "intel", answers_naming("intel"), {"--arch", "x86_64"});
    std::string universal = mac.work() + "/universal";
    // llvm-lipo-14 on the host joins the two thin fixtures into one universal file.
    auto joined = macos::capture(macos::PreparedCommand{
        "llvm-lipo-14", {"-create", arm, intel, "-output", universal}, {{"PATH", std::string(macos::CLEAN_PATH)}}});
    ASSERT_TRUE(joined && joined->status == 0);

    // Bare arch prints arm64, and a universal file runs its arm64 slice by default. -x86_64 picks
    // the intel slice. Asking a thin file for a slice it lacks gives exit 1 and the Bad CPU type
    // message.
    const std::vector<Case> cases = {
        {{"/usr/bin/arch"}, 0, "arm64\n", ""},
        {{universal, "--who"}, 0, "arm arm64 " + universal + "\n", ""},
        {{"/usr/bin/arch", "-arm64", universal, "--who"}, 0, "arm arm64 " + universal + "\n", ""},
        {{"/usr/bin/arch", "-x86_64", universal, "--who"}, 0, "intel x86_64 " + universal + "\n", ""},
        {{"/usr/bin/arch", "-x86_64", intel, "--who"}, 0, "intel x86_64 " + intel + "\n", ""},
        {{intel, "--who"}, 0, "intel x86_64 " + intel + "\n", ""},
        {{"/usr/bin/arch", "-x86_64", arm, "--who"}, 1, "",
         "arch: posix_spawnp: " + arm + ": Bad CPU type in executable\n"},
        {{"/usr/bin/arch", "-arm64", intel, "--who"}, 1, "",
         "arch: posix_spawnp: " + intel + ": Bad CPU type in executable\n"},
    };
    // The tool runs /usr/bin/arch with a clean environment.
    expect_answers(mac, cases, {{"PATH", std::string(macos::CLEAN_PATH)}});
}

TEST(SimulatedMac, PsNamesTheMachOOfASimulatedProcess) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    TempDir work;
    // The answer holds on the executable's own file, which stays in place, so the process keeps
    // running for the whole test.
    write_file(work / "answers.json", R"({"default": {"hold": "${executable}"}})");
    std::string executable = work / "Sleeper";
    ASSERT_TRUE(make_macho(executable, {"--section", work / "answers.json"}));
    Background sleeper({executable, "--serve"});
    ASSERT_TRUE(sleeper.started());

    auto listed = macos::capture(macos::PreparedCommand{"/bin/ps", {"-axo", "comm="}, {}});
    ASSERT_TRUE(listed);
    EXPECT_EQ(WEXITSTATUS(listed->status), 0);
    EXPECT_EQ(listed->standard_error, "");
    // ps must name the Mach-O path and never the simulator that runs it.
    EXPECT_NE(("\n" + listed->standard_output).find("\n" + executable + "\n"), std::string::npos)
        << listed->standard_output;
    EXPECT_EQ(listed->standard_output.find("simulator"), std::string::npos) << listed->standard_output;
}

TEST(SimulatedMac, LsofAnswersLikeTheMac) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    TempDir work;
    write_file(work / "tree/inside/file", "data");
    macos::PreparedCommand lsof{"/usr/sbin/lsof", {"-t", "+D", work / "tree"}, {{"PATH", std::string(macos::CLEAN_PATH)}}};

    // With nothing open under the tree, lsof exits 1 with empty output, as on a Mac.
    auto idle = macos::capture(lsof);
    ASSERT_TRUE(idle);
    EXPECT_EQ(WEXITSTATUS(idle->status), 1);
    EXPECT_EQ(idle->standard_output, "");
    EXPECT_EQ(idle->standard_error, "");

    // O_CLOEXEC keeps the descriptor out of the lsof child, so this test process is the only
    // holder and lsof prints just getpid().
    int fd = ::open((work / "tree/inside/file").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto busy = macos::capture(lsof);
    ::close(fd);
    ASSERT_TRUE(busy);
    EXPECT_EQ(WEXITSTATUS(busy->status), 0);
    EXPECT_EQ(busy->standard_output, std::to_string(getpid()) + "\n");
}

TEST(SimulatedMac, NestsInsideAnotherSimulatedMac) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    SimulatedMac inner;
    // A second SimulatedMac inside the first: fixtures answer as usual, the root link points at
    // the inner root, and the host's files can still be read under /var/lib/vesk-simulated/host.
    std::string thin = fixture(inner, "thin", answers_naming("thin"));
    expect_answers(inner,
                   {{{thin, "--who"}, 0, "thin arm64 " + thin + "\n", ""},
                    {{"/usr/bin/readlink", "/var/lib/vesk-simulated/root"}, 0, inner.root() + "\n", ""},
                    {{"/bin/sh", "-c", "head -c 4 /var/lib/vesk-simulated/host/usr/bin/env"}, 0, "\x7f" "ELF", ""}},
                   {});
}

// Disk images, the install smoke run's stand-ins and the simulated window server ----------------

const std::string QUARANTINE = "user.com.apple.quarantine";
// The quarantine value set on downloaded images; tests compare it byte for byte after mounting.
const std::string DOWNLOAD = "0083;6acd62cc;Safari;00000000-0000-0000-0000-000000000000";

// lgetxattr reads a link's own attributes, not its target's. A missing attribute, any other error,
// or a value longer than 256 bytes all give nullopt.
std::optional<std::string> attribute(const std::string& path, const std::string& name) {
    char value[256];
    const ssize_t size = lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
    if (size < 0) return std::nullopt;
    return std::string(value, static_cast<std::size_t>(size));
}

// A mount point reports a different device from its parent folder only while something is mounted
// on it; the tests use this to tell attached from detached.
dev_t device(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return status.st_dev;
}

// A release folder as an image holds it: an installer bundle, a link and an attribute.
std::string image_folder(const std::string& work) {
    // A stage folder with a plist, a 0755 shell script as the executable, a relative directory
    // link and a user xattr, so a round trip through an image can be checked for bytes, modes,
    // links and attributes.
    const std::string folder = work + "/stage";
    write_file(folder + "/Install Vesk.app/Contents/Info.plist", "<plist/>");
    write_file(folder + "/Install Vesk.app/Contents/MacOS/VeskInstaller", "#!/bin/sh\n", 0755);
    std::filesystem::create_directory_symlink("Contents", folder + "/Install Vesk.app/Shortcut");
    const std::string marker = "kept";
    EXPECT_EQ(setxattr((folder + "/Install Vesk.app/Contents/Info.plist").c_str(), "user.vesk.marker", marker.data(),
                       marker.size(), 0),
              0);
    return folder;
}

// Runs the simulated hdiutil from / with the current environment; status and both streams are
// returned.
RunResult hdiutil(const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {"/usr/bin/hdiutil"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run_here(command, environment_here(), "/");
}

// Keeps only stdout, which reads "Would translocate" or "Would not translocate".
std::string translocation(const std::string& path) {
    return run_here({"/usr/bin/security", "translocate-policy-check", path}, environment_here(), "/").standard_output;
}

TEST(SimulatedMac, HdiutilAttachesAnImageReadOnlyQuarantinedAndDetachesIt) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    TempDir work;
    const std::string root = std::getenv("VESK_SIMULATED_ROOT");
    // make_disk_image builds Vesk.dmg from the stage folder. The copy in download gets the
    // quarantine attribute before it is attached.
    ASSERT_TRUE(make_disk_image(run_here, environment_here(), image_folder(work.path()), work / "Vesk.dmg"));
    const std::string image = work / "download/Vesk.dmg";
    std::filesystem::create_directories(work / "download");
    std::filesystem::copy_file(work / "Vesk.dmg", image);
    ASSERT_EQ(setxattr(image.c_str(), QUARANTINE.c_str(), DOWNLOAD.data(), DOWNLOAD.size(), 0), 0);
    const std::string volume = work / "volume";
    std::filesystem::create_directory(volume);

    RunResult attached = hdiutil({"attach", image, "-readonly", "-nobrowse", "-noautoopen", "-mountpoint", volume});
    ASSERT_EQ(attached.status, 0) << attached.describe();
    // attach prints a disk line and a partition line, with padded, tab-separated fields; the
    // second line ends with the mount point.
    EXPECT_EQ(attached.standard_output, "/dev/disk4          \tGUID_partition_scheme          \t\n"
                                        "/dev/disk4s1        \tApple_HFS                      \t" + volume + "\n");
    // A different device shows that a real mount now sits on the volume folder.
    EXPECT_NE(device(volume), device(work.path()));
    EXPECT_EQ(read_file(volume + "/Install Vesk.app/Contents/Info.plist"), "<plist/>");
    EXPECT_EQ(attribute(volume + "/Install Vesk.app/Contents/Info.plist", "user.vesk.marker"), "kept");
    EXPECT_TRUE(std::filesystem::is_symlink(volume + "/Install Vesk.app/Shortcut"));
    // Read-only for everyone: the volume is a mount that refuses every write.
    EXPECT_LT(::open((volume + "/new").c_str(), O_WRONLY | O_CREAT, 0644), 0);
    EXPECT_EQ(errno, EROFS);
    EXPECT_LT(::open((volume + "/Install Vesk.app/Contents/Info.plist").c_str(), O_WRONLY), 0);
    // Every entry except links carries the image's quarantine value, which is why the app inside
    // would translocate.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(volume)) {
        if (entry.is_symlink()) continue;
        EXPECT_EQ(attribute(entry.path(), QUARANTINE), DOWNLOAD) << entry.path();
    }
    EXPECT_EQ(translocation(volume + "/Install Vesk.app"), "Would translocate\n");
    RunResult info = hdiutil({"info", "-plist"});
    // info -plist must name both the image path and the mount point.
    EXPECT_NE(info.standard_output.find("<string>" + image + "</string>"), std::string::npos) << info.describe();
    EXPECT_NE(info.standard_output.find("<string>" + volume + "</string>"), std::string::npos) << info.describe();

    // Refusals as a Mac gives them: an occupied mount point, a missing file, a file of another
    // kind, an image whose contents no longer match its checksum.
    write_file(work / "other.dmg", "not an image");
    std::string corrupt = read_file(work / "Vesk.dmg");
    // Flipping the low bit of the last byte keeps the size the same but breaks the checksum.
    corrupt.back() ^= 1;
    write_file(work / "corrupt.dmg", corrupt);
    std::filesystem::create_directory(work / "spare");
    const std::vector<std::pair<std::vector<std::string>, std::string>> refusals = {
        {{"attach", image, "-readonly", "-mountpoint", volume}, "hdiutil: attach failed - Resource busy\n"},
        {{"attach", work / "missing.dmg", "-mountpoint", work / "spare"}, "hdiutil: attach failed - No such file or directory\n"},
        {{"attach", work / "other.dmg", "-mountpoint", work / "spare"}, "hdiutil: attach failed - image not recognized\n"},
        {{"attach", work / "corrupt.dmg", "-mountpoint", work / "spare"}, "hdiutil: attach failed - corrupt image\n"},
        {{"detach", work / "spare", "-quiet"}, "hdiutil: detach: \"" + work / "spare" + "\" is not an attached disk image\n"},
        {{"detach", work / "gone", "-quiet"}, "hdiutil: detach failed - No such file or directory\n"},
    };
    // Each refusal exits 1 with exactly the given message.
    for (const auto& [arguments, message] : refusals) {
        RunResult refused = hdiutil(arguments);
        EXPECT_EQ(refused.status, 1) << message << refused.describe();
        EXPECT_EQ(refused.standard_error, message);
    }

    // A busy volume stays attached: a file open on it, then the test switch.
    {
        // The descriptor stays open to the end of this block. detach while it is open gives status
        // 16 and the busy message.
        platform::Descriptor open_file(::open((volume + "/Install Vesk.app/Contents/Info.plist").c_str(), O_RDONLY));
        RunResult busy = hdiutil({"detach", volume, "-quiet"});
        EXPECT_EQ(busy.status, 16) << busy.describe();
        EXPECT_EQ(busy.standard_error, "hdiutil: couldn't unmount \"disk4\" - Resource busy\n");
    }
    // Switch file: while it exists, detach reports busy even with nothing open, and the volume
    // stays mounted.
    write_file(root + "/hdiutil/detach-behaviour", "busy");
    EXPECT_EQ(hdiutil({"detach", volume, "-quiet"}).status, 16);
    EXPECT_NE(device(volume), device(work.path()));
    std::filesystem::remove(root + "/hdiutil/detach-behaviour");

    // With the switch removed, detach unmounts, so the device matches the parent again and the
    // attached record is empty; a second detach then exits 1.
    RunResult detached = hdiutil({"detach", volume, "-quiet"});
    EXPECT_EQ(detached.status, 0) << detached.describe();
    EXPECT_EQ(detached.standard_output, "");
    EXPECT_EQ(device(volume), device(work.path()));
    EXPECT_EQ(read_file(root + "/hdiutil/attached"), "");
    EXPECT_EQ(hdiutil({"detach", volume, "-quiet"}).status, 1);
}

TEST(SimulatedMac, HdiutilWritesAReadWriteVolumeBackConvertsAndVerifies) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    TempDir work;
    const std::string writable = work / "writable.dmg";
    // A writable UDRW image of the stage folder.
    ASSERT_EQ(hdiutil({"create", "-quiet", "-fs", "HFS+", "-format", "UDRW", "-volname", "Vesk", "-srcfolder",
                       image_folder(work.path()), writable})
                  .status,
              0);
    const std::string volume = work / "volume";
    std::filesystem::create_directory(volume);
    ASSERT_EQ(hdiutil({"attach", writable, "-readwrite", "-nobrowse", "-mountpoint", volume}).status, 0);
    write_file(volume + "/.DS_Store", "Bud1");
    // xattr -wx writes FinderInfo from the hex 0004, which is two bytes, onto the mount point.
    RunResult marked = run_here({"/usr/bin/xattr", "-wx", "com.apple.FinderInfo", "0004", volume}, environment_here(), "/");
    ASSERT_EQ(marked.status, 0) << marked.describe();
    // Converting while the writable image is attached is refused.
    EXPECT_EQ(hdiutil({"convert", writable, "-format", "ULFO", "-o", work / "busy.dmg"}).standard_error,
              "hdiutil: convert failed - Resource temporarily unavailable\n");
    ASSERT_EQ(hdiutil({"detach", volume, "-quiet"}).status, 0);
    // After detaching, .DS_Store is gone from the bare folder, so the later read proves it was
    // saved into the image.
    EXPECT_FALSE(exists(volume + "/.DS_Store"));

    const std::string image = work / "Vesk.dmg";
    ASSERT_EQ(hdiutil({"convert", writable, "-quiet", "-format", "ULFO", "-o", image}).status, 0);
    // A convert onto an existing output is refused with File exists.
    EXPECT_EQ(hdiutil({"convert", writable, "-quiet", "-format", "ULFO", "-o", image}).standard_error,
              "hdiutil: convert failed - File exists\n");
    // The ULFO result is read-only, so a read-write attach is refused.
    EXPECT_EQ(hdiutil({"attach", image, "-readwrite", "-mountpoint", volume}).standard_error,
              "hdiutil: attach failed - Read-only file system\n");
    ASSERT_EQ(hdiutil({"attach", image, "-readonly", "-mountpoint", volume}).status, 0);
    EXPECT_EQ(read_file(volume + "/.DS_Store"), "Bud1");
    // Read back under the user. name as the two bytes 0x00 0x04.
    EXPECT_EQ(attribute(volume, "user.com.apple.FinderInfo"), std::string("\0\x04", 2));
    ASSERT_EQ(hdiutil({"detach", volume, "-quiet"}).status, 0);

    // Signed in the image: sound as written, refused with one byte of the header or the volume
    // changed, or one byte cut or added (the signature's own bytes are codesign's to check).
    RunResult signed_image = run_here({"/usr/bin/codesign", "--sign", "-", image}, environment_here(), "/");
    ASSERT_EQ(signed_image.status, 0) << signed_image.describe();
    EXPECT_EQ(hdiutil({"verify", "-quiet", image}).status, 0);
    const std::string whole = read_file(image);
    std::string changed = whole;
    // Flips one byte that lies 100 bytes past the first blank line.
    changed[whole.find("\n\n") + 100] ^= 1;
    std::string renamed = whole;
    // find gives the v of "volume Vesk"; offset 8 is the e in Vesk, so this flip changes the
    // volume name.
    renamed[whole.find("volume Vesk") + 8] ^= 1;
    // Four broken copies: the two flips, one byte cut from the end, and one byte added. Each must
    // fail verify as a corrupt image.
    for (const std::string& broken : {changed, renamed, whole.substr(0, whole.size() - 1), whole + "x"}) {
        write_file(work / "broken.dmg", broken);
        EXPECT_EQ(hdiutil({"verify", "-quiet", work / "broken.dmg"}).standard_error,
                  "hdiutil: verify failed - corrupt image\n");
    }
}

TEST(SimulatedMac, SipsAndTiffutilDrawARealTwoResolutionPicture) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    TempDir work;
    write_file(work / "picture.svg",
               R"(<svg xmlns="http://www.w3.org/2000/svg" width="66" height="40"><rect width="66" height="40" fill="#fff"/></svg>)");
    const auto sips = [&](int scale) {
        // sips -z takes height, then width. Scale 1 asks for 40 by 66 at 72 dpi, scale 2 for 80 by
        // 132 at 144 dpi, and scale 3 for 120 by 198 at 216 dpi.
        return run_here({"/usr/bin/sips", "-s", "format", "png", "-z", std::to_string(40 * scale), std::to_string(66 * scale),
                         "-s", "dpiWidth", std::to_string(72 * scale), "-s", "dpiHeight", std::to_string(72 * scale),
                         work / "picture.svg", "--out", work / ("p" + std::to_string(scale) + ".png")},
                        environment_here(), "/");
    };
    ASSERT_EQ(sips(1).status, 0) << sips(1).describe();
    ASSERT_EQ(sips(2).status, 0);
    ASSERT_EQ(sips(3).status, 0);
    const auto tiffutil = [&](const std::string& second) {
        return run_here({"/usr/bin/tiffutil", "-cathidpicheck", work / "p1.png", work / second, "-out", work / "p.tiff"},
                        environment_here(), "/");
    };
    // p3 is not exactly twice p1, so -cathidpicheck refuses it and writes no output.
    RunResult refused = tiffutil("p3.png");
    EXPECT_EQ(refused.status, 1);
    EXPECT_FALSE(exists(work / "p.tiff"));
    ASSERT_EQ(tiffutil("p2.png").status, 0);
    // tiffinfo must show both pages: 66 by 40 at 72 dpi and 132 by 80 at 144 dpi.
    RunResult info = run_here({"/usr/bin/tiffinfo", work / "p.tiff"}, environment_here(), "/");
    EXPECT_NE(info.standard_output.find("Image Width: 66 Image Length: 40"), std::string::npos) << info.describe();
    EXPECT_NE(info.standard_output.find("Resolution: 72, 72 pixels/inch"), std::string::npos);
    EXPECT_NE(info.standard_output.find("Image Width: 132 Image Length: 80"), std::string::npos);
    EXPECT_NE(info.standard_output.find("Resolution: 144, 144 pixels/inch"), std::string::npos);
}

TEST(SimulatedMac, AnImageWithoutQuarantineMountsWithoutIt) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    TempDir work;
    const std::string root = std::getenv("VESK_SIMULATED_ROOT");
    ASSERT_TRUE(make_disk_image(run_here, environment_here(), image_folder(work.path()), work / "Vesk.dmg"));
    // make_disk_image already wrote Vesk.dmg, so create over it fails with File exists.
    RunResult created = hdiutil({"create", "-volname", "Vesk", "-srcfolder", work / "stage", work / "Vesk.dmg"});
    EXPECT_EQ(created.status, 1);
    EXPECT_EQ(created.standard_error, "hdiutil: create failed - File exists\n");

    // Without a mount point the volume gets a fresh folder of its own name.
    RunResult attached = hdiutil({"attach", work / "Vesk.dmg", "-readonly", "-nobrowse"});
    ASSERT_EQ(attached.status, 0) << attached.describe();
    const std::string volume = root + "/Volumes/Vesk";
    EXPECT_TRUE(attached.standard_output.ends_with("\t" + volume + "\n")) << attached.describe();
    // This image was never quarantined, so neither is its content, and the app would not
    // translocate.
    EXPECT_EQ(attribute(volume + "/Install Vesk.app", QUARANTINE), std::nullopt);
    EXPECT_EQ(translocation(volume + "/Install Vesk.app"), "Would not translocate\n");
    // Detaching by device name instead of by folder prints the ejected line.
    RunResult detached = hdiutil({"detach", "/dev/disk4"});
    EXPECT_EQ(detached.status, 0) << detached.describe();
    EXPECT_EQ(detached.standard_output, "\"disk4\" ejected.\n");
}

TEST(SimulatedMac, TranslocationPolicyFollowsTheQuarantine) {
    VESK_REQUIRE_SIMULATED_MAC();
    SimulatedMac mac;
    write_file(mac.work() + "/Downloaded.app/Contents/Info.plist", "<plist/>");
    write_file(mac.work() + "/Moved.app/Contents/Info.plist", "<plist/>");
    // Only Downloaded.app gets the quarantine attribute; Moved.app has none.
    ASSERT_EQ(setxattr((mac.work() + "/Downloaded.app").c_str(), QUARANTINE.c_str(), DOWNLOAD.data(), DOWNLOAD.size(), 0), 0);
    const auto check = [&](const std::string& path) {
        return std::vector<std::string>{"/usr/bin/security", "translocate-policy-check", path};
    };
    const Environment clean{{"PATH", std::string(macos::CLEAN_PATH)}};
    expect_answers(mac,
                   {{check(mac.work() + "/Downloaded.app"), 0, "Would translocate\n", ""},
                    {check(mac.work() + "/Moved.app"), 0, "Would not translocate\n", ""},
                    {check(mac.work() + "/Missing.app"), 1, "",
                     "security: " + mac.work() + "/Missing.app: No such file or directory\n"}},
                   clean);
    // Switch file: with never, the policy stops translocating even the quarantined app.
    write_file(mac.root() + "/security/translocate-policy", "never\n");
    expect_answers(mac, {{check(mac.work() + "/Downloaded.app"), 0, "Would not translocate\n", ""}}, clean);
}

TEST(SimulatedMac, SandboxExecRefusesTheDeniedToolsAndRunsTheRest) {
    VESK_REQUIRE_SIMULATED_MAC();
    SimulatedMac mac;
    // The install smoke run's sandbox profile, written to a file for sandbox-exec -f.
    auto profile = macos::install_smoke::profile_text(std::nullopt, mac.home());
    ASSERT_TRUE(profile);
    const std::string path = mac.work() + "/no-developer-tools.sb";
    write_file(path, *profile);
    // A file under .cargo that the sandboxed cat must not see, while an unsandboxed cat still
    // reads it.
    write_file(mac.home() + "/.cargo/credentials", "secret");
    // Prefixes a command with sandbox-exec -f and the profile path.
    const auto sandboxed = [&](std::vector<std::string> command) {
        command.insert(command.begin(), {"/usr/bin/sandbox-exec", "-f", path});
        return command;
    };
    const std::string denied = "failed: Operation not permitted\n";
    // Denied tools give status 71 and execvp's message, whether named by path or found on PATH
    // like nm. A nested shell sees 126, so the denial also holds for children. A missing tool
    // gives 71 with No such file. A profile not beginning (version 1), or one with an unsupported
    // term, gives 65. A later allow overrides an earlier deny. No profile gives 64 and the usage.
    const std::vector<Case> cases = {
        {sandboxed({"/usr/bin/lipo", "-version"}), 71, "", "sandbox-exec: execvp() of '/usr/bin/lipo' " + denied},
        {sandboxed({"/usr/bin/otool", "-version"}), 71, "", "sandbox-exec: execvp() of '/usr/bin/otool' " + denied},
        {sandboxed({"nm", "-h"}), 71, "", "sandbox-exec: execvp() of 'nm' " + denied},
        {sandboxed({"/bin/echo", "runs"}), 0, "runs\n", ""},
        // The sandbox holds for what the command starts, and hides the denied folders.
        {sandboxed({"/bin/sh", "-c", "/usr/bin/lipo -version 2>/dev/null; echo $?"}), 0, "126\n", ""},
        {sandboxed({"/bin/cat", mac.home() + "/.cargo/credentials"}), 1, "",
         "/bin/cat: " + mac.home() + "/.cargo/credentials: No such file or directory\n"},
        {{"/bin/cat", mac.home() + "/.cargo/credentials"}, 0, "secret", ""},
        {sandboxed({"/usr/bin/missing-tool"}), 71, "",
         "sandbox-exec: execvp() of '/usr/bin/missing-tool' failed: No such file or directory\n"},
        {{"/usr/bin/sandbox-exec", "-p", "(version 2)", "/bin/true"}, 65, "",
         "sandbox-exec: profile must begin with (version 1)\n"},
        {{"/usr/bin/sandbox-exec", "-p", "(version 1) (allow default) (deny process-exec (regex #\"x\"))", "/bin/true"},
         65, "", "sandbox-exec: unsupported profile term in (deny ...)\n"},
        {{"/usr/bin/sandbox-exec", "-p", "(version 1) (allow default) (deny process-exec (literal \"/bin/true\")) "
                                         "(allow process-exec (literal \"/bin/true\"))", "/bin/true"}, 0, "", ""},
        {{"/usr/bin/sandbox-exec", "/bin/true"}, 64, "",
         "Usage: sandbox-exec [options] command [args]\nOptions:\n  -f profile-file     Read profile from file.\n"
         "  -n profile-name     Use pre-defined profile.\n  -p profile-string   Specify profile on the command line.\n"
         "  -D key=value        Define a profile parameter.\n"},
    };
    expect_answers(mac, cases, {{"PATH", std::string(macos::CLEAN_PATH)}, {"HOME", mac.home()}});

    // Test switches: a sandbox that lets lipo run, and a warning before the command's output.
    write_file(mac.root() + "/sandbox-exec/not-denied", "/usr/bin/lipo\n");
    write_file(mac.root() + "/sandbox-exec/warning", "sandbox-exec: warning: simulated");
    RunResult leaked = mac.run(sandboxed({"/usr/bin/lipo", "-version"}), {{"PATH", std::string(macos::CLEAN_PATH)}}, "/");
    EXPECT_EQ(leaked.status, 0) << leaked.describe();
    EXPECT_EQ(leaked.standard_error, "sandbox-exec: warning: simulated\n");
}

TEST(SimulatedMac, XcodeSelectAnswersFromItsState) {
    VESK_REQUIRE_SIMULATED_MAC();
    SimulatedMac mac;
    const Environment clean{{"PATH", std::string(macos::CLEAN_PATH)}};
    // Without the state file, -p fails with status 2, and every other option is refused as not
    // simulated.
    expect_answers(mac,
                   {{{"/usr/bin/xcode-select", "-p"}, 2, "",
                     "xcode-select: error: unable to get active developer directory, use `sudo xcode-select --switch "
                     "path/to/Xcode.app` to set one (or see `man xcode-select`)\n"},
                    {{"/usr/bin/xcode-select", "--install"}, 1, "", "xcode-select: error: only -p is simulated\n"}},
                   clean);
    // Once the developer-directory file exists, -p prints its contents.
    write_file(mac.root() + "/xcode-select/developer-directory", "/Library/Developer/CommandLineTools\n");
    expect_answers(mac, {{{"/usr/bin/xcode-select", "-p"}, 0, "/Library/Developer/CommandLineTools\n", ""}}, clean);
}

TEST(SimulatedMac, SpctlAcceptsOnlyNotarizedDeveloperIdCode) {
    VESK_REQUIRE_SIMULATED_MAC();
    SimulatedMac mac;
    // Adapts mac.run to the Runner shape that make_disk_image and notarize take.
    const Runner run = [&mac](const std::vector<std::string>& command, const Environment& environment,
                              const std::string& directory) { return mac.run(command, environment, directory); };
    // developer_id creates a Developer ID identity in the kit folder and returns what codesign
    // takes after --sign.
    const std::string identity = developer_id(mac, mac.work() + "/kit");
    const Environment clean{{"PATH", std::string(macos::CLEAN_PATH)}};
    write_file(mac.work() + "/stage/file", "contents");
    // Four images of one stage folder. signed and tampered get the Developer ID, adhoc gets -, and
    // unsigned gets no signature.
    for (const char* name : {"signed", "unsigned", "adhoc", "tampered"})
        ASSERT_TRUE(make_disk_image(run, clean, mac.work() + "/stage", mac.work() + "/" + name + ".dmg"));
    for (const auto& [name, who] : {std::pair{"signed", identity}, {"adhoc", "-"}, {"tampered", identity}}) {
        RunResult signed_image = mac.run({"/usr/bin/codesign", "--sign", who, "--timestamp", mac.work() + "/" + name + ".dmg"},
                                         clean, "/");
        ASSERT_EQ(signed_image.status, 0) << signed_image.describe();
    }
    // Builds the spctl assess command for an image. The default context is primary-signature, and
    // passing an empty list drops it.
    const auto assess = [&](const std::string& name, std::vector<std::string> context = {"--context", "context:primary-signature"}) {
        std::vector<std::string> command = {"/usr/sbin/spctl", "--assess", "--type", "open", "--verbose=2"};
        command.insert(command.end(), context.begin(), context.end());
        command.push_back(mac.work() + "/" + name + ".dmg");
        return command;
    };
    const std::string image = mac.work() + "/signed.dmg";
    const std::string origin = "origin=Developer ID Application: Vesk Simulated (SIMTEAM001)\n";
    // Before notarization, a Developer ID image is rejected with status 3 and its origin is named.
    expect_answers(mac, {{assess("signed"), 3, "", image + ": rejected\nsource=Unnotarized Developer ID\n" + origin}}, clean);

    // notarize must return a non-empty value for both images. tampered is then changed by one
    // appended byte.
    ASSERT_FALSE(notarize(run, clean, mac.root(), image).empty());
    ASSERT_FALSE(notarize(run, clean, mac.root(), mac.work() + "/tampered.dmg").empty());
    write_file(mac.work() + "/tampered.dmg", read_file(mac.work() + "/tampered.dmg") + "x");
    // After notarization signed is accepted. It is rejected without the context option and with
    // the execute type; unsigned, adhoc and tampered are all rejected too, each with status 3.
    expect_answers(mac,
                   {{assess("signed"), 0, "", image + ": accepted\nsource=Notarized Developer ID\n" + origin},
                    {assess("signed", {}), 3, "", image + ": rejected\nsource=Insufficient Context\n"},
                    {assess("unsigned"), 3, "", mac.work() + "/unsigned.dmg: rejected\nsource=no usable signature\n"},
                    {assess("adhoc"), 3, "", mac.work() + "/adhoc.dmg: rejected\nsource=no usable signature\n"},
                    {assess("tampered"), 3, "",
                     mac.work() + "/tampered.dmg: invalid signature (code or signature have been modified)\n"},
                    {{"/usr/sbin/spctl", "--assess", "--type", "execute", "--verbose=2", image}, 3, "",
                     image + ": rejected (the code is valid but does not seem to be an app)\n"}},
                   clean);
}

// A zip round trip keeps the bundle's links, modes and bytes, so the extracted copy seals as the source.
TEST(SimulatedMac, DittoZipsAndExtractsABundleWithItsLinksAndModes) {
    VESK_REQUIRE_SIMULATED_MAC();
    SimulatedMac mac;
    const Environment clean{{"PATH", std::string(macos::CLEAN_PATH)}};
    const std::string app = mac.work() + "/Vesk.app";
    std::filesystem::create_directories(app + "/Contents/MacOS");
    std::filesystem::create_directories(app + "/Contents/Private");
    write_file(app + "/Contents/MacOS/vesk", "executable", 0750);
    write_file(app + "/Contents/Info.plist", "<plist/>", 0600);
    std::filesystem::create_symlink("MacOS/vesk", app + "/Contents/current");
    chmod((app + "/Contents/Private").c_str(), 0700);
    // Seals a bundle with payload_manifest::seal and keeps only its sha256. A failed seal records
    // a test failure and gives an empty string.
    const auto seal_of = [](const std::string& bundle) {
        auto sealed = macos::replacement::payload_manifest::seal(bundle);
        EXPECT_TRUE(sealed) << sealed.error().text();
        return sealed ? sealed->value().at("sha256").get<std::string>() : std::string();
    };
    // With --keepParent the zip holds the Vesk.app folder itself; without it, the contents are
    // unpacked straight into bare. A non-zip input and a missing source both exit 1.
    expect_answers(mac,
                   {{{"/usr/bin/ditto", "-c", "-k", "--sequesterRsrc", "--keepParent", app, mac.work() + "/kept.zip"}, 0, "", ""},
                    {{"/usr/bin/ditto", "-c", "-k", app, mac.work() + "/bare.zip"}, 0, "", ""},
                    {{"/usr/bin/ditto", "-x", "-k", mac.work() + "/kept.zip", mac.work() + "/kept"}, 0, "", ""},
                    {{"/usr/bin/ditto", "-x", "-k", mac.work() + "/bare.zip", mac.work() + "/bare"}, 0, "", ""},
                    {{"/usr/bin/ditto", "-x", "-k", app + "/Contents/Info.plist", mac.work() + "/none"}, 1, "",
                     "ditto: Couldn't read PKZip signature\n"},
                    {{"/usr/bin/ditto", "-c", "-k", mac.work() + "/missing", mac.work() + "/m.zip"}, 1, "",
                     "ditto: " + mac.work() + "/missing: No such file or directory\n"}},
                   clean);
    EXPECT_EQ(std::filesystem::read_symlink(mac.work() + "/kept/Vesk.app/Contents/current"), "MacOS/vesk");
    // Equal seals show that bytes, modes and links survived both round trips.
    EXPECT_EQ(seal_of(mac.work() + "/kept/Vesk.app"), seal_of(app));
    EXPECT_EQ(seal_of(mac.work() + "/bare"), seal_of(app));
    // Neither failing command leaves any output behind.
    EXPECT_FALSE(exists(mac.work() + "/none") || exists(mac.work() + "/m.zip"));
}

// The notary service judges each submitted executable by its signature and keeps what it decided.
TEST(SimulatedMac, NotarytoolJudgesSignaturesAndAnswersFromItsRecords) {
    VESK_REQUIRE_SIMULATED_MAC();
    SimulatedMac mac;
    const std::string identity = developer_id(mac, mac.work() + "/kit");
    const Environment clean{{"PATH", std::string(macos::CLEAN_PATH)}};
    const std::vector<std::string> profile = {"--keychain-profile", "vesk-notary"};
    // Makes an unsigned Mach-O in its own folder and, unless signing is empty, signs it with
    // codesign --force, the given options and the path. It then zips the folder, submits it with
    // --wait and JSON output, fetches the log by the returned id, and returns the status and the
    // log text.
    const auto submit = [&](const std::string& name, std::vector<std::string> signing) {
        const std::string folder = mac.work() + "/" + name;
        std::filesystem::create_directories(folder);
        EXPECT_TRUE(make_macho(folder + "/tool", {}));
        if (!signing.empty()) {
            signing.insert(signing.begin(), {"/usr/bin/codesign", "--force"});
            signing.push_back(folder + "/tool");
            EXPECT_EQ(mac.run(signing, clean, "/").status, 0);
        }
        EXPECT_EQ(mac.run({"/usr/bin/ditto", "-c", "-k", folder, folder + ".zip"}, clean, "/").status, 0);
        std::vector<std::string> command = {"/usr/bin/xcrun", "notarytool", "submit", folder + ".zip"};
        command.insert(command.end(), profile.begin(), profile.end());
        command.insert(command.end(), {"--wait", "--output-format", "json"});
        RunResult submitted = mac.run(command, clean, "/");
        EXPECT_EQ(submitted.status, 0) << submitted.describe();
        // Parsing without exceptions yields a discarded value on bad output; the is_object checks
        // then turn it into an empty id and status.
        auto answer = nlohmann::json::parse(submitted.standard_output, nullptr, false);
        const std::string id = answer.is_object() ? answer.value("id", "") : "";
        std::vector<std::string> log = {"/usr/bin/xcrun", "notarytool", "log", id};
        log.insert(log.end(), profile.begin(), profile.end());
        RunResult logged = mac.run(log, clean, "/");
        EXPECT_EQ(logged.status, 0) << logged.describe();
        return std::pair{answer.is_object() ? answer.value("status", "") : "", logged.standard_output};
    };
    // Unsigned: Invalid, because there is no valid Developer ID signature.
    const auto [linked, linked_log] = submit("linked", {});
    EXPECT_EQ(linked, "Invalid");
    EXPECT_NE(linked_log.find("The binary is not signed with a valid Developer ID certificate."), std::string::npos);
    // Signed with a timestamp but without the runtime flag: Invalid for the runtime alone, with no
    // complaint about the timestamp.
    const auto [bare, bare_log] = submit("bare", {"--sign", identity, "--timestamp"});
    EXPECT_EQ(bare, "Invalid");
    EXPECT_NE(bare_log.find("The executable does not have the hardened runtime enabled."), std::string::npos);
    EXPECT_EQ(bare_log.find("secure timestamp"), std::string::npos) << bare_log;
    const auto [good, good_log] = submit("good", {"--sign", identity, "--timestamp", "--options", "runtime"});
    EXPECT_EQ(good, "Accepted") << good_log;
    // An accepted submission's log reports its issues as null.
    EXPECT_NE(good_log.find("\"issues\": null"), std::string::npos) << good_log;

    const std::string key = mac.work() + "/AuthKey.p8";
    // An unknown id, an unreadable key file, mixed key and keychain options, and stapling a bare
    // executable each fail with exact messages; stapler exits 73.
    expect_answers(mac,
                   {{{"/usr/bin/xcrun", "notarytool", "log", "no-such-id", "--keychain-profile", "vesk-notary"}, 1, "",
                     "Error: Submission log is not available or submissionId does not exist. id: no-such-id\n"},
                    {{"/usr/bin/xcrun", "notarytool", "history", "--key", key, "--key-id", "K1", "--issuer", "I1"}, 1,
                     "", "Error: Unable to read the private key at " + key + ".\n"},
                    {{"/usr/bin/xcrun", "notarytool", "history", "--key", key, "--keychain-profile", "p"}, 1, "",
                     "Error: Missing or conflicting authentication options. Use --keychain-profile, or --key, "
                     "--key-id and --issuer together.\n"},
                    {{"/usr/bin/xcrun", "stapler", "staple", mac.work() + "/good/tool"}, 73,
                     "Processing: " + mac.work() + "/good/tool\n",
                     mac.work() + "/good/tool is not a bundle or disk image that can be stapled.\n"
                     "The staple and validate action failed! Error 73.\n"}},
                   clean);
    // Once the key file exists, the key options authenticate and history lists this test's three
    // submissions.
    write_file(key, "key");
    RunResult listed = mac.run({"/usr/bin/xcrun", "notarytool", "history", "--key", key, "--key-id", "K1", "--issuer",
                                "I1", "--output-format", "json"},
                               clean, "/");
    ASSERT_EQ(listed.status, 0) << listed.describe();
    auto history = nlohmann::json::parse(listed.standard_output, nullptr, false);
    ASSERT_TRUE(history.is_object() && history["history"].is_array());
    EXPECT_EQ(history["history"].size(), 3u);
    // A credentials file naming only the keychain profile makes key-based history fail to
    // authenticate.
    write_file(mac.root() + "/notary/credentials", "vesk-notary\n");
    RunResult refused = mac.run({"/usr/bin/xcrun", "notarytool", "history", "--key", key, "--key-id", "K1",
                                 "--issuer", "I1"},
                                clean, "/");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.standard_error.find("Unable to authenticate"), std::string::npos) << refused.describe();
}

// The window server's record of a simulated app counts while the app runs; a killed app leaves
// none behind, whatever its record file says.
TEST(SimulatedMac, AnAppShowsItsWindowWhileItRuns) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    TempDir work;
    const std::string root = std::getenv("VESK_SIMULATED_ROOT");
    // Windowed prints open, shows a window and holds on its own window record. MenuExtra shows a
    // layer 25 window and holds on its executable.
    write_file(work / "window.json", R"({"default": {"stdout": "open\n", "window": true, "hold": "${window}"}})");
    write_file(work / "menu.json", R"({"default": {"window": {"layer": 25}, "hold": "${executable}"}})");
    ASSERT_TRUE(make_macho(work / "Windowed", {"--section", work / "window.json"}));
    ASSERT_TRUE(make_macho(work / "MenuExtra", {"--section", work / "menu.json"}));
    // A ScriptedPlatform built from an empty JSON object.
    darwin::ScriptedPlatform platform(formats::json::Value::object());
    // The window record that the simulated window server keeps for a process id.
    const auto record_of = [&](int pid) { return root + "/WindowServer/windows/" + std::to_string(pid); };
    // The record appears once the simulator has started the app.
    const auto shown = [&](int pid) {
        return eventually("the window of process " + std::to_string(pid) + " appearing",
                          [&] { return std::filesystem::exists(record_of(pid)); });
    };
    int pid = 0;
    {
        Background app({work / "Windowed"});
        ASSERT_TRUE(app.started());
        pid = app.pid();
        ASSERT_TRUE(shown(pid));
        // pid + 1000 has no record, so it must give false.
        EXPECT_EQ(darwin::window_observation::has_visible_window(platform, pid), true);
        EXPECT_EQ(darwin::window_observation::has_visible_window(platform, pid + 1000), false);
        Background menu({work / "MenuExtra"});
        ASSERT_TRUE(shown(menu.pid()));
        // A layer 25 window exists but is not counted as visible.
        EXPECT_EQ(darwin::window_observation::has_visible_window(platform, menu.pid()), false);
    }
    // After Background leaves scope, the record file is still there, yet the window no longer
    // counts because its process is gone.
    EXPECT_TRUE(std::filesystem::exists(record_of(pid)));
    EXPECT_EQ(darwin::window_observation::has_visible_window(platform, pid), false);

    // The simulated user closes the window (removes its record): the app quits.
    const std::vector<std::string> earlier = window_records(root);
    std::optional<std::expected<macos::Captured, macos::IoError>> quit;
    std::thread app([&] { quit = macos::capture(macos::PreparedCommand{work / "Windowed", {}, {}}); });
    std::string record;
    // Waits for a record that is not in earlier; if several are new, the last one found is kept.
    eventually("the window of the app that the user closes appearing", [&] {
        for (const std::string& found : window_records(root))
            if (std::find(earlier.begin(), earlier.end(), found) == earlier.end()) record = found;
        return !record.empty();
    });
    // Removing the record is the close. The held answer then ends with status 0 after printing
    // open.
    std::filesystem::remove(record);
    app.join();
    ASSERT_TRUE(quit && *quit);
    EXPECT_EQ((*quit)->status, 0);
    EXPECT_EQ((*quit)->standard_output, "open\n");
}

TEST(SimulatedMac, SleepIsRealUnlessATestAsksForFastPauses) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    const std::string root = std::getenv("VESK_SIMULATED_ROOT");
    // Runs sleep through run_here with an empty environment from /.
    const auto sleep = [](const std::string& duration) { return run_here({"/bin/sleep", duration}, {}, "/"); };
    // sleep 0 returns at once even without the switch.
    EXPECT_EQ(sleep("0").status, 0);
    // Switch file that turns every later pause into a fast one.
    write_file(root + "/sleep/fast", "");
    // Far longer than any test may wait, so only the fast pause lets this return.
    RunResult fast = sleep("86400");
    EXPECT_EQ(fast.status, 0) << fast.describe();
    RunResult refused = sleep("soon");
    EXPECT_EQ(refused.status, 1) << refused.describe();
    EXPECT_NE(refused.standard_error.find("invalid time interval"), std::string::npos) << refused.describe();
    // Every call is logged to sleep/calls, one argument per line, including the refused one.
    EXPECT_EQ(read_file(root + "/sleep/calls"), "0\n86400\nsoon\n");
}

}  // namespace
}  // namespace package::testing
