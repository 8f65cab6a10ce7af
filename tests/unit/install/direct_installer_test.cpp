/*
 * Tests three parts of the direct installer. First, build must refuse an app whose Info.plist is
 * missing, cannot be parsed, or is not a dictionary, and it must do so before it runs any host
 * command or creates the output folder. Second, same_source compares an installer's JSON receipt
 * with an expected commit and tree. Third, copy_executable must keep the source's permissions and
 * refuse a copy that comes out shorter than its source. Each check compares the outcome's text,
 * where "success" marks a passing result.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "formats/plist.hpp"
#include "packaging/macos/install/direct_installer.hpp"
#include "tests/support/outcome.hpp"
#include "tests/support/scripted_host.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos::direct_installer {
namespace {

namespace fs = std::filesystem;
using testing::outcome;
using testing::TempDir;
using testing::write_file;

// These are the commit and tree that same_source expects; each row below changes one receipt
// member away from them.
const std::string COMMIT = "0123456789abcdef0123456789abcdef01234567";
const std::string TREE = "89abcdef0123456789abcdef0123456789abcdef";

TEST(DirectInstaller, AppMetadataThatIsNotADictionaryIsRefusedBeforeAnyCommand) {
    struct Row {
        std::string name;
        std::optional<std::string> info;  // the app's Info.plist; none: no file
        std::string error;
    };
    TempDir dir;
    const std::string app = dir / "Vesk.app";
    const std::string info = app + "/Contents/Info.plist";
    const std::string garbled = "<plist version=\"1.0\"><dict><key>CFBundleVersion</key>";
    // Each expected message is the same prefix plus the exact underlying text. The missing case
    // rebuilds the io error for the Info.plist path with ENOENT, and the garbled case reuses the
    // parser's own error.
    const Row rows[] = {
        {"no Info.plist", std::nullopt,
         "Installer payload metadata is unreadable: " + PackageError::io(info, IoError::from_errno(ENOENT)).text()},
        {"not a property list", garbled,
         "Installer payload metadata is unreadable: " + formats::plist::parse(garbled).error()},
        {"an array", "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><array><string>vesk</string></array></plist>\n",
         "Installer payload metadata is invalid"},
    };
    BuildSettings settings;
    // A 40-character identity is set, so the rows differ only in their Info.plist.
    settings.developer_id = std::string(40, 'A');
    for (const Row& row : rows) {
        // Each row starts from an app folder that holds only an empty Contents directory, so no
        // row sees an earlier row's Info.plist.
        fs::remove_all(app);
        fs::create_directories(app + "/Contents");
        if (row.info) write_file(info, *row.info);
        testing::ScriptedHost host;
        EXPECT_EQ(outcome(build(host, dir.path(), settings, app, dir / "out", Scope::arm64)), row.error) << row.name;
        // No recorded command and no out folder show that the refusal came before build touched
        // the host or the output.
        EXPECT_TRUE(host.recorded().empty()) << row.name;
        EXPECT_FALSE(fs::exists(dir / "out")) << row.name;
    }
}

TEST(DirectInstaller, TheInstallerProvenanceMustNameTheAppsSource) {
    const std::string different = "Installer and app were built from different source";
    // A matching commit and tree succeed. A missing commit and a non-string commit both count as
    // no commit. A different commit, a different tree, and a missing tree all give the same
    // different-source sentence.
    const std::pair<nlohmann::json, std::string> rows[] = {
        {{{"source_commit", COMMIT}, {"source_tree", TREE}}, "success"},
        {{{"source_tree", TREE}}, "Installer has no source commit"},
        {{{"source_commit", 1}, {"source_tree", TREE}}, "Installer has no source commit"},
        {{{"source_commit", std::string(40, 'a')}, {"source_tree", TREE}}, different},
        {{{"source_commit", COMMIT}, {"source_tree", std::string(40, 'a')}}, different},
        {{{"source_commit", COMMIT}}, different},
    };
    for (const auto& [receipt, result] : rows) EXPECT_EQ(outcome(same_source(receipt, COMMIT, TREE)), result) << receipt;
}

TEST(DirectInstaller, ACopyShorterThanItsSourceIsRefused) {
    TempDir dir;
    write_file(dir / "built", "installer executable");
    fs::permissions(dir / "built", fs::perms::owner_all);
    // The source is made owner-only rwx first, so the next check shows that the copy carries those
    // permissions.
    ASSERT_EQ(outcome(copy_executable(dir / "built", dir / "copy")), "success");
    EXPECT_EQ(fs::status(dir / "copy").permissions(), fs::perms::owner_all);
    // The kernel gives this file a size of 0 and then bytes when it is read, as a file that grew
    // after its size was taken: the copy stops at that size.
    EXPECT_EQ(outcome(copy_executable("/proc/version", dir / "short")), "Installer executable changed during copy");
}

}  // namespace
}  // namespace package::macos::direct_installer
