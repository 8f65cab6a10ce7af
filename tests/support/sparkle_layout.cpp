#include "tests/support/sparkle_layout.hpp"

#include <filesystem>

#include "tests/support/temp_dir.hpp"

namespace package::testing {

const std::string SPARKLE_IDENTITY_PLIST =
    "<dict><key>CFBundleIdentifier</key><string>org.sparkle-project.Sparkle</string>"
    "<key>CFBundleShortVersionString</key><string>2.10.0</string>"
    "<key>CFBundleVersion</key><string>2064</string></dict>";

const std::vector<std::string> SPARKLE_EXECUTABLES{
    "Versions/B/Sparkle", "Versions/B/XPCServices/Installer.xpc/Contents/MacOS/Installer",
    "Versions/B/XPCServices/Downloader.xpc/Contents/MacOS/Downloader",
    "Versions/B/Updater.app/Contents/MacOS/Updater", "Versions/B/Autoupdate"};

void lay_sparkle_framework(const std::string& root, const std::string& bytes) {
    write_file(root + "/Versions/B/Resources/Info.plist", SPARKLE_IDENTITY_PLIST);
    for (const std::string& executable : SPARKLE_EXECUTABLES) write_file(root + "/" + executable, bytes, 0755);
    std::filesystem::create_directory_symlink("B", root + "/Versions/Current");
}

}  // namespace package::testing
