#include "tests/support/vesk_checkout.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace package::testing {

namespace {

void shell(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

std::string quoted(const std::string& text) { return "'" + text + "'"; }

}  // namespace

void commit_all(const std::string& checkout, const std::string& message) {
    const std::string git = "git -C " + quoted(checkout) + " ";
    shell(git + "add -A");
    // Fixed dates keep commit ids the same from run to run.
    shell("GIT_AUTHOR_DATE='2026-01-01T00:00:00Z' GIT_COMMITTER_DATE='2026-01-01T00:00:00Z' " + git +
          "-c user.name=Vesk -c user.email=dev@vesk.invalid -c commit.gpgsign=false commit -q -m " +
          quoted(message));
}

std::string vesk_checkout(const std::string& directory) {
    shell("mkdir -p " + quoted(directory) + " && cp -RL " +
          quoted(std::string(VESK_SOURCE_DIR) + "/simulated-mac/fixtures/vesk-checkout/.") + " " + quoted(directory));
    shell("git -C " + quoted(directory) + " init -q -b main");
    commit_all(directory, "Sample Vesk checkout");
    return directory;
}

}  // namespace package::testing
