/*
 * Tests the disk image build and its helpers against FakeMac, a scripted host that imitates the
 * macOS tools with plain folders. The build stages the app, draws the background, creates and
 * mounts a writable image, has Finder arrange the window, converts the image into the output,
 * checks the app inside, then signs, verifies and inspects the output. The tests fix the exact
 * command sequence, the layout script, Finder's late or missing save, forced detaches, each
 * failure's sentence, what happens to a previous output and the scratch folder, and that nothing
 * stays attached.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "packaging/macos/app_inputs.hpp"
#include "packaging/macos/update/disk_image.hpp"
#include "tests/support/scripted_host.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos::disk_image {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScriptedHost;
using testing::TempDir;
using testing::write_file;

// Appended to every Finder failure sentence, the readiness probe's included.
const std::string FINDER_HINT =
    "\nArranging needs a desktop session and permission for this terminal to control Finder, under Privacy & "
    "Security > Automation in System Settings.";
const std::string NOT_SAVED = "Finder did not save the disk image window arrangement";
const std::string UNSIGNED = "The disk image signature needs a Developer ID certificate and a secure timestamp";
// Every line of the window layout, joined by line feeds, none after the last.
const std::string LAYOUT_SCRIPT =
    "-- The window bounds, the icon position and the background picture describe one window:\n"
    "-- a 660 by 400 point content area under a 28 point title bar, the size of the picture.\n"
    "on run argv\n"
    "\tset volumePath to item 1 of argv\n"
    "\tset volumeItem to (POSIX file volumePath) as alias\n"
    "\ttell application \"Finder\"\n"
    "\t\tset theWindow to container window of volumeItem\n"
    "\t\topen theWindow\n"
    "\t\tset current view of theWindow to icon view\n"
    "\t\tset toolbar visible of theWindow to false\n"
    "\t\tset statusbar visible of theWindow to false\n"
    "\t\tset bounds of theWindow to {200, 120, 860, 548}\n"
    "\t\tset viewOptions to icon view options of theWindow\n"
    "\t\tset arrangement of viewOptions to not arranged\n"
    "\t\tset icon size of viewOptions to 128\n"
    "\t\tset text size of viewOptions to 13\n"
    "\t\tset label position of viewOptions to bottom\n"
    "\t\tset shows item info of viewOptions to false\n"
    "\t\tset shows icon preview of viewOptions to false\n"
    "\t\tset background picture of viewOptions to file \".background:background.tiff\" of volumeItem\n"
    "\t\tset position of item \"Install Vesk.app\" of volumeItem to {330, 200}\n"
    "\t\tupdate volumeItem without registering applications\n"
    "\t\tclose theWindow\n"
    "\tend tell\n"
    "end run";
// A display that passes the last check: a Developer ID Application authority and a timestamp other
// than none.
const std::string GOOD_DISPLAY =
    "Executable=/out/Vesk.dmg\nAuthority=Developer ID Application: Vesk Simulated (SIMTEAM001)\n"
    "Timestamp=15 Dec 2026 at 10:00:00\n";

// Turns a fake tool's refusal into the command error a real run would return, with the program as
// subject.
Result<std::string> failure(const Invocation& invocation, const std::string& detail) {
    return std::unexpected(PackageError::command(invocation.program, detail));
}

// A Mac in miniature: images are folders kept by path, a mount copies one into the mount point and
// a read-write detach copies it back, every detach empties the mount point; Finder writes
// ".DS_Store" after `finder_pauses` sleeps. Each knob breaks one step the way a Mac would.
class FakeMac {
public:
    // Number of sleeps after the layout run before .DS_Store appears; 0 writes it during the
    // osascript call itself.
    int finder_pauses = 0;
    // Finder never writes .DS_Store, so the build runs out of pauses.
    bool finder_never = false;
    // Finder writes an empty .DS_Store, which the build must not count as a save.
    bool finder_empty = false;
    bool finder_refuses = false;
    // tiffutil makes a folder where the picture should be, so the path exists but is not a file.
    bool picture_not_drawn = false;
    std::string lose;  // a file of the volume that is gone once the arranged image is saved
    // Only a detach carrying the extra -force argument succeeds.
    bool detach_needs_force = false;
    // Every detach fails, forced or not.
    bool detach_stuck = false;
    // Only the deep verify of the app inside the image fails.
    bool app_unsigned = false;
    bool image_corrupt = false;
    bool sleep_fails = false;
    // Printed by codesign -dvvv; tests replace it to fail the signature inspection.
    std::string display = GOOD_DISPLAY;
    std::string layout_script;  // as the layout run found it

    // Each handler reads arguments at the positions the build's commands use, as listed in the
    // first test, so reordering those arguments breaks the fake first.
    FakeMac(const TempDir& work) : images_(work / "images") {
        fs::create_directories(images_);
        // ditto copies the first argument's tree to the second, which stages the app.
        host.on("/usr/bin/ditto", std::nullopt, [](const Invocation& i) -> Result<std::string> {
            fs::copy(i.arguments[0], i.arguments[1], fs::copy_options::recursive);
            return "";
        });
        // sips and tiffutil only write placeholder contents at their last argument, the output
        // path.
        host.on("/usr/bin/sips", std::nullopt, [](const Invocation& i) -> Result<std::string> {
            write_file(i.arguments.back(), "png");
            return "";
        });
        host.on("/usr/bin/tiffutil", std::nullopt, [this](const Invocation& i) -> Result<std::string> {
            if (picture_not_drawn) fs::create_directory(i.arguments.back());
            else write_file(i.arguments.back(), "tiff");
            return "";
        });
        host.on("/usr/bin/hdiutil", std::nullopt, [this](const Invocation& i) { return hdiutil(i); });
        host.on("/usr/bin/osascript", std::nullopt, [this](const Invocation& i) { return osascript(i); });
        // Each sleep counts down a pending Finder save and performs it when the count reaches
        // zero.
        host.on("/bin/sleep", std::nullopt, [this](const Invocation& i) -> Result<std::string> {
            if (sleep_fails) return failure(i, "exit status: 1");
            if (pending_ && --pending_->first == 0) finder_writes();
            return "";
        });
        // xattr stores its value in a .finder-info file inside the target folder.
        host.on("/usr/bin/xattr", std::nullopt, [](const Invocation& i) -> Result<std::string> {
            write_file(i.arguments.back() + "/.finder-info", i.arguments[2]);
            return "";
        });
        // -dvvv returns the display; with app_unsigned only the four-argument deep verify of the
        // app fails, so signing the image still succeeds.
        host.on("codesign", std::nullopt, [this](const Invocation& i) -> Result<std::string> {
            if (i.arguments[0] == "-dvvv") return display;
            if (app_unsigned && i.arguments.size() == 4 && i.arguments[1] == "--deep")
                return failure(i, "code object is not signed at all");
            return "";
        });
    }

    // What stays attached, by mount point.
    const std::map<std::string, std::string>& attached() const { return attached_; }

    // Public so tests can read the recorded commands and run mounted or ready against the fake
    // directly.
    ScriptedHost host;

private:
    // create copies the -srcfolder tree (a[9]) into the image a[10]; convert refuses an existing
    // output like the real tool and copies the writable image's folder under the output's name.
    Result<std::string> hdiutil(const Invocation& i) {
        const auto& a = i.arguments;
        if (a[0] == "create") return copy_into(a[9], a[10]);
        if (a[0] == "convert") {
            if (fs::exists(a[6])) return failure(i, "hdiutil: convert failed - File exists");
            write_file(a[6], "image");
            return copy_into(folder(a[1]), a[6]);
        }
        if (a[0] == "verify") return image_corrupt ? failure(i, "hdiutil: verify: checksum mismatch") : "";
        // attach copies the image folder into the mount point a[7] and records the image only for
        // -readwrite, so only those detaches copy changes back.
        if (a[0] == "attach") {
            fs::copy(folder(a[1]), a[7], fs::copy_options::recursive);
            attached_[a[7]] = a[2] == "-readwrite" ? a[1] : "";
            return "/dev/disk4\n";
        }
        if (a[0] == "detach") {
            // The forced form appends -force after -quiet, making four arguments.
            const bool forced = a.size() == 4;
            if (detach_stuck || (detach_needs_force && !forced)) return failure(i, "Resource busy");
            return release(a[1]);
        }
        return failure(i, "not faked");
    }

    // A read-write mount is copied back over its image, minus the file named by lose, and the
    // mount point is always emptied afterwards.
    Result<std::string> release(const std::string& mount_point) {
        // A symlink at the mount point stands for an earlier image still mounted there; once a
        // detach gets through, an empty folder replaces it.
        if (fs::is_symlink(mount_point)) {
            // An earlier image still mounted there: lets go once forced.
            fs::remove(mount_point);
            fs::create_directory(mount_point);
            return "";
        }
        auto found = attached_.find(mount_point);
        // Detaching a path the fake never attached is an error.
        if (found == attached_.end()) return std::unexpected(PackageError::command("/usr/bin/hdiutil", "not attached"));
        if (!found->second.empty()) {
            // Removing the file before the copy back models an arranged image that was saved
            // without it.
            if (!lose.empty()) fs::remove(mount_point + "/" + lose);
            fs::remove_all(folder(found->second));
            copy_into(mount_point, found->second);
        }
        attached_.erase(found);
        // Emptying the mount point lets the next attach at the same path copy in without clashing.
        for (const auto& entry : fs::directory_iterator(mount_point)) fs::remove_all(entry.path());
        return "";
    }

    // A -e call is the readiness probe and answers with a startup disk name; otherwise the first
    // argument is the script file, kept for comparison, and the second the volume.
    Result<std::string> osascript(const Invocation& i) {
        if (finder_refuses) return failure(i, "execution error: Not authorized to send Apple events to Finder. (-1743)");
        if (i.arguments[0] == "-e") return "Macintosh HD\n";
        layout_script = read_file(i.arguments[0]);
        // Finder also leaves an event folder on the volume, which the saved image must not carry.
        write_file(i.arguments[1] + "/.fseventsd/0000", "events");
        if (finder_never) return "";
        // Queues the .DS_Store write for finder_pauses sleeps from now.
        pending_.emplace(finder_pauses, i.arguments[1] + "/.DS_Store");
        if (finder_pauses == 0) finder_writes();
        return "";
    }

    void finder_writes() {
        write_file(pending_->second, finder_empty ? "" : "Bud1");
        pending_.reset();
    }

    // Each image path maps to a folder named by its hash, so the same path always finds the same
    // contents.
    std::string folder(const std::string& image) { return images_ + "/" + std::to_string(std::hash<std::string>{}(image)); }

    Result<std::string> copy_into(const std::string& source, const std::string& image) {
        fs::copy(source, folder(image), fs::copy_options::recursive);
        return "";
    }

    std::string images_;
    std::map<std::string, std::string> attached_;
    // Sleeps left and the .DS_Store path while a Finder save is pending; empty otherwise.
    std::optional<std::pair<int, std::string>> pending_;
};

// One build in a fresh work folder, with a source app holding a single Info.plist and the scratch
// and output under release.
struct Build {
    TempDir work;
    FakeMac mac{work};
    std::string source = work / "Install Vesk.app";
    std::string scratch = work / "release/disk-image";
    std::string output = work / "release/Vesk-1.2.3.dmg";

    Build() { write_file(source + "/Contents/Info.plist", "<plist/>"); }
    // ABCDEF is the identity that reaches codesign --sign.
    Status run() { return build(mac.host, BuildRequest{source, scratch, output, "ABCDEF"}); }
    std::string in(const std::string& name) const { return scratch + "/" + name; }
    // Counts sleeps by argument: "1" for Finder pauses, "2" for the pause before a forced detach.
    int sleeps(const std::string& argument) const {
        int count = 0;
        for (const auto& command : mac.host.commands()) count += command == "/bin/sleep " + argument;
        return count;
    }
};

TEST(DiskImage, BuildRunsItsStepsInOrderAndLeavesOnlyTheSignedImage) {
    Build b;
    ASSERT_TRUE(b.run()) << b.run().error().text();
    const std::string volume = b.in("volume");
    // The order matters: Finder arranges the writable image before it is detached and converted,
    // the app is checked in the output mounted at the same volume path, and signing waits until
    // that mount is released.
    const std::vector<std::string> expected = {
        "/usr/bin/ditto " + b.source + " " + b.in("stage/Install Vesk.app"),
        "/usr/bin/sips -s format png -z 400 660 -s dpiWidth 72 -s dpiHeight 72 " + b.in("background.svg") + " --out " +
            b.in("background@1x.png"),
        "/usr/bin/sips -s format png -z 800 1320 -s dpiWidth 144 -s dpiHeight 144 " + b.in("background.svg") +
            " --out " + b.in("background@2x.png"),
        "/usr/bin/tiffutil -cathidpicheck " + b.in("background@1x.png") + " " + b.in("background@2x.png") + " -out " +
            b.in("stage/.background/background.tiff"),
        "/usr/bin/hdiutil create -quiet -fs HFS+ -format UDRW -volname Vesk -srcfolder " + b.in("stage") + " " +
            b.in("writable.dmg"),
        "/usr/bin/hdiutil attach " + b.in("writable.dmg") + " -readwrite -nobrowse -noverify -noautoopen -mountpoint " +
            volume,
        "/usr/bin/osascript " + b.in("layout.applescript") + " " + volume,
        "/usr/bin/xattr -wx com.apple.FinderInfo 0000000000000000040000000000000000000000000000000000000000000000 " +
            volume,
        "/usr/bin/hdiutil detach " + volume + " -quiet",
        "/usr/bin/hdiutil convert " + b.in("writable.dmg") + " -quiet -format ULFO -o " + b.output,
        "/usr/bin/hdiutil attach " + b.output + " -readonly -nobrowse -noverify -noautoopen -mountpoint " + volume,
        "codesign --verify --deep --strict " + volume + "/Install Vesk.app",
        "/usr/bin/hdiutil detach " + volume + " -quiet",
        "codesign --force --sign ABCDEF --timestamp " + b.output,
        "codesign --verify --strict " + b.output,
        "/usr/bin/hdiutil verify -quiet " + b.output,
        "codesign -dvvv " + b.output,
    };
    EXPECT_EQ(b.mac.host.commands(), expected);
    // Only the display asks for standard error; nothing runs with a changed environment.
    for (const auto& invocation : b.mac.host.recorded()) {
        // codesign -dvvv prints its display on standard error, so it alone captures it.
        EXPECT_EQ(invocation.capture_stderr, invocation.arguments[0] == "-dvvv");
        EXPECT_FALSE(invocation.clean_environment);
        EXPECT_TRUE(invocation.environment.empty());
    }
    EXPECT_EQ(b.mac.layout_script, LAYOUT_SCRIPT);
    EXPECT_TRUE(fs::exists(b.output));
    // A successful build removes the whole scratch folder.
    EXPECT_FALSE(fs::exists(b.scratch));
    EXPECT_TRUE(b.mac.attached().empty());
}

TEST(DiskImage, TheArrangedVolumeCarriesTheIconAndLosesFindersEvents) {
    Build b;
    // Stop before the scratch goes, to look at the image Finder arranged.
    b.mac.display = "Timestamp=none\n";
    ASSERT_FALSE(b.run());
    b.mac.display = GOOD_DISPLAY;
    const std::string volume = b.in("volume");
    // Mounts the arranged image read-only; the checks run while it is attached and the detach
    // follows.
    ASSERT_TRUE(mounted(b.mac.host, b.in("writable.dmg"), volume, Access::read_only, [&]() -> Status {
        // The build places the app icon as the volume icon.
        EXPECT_EQ(read_file(volume + "/.VolumeIcon.icns"), app_inputs::icon());
        EXPECT_EQ(read_file(volume + "/.DS_Store"), "Bud1");
        EXPECT_FALSE(fs::exists(volume + "/.fseventsd"));
        EXPECT_TRUE(fs::exists(volume + "/Install Vesk.app/Contents/Info.plist"));
        EXPECT_EQ(read_file(volume + "/.background/background.tiff"), "tiff");
        return {};
    }));
}

TEST(DiskImage, FinderMaySaveTheArrangementLateButNotAfterTheNinthPause) {
    struct Case {
        int pauses;
        bool never;
        bool empty;
        bool built;
    };
    // Traced: 5 or 9 pauses succeed after that many one-second sleeps; 10 pauses, no save or an
    // empty save all fail with NOT_SAVED after the full nine sleeps.
    for (const Case c : {Case{5, false, false, true}, Case{9, false, false, true}, Case{10, false, false, false},
                         Case{0, true, false, false}, Case{0, false, true, false}}) {
        Build b;
        b.mac.finder_pauses = c.pauses;
        b.mac.finder_never = c.never;
        b.mac.finder_empty = c.empty;
        Status built = b.run();
        EXPECT_EQ(built.has_value(), c.built) << c.pauses;
        // The build sleeps only until the save appears, so successes count their pauses and
        // failures show the limit of nine.
        EXPECT_EQ(b.sleeps("1"), c.built ? c.pauses : 9) << c.pauses;
        if (!c.built) {
            EXPECT_EQ(built.error().text(), NOT_SAVED);
        }
        EXPECT_TRUE(b.mac.attached().empty());
    }
}

// Every failure ends with its sentence and leaves nothing attached; the previous image stays until
// the conversion replaces it, and a new one that failed its checks does not stay.
TEST(DiskImage, EachFailureStopsTheBuildWithItsSentence) {
    struct Case {
        std::string name;
        // A plain function pointer, so each case sets one knob with a captureless lambda.
        void (*breaks)(FakeMac&);
        std::string message;
        // True only where the failure comes before the conversion replaces the output.
        bool keeps_previous = false;
    };
    const std::vector<Case> cases = {
        {"Finder refuses", [](FakeMac& m) { m.finder_refuses = true; },
         "Finder did not arrange the disk image window: /usr/bin/osascript: execution error: Not authorized to send "
         "Apple events to Finder. (-1743)" + FINDER_HINT, true},
        {"picture not a file", [](FakeMac& m) { m.picture_not_drawn = true; }, "The disk image window picture was not drawn", true},
        {"unsigned app", [](FakeMac& m) { m.app_unsigned = true; }, "codesign: code object is not signed at all"},
        {"picture lost", [](FakeMac& m) { m.lose = ".background/background.tiff"; },
         "The disk image is missing .background/background.tiff"},
        {"arrangement lost", [](FakeMac& m) { m.lose = ".DS_Store"; }, "The disk image is missing .DS_Store"},
        {"volume icon lost", [](FakeMac& m) { m.lose = ".VolumeIcon.icns"; }, "The disk image is missing .VolumeIcon.icns"},
        {"corrupt image", [](FakeMac& m) { m.image_corrupt = true; }, "/usr/bin/hdiutil: hdiutil: verify: checksum mismatch"},
        {"no timestamp", [](FakeMac& m) { m.display = "Authority=Developer ID Application: Vesk (T)\nTimestamp=none\n"; },
         UNSIGNED},
        {"development authority",
         [](FakeMac& m) { m.display = "Authority=Apple Development: Sam (SIMDEV0001)\nTimestamp=15 Dec 2026\n"; }, UNSIGNED},
        {"sleep fails",
         [](FakeMac& m) {
             // With Finder never saving, the build reaches its first pause, which then fails.
             m.finder_never = true;
             m.sleep_fails = true;
         },
         "/bin/sleep: exit status: 1", true},
    };
    for (const auto& c : cases) {
        Build b;
        // An old output is put in place so each case shows whether it survives.
        write_file(b.output, "old image");
        c.breaks(b.mac);
        Status built = b.run();
        ASSERT_FALSE(built) << c.name;
        EXPECT_EQ(built.error().text(), c.message) << c.name;
        EXPECT_TRUE(b.mac.attached().empty()) << c.name;
        EXPECT_EQ(fs::exists(b.output), c.keeps_previous) << c.name;
        // Every failure leaves the scratch folder in place.
        EXPECT_TRUE(fs::exists(b.scratch)) << c.name;
    }
}

TEST(DiskImage, ABusyVolumeIsDetachedByForceAfterOnePause) {
    Build b;
    b.mac.detach_needs_force = true;
    ASSERT_TRUE(b.run());
    // Both detaches, of the writable image and of the output, fail plainly, then get one
    // two-second pause and a forced retry that succeeds.
    EXPECT_EQ(b.sleeps("2"), 2);
    const auto commands = b.mac.host.commands();
    const std::string volume = b.in("volume");
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "/usr/bin/hdiutil detach " + volume + " -quiet -force"), 2);
}

// When the body already failed, a detach that fails even when forced must not replace the body's
// error.
TEST(DiskImage, ADetachThatFailsEvenForcedKeepsTheBodysError) {
    Build b;
    b.mac.detach_stuck = true;
    b.mac.finder_refuses = true;
    Status built = b.run();
    ASSERT_FALSE(built);
    EXPECT_TRUE(built.error().text().starts_with("Finder did not arrange")) << built.error().text();

    // With a body that succeeds, the stuck detach's own error becomes the result.
    Build plain;
    plain.mac.detach_stuck = true;
    EXPECT_EQ(plain.run().error().text(), "/usr/bin/hdiutil: Resource busy");
}

// When attach fails, mounted neither runs the body nor tries a detach, so the attach is the only
// command.
TEST(DiskImage, AFailedAttachDetachesNothing) {
    TempDir work;
    ScriptedHost host;
    host.fail("/usr/bin/hdiutil", {"attach", "/x.dmg", "-readonly", "-nobrowse", "-noverify", "-noautoopen", "-mountpoint", "/v"},
              PackageError::command("/usr/bin/hdiutil", "hdiutil: attach failed - corrupt image"));
    bool ran = false;
    Status result = mounted(host, "/x.dmg", "/v", Access::read_only, [&]() -> Status {
        ran = true;
        return {};
    });
    EXPECT_EQ(result.error().text(), "/usr/bin/hdiutil: hdiutil: attach failed - corrupt image");
    EXPECT_FALSE(ran);
    EXPECT_EQ(host.commands().size(), 1u);
}

TEST(DiskImage, AnEarlierScratchIsClearedUnlessItsImageStaysMounted) {
    // Nothing mounted: the leftovers go silently.
    Build left;
    // Leftovers of an earlier run in stage and volume are removed without error before the build
    // starts.
    write_file(left.in("stage/leftover"), "old");
    write_file(left.in("volume/stale"), "old");
    ASSERT_TRUE(left.run());
    EXPECT_FALSE(fs::exists(left.scratch));

    // Still mounted (another device at "volume"), released by the forced detach.
    Build released;
    fs::create_directories(released.scratch);
    // A symlink at the volume path makes the fake treat it as an earlier mount that only a forced
    // detach releases.
    fs::create_directory_symlink("/proc", released.in("volume"));
    released.mac.detach_needs_force = true;
    ASSERT_TRUE(released.run()) << released.run().error().text();
    EXPECT_FALSE(fs::exists(released.scratch));

    // Still mounted and stuck: the build stops before it touches anything.
    Build stuck;
    fs::create_directories(stuck.scratch);
    fs::create_directory_symlink("/proc", stuck.in("volume"));
    stuck.mac.detach_stuck = true;
    write_file(stuck.output, "old image");
    Status built = stuck.run();
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().text(), "An earlier disk image is still mounted at " + stuck.in("volume") +
                                        "; eject it and cut the release again");
    EXPECT_EQ(read_file(stuck.output), "old image");
    // Three commands: the plain detach, the pause and the forced detach; nothing else ran and the
    // old output is untouched.
    EXPECT_EQ(stuck.mac.host.commands().size(), 3u);
}

TEST(DiskImage, AnOutputThatCannotBeRemovedFailsWithItsPath) {
    Build b;
    // A folder at the output path is not removed like a file, so the build reports an Io error
    // naming the output.
    write_file(b.output + "/inside", "a folder, not an image");
    Status built = b.run();
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().kind(), PackageError::Kind::Io);
    EXPECT_EQ(built.error().subject(), b.output);
}

TEST(DiskImage, ReadyAsksFinderForTheStartupDisk) {
    ScriptedHost host;
    // ready sends the same Finder query as the fake's -e branch and only needs it to succeed.
    host.answer("/usr/bin/osascript", {"-e", "tell application \"Finder\" to get name of startup disk"}, "Macintosh HD\n");
    EXPECT_TRUE(ready(host));

    ScriptedHost refused;
    refused.fail("/usr/bin/osascript", {"-e", "tell application \"Finder\" to get name of startup disk"},
                 PackageError::command("/usr/bin/osascript", "exit status: 1"));
    // A refused probe reports the same sentence and hint as a failed arrangement.
    EXPECT_EQ(ready(refused).error().text(),
              "Finder did not arrange the disk image window: /usr/bin/osascript: exit status: 1" + FINDER_HINT);
}

TEST(DiskImage, TheLayoutScriptPlacesOneItemInTheSizedWindow) {
    const std::string script = arrangement();
    EXPECT_EQ(script, LAYOUT_SCRIPT);
    // Counts every occurrence to prove the script positions exactly one item.
    std::size_t positions = 0;
    for (std::size_t at = script.find("set position"); at != std::string::npos; at = script.find("set position", at + 1))
        ++positions;
    EXPECT_EQ(positions, 1u);
}

TEST(DiskImage, ASecureTimestampIsAnyTimestampLineButNone) {
    // A line is secure when it starts with Timestamp= and is not exactly Timestamp=none: a
    // trailing space or an empty value passes, a leading space or another label does not.
    for (const auto& [line, secure] : std::vector<std::pair<std::string, bool>>{
             {"Timestamp=15 Dec 2026 at 10:00:00", true},
             {"Timestamp=none", false},
             {"Timestamp=none ", true},
             {"Timestamp=", true},
             {" Timestamp=15 Dec 2026", false},
             {"Signed Time=15 Dec 2026", false}})
        EXPECT_EQ(secure_timestamp(line), secure) << line;
}

}  // namespace
}  // namespace package::macos::disk_image
