// Where an installation may put the app, on real folders: the rules `install` applies before it
// writes anything, and the real `safe_destination` that runs again just before the move.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "darwin/scripted/scripted_platform.hpp"
#include "packaging/macos/install/install_transaction.hpp"
#include "tests/support/scripted_host.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos::installer {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedHost;
using testing::TempDir;

// This is the one sentence every refusal in this file expects, from install and from
// safe_destination alike.
const std::string UNSAFE = "The installation destination is not safe.";

// Turns a Result into "ok" or its error text, so each case is a single string comparison.
template <typename T>
std::string outcome(const Result<T>& result) {
    return result ? std::string("ok") : result.error().text();
}

TEST(InstallDestination, AFolderInsideAnyAppBundleIsRefusedBeforeAnythingIsWritten) {
    TempDir dir;
    // The volume is built on the canonical temp path, so the mount point in the hdiutil answer
    // matches the app path exactly.
    const std::string volume = fs::canonical(dir.path()).string() + "/Volumes/Vesk";
    testing::write_file(volume + "/Vesk.app/Contents/Info.plist", "");
    const std::string applications = dir / "Applications";
    fs::create_directories(applications + "/Other.app/Apps");
    // This is the scripted hdiutil info -plist answer: one attached image whose only system entity
    // is mounted at the volume.
    const std::string listing =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict><key>images</key><array><dict>"
        "<key>image-path</key><string>/Users/sam/Vesk.dmg</string><key>system-entities</key><array><dict>"
        "<key>mount-point</key><string>" +
        volume + "</string></dict></array></dict></array></dict>\n</plist>\n";
    darwin::ScriptedPlatform queries(formats::json::Value::object());
    // Both a folder inside Other.app and Other.app itself must be refused.
    for (const std::string& destination : {applications + "/Other.app/Apps", applications + "/Other.app"}) {
        ScriptedHost host;
        host.answer("/usr/bin/hdiutil", {"info", "-plist"}, listing);
        EXPECT_EQ(outcome(install(host, volume + "/Vesk.app", destination, Expected{}, queries)), UNSAFE) << destination;
        // Only the hdiutil query ran, so the refusal came before any copy or move.
        EXPECT_EQ(host.commands(), std::vector<std::string>{"/usr/bin/hdiutil info -plist"}) << destination;
        // No .Vesk- working folder may be left behind in the destination.
        for (const auto& entry : fs::directory_iterator(destination))
            EXPECT_FALSE(entry.path().filename().string().starts_with(".Vesk-")) << entry.path();
    }
}

TEST(InstallDestination, SafeDestinationRefusesAFolderThatNowResolvesElsewhere) {
    const struct {
        const char* name;
        std::function<void(const std::string& root)> swap;  // what another process did since D was canonicalized
        std::string result;
    } cases[] = {
        {"unchanged", [](const std::string&) {}, "ok"},
        {"the folder swapped for a link",
         [](const std::string& root) {
             fs::rename(root + "/Users/Apps", root + "/Users/Elsewhere");
             fs::create_directory_symlink("Elsewhere", root + "/Users/Apps");
         },
         UNSAFE},
        {"a folder on the way swapped for a link",
         [](const std::string& root) {
             fs::rename(root + "/Users", root + "/Elsewhere");
             fs::create_directory_symlink("Elsewhere", root + "/Users");
         },
         UNSAFE},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // The root is canonical, so parent starts out fully resolved; any link on its way is one
        // that swap made.
        const std::string root = fs::canonical(dir.path()).string();
        const std::string parent = root + "/Users/Apps";
        fs::create_directories(parent);
        // The swap runs after parent is formed and before safe_destination checks it, so a link
        // made here means the same text now resolves to another folder.
        c.swap(root);
        ScriptedHost host;
        darwin::ScriptedPlatform queries(formats::json::Value::object());
        const Expected expected{};
        SystemOperations operations(parent, {}, std::nullopt, host, expected, queries);
        // The check is on Vesk.app inside parent. The unchanged case must pass and both swapped
        // cases must be refused, whether the link replaces the last folder or one above it.
        const Step checked = operations.safe_destination(parent, parent + "/Vesk.app");
        EXPECT_EQ(checked ? std::string("ok") : checked.error().text(), c.result) << c.name;
    }
}

}  // namespace
}  // namespace package::macos::installer
