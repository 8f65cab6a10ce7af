// The README's table of commands, every row run as written through scripts/run, in one demo
// directory shared by the rows (they run in the table's order, so a row may use what an earlier
// one left).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "packaging/front.hpp"
#include "packaging/macos/error.hpp"
#include "tests/support/release_build.hpp"
#include "tests/support/simulated_mac.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::testing {
namespace {

namespace fs = std::filesystem;

// readme_table skips every line until one equals this header exactly.
const std::string TABLE_HEADER = "| command | run in the demo | prints or leaves |";
// scripts/run prints this on standard error whenever it makes the demo checkout.
const std::string CHECKOUT_LINE = "scripts/run: the demo checkout now holds the tool's source at ";

struct Expectation {
    // The verb decides the check: "fails with" searches standard error after status 1, "prints"
    // searches both streams after status 0, and "leaves" tests for a path under the temp folder.
    std::string verb;  // "prints", "fails with" or "leaves"
    std::string text;
};

struct Row {
    std::string command;
    std::string line;
    std::vector<Expectation> expected;
};

// Returns the inside of a cell wrapped in backticks, for example "`--build`" gives "--build"; any
// other cell gives an empty string, which makes the row check fail.
std::string code_span(const std::string& cell) {
    if (cell.size() < 2 || cell.front() != '`' || cell.back() != '`') return {};
    return cell.substr(1, cell.size() - 2);
}

// Strips the leading "| " and trailing " |" and splits on " | ", so "| a | b | c |" gives {"a",
// "b", "c"}.
std::vector<std::string> cells(const std::string& line) {
    std::vector<std::string> found;
    std::string inner = line.substr(2, line.size() - 4);
    for (std::size_t start = 0;;) {
        const std::size_t bar = inner.find(" | ", start);
        found.push_back(inner.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) return found;
        start = bar + 3;
    }
}

// The clauses of the last column, which must be all it holds.
std::vector<Expectation> expectations(const std::string& cell) {
    // Each clause must start where the previous one ended, and together they must cover the whole
    // cell; any gap or leftover text returns an empty list. A trailing ", " is accepted.
    static const std::regex clause("(prints|fails with|leaves) `([^`]+)`(, )?");
    std::vector<Expectation> found;
    std::sregex_iterator it(cell.begin(), cell.end(), clause), end;
    std::size_t covered = 0;
    for (; it != end; ++it) {
        // A gap before this match means the cell holds text that is not a clause.
        if (static_cast<std::size_t>(it->position()) != covered) return {};
        found.push_back({(*it)[1], (*it)[2]});
        covered += it->length();
    }
    if (covered != cell.size()) return {};
    return found;
}

// Reads README.md from the source directory. If the header is missing, every line is consumed and
// the result is empty. A row with the wrong number of cells or a malformed cell fails the EXPECT
// but is still returned.
std::vector<Row> readme_table() {
    std::istringstream readme(read_file(std::string(VESK_SOURCE_DIR) + "/README.md"));
    std::vector<Row> rows;
    std::string line;
    while (std::getline(readme, line) && line != TABLE_HEADER) {
    }
    std::getline(readme, line);  // the separator
    // The table ends at the first line that does not look like a row.
    while (std::getline(readme, line) && line.starts_with("| ") && line.ends_with(" |")) {
        const std::vector<std::string> found = cells(line);
        Row row;
        // Only rows with exactly three cells are parsed; any other row stays empty and fails the
        // check below.
        if (found.size() == 3) row = {code_span(found[0]), code_span(found[1]), expectations(found[2])};
        EXPECT_TRUE(row.command.starts_with("--") && row.line.starts_with("scripts/run") && !row.expected.empty())
            << "a row of the README's command table is not `--command` | `scripts/run ...` | "
               "prints/fails with/leaves `text`: "
            << line;
        rows.push_back(std::move(row));
    }
    return rows;
}

// The commands of a usage line: its --words outside square brackets.
std::set<std::string> usage_commands(std::string_view usage) {
    std::set<std::string> commands;
    static const std::regex word("--[a-z-]+");
    std::string outside;
    int depth = 0;
    for (char c : usage) {
        if (c == '[') ++depth;
        else if (c == ']') --depth;
        else if (depth == 0) outside += c;
    }
    for (std::sregex_iterator it(outside.begin(), outside.end(), word), end; it != end; ++it)
        commands.insert(it->str());
    return commands;
}

// Whether something listens on 127.0.0.1:port.
bool listening(int port) {
    // True only when a connection to the loopback port succeeds; the socket is closed right away.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

class ReadmeCommands : public ::testing::Test {
protected:
    void SetUp() override { VESK_REQUIRE_SIMULATED_MAC(); }

    // A row's words with the demo in `temp_` and the already built tool.
    RunResult run(const std::string& line, const std::string& binary = VESK_PACKAGE_BINARY) const {
        const char* path = std::getenv("PATH");
        const Environment environment = {{"PATH", path ? path : "/usr/bin:/bin"},
                                         {"HOME", temp_ / "home"},
                                         {"PACKAGE_DEMO", temp_ / "build/demo"},
                                         {"PACKAGE_DEMO_BINARY", binary}};
        // The line runs through bash -c from the source directory, exactly as written in the
        // README.
        return run_here({"/bin/bash", "-c", line}, environment, VESK_SOURCE_DIR);
    }

    // Whether the tool was built from a committed tree, as the rows that prove its provenance need.
    static bool committed(const RunResult& provenance) {
        // Looks for "clean":true in the provenance output. A tree with changes fails the test
        // under CI; elsewhere the caller skips.
        if (provenance.standard_output.find("\"clean\":true") != std::string::npos) return true;
        if (in_ci()) ADD_FAILURE() << "CI builds the tool from a tree with changes";
        return false;
    }

    TempDir temp_;
};

TEST_F(ReadmeCommands, EveryUsageCommandHasARow) {
    std::set<std::string> listed;
    for (const Row& row : readme_table()) listed.insert(row.command);
    // The commands from both usage lines are merged, and each one needs a row in the table.
    std::set<std::string> commands = usage_commands(macos::USAGE_LINE);
    commands.merge(usage_commands(FRONT_USAGE_LINE));
    for (const std::string& command : commands)
        EXPECT_TRUE(listed.contains(command)) << "the README's command table has no row for " << command;
}

TEST_F(ReadmeCommands, EveryRowPrintsOrLeavesWhatItSays) {
    const std::vector<Row> rows = readme_table();
    ASSERT_FALSE(rows.empty()) << "the README has no table under " << TABLE_HEADER;
    // This first run also makes the demo checkout, which the following checks inspect.
    const RunResult provenance = run("scripts/run --packager-provenance");
    ASSERT_EQ(provenance.status, 0) << provenance.describe();
    // Rows prove the tool's provenance against the checkout, and later rows use what they leave.
    if (!committed(provenance))
        GTEST_SKIP() << "the tool was built from a tree with changes: the table runs from a committed tree";
    // The first run makes the demo checkout and says so; the tool's own source, clean, at its commit.
    EXPECT_NE(provenance.standard_error.find(CHECKOUT_LINE), std::string::npos) << provenance.describe();
    const std::string checkout = temp_ / "build/demo/vesk";
    const RunResult status = run_here({"git", "status", "--porcelain"}, {{"PATH", "/usr/bin:/bin"}}, checkout);
    EXPECT_EQ(status.standard_output, "") << status.describe();
    // The substr keeps the 40-character hash and drops the newline from rev-parse.
    const RunResult head = run_here({"git", "rev-parse", "HEAD"}, {{"PATH", "/usr/bin:/bin"}}, checkout);
    EXPECT_NE(provenance.standard_output.find("\"commit\":\"" + head.standard_output.substr(0, 40) + "\""),
              std::string::npos)
        << head.describe();

    // Rows run in table order in the same temp_, and none of them may make the checkout again.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        const RunResult result = run(row.line);
        EXPECT_EQ(result.standard_error.find(CHECKOUT_LINE), std::string::npos) << result.describe();
        for (const Expectation& expected : row.expected) {
            // A failing row must exit with 1 and name the text on standard error; continue skips
            // the success checks.
            if (expected.verb == "fails with") {
                EXPECT_EQ(result.status, 1) << result.describe();
                EXPECT_NE(result.standard_error.find(expected.text), std::string::npos) << result.describe();
                continue;
            }
            EXPECT_EQ(result.status, 0) << result.describe();
            // "prints" accepts the text on either stream; anything else is a "leaves" clause,
            // whose text is a path relative to temp_.
            if (expected.verb == "prints")
                EXPECT_NE((result.standard_output + result.standard_error).find(expected.text), std::string::npos)
                    << result.describe();
            else
                EXPECT_TRUE(fs::exists(temp_ / expected.text)) << expected.text << " is not there\n"
                                                               << result.describe();
        }
    }
}

TEST_F(ReadmeCommands, TheCallersVariablesReachTheTool) {
    // Each line sets one variable in front of scripts/run; the tool must reject its value with
    // status 1 and the given message line.
    for (const auto& [line, message] : std::vector<std::pair<std::string, std::string>>{
             {"VESK_ORT_INTEL_INPUT=relative/input.json scripts/run --build",
              "Qualified Intel ONNX input requires an absolute normal UTF-8 path"},
             {"BLOB_READ_WRITE_TOKEN=short scripts/run --build", "The Blob token does not belong to the release store"},
             {"VESK_NOTARY_PROFILE='two words' scripts/run --build",
              "VESK_NOTARY_PROFILE must be printable ASCII without spaces"}}) {
        const RunResult result = run(line);
        EXPECT_EQ(result.status, 1) << line << "\n" << result.describe();
        EXPECT_NE(result.standard_error.find(message + "\n"), std::string::npos) << line << "\n" << result.describe();
    }
}

TEST_F(ReadmeCommands, AToolFromEditedSourcesNamesWhatItCannotDo) {
    const RunResult real = run("scripts/run --packager-provenance");
    ASSERT_EQ(real.status, 0) << real.describe();
    // The real provenance with its clean flag set to false, so only cleanliness separates it from
    // a tool scripts/run would accept.
    const std::string edited = std::regex_replace(real.standard_output, std::regex("\"clean\":true"), "\"clean\":false");
    // Only answers its provenance: any other run would fail loudly.
    const std::string tool = temp_ / "edited-package";
    // The script answers only --packager-provenance and exits 99 for anything else, so the
    // expected refusal shows that scripts/run stopped before running the tool.
    write_script(tool, "[ \"$1\" = --packager-provenance ] || exit 99\nprintf '%s' '" + edited + "'\n");
    const RunResult result = run("scripts/run --link-intel", tool);
    EXPECT_EQ(result.status, 1) << result.describe();
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.standard_error,
              "scripts/run: package was built from a tree with changes; package --link-intel needs a committed tree "
              "(commit, then run again)\n");
}

TEST_F(ReadmeCommands, TheReleaseStoreLivesForAPublishingRunOnly) {
    // The store's ready file holds its port, which is then checked to have no listener once the
    // run is over.
    const RunResult result = run("scripts/run --published-download");
    const std::string store = temp_ / "build/demo/store";
    // It was ready (its curl settings written) and is gone once scripts/run returns.
    ASSERT_TRUE(fs::exists(store + "/ready")) << result.describe();
    EXPECT_TRUE(fs::exists(store + "/curl/.curlrc"));
    // Nothing listens on the store's port after the run, and the run itself ends with status 1.
    EXPECT_FALSE(listening(std::stoi(read_file(store + "/ready")))) << result.describe();
    EXPECT_EQ(result.status, 1) << result.describe();
}

TEST_F(ReadmeCommands, ACheckoutAtAnotherCommitIsMadeAgain) {
    ASSERT_EQ(run("scripts/run --target-directory").status, 0);
    const std::string checkout = temp_ / "build/demo/vesk";
    const Environment git = {{"PATH", "/usr/bin:/bin"}};
    // An empty commit moves the demo checkout away from the tool's commit.
    const RunResult moved = run_here({"git", "-c", "user.name=V", "-c", "user.email=v@v.invalid", "commit", "-q",
                                      "--allow-empty", "-m", "elsewhere"},
                                     git, checkout);
    ASSERT_EQ(moved.status, 0) << moved.describe();
    const RunResult again = run("scripts/run --target-directory");
    EXPECT_EQ(again.status, 0) << again.describe();
    // The second run must make the checkout again and say so.
    EXPECT_NE(again.standard_error.find(CHECKOUT_LINE), std::string::npos) << again.describe();
    // Back at the tool's commit, whatever its message says.
    EXPECT_NE(run_here({"git", "log", "--format=%s", "-1"}, git, checkout).standard_output, "elsewhere\n");
}

// The bare forms that remove what their earlier run left, and the publishing pair after a second
// cut of the same version, run again in the same demo.
struct BareRuns {
    std::string name;
    std::vector<std::string> lines;
};
// gtest prints a parameter through this, so failures name the run set rather than its bytes.
void PrintTo(const BareRuns& runs, std::ostream* out) { *out << runs.name; }

// Reuses ReadmeCommands' run, committed and temp_ for each parameter set.
class ReadmeBareForms : public ReadmeCommands, public ::testing::WithParamInterface<BareRuns> {};

TEST_P(ReadmeBareForms, SucceedAgainInTheSameDemo) {
    const RunResult provenance = run("scripts/run --packager-provenance");
    ASSERT_EQ(provenance.status, 0) << provenance.describe();
    if (!committed(provenance)) GTEST_SKIP() << "the tool was built from a tree with changes";
    // Every line must succeed, including each repeat that follows what its earlier run left.
    for (const std::string& line : GetParam().lines) {
        const RunResult result = run(line);
        EXPECT_EQ(result.status, 0) << line << "\n" << result.describe();
    }
}

// The name generator uses param.name, so the tests appear as replacement, test_apps and
// publishing.
INSTANTIATE_TEST_SUITE_P(
    Demo, ReadmeBareForms,
    ::testing::Values(BareRuns{"replacement", {"scripts/run --replacement", "scripts/run --replacement"}},
                      BareRuns{"test_apps",
                               {"scripts/run --credential-fixture", "scripts/run --credential-fixture",
                                "scripts/run --permission-fixture", "scripts/run --permission-fixture"}},
                      BareRuns{"publishing",
                               {"scripts/run --release-update", "scripts/run --publish-update",
                                "scripts/run --release-update", "scripts/run --publish-update",
                                "scripts/run --published-download"}}),
    [](const ::testing::TestParamInfo<BareRuns>& info) { return info.param.name; });

}  // namespace
}  // namespace package::testing
