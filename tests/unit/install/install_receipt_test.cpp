/*
 * Tests how installer errors, receipts and transaction folder names turn into text. with_cleanup
 * wraps an InstallError with cleanup issues, keeps the innermost error's kind, and appends one
 * line per issue in the order added. cleanup_issues flattens such an error into a list.
 * installer_message renders a Receipt as the installed line, then any recovery sentence, then
 * cleanup lines. Layout::fresh names its folders by process id and a counter.
 */
#include <gtest/gtest.h>

#include "packaging/macos/install/install_transaction.hpp"

namespace package::macos::installer {
namespace {

TEST(InstallErrorComposition, CleanupIssuesJoinInTheOrderTheyArose) {
    const CleanupIssue a{"/A/.Vesk-install-1-0", "busy"};
    const CleanupIssue b{"/A/.Vesk-previous-1-0", "gone"};
    // Adding no issues leaves the error's kind as it was.
    EXPECT_EQ(with_cleanup(InstallError::running(), {}).kind(), InstallError::Kind::Running);
    InstallError composed = with_cleanup(with_cleanup(InstallError::running(), {a}), {b});
    EXPECT_EQ(composed.innermost().kind(), InstallError::Kind::Running);
    EXPECT_EQ(composed.text(), "Vesk is running. Quit Vesk before installing.\n"
                               "Cleanup could not be completed at /A/.Vesk-install-1-0: busy\n"
                               "Cleanup could not be completed at /A/.Vesk-previous-1-0: gone");
    // The list starts with the given path paired with the innermost message, followed by a and
    // then b.
    EXPECT_EQ(cleanup_issues(composed, "/p"), (std::vector<CleanupIssue>{{"/p", "Vesk is running. Quit Vesk before installing."}, a, b}));
    // A bare cleanup error yields only its own issue, with no entry for the given path.
    EXPECT_EQ(cleanup_issues(InstallError::cleanup(a), "/p"), std::vector<CleanupIssue>{a});
    EXPECT_EQ(InstallError::rollback_failed("/A/p", "why").text(), "Installation could not be rolled back. Preserve /A/p: why");
    // retained_after_failure adds a withheld-cleanup line naming the kept path after the error's
    // own sentence.
    EXPECT_EQ(retained_after_failure(InstallError::unsafe_destination(), "/A/s").text(),
              "The installation destination is not safe.\nCleanup could not be completed at /A/s: Cleanup was withheld "
              "to preserve paths after the installation safety check failed.");
}

TEST(InstallerMessage, InstalledThenRecoveryThenCleanup) {
    Receipt receipt{"/Applications/Vesk.app", {}, std::nullopt};
    EXPECT_EQ(installer_message(receipt), "Installed /Applications/Vesk.app");
    // A recovery whose flag is false adds its sentence about the unverified previous app before
    // the cleanup lines.
    receipt.recovery = Recovery{"/Applications/.Vesk-previous-9-1", false};
    receipt.cleanup = {{"/Applications/.Vesk-previous-9-1", "x"}};
    EXPECT_EQ(installer_message(receipt),
              "Installed /Applications/Vesk.app\n"
              "Cleanup could not be completed at /Applications/.Vesk-previous-9-1. The previous app could not be verified.\n"
              "Cleanup could not be completed at /Applications/.Vesk-previous-9-1: x");
    // With the flag true, the message names the Vesk.app inside the recovery folder.
    EXPECT_EQ(Recovery({"/D/.Vesk-discard-9-2/owned-bundle", true}).message(),
              "Your previous app is preserved at /D/.Vesk-discard-9-2/owned-bundle/Vesk.app.");
}

TEST(TransactionLayout, FoldersAreNamedByProcessAndCounter) {
    const Layout first = Layout::fresh("/Applications");
    const Layout second = Layout::fresh("/Applications");
    EXPECT_EQ(first.target, "/Applications/Vesk.app");
    EXPECT_TRUE(first.staging.starts_with("/Applications/.Vesk-install-" + std::to_string(getpid()) + "-"));
    EXPECT_TRUE(first.previous.starts_with("/Applications/.Vesk-previous-" + std::to_string(getpid()) + "-"));
    // Two layouts made in one process still differ, through the counter.
    EXPECT_NE(first.staging, second.staging);
}

}  // namespace
}  // namespace package::macos::installer
