/*
 * Builds the update's installer disk image. `build` clears the scratch folder and stages a copy of
 * the app there, along with a drawn window picture. It makes a writable HFS+ image from the stage
 * and mounts it read-write at scratch/volume so Finder can lay out the window. It then converts
 * that image to its read-only form at the output, mounts it read-only to check it, and signs it.
 * `mounted` pairs each attach with a detach, so only one image uses the shared "volume" mount
 * point at a time.
 */
#include "packaging/macos/update/disk_image.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "packaging/macos/app_inputs.hpp"
#include "packaging/macos/files.hpp"
#include "packaging/macos/signing/signing_input.hpp"

namespace package::macos::disk_image {

namespace {

namespace fs = std::filesystem;

// Must match the item name hard-coded in the `arrangement` script, or Finder cannot place the
// icon.
constexpr std::string_view APP_NAME = "Install Vesk.app";
// Relative to the volume root; the script names the same file as ".background:background.tiff".
constexpr std::string_view BACKGROUND = ".background/background.tiff";
// Gives `await_arrangement` ten checks with nine one-second sleeps between them, so it gives up
// after about nine seconds.
constexpr int POLL_PAUSES = 9;

// 660 by 400 points, the window's content area; the texts sit on its centre line.
constexpr std::string_view BACKGROUND_SVG =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="660" height="400" viewBox="0 0 660 400">)"
    R"(<rect width="660" height="400" fill="#ffffff"/>)"
    R"(<text x="330" y="78" text-anchor="middle" font-family="Helvetica" font-size="32" fill="#1d1d1f">Vesk for Mac</text>)"
    R"(<text x="330" y="340" text-anchor="middle" font-family="Helvetica" font-size="18" fill="#1d1d1f">)"
    R"(Double-click Install Vesk to get started.</text></svg>)";

// Byte 8 set: the Finder flags word 0x0400, a custom icon.
constexpr std::string_view FINDER_INFO = "0000000000000000040000000000000000000000000000000000000000000000";

// Shared by `ready` and `arrange`, so a refused Finder script gets the same advice in both places.
std::string finder_failure(const PackageError& error) {
    return fmt::format(
        "Finder did not arrange the disk image window: {}\nArranging needs a desktop session and permission for "
        "this terminal to control Finder, under Privacy & Security > Automation in System Settings.",
        error.text());
}

// Joins with a plain "/", so a folder that ends in a slash yields a doubled separator.
std::string in(std::string_view folder, std::string_view name) { return fmt::format("{}/{}", folder, name); }

// Uses lstat, so a dangling link counts as present; any lstat failure, not only ENOENT, reads as
// absent.
bool exists_here(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// A path that is already gone is not an error here.
Status remove_tree(const std::string& path) {
    std::error_code error;
    // Links inside are removed themselves, never followed.
    fs::remove_all(path, error);
    if (error) return io_error(path, error.value());
    return {};
}

// A regular file with at least one byte, links followed.
bool filled_file(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size != 0;
}

// Used to tell a mounted volume (a different device from its parent) from a plain leftover folder.
Result<dev_t> device(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return io_error(path, errno);
    return status.st_dev;
}

// Step 1: a scratch left by an earlier build goes, unless its image will not let go of "volume".
Status clear_scratch(Host& host, const std::string& scratch) {
    // Nothing left over: the build starts clean.
    if (!exists_here(scratch)) return {};
    const std::string volume = in(scratch, "volume");
    // Any detach failure is ignored. On a leftover folder that is not a mount point, both detaches
    // fail, which costs the two-second pause in `detach`.
    if (exists_here(volume)) {
        (void)detach(host, volume);
        // Matching devices mean the image let go and "volume" is an ordinary folder, so the whole
        // scratch can be removed.
        if (TRY(device(volume)) != TRY(device(scratch)))
            return invalid(
                fmt::format("An earlier disk image is still mounted at {}; eject it and cut the release again", volume));
    }
    return remove_tree(scratch);
}

// Renders the SVG at 1x and 2x and combines both into one HiDPI TIFF on the stage, so the window
// picture stays sharp on Retina displays.
Status draw_background(Host& host, const std::string& scratch, const std::string& stage) {
    const std::string svg = in(scratch, "background.svg");
    TRY_VOID(write_whole(svg, BACKGROUND_SVG));
    // sips -z takes height before width. Scale 1 gives 400 by 660 at 72 dpi, and scale 2 gives 800
    // by 1320 at 144 dpi.
    for (int scale : {1, 2}) {
        TRY(run(host, "/usr/bin/sips",
                {"-s", "format", "png", "-z", std::to_string(400 * scale), std::to_string(660 * scale), "-s", "dpiWidth",
                 std::to_string(72 * scale), "-s", "dpiHeight", std::to_string(72 * scale), svg, "--out",
                 in(scratch, fmt::format("background@{}x.png", scale))}));
    }
    const std::string picture = in(stage, BACKGROUND);
    TRY(run(host, "/usr/bin/tiffutil",
            {"-cathidpicheck", in(scratch, "background@1x.png"), in(scratch, "background@2x.png"), "-out", picture}));
    // lstat confirms tiffutil left a regular file, not a link or nothing.
    struct stat status {};
    if (::lstat(picture.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return invalid("The disk image window picture was not drawn");
    return {};
}

Status await_arrangement(Host& host, const std::string& volume) {
    const std::string store = in(volume, ".DS_Store");
    // Finder saves the layout to .DS_Store on its own schedule, so the loop waits until a
    // non-empty one appears. On the tenth failed check (pause 9), it refuses.
    for (int pause = 0; !filled_file(store); ++pause) {
        if (pause == POLL_PAUSES) return invalid("Finder did not save the disk image window arrangement");
        TRY(run(host, "/bin/sleep", {"1"}));
    }
    return {};
}

// Runs while the writable image is mounted. Each step leaves its result on the volume, so all of
// it ends up in the converted image.
Status arrange(Host& host, const std::string& scratch, const std::string& volume) {
    const std::string script = in(scratch, "layout.applescript");
    TRY_VOID(write_whole(script, arrangement()));
    // Only the osascript failure is rewritten with the Finder advice; later failures pass through
    // unchanged.
    if (auto ran = run(host, "/usr/bin/osascript", {script, volume}); !ran) return invalid(finder_failure(ran.error()));
    TRY_VOID(await_arrangement(host, volume));
    TRY_VOID(write_whole(in(volume, ".VolumeIcon.icns"), app_inputs::icon()));
    // Sets the custom-icon bit in the volume root's Finder info, so the .VolumeIcon.icns written
    // just above is shown.
    TRY(run(host, "/usr/bin/xattr", {"-wx", "com.apple.FinderInfo", std::string(FINDER_INFO), volume}));
    std::error_code ignored;
    // The event log folder is not wanted on the image. Failing to remove it is not fatal.
    fs::remove_all(in(volume, ".fseventsd"), ignored);
    return {};
}

// Checks the read-only image as a user would get it: the app's signature in full, plus the three
// layout files, each a non-empty regular file.
Status check_volume(Host& host, const std::string& volume) {
    TRY(run(host, "codesign", {"--verify", "--deep", "--strict", in(volume, APP_NAME)}));
    for (std::string_view name : {BACKGROUND, std::string_view(".DS_Store"), std::string_view(".VolumeIcon.icns")})
        if (!filled_file(in(volume, name))) return invalid(fmt::format("The disk image is missing {}", name));
    return {};
}

// Steps from the conversion on: everything that writes or proves the image at `output`.
Status finish(Host& host, const std::string& writable, const std::string& output, const std::string& volume,
              std::string_view identity) {
    // The writable image stays in the scratch folder. `build` has already removed any earlier file
    // at `output`.
    TRY(run(host, "/usr/bin/hdiutil", {"convert", writable, "-quiet", "-format", "ULFO", "-o", output}));
    // Reuses the same mount point, which is free again because `mounted` detached the writable
    // image.
    TRY_VOID(mounted(host, output, volume, Access::read_only, [&] { return check_volume(host, volume); }));
    // Signs only after the contents have been proved.
    return sign(host, output, identity);
}

}  // namespace

// Accepts any "Timestamp=" line except the literal "Timestamp=none"; the line is not trimmed
// first.
bool secure_timestamp(std::string_view line) { return line.starts_with("Timestamp=") && line != "Timestamp=none"; }

// Sends a harmless query to Finder, so missing Automation permission shows up before the long
// build starts.
Status ready(Host& host) {
    if (auto probe = run(host, "/usr/bin/osascript", {"-e", "tell application \"Finder\" to get name of startup disk"});
        !probe)
        return invalid(finder_failure(probe.error()));
    return {};
}

Status detach(Host& host, std::string_view mount_point) {
    const std::string point(mount_point);
    // A plain detach that succeeds ends here. Otherwise a two-second pause lets a busy volume
    // settle before the forced detach, whose result is returned.
    if (run(host, "/usr/bin/hdiutil", {"detach", point, "-quiet"})) return {};
    TRY(run(host, "/bin/sleep", {"2"}));
    TRY(run(host, "/usr/bin/hdiutil", {"detach", point, "-quiet", "-force"}));
    return {};
}

Status mounted(Host& host, std::string_view image, std::string_view mount_point, Access access,
               const std::function<Status()>& body) {
    // When attach fails, the body never runs and no detach is attempted.
    TRY(run(host, "/usr/bin/hdiutil",
            {"attach", std::string(image), access == Access::read_write ? "-readwrite" : "-readonly", "-nobrowse",
             "-noverify", "-noautoopen", "-mountpoint", std::string(mount_point)}));
    Status result = body();
    Status detached = detach(host, mount_point);
    // A body error wins over a detach error. A detach error is returned only when the body
    // succeeded.
    if (!result) return result;
    return detached;
}

// The bounds {200, 120, 860, 548} give a window 660 wide and 428 tall, which is 400 points of
// picture plus the 28-point title bar. The icon at {330, 200} sits on the picture's centre line.
std::string arrangement() {
    static constexpr std::string_view lines[] = {
        "-- The window bounds, the icon position and the background picture describe one window:",
        "-- a 660 by 400 point content area under a 28 point title bar, the size of the picture.",
        "on run argv",
        "\tset volumePath to item 1 of argv",
        "\tset volumeItem to (POSIX file volumePath) as alias",
        "\ttell application \"Finder\"",
        "\t\tset theWindow to container window of volumeItem",
        "\t\topen theWindow",
        "\t\tset current view of theWindow to icon view",
        "\t\tset toolbar visible of theWindow to false",
        "\t\tset statusbar visible of theWindow to false",
        "\t\tset bounds of theWindow to {200, 120, 860, 548}",
        "\t\tset viewOptions to icon view options of theWindow",
        "\t\tset arrangement of viewOptions to not arranged",
        "\t\tset icon size of viewOptions to 128",
        "\t\tset text size of viewOptions to 13",
        "\t\tset label position of viewOptions to bottom",
        "\t\tset shows item info of viewOptions to false",
        "\t\tset shows icon preview of viewOptions to false",
        "\t\tset background picture of viewOptions to file \".background:background.tiff\" of volumeItem",
        "\t\tset position of item \"Install Vesk.app\" of volumeItem to {330, 200}",
        "\t\tupdate volumeItem without registering applications",
        "\t\tclose theWindow",
        "\tend tell",
        "end run",
    };
    std::string script;
    for (std::string_view line : lines) {
        // Joins with newlines, with no trailing newline after the last line.
        if (!script.empty()) script += '\n';
        script += line;
    }
    return script;
}

// Signs, verifies the signature strictly and checks the image's checksums. It then reads the
// signature details and requires both a Developer ID Application authority and a secure timestamp.
Status sign(Host& host, std::string_view image, std::string_view identity) {
    const std::string path(image);
    // --force replaces any signature already on the image.
    TRY(run(host, "codesign", {"--force", "--sign", std::string(identity), "--timestamp", path}));
    TRY(run(host, "codesign", {"--verify", "--strict", path}));
    TRY(run(host, "/usr/bin/hdiutil", {"verify", "-quiet", path}));
    Invocation display{"codesign", {"-dvvv", path}, {}, false, true};
    const std::string shown = TRY(host.run(std::move(display)));
    const auto lines = output_lines(shown);
    // Each condition may be met by any line of the display output.
    const bool stamped = std::ranges::any_of(lines, secure_timestamp);
    const bool developer_id = std::ranges::any_of(
        lines, [](std::string_view line) { return line.starts_with("Authority=Developer ID Application: "); });
    if (!stamped || !developer_id)
        return invalid("The disk image signature needs a Developer ID certificate and a secure timestamp");
    return {};
}

// Scratch layout: "volume" is the mount point, "stage" is the image's source folder and
// "writable.dmg" is the intermediate image.
Status build(Host& host, const BuildRequest& request) {
    const std::string scratch(request.scratch);
    const std::string output(request.output);
    const std::string volume = in(scratch, "volume");
    const std::string stage = in(scratch, "stage");
    const std::string writable = in(scratch, "writable.dmg");
    TRY_VOID(clear_scratch(host, scratch));
    TRY_VOID(create_directories(volume));
    TRY_VOID(create_directories(in(stage, ".background")));
    TRY(run(host, "/usr/bin/ditto", {std::string(request.source), in(stage, APP_NAME)}));
    TRY_VOID(draw_background(host, scratch, stage));
    TRY(run(host, "/usr/bin/hdiutil",
            {"create", "-quiet", "-fs", "HFS+", "-format", "UDRW", "-volname", "Vesk", "-srcfolder", stage, writable}));
    // The layout must finish on the writable image because the converted form is read-only.
    TRY_VOID(mounted(host, writable, volume, Access::read_write, [&] { return arrange(host, scratch, volume); }));
    // exists_here uses lstat, so a link at the output is unlinked, not its target.
    if (exists_here(output) && ::unlink(output.c_str()) != 0) return io_error(output, errno);
    if (Status finished = finish(host, writable, output, volume, request.identity); !finished) {
        // An unchecked or unsigned image must not stay where the caller expects a good one.
        ::unlink(output.c_str());
        return finished;
    }
    // Reached only on success. After a failure the scratch stays behind, and the next run's
    // `clear_scratch` removes it.
    return remove_tree(scratch);
}

}  // namespace package::macos::disk_image
