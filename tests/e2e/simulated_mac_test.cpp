#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "tests/support/simulated_mac.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::testing {
namespace {

const std::string KIT = std::string(VESK_SOURCE_DIR) + "/simulated-mac";

bool exists(const std::string& path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
}

// A Mach-O fixture whose embedded answers are `answers`.
std::string fixture(const SimulatedMac& mac, const std::string& name, const nlohmann::json& answers,
                    const std::vector<std::string>& options = {}) {
    std::string document = mac.work() + "/" + name + ".json";
    write_file(document, answers.dump());
    std::string output = mac.work() + "/" + name;
    std::vector<std::string> all = {"--section", document};
    all.insert(all.end(), options.begin(), options.end());
    EXPECT_TRUE(make_macho(output, all));
    return output;
}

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
    RunResult inside = mac.run({"/bin/cat", "/usr/bin/ps", "/usr/sbin/lsof"});
    ASSERT_EQ(inside.status, 0) << inside.describe();
    EXPECT_EQ(inside.standard_output, read_file(KIT + "/bin/ps") + read_file(KIT + "/sbin/lsof"));

    EXPECT_EQ(read_file("/usr/bin/ps").substr(0, 4), "\x7f" "ELF");
    EXPECT_FALSE(exists("/usr/sbin/lsof") && read_file("/usr/sbin/lsof") == read_file(KIT + "/sbin/lsof"));
    EXPECT_FALSE(exists("/var/lib/vesk-simulated"));
    EXPECT_FALSE(exists("/proc/sys/fs/binfmt_misc/vesk-macho"));
    EXPECT_TRUE(std::filesystem::is_empty(mac.root())) << "the runner itself writes nothing into the root";
}

TEST(SimulatedMac, StandInsFindTheRootWithACleanEnvironment) {
    VESK_REQUIRE_SIMULATED_MAC();
    SimulatedMac mac;
    RunResult link = mac.run({"/usr/bin/readlink", "/var/lib/vesk-simulated/root"}, {}, "/");
    ASSERT_EQ(link.status, 0) << link.describe();
    EXPECT_EQ(link.standard_output, mac.root() + "\n");

    RunResult variable = mac.run({"/usr/bin/printenv", "VESK_SIMULATED_ROOT"});
    EXPECT_EQ(variable.standard_output, mac.root() + "\n") << variable.describe();
}

TEST(SimulatedMac, CommandsGetExactlyTheGivenEnvironmentAndDirectory) {
    VESK_REQUIRE_SIMULATED_MAC();
    SimulatedMac mac;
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
    for (const auto& [signal, status] : {std::pair{"INT", 130}, std::pair{"QUIT", 131}, std::pair{"KILL", 137}}) {
        RunResult result = mac.run({"/bin/sh", "-c", std::string("kill -") + signal + " $$; sleep 5; exit 3"});
        EXPECT_EQ(result.status, status) << signal << ": " << result.describe();
        EXPECT_EQ(result.standard_error, "") << signal;
    }
}

TEST(SimulatedMac, RunsTheRealPackageBinary) {
    VESK_REQUIRE_SIMULATED_MAC();
    SimulatedMac mac;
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

    write_file(mac.work() + "/broken.json", "{\"answers\": [");
    ASSERT_TRUE(make_macho(mac.work() + "/broken", {"--section", mac.work() + "/broken.json"}));
    RunResult broken = mac.run({mac.work() + "/broken"});
    EXPECT_EQ(broken.status, 70);
    EXPECT_TRUE(broken.standard_error.starts_with("simulator: " + mac.work() + "/broken: invalid answers: "))
        << broken.describe();

    auto outside = macos::capture(macos::PreparedCommand{thin, {"--who"}, {}});
    EXPECT_FALSE(outside) << "a Mach-O file must not run outside the simulated Mac";
}

TEST(SimulatedMac, ArchPicksTheSlice) {
    VESK_REQUIRE_SIMULATED_MAC();
    SimulatedMac mac;
    std::string arm = fixture(mac, "arm", answers_naming("arm"));
    std::string intel = fixture(mac, "intel", answers_naming("intel"), {"--arch", "x86_64"});
    std::string universal = mac.work() + "/universal";
    auto joined = macos::capture(macos::PreparedCommand{
        "llvm-lipo-14", {"-create", arm, intel, "-output", universal}, {{"PATH", std::string(macos::CLEAN_PATH)}}});
    ASSERT_TRUE(joined && joined->status == 0);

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
    write_file(work / "answers.json", R"({"default": {"sleep": 60}})");
    std::string executable = work / "Sleeper";
    ASSERT_TRUE(make_macho(executable, {"--section", work / "answers.json"}));
    Background sleeper({executable, "--serve"});
    ASSERT_TRUE(sleeper.started());

    auto listed = macos::capture(macos::PreparedCommand{"/bin/ps", {"-axo", "comm="}, {}});
    ASSERT_TRUE(listed);
    EXPECT_EQ(WEXITSTATUS(listed->status), 0);
    EXPECT_EQ(listed->standard_error, "");
    EXPECT_NE(("\n" + listed->standard_output).find("\n" + executable + "\n"), std::string::npos)
        << listed->standard_output;
    EXPECT_EQ(listed->standard_output.find("simulator"), std::string::npos) << listed->standard_output;
}

TEST(SimulatedMac, LsofAnswersLikeTheMac) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    TempDir work;
    write_file(work / "tree/inside/file", "data");
    macos::PreparedCommand lsof{"/usr/sbin/lsof", {"-t", "+D", work / "tree"}, {{"PATH", std::string(macos::CLEAN_PATH)}}};

    auto idle = macos::capture(lsof);
    ASSERT_TRUE(idle);
    EXPECT_EQ(WEXITSTATUS(idle->status), 1);
    EXPECT_EQ(idle->standard_output, "");
    EXPECT_EQ(idle->standard_error, "");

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
    std::string thin = fixture(inner, "thin", answers_naming("thin"));
    expect_answers(inner,
                   {{{thin, "--who"}, 0, "thin arm64 " + thin + "\n", ""},
                    {{"/usr/bin/readlink", "/var/lib/vesk-simulated/root"}, 0, inner.root() + "\n", ""},
                    {{"/bin/sh", "-c", "head -c 4 /var/lib/vesk-simulated/host/usr/bin/env"}, 0, "\x7f" "ELF", ""}},
                   {});
}

}  // namespace
}  // namespace package::testing
