/*
 * Tests source_state, which asks git for the porcelain status and then the HEAD commit of a
 * checkout, and reports both, counting the checkout clean when the status is empty. The
 * scripted-host tests fix the exact commands and their order, how output is trimmed, which commits
 * are accepted and that git errors pass through. The SystemHost tests run the real git on a
 * throwaway repository to see ignored, untracked and modified files, and to see which of the two
 * runs fails when there is no commit or no repository.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "packaging/macos/source_state.hpp"
#include "tests/support/scripted_host.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos {
namespace {

using testing::ScriptedHost;
using testing::TempDir;
using testing::write_file;

// The scripted host answers only these exact argument lists, so source_state must pass them
// verbatim for the root "/root".
const std::vector<std::string> STATUS = {"-C", "/root", "status", "--porcelain", "--untracked-files=normal"};
const std::vector<std::string> HEAD = {"-C", "/root", "rev-parse", "--verify", "HEAD"};

// Stops the test at the first fixture command that exits nonzero, so a broken setup is reported
// instead of tested.
void shell(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// A repository with one commit, made with the real git.
struct Checkout {
    TempDir dir;
    // With commit false the files exist but HEAD does not resolve, which the no-commit test relies
    // on.
    Checkout(bool commit = true) {
        const std::string git = "git -C '" + dir.path() + "' ";
        shell(git + "init -q");
        // ignored.txt is listed here so a later write to it must leave the status unchanged.
        write_file(dir / ".gitignore", "ignored.txt\n");
        write_file(dir / "tracked.txt", "one\n");
        if (!commit) return;
        shell(git + "add -A");
        // Identity and signing are set on the command itself, so the commit works without any user
        // git configuration.
        shell(git + "-c user.name=t -c user.email=t@example.com -c commit.gpgsign=false commit -q -m first");
    }
};

TEST(SourceState, RunsStatusThenCommitThroughTheHost) {
    ScriptedHost host;
    // The padded answers show that the whole output is trimmed at both ends: the status loses its
    // blank lines and the leading space of " M", and the commit keeps its mixed case.
    host.answer("git", STATUS, "\n M a.txt\n?? b.txt\n\n").answer("git", HEAD, "  ABCDEF0123456789abcdef0123456789ABCDEF01\n");
    auto state = source_state(host, "/root");
    ASSERT_TRUE(state.has_value()) << state.error().text();
    EXPECT_EQ(state->commit, "ABCDEF0123456789abcdef0123456789ABCDEF01");
    EXPECT_EQ(state->status, "M a.txt\n?? b.txt");
    EXPECT_FALSE(state->clean());
    EXPECT_EQ(host.commands(), (std::vector<std::string>{"git -C /root status --porcelain --untracked-files=normal",
                                                         "git -C /root rev-parse --verify HEAD"}));
    // No invocation may change the environment or ask for standard error.
    for (const auto& invocation : host.recorded()) {
        EXPECT_TRUE(invocation.environment.empty());
        EXPECT_FALSE(invocation.clean_environment);
        EXPECT_FALSE(invocation.capture_stderr);
    }
}

TEST(SourceState, CommitMustBeFortyHexDigits) {
    const std::string forty(40, 'a');
    // Exactly 40 hex digits of either case pass once surrounding whitespace is trimmed; 39 or 41
    // digits, a non-hex g, an inner space or empty output all fail.
    const std::vector<std::pair<std::string, bool>> cases = {
        {forty, true},
        {std::string(40, 'F'), true},
        {"\t" + forty + "\r\n", true},
        {std::string(39, 'a'), false},
        {std::string(41, 'a'), false},
        {std::string(39, 'a') + "g", false},
        {std::string(20, 'a') + " " + std::string(19, 'a'), false},
        {"", false},
    };
    for (const auto& [output, ok] : cases) {
        ScriptedHost host;
        host.answer("git", STATUS, "").answer("git", HEAD, output);
        auto state = source_state(host, "/root");
        EXPECT_EQ(state.has_value(), ok) << output;
        if (!ok && !state) {
            EXPECT_EQ(state.error(), PackageError::invalid("Git did not return a source commit"));
        }
    }
}

TEST(SourceState, GitFailuresAreReturnedUnchanged) {
    const auto failure = PackageError::command("git", "exit status: 128: fatal");
    ScriptedHost first;
    // A status failure stops before rev-parse, shown by the single recorded invocation.
    first.fail("git", STATUS, failure);
    EXPECT_EQ(source_state(first, "/root").error(), failure);
    EXPECT_EQ(first.recorded().size(), 1u);

    ScriptedHost second;
    second.answer("git", STATUS, "").fail("git", HEAD, failure);
    EXPECT_EQ(source_state(second, "/root").error(), failure);
}

TEST(SourceStateGit, CleanIgnoredDirtyUntracked) {
    Checkout checkout;
    SystemHost host;
    auto clean = source_state(host, checkout.dir.path());
    ASSERT_TRUE(clean.has_value()) << clean.error().text();
    EXPECT_TRUE(clean->clean());
    // Real git reports a 40-character commit for the clean checkout.
    EXPECT_EQ(clean->commit.size(), 40u);

    write_file(checkout.dir / "ignored.txt", "x");
    auto ignored = source_state(host, checkout.dir.path());
    ASSERT_TRUE(ignored.has_value());
    // Writing the ignored file leaves both status and commit equal to the clean state.
    EXPECT_EQ(*ignored, *clean);

    write_file(checkout.dir / "untracked.txt", "x");
    auto untracked = source_state(host, checkout.dir.path());
    ASSERT_TRUE(untracked.has_value());
    EXPECT_EQ(untracked->status, "?? untracked.txt");
    EXPECT_NE(*untracked, *clean);

    // The untracked file is removed so the next status shows only the modification.
    std::remove((checkout.dir / "untracked.txt").c_str());
    write_file(checkout.dir / "tracked.txt", "two\n");
    auto dirty = source_state(host, checkout.dir.path());
    ASSERT_TRUE(dirty.has_value());
    EXPECT_EQ(dirty->status, "M tracked.txt");
    EXPECT_EQ(dirty->commit, clean->commit);
}

// git status succeeds in a repository without commits, so only rev-parse fails, with a Command
// error whose subject is git.
TEST(SourceStateGit, NoCommitFailsInTheSecondRun) {
    Checkout checkout(false);
    SystemHost host;
    auto state = source_state(host, checkout.dir.path());
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error().kind(), PackageError::Kind::Command);
    EXPECT_EQ(state.error().subject(), "git");
}

// Outside any repository git status itself fails.
TEST(SourceStateGit, NotACheckoutFailsInTheFirstRun) {
    TempDir dir;
    SystemHost host;
    auto state = source_state(host, dir.path());
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error().kind(), PackageError::Kind::Command);
}

}  // namespace
}  // namespace package::macos
