// The update's disk image built in the simulated Mac from the installer of a Developer ID release.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "packaging/macos/app_inputs.hpp"
#include "packaging/macos/install/direct_installer.hpp"
#include "packaging/macos/update/disk_image.hpp"
#include "tests/support/release_build.hpp"
#include "tests/support/simulated_mac.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos::disk_image {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Drops only trailing newlines, so an identity file holding "ABC\n\n" yields "ABC", ready to pass
// as a signing identity; spaces and inner newlines stay.
std::string trimmed(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Everything the image's build needs, made once: the release, its installer app, the identity.
class UpdateImage {
public:
    // Declared before scratch and output, because members are initialised in declaration order and
    // both of those paths are built from work.
    testing::TempDir work;
    SystemHost host;
    // Behaviour switches and call logs of the simulated tools live under this root; set, clear,
    // pauses and attached all address files beneath it.
    std::string root = std::getenv("VESK_SIMULATED_ROOT");
    // Empty until make() succeeds; build() passes it as the image's source, so make() must run
    // first.
    std::string installer;
    // Used twice: as the installer's Developer ID and as the image's signing identity, so both are
    // signed by the same identity.
    std::string identity;
    // A successful build removes this directory, while the failed Finder cases below leave it in
    // place.
    std::string scratch = work / "release/disk-image";
    std::string output = work / "release/Vesk-update.dmg";

    // Returns false instead of asserting, so the test can stop with ASSERT_TRUE; the working
    // directory and PATH it sets are process-wide and stay set for the rest of the test.
    bool make() {
        setenv("VESK_SIMULATED_PACKAGE_BINARY", VESK_PACKAGE_BINARY, 1);
        const testing::Release release =
            testing::build_release(testing::run_here, root, testing::environment_here(), work.path(), true);
        if (release.bundle.empty()) return false;
        fs::current_path(work / "vesk");
        setenv("PATH", std::string(CLEAN_PATH).c_str(), 1);
        identity = trimmed(read_file(work / "kit/identities/developer-id.sha1"));
        BuildSettings settings;
        settings.target = work / "target";
        settings.developer_id = identity;
        settings.release = true;
        fs::create_directories(work / "installer");
        auto built = direct_installer::build(host, work / "vesk", settings, release.bundle, work / "installer", Scope::arm64);
        // Records the installer's error text as a test failure; the return below then lets the
        // caller stop.
        EXPECT_TRUE(built) << built.error().text();
        if (!built) return false;
        installer = *built;
        fs::create_directories(work / "release");
        // Pauses take no time here; the calls are still counted.
        write_file(root + "/sleep/fast", "");
        return true;
    }

    // Every call reuses the same installer, scratch and output, so its outcome depends only on the
    // switch files present under root at that moment.
    Status build() { return disk_image::build(host, BuildRequest{installer, scratch, output, identity}); }

    // set writes a switch file that the simulated tools read; clear removes it so later builds see
    // default behaviour, and removing a missing file is harmless.
    void set(const std::string& name, const std::string& value) { write_file(root + "/" + name, value); }
    void clear(const std::string& name) { fs::remove(root + "/" + name); }
    // Counts logged pauses whose whole line equals argument, then deletes the log so each check
    // sees only the calls since the previous one.
    int pauses(const std::string& argument) {
        int count = 0;
        std::string calls = fs::exists(root + "/sleep/calls") ? read_file(root + "/sleep/calls") : "";
        fs::remove(root + "/sleep/calls");
        for (std::size_t at = 0; (at = calls.find(argument + "\n", at)) != std::string::npos; at += argument.size() + 1)
            count += at == 0 || calls[at - 1] == '\n';
        return count;
    }
    // The simulated hdiutil keeps its record of attached images here; no file reads as "", which
    // the tests take to mean nothing stays attached.
    std::string attached() {
        return fs::exists(root + "/hdiutil/attached") ? read_file(root + "/hdiutil/attached") : "";
    }
    Result<std::string> tool(const std::string& program, std::vector<std::string> arguments) {
        return run(host, program, std::move(arguments));
    }
};

TEST(UpdateDiskImage, HoldsTheLaidOutSignedInstallerAndEachBreachStopsIt) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    UpdateImage image;
    ASSERT_TRUE(image.make());
    // Checked before any build; with Automation denied it fails further down with the same message
    // as build().
    ASSERT_TRUE(ready(image.host));

    // Finder saves the arrangement at the third pause; an older image at the output is replaced.
    image.set("finder/save-after", "3");
    // A placeholder at the output path, so the success below shows that the build writes over an
    // existing file.
    write_file(image.output, "an older image");
    Status built = image.build();
    ASSERT_TRUE(built) << built.error().text();
    // With the save switch set to 3, exactly three pauses with argument "1" are logged before
    // Finder's save is seen.
    EXPECT_EQ(image.pauses("1"), 3);
    EXPECT_FALSE(fs::exists(image.scratch));
    EXPECT_EQ(image.attached(), "");

    // What a user who opens the image sees.
    const std::string volume = image.work / "check";
    fs::create_directory(volume);
    ASSERT_TRUE(image.tool("/usr/bin/hdiutil", {"attach", image.output, "-readonly", "-nobrowse", "-mountpoint", volume}));
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(volume)) entries.push_back(entry.path().filename().string());
    std::sort(entries.begin(), entries.end());
    // Sorted so the comparison does not depend on directory iteration order.
    EXPECT_EQ(entries, (std::vector<std::string>{".DS_Store", ".VolumeIcon.icns", ".background", "Install Vesk.app"}));
    EXPECT_TRUE(image.tool("/usr/bin/codesign", {"--verify", "--deep", "--strict", volume + "/Install Vesk.app"}));
    auto tiff = image.tool("/usr/bin/tiffinfo", {volume + "/.background/background.tiff"});
    ASSERT_TRUE(tiff) << tiff.error().text();
    // The background TIFF must carry two images, 660 by 400 and double that at 1320 by 800,
    // recorded at 144 pixels per inch.
    EXPECT_NE(tiff->find("Image Width: 660 Image Length: 400"), std::string::npos) << *tiff;
    EXPECT_NE(tiff->find("Image Width: 1320 Image Length: 800"), std::string::npos) << *tiff;
    EXPECT_NE(tiff->find("Resolution: 144, 144 pixels/inch"), std::string::npos) << *tiff;
    // 330, 200 is the centre of the 660 by 400 background, where the installer app must sit.
    EXPECT_NE(read_file(volume + "/.DS_Store").find("\"Install Vesk.app\": [330, 200]"), std::string::npos);
    EXPECT_EQ(read_file(volume + "/.VolumeIcon.icns").size(), 380937u);
    // The volume icon must match the app's icon byte for byte, not just in size.
    EXPECT_EQ(read_file(volume + "/.VolumeIcon.icns"), app_inputs::icon());
    auto finder_info = image.tool("/usr/bin/xattr", {"-p", "com.apple.FinderInfo", volume});
    ASSERT_TRUE(finder_info) << finder_info.error().text();
    // Compared as xattr's hex dump of the volume root's FinderInfo: 32 bytes in two rows of 16.
    EXPECT_EQ(*finder_info, "00 00 00 00 00 00 00 00 04 00 00 00 00 00 00 00\n"
                            "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n");
    // Detached before the next build, which writes the same output again.
    ASSERT_TRUE(image.tool("/usr/bin/hdiutil", {"detach", volume, "-quiet"}));

    // Signed by the Developer ID with a secure timestamp, and sound as a whole.
    Invocation display{"/usr/bin/codesign", {"-dvvv", image.output}, {}, false, true};
    auto shown = image.host.run(display);
    ASSERT_TRUE(shown) << shown.error().text();
    // Both the Developer ID authority and a real timestamp line are required; a "Timestamp=none"
    // line fails the check below.
    EXPECT_NE(shown->find("\nAuthority=Developer ID Application: Vesk Simulated (SIMTEAM001)\n"), std::string::npos);
    EXPECT_NE(shown->find("\nTimestamp="), std::string::npos);
    EXPECT_EQ(shown->find("\nTimestamp=none\n"), std::string::npos);
    EXPECT_TRUE(image.tool("/usr/bin/hdiutil", {"verify", image.output}));

    // A plain detach refused: each volume lets go when forced, after one pause.
    image.set("hdiutil/detach-behaviour", "unforced");
    ASSERT_TRUE(image.build());
    image.clear("hdiutil/detach-behaviour");
    // Two pauses at one pause per forced volume means two volumes were detached.
    EXPECT_EQ(image.pauses("2"), 2);
    EXPECT_EQ(image.attached(), "");

    // Finder never saves, or saves nothing: nine pauses, then the sentence; nothing stays attached.
    for (const std::string when : {"never", "empty"}) {
        image.set("finder/save-after", when);
        Status unsaved = image.build();
        ASSERT_FALSE(unsaved) << when;
        EXPECT_EQ(unsaved.error().text(), "Finder did not save the disk image window arrangement");
        // Nine pauses, then failure; unlike a success, the scratch directory is kept.
        EXPECT_EQ(image.pauses("1"), 9) << when;
        EXPECT_EQ(image.attached(), "") << when;
        EXPECT_TRUE(fs::exists(image.scratch));
    }
    // Cleared so the later cases use Finder's default behaviour.
    image.clear("finder/save-after");

    // No Automation permission: the probe and the layout fail alike.
    image.set("osascript/automation", "denied");
    const std::string refused = "Finder did not arrange the disk image window: /usr/bin/osascript: ";
    // ready() is called a second time only to print its message when the check fails.
    EXPECT_TRUE(ready(image.host).error().text().starts_with(refused)) << ready(image.host).error().text();
    EXPECT_TRUE(image.build().error().text().starts_with(refused));
    EXPECT_EQ(image.attached(), "");
    image.clear("osascript/automation");

    // An installer whose seal is broken never reaches a signed image.
    write_file(image.installer + "/Contents/Resources/planted", "x");
    Status unsigned_app = image.build();
    ASSERT_FALSE(unsigned_app);
    EXPECT_TRUE(unsigned_app.error().text().starts_with("codesign: ")) << unsigned_app.error().text();
    EXPECT_FALSE(fs::exists(image.output));
    EXPECT_EQ(image.attached(), "");
    // Removing the planted file restores the seal for the final case.
    fs::remove(image.installer + "/Contents/Resources/planted");

    // An earlier image still mounted at the scratch's mount point: released when it can be, else reported.
    ASSERT_TRUE(image.tool("/usr/bin/hdiutil", {"attach", image.scratch + "/writable.dmg", "-readonly",
                                                 "-mountpoint", image.scratch + "/volume"}));
    image.set("hdiutil/detach-behaviour", "busy");
    // With detach answering busy, the build stops and names the mount point instead of using it.
    EXPECT_EQ(image.build().error().text(), "An earlier disk image is still mounted at " + image.scratch +
                                                "/volume; eject it and cut the release again");
    image.clear("hdiutil/detach-behaviour");
    // With the default detach behaviour the earlier mount is released, the build succeeds and the
    // scratch is removed.
    ASSERT_TRUE(image.build());
    EXPECT_EQ(image.attached(), "");
    EXPECT_FALSE(fs::exists(image.scratch));
}

}  // namespace
}  // namespace package::macos::disk_image
