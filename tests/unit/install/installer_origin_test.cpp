/*
 * Tests for the installer-origin helpers, which read mounted disk-image records from `hdiutil info
 * -plist` output, find the mounted image that holds a bundle, parse the original path reported by
 * `security translocate-original-path`, resolve where an installer helper really came from, and
 * check install destinations against the source image. Commands run through ScriptedHost, which
 * returns canned answers and records each invocation with its flags. Path resolution and signature
 * digests are passed in as functions, so most cases need no real disk image. Case tables compare
 * either "ok" or the exact error text, which makes each refusal message part of the behaviour
 * under test.
 */
#include "packaging/macos/install/installer_origin.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "tests/support/scripted_host.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos::installer::origin {
namespace {

using testing::ScriptedHost;
using testing::TempDir;

template <typename T>
std::string outcome(const Result<T>& result) {
    // Collapses a result to one comparable string: "ok" on success, whatever the value, or else
    // the error's text.
    return result ? std::string("ok") : result.error().text();
}

std::string plist(const std::string& body) {
    // Wraps a body in the XML declaration and plist root element, so each case only has to spell
    // out the dictionary it cares about.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + body + "\n</plist>\n";
}

std::string image(const std::string& backing, const std::string& entities) {
    // Both arguments are raw plist fragments, so a case can put a wrong type (an integer, a
    // dictionary) where a string or an array belongs.
    return "<dict><key>image-path</key>" + backing + "<key>system-entities</key>" + entities + "</dict>";
}

std::string images(const std::string& elements) {
    // The extra "framework" key sits beside "images", so every listing built here also shows that
    // other top-level keys are ignored.
    return plist("<dict><key>framework</key><string>1</string><key>images</key><array>" + elements + "</array></dict>");
}

std::string repeated(const std::string& text, int count) {
    std::string all;
    for (int i = 0; i < count; ++i) all += text;
    return all;
}

// One entity with a mount point, used where a case only needs some valid entity list; BACKING is
// an absolute image path.
const std::string MOUNTED = "<array><dict><key>mount-point</key><string>/Volumes/Vesk</string></dict></array>";
const std::string BACKING = "<string>/Users/sam/Vesk.dmg</string>";

// The limits are shown by pairs: 256 images pass and 257 fail, and 64 entities pass and 65 fail.
// The "too large" input is 2097153 spaces, one byte over 2 MiB. Spaces are not a plist, so getting
// the size message rather than a parse error shows that the size is checked before parsing. An
// entity without a mount point is accepted here, and the next test shows it is skipped.
TEST(ImageRecords, ReadsEveryMountedEntityAndRefusesMalformedAnswers) {
    const std::string entity = "<dict><key>mount-point</key><string>/Volumes/V</string></dict>";
    const struct {
        const char* name;
        std::string answer;
        std::string result;
    } cases[] = {
        {"one image", images(image(BACKING, MOUNTED)), "ok"},
        {"no images", images(""), "ok"},
        {"not a plist", "<plist><dict>", "Malformed mounted image metadata"},
        {"a text that is no dictionary", "images", "Malformed mounted image list"},
        {"top is an array", plist("<array/>"), "Malformed mounted image list"},
        {"images missing", plist("<dict/>"), "Malformed mounted image list"},
        {"images a string", plist("<dict><key>images</key><string/></dict>"), "Malformed mounted image list"},
        {"256 images", images(repeated(image(BACKING, "<array/>"), 256)), "ok"},
        {"257 images", images(repeated(image(BACKING, "<array/>"), 257)), "Malformed mounted image list"},
        {"image not a dictionary", images("<string/>"), "Malformed mounted image record"},
        {"no backing path", images("<dict><key>system-entities</key><array/></dict>"), "Mounted image has no backing path"},
        {"backing path a number", images(image("<integer>1</integer>", MOUNTED)), "Mounted image has no backing path"},
        {"relative backing path", images(image("<string>Vesk.dmg</string>", MOUNTED)),
         "Disk image inspection returned an invalid path"},
        {"no entities", images("<dict><key>image-path</key>" + BACKING + "</dict>"), "Malformed mounted image entities"},
        {"entities a dictionary", images(image(BACKING, "<dict/>")), "Malformed mounted image entities"},
        {"64 entities", images(image(BACKING, "<array>" + repeated(entity, 64) + "</array>")), "ok"},
        {"65 entities", images(image(BACKING, "<array>" + repeated(entity, 65) + "</array>")),
         "Malformed mounted image entities"},
        {"entity not a dictionary", images(image(BACKING, "<array><string/></array>")), "Malformed mounted image entity"},
        {"entity without mount point", images(image(BACKING, "<array><dict/></array>")), "ok"},
        {"mount point a number", images(image(BACKING, "<array><dict><key>mount-point</key><integer>1</integer></dict></array>")),
         "Malformed mounted image mount point"},
        {"mount point with a control character",
         images(image(BACKING, "<array><dict><key>mount-point</key><string>/Volumes/\tV</string></dict></array>")),
         "Disk image inspection returned an invalid path"},
        {"too large", std::string(2097153, ' '), "Mounted image metadata is too large"},
    };
    // The streamed case name labels a failing row, since all rows share one assertion.
    for (const auto& c : cases) EXPECT_EQ(outcome(image_records(c.answer)), c.result) << c.name;
}

// The first image's first entity has no mount point, and the second image's only entity carries
// just a content hint. Both are dropped. What remains is two records from the first image, in
// entity order, each paired with that image's backing path.
TEST(ImageRecords, KeepsImageAndEntityOrderAndSkipsEntitiesWithoutMountPoints) {
    const std::string first = image(BACKING, "<array><dict/><dict><key>mount-point</key><string>/Volumes/A</string></dict>"
                                             "<dict><key>mount-point</key><string>/Volumes/B</string></dict></array>");
    const std::string second = image("<string>/tmp/Other.dmg</string>", "<array><dict><key>content-hint</key>"
                                                                         "<string>EFI</string></dict></array>");
    auto records = image_records(images(first + second));
    ASSERT_TRUE(records) << records.error().text();
    EXPECT_EQ(*records, (std::vector<MountedImage>{{"/Volumes/A", "/Users/sam/Vesk.dmg"},
                                                   {"/Volumes/B", "/Users/sam/Vesk.dmg"}}));
}

// Checks how hdiutil is run: exactly one command, with a clean environment, and with standard
// error not mixed into the parsed output.
TEST(ImageInfo, RunsHdiutilCleanWithStandardOutputAlone) {
    ScriptedHost host;
    host.answer("/usr/bin/hdiutil", {"info", "-plist"}, images(image(BACKING, MOUNTED)));
    auto records = image_info(host);
    ASSERT_TRUE(records) << records.error().text();
    ASSERT_EQ(host.recorded().size(), 1u);
    EXPECT_TRUE(host.recorded()[0].clean_environment);
    EXPECT_FALSE(host.recorded()[0].capture_stderr);
    host.fail("/usr/bin/hdiutil", {"info", "-plist"}, PackageError::command("/usr/bin/hdiutil", "exit status: 1"));
}

// Canonical paths from a table: the mount points and bundles of a test, no file system needed.
Canonicalize table(std::map<std::string, std::string> paths) {
    // A lookup miss returns an ENOENT I/O error, so a stale path in a case gives the same "No such
    // file or directory (os error 2)" text that real canonicalization gives.
    return [paths](const std::string& path) -> Result<std::string> {
        auto found = paths.find(path);
        if (found == paths.end()) return std::unexpected(PackageError::io(path, IoError::from_errno(ENOENT)));
        return found->second;
    };
}

// A bundle matches a record only when it lies strictly below the mount point by whole path
// components. "/Volumes/Disk 1/..." is not inside "/Volumes/Disk", and the mount point itself
// yields "none". Two containing records give an error instead of the deeper match. In the stale
// case the unresolvable record comes first, and its error is returned even though the next record
// would match.
TEST(ContainingImage, MatchesByWholeComponentsAndRefusesAmbiguityAndStaleMounts) {
    const std::map<std::string, std::string> paths = {
        {"/Volumes/Disk", "/Volumes/Disk"},
        {"/Volumes/Disk 1", "/Volumes/Disk 1"},
        {"/Volumes/Disk/Vesk.app", "/Volumes/Disk/Vesk.app"},
        {"/Volumes/Disk 1/Vesk.app", "/Volumes/Disk 1/Vesk.app"},
        {"/Volumes/Disk/Inner", "/Volumes/Disk/Inner"},
        {"/Volumes/Disk/Inner/Vesk.app", "/Volumes/Disk/Inner/Vesk.app"},
        {"/link/Vesk.app", "/Volumes/Disk/Vesk.app"},
    };
    const struct {
        const char* name;
        std::string bundle;
        std::vector<MountedImage> records;
        std::string result;  // the mount point found, "none", or the error
    } cases[] = {
        {"inside", "/Volumes/Disk/Vesk.app", {{"/Volumes/Disk", "/d.dmg"}}, "/Volumes/Disk"},
        {"through a link", "/link/Vesk.app", {{"/Volumes/Disk", "/d.dmg"}}, "/Volumes/Disk"},
        {"the mount point itself", "/Volumes/Disk", {{"/Volumes/Disk", "/d.dmg"}}, "none"},
        {"a name that only begins alike", "/Volumes/Disk 1/Vesk.app", {{"/Volumes/Disk", "/d.dmg"}}, "none"},
        {"the second record", "/Volumes/Disk 1/Vesk.app", {{"/Volumes/Disk", "/d.dmg"}, {"/Volumes/Disk 1", "/e.dmg"}},
         "/Volumes/Disk 1"},
        {"nested images", "/Volumes/Disk/Inner/Vesk.app",
         {{"/Volumes/Disk", "/d.dmg"}, {"/Volumes/Disk/Inner", "/e.dmg"}},
         "The app belongs to more than one mounted image record"},
        {"a stale mount point", "/Volumes/Disk/Vesk.app", {{"/Volumes/Gone", "/g.dmg"}, {"/Volumes/Disk", "/d.dmg"}},
         "/Volumes/Gone: No such file or directory (os error 2)"},
        {"a missing bundle", "/Volumes/Disk/Missing.app", {{"/Volumes/Disk", "/d.dmg"}},
         "/Volumes/Disk/Missing.app: No such file or directory (os error 2)"},
        {"no records", "/Volumes/Disk/Vesk.app", {}, "none"},
    };
    for (const auto& c : cases) {
        auto found = containing_image(c.bundle, c.records, table(paths));
        // Flattens the three outcomes into one string: an error's text, the found record's mount
        // point, or "none" when no record holds the bundle.
        std::string result = !found ? found.error().text() : *found ? (*found)->mount_point : "none";
        EXPECT_EQ(result, c.result) << c.name;
    }
}

// The header must match byte for byte; even a trailing space or a shortened header is refused
// below.
const std::string HEADER = "Original Path: (note if this is what you passed in then that path is not translocated)";

// Only "HEADER LF TAB absolute-path LF" is accepted. Errors come in three levels. A wrong line
// structure gives "output". A second line that does not begin with a tab gives "path". A bad path
// after the tab gives "invalid path". With two tabs, the second tab becomes part of the path, so
// the path is no longer absolute. An 8200-byte path is refused for size.
TEST(ParseOriginal, AcceptsOnlyTheExactAnswer) {
    const struct {
        const char* name;
        std::string answer;
        std::string result;
    } cases[] = {
        {"exact", HEADER + "\n\t/Volumes/Vesk/Install Vesk.app\n", "/Volumes/Vesk/Install Vesk.app"},
        {"no final line feed", HEADER + "\n\t/Volumes/Vesk/Install Vesk.app", "Malformed original-path inspection output"},
        {"a third line", HEADER + "\n\t/a\n\t/b\n", "Malformed original-path inspection output"},
        {"another header", "Original Path:\n\t/a\n", "Malformed original-path inspection output"},
        {"header with a trailing space", HEADER + " \n\t/a\n", "Malformed original-path inspection output"},
        {"carriage returns", HEADER + "\r\n\t/a\r\n", "Malformed original-path inspection output"},
        {"path alone", "/a\n", "Malformed original-path inspection output"},
        {"empty", "", "Malformed original-path inspection output"},
        {"spaces instead of a tab", HEADER + "\n    /a\n", "Malformed original-path inspection path"},
        {"no tab", HEADER + "\n/a\n", "Malformed original-path inspection path"},
        {"tab only", HEADER + "\n\t\n", "Disk image inspection returned an invalid path"},
        {"relative path", HEADER + "\n\tVesk.app\n", "Disk image inspection returned an invalid path"},
        {"two tabs", HEADER + "\n\t\t/a\n", "Disk image inspection returned an invalid path"},
        {"too large", HEADER + "\n\t/" + std::string(8200, 'a') + "\n", "Original-path inspection output is too large"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_original(c.answer);
        EXPECT_EQ(parsed ? *parsed : parsed.error().text(), c.result) << c.name;
    }
}

// The tool answers with a link to Real.app, and the result is Real.app's canonical path, so the
// answer is resolved before it is returned. The two bad inputs afterwards leave the recorded count
// at 1, showing that a non-UTF-8 or relative bundle path is refused before any command runs.
TEST(OriginalPath, RefusesBadBundlePathsBeforeAskingAndCanonicalizesTheAnswer) {
    TempDir dir;
    testing::write_file(dir / "Real.app/Contents/Info.plist", "");
    std::filesystem::create_directory_symlink(dir / "Real.app", dir / "Link.app");
    ScriptedHost host;
    host.answer("/usr/bin/security", {"translocate-original-path", dir / "Moved.app"}, HEADER + "\n\t" + (dir / "Link.app") + "\n");
    auto original = original_path(host, dir / "Moved.app");
    ASSERT_TRUE(original) << original.error().text();
    EXPECT_EQ(*original, std::filesystem::canonical(dir / "Real.app").string());

    EXPECT_EQ(outcome(original_path(host, "/a/\xff.app")), "Bundle path is not UTF-8");
    EXPECT_EQ(outcome(original_path(host, "Vesk.app")), "Disk image inspection returned an invalid path");
    EXPECT_EQ(host.recorded().size(), 1u);
}

TEST(HelperOrigin, DirectOrTranslocatedFromAnImageWithTheSameSignature) {
    TempDir dir;
    // Three copies of the app are laid out: one on the fake mounted volume, one in a translocation
    // folder and one elsewhere. The volume's path is put into the hdiutil listing as its mount
    // point.
    const std::string volume = dir / "Volumes/Vesk";
    const std::string on_image = volume + "/Install Vesk.app";
    const std::string moved = dir / "Translocation/Install Vesk.app";
    const std::string elsewhere = dir / "Downloads/Install Vesk.app";
    for (const std::string& app : {on_image, moved, elsewhere}) testing::write_file(app + "/Contents/Info.plist", "");
    const std::string canonical_volume = std::filesystem::canonical(volume).string();
    const std::string listing = images(image(BACKING, "<array><dict><key>mount-point</key><string>" + volume +
                                                          "</string></dict></array>"));
    // Each scenario gets a fresh host, so its command log holds only that scenario's calls. The
    // security tool answers with the given original path whatever arguments it receives.
    auto host_for = [&](const std::string& original) {
        auto host = std::make_unique<ScriptedHost>();
        host->answer("/usr/bin/hdiutil", {"info", "-plist"}, listing);
        host->on("/usr/bin/security", std::nullopt,
                 [original](const Invocation&) -> Result<std::string> { return HEADER + "\n\t" + original + "\n"; });
        return host;
    };
    // The digest function ignores its path and returns a fixed value, so each scenario controls
    // whether the original and running signatures agree.
    auto digest_of = [&](std::string digest) {
        return [digest](const std::string&) -> Result<std::string> { return digest; };
    };

    // The app already sits on the image, so only hdiutil runs and the digest is never compared:
    // "other" differs from "d1" and still succeeds. The reported mount point and location are
    // canonical paths.
    auto direct = host_for(on_image);
    auto found = helper_origin(*direct, on_image, "d1", digest_of("other"));
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(found->image.mount_point, canonical_volume);
    EXPECT_EQ(found->location, std::filesystem::canonical(on_image).string());
    EXPECT_EQ(direct->commands(), std::vector<std::string>{"/usr/bin/hdiutil info -plist"});

    // The moved copy is not on any image, so the security tool is asked for its original. That
    // original is on the image and its digest equals "d1". The two commands are one hdiutil call
    // serving both lookups plus the security query.
    auto translocated = host_for(on_image);
    found = helper_origin(*translocated, moved, "d1", digest_of("d1"));
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(found->location, std::filesystem::canonical(on_image).string());
    EXPECT_EQ(translocated->commands().size(), 2u);  // hdiutil once for both lookups

    // Same layout, but the original's digest "d2" differs from the running "d1", so the helper is
    // refused.
    auto changed = host_for(on_image);
    EXPECT_EQ(outcome(helper_origin(*changed, moved, "d1", digest_of("d2"))),
              "Original installer helper does not match the running signature");

    // Not on an image and not translocated: the tool names the app itself.
    auto loose = host_for(elsewhere);
    EXPECT_EQ(outcome(helper_origin(*loose, elsewhere, "d1", digest_of("d1"))),
              "Original installer helper is not on a mounted disk image");

    // An error from the digest function is returned unchanged rather than turned into a mismatch
    // message.
    auto failing = host_for(on_image);
    auto refuse = [](const std::string&) -> Result<std::string> { return invalid("Installer signature is invalid"); };
    EXPECT_EQ(outcome(helper_origin(*failing, moved, "d1", refuse)), "Installer signature is invalid");
}

// Destinations are resolved through links before being compared with the mount point. A missing
// leaf is allowed when its parent resolves. A missing parent gives ENOENT naming that parent. A
// path below a plain file gives ENOTDIR naming the full path. A bare relative name has no parent
// and is refused.
TEST(ValidateDestination, RefusesTheImageAndWhatIsNoFolder) {
    TempDir dir;
    const std::string volume = dir / "Volumes/Vesk";
    testing::write_file(volume + "/Vesk.app/Contents/Info.plist", "");
    testing::write_file(dir / "Applications/file", "");
    std::filesystem::create_directory_symlink(volume, dir / "to-image");
    std::filesystem::create_directory_symlink(dir / "Applications", dir / "to-applications");
    // The record holds the volume's canonical path because the comparisons are done on resolved
    // paths, and the temporary directory itself may sit behind a link.
    const MountedImage mounted{std::filesystem::canonical(volume).string(), "/d.dmg"};
    const struct {
        const char* name;
        std::string destination;
        std::string result;
    } cases[] = {
        {"a folder beside the image", dir / "Applications", "ok"},
        {"a link to such a folder", dir / "to-applications", "ok"},
        {"a missing folder with a real parent", dir / "Applications/New", "ok"},
        {"the mount point", volume, "Choose an installation folder outside the source disk image"},
        {"inside the image", volume + "/Vesk.app", "Choose an installation folder outside the source disk image"},
        {"a link to the image", dir / "to-image", "Choose an installation folder outside the source disk image"},
        {"a missing folder on the image", volume + "/New", "Choose an installation folder outside the source disk image"},
        {"a missing folder below a link to the image", dir / "to-image/New",
         "Choose an installation folder outside the source disk image"},
        {"a file", dir / "Applications/file", "Installation destination is not a directory"},
        {"a folder below a file", dir / "Applications/file/New",
         dir / "Applications/file/New: Not a directory (os error 20)"},
        {"a missing folder below a missing one", dir / "Missing/New",
         dir / "Missing: No such file or directory (os error 2)"},
        {"a relative name", "New-folder-that-is-missing", "Installation folder has no parent"},
    };
    // validate_destination is called on the record itself, so the image it guards against is the
    // one found earlier.
    for (const auto& c : cases) EXPECT_EQ(outcome(mounted.validate_destination(c.destination)), c.result) << c.name;
}

}  // namespace
}  // namespace package::macos::installer::origin
