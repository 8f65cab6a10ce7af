/*
 * Unit tests for the update-release helpers: which version strings pass as dotted numbers, the
 * URLs and output directory built from a version, build and digest, XML escaping, the exact
 * appcast text, the size and digest record for a disk image, the sorted JSON receipt, and reading
 * a bundle's short version. Each test calls one helper with fixed input and compares the result
 * against literal expected text, so any change to a format shows up here as a mismatch.
 */
#include <gtest/gtest.h>

#include "packaging/macos/update/update_formats.hpp"
#include "packaging/settings.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos::update_release {
namespace {

using testing::TempDir;
using testing::write_file;

// Every refused version's message is "Version " plus the raw input plus this suffix.
const std::string NOT_DOTTED = " is not a dotted number Sparkle can compare";

TEST(DottedVersion, AcceptedForms) {
    // Up to four parts, leading zeros and nine-digit parts are accepted, and the returned text is
    // the input unchanged, not normalised.
    for (const char* text : {"7", "1.2.3.4", "01.002.0003", "999999999.0"}) {
        EXPECT_EQ(dotted_version(text).value_or("refused"), text);
    }
    // version_parts yields numbers instead, so the leading zero of "01" is gone in the result.
    EXPECT_EQ(*version_parts("01.2.999999999"), (std::vector<std::uint64_t>{1, 2, 999999999}));
}

TEST(DottedVersion, RefusedForms) {
    // Five parts, empty or trailing parts, letters, a ten-digit part, signs, surrounding spaces
    // and a full-width digit are refused; together with the nine-digit case this shows a part may
    // hold at most nine digits.
    for (const char* text : {"1.2.3.4.5", "1..2", "1.2.", ".1", "1.2a", "1234567890", "", "+1", " 1", "1.2 ", "１"}) {
        // The message embeds the raw input, even when it is empty.
        EXPECT_EQ(dotted_version(text).error().text(), std::string("Version ") + text + NOT_DOTTED) << text;
        EXPECT_FALSE(version_parts(text)) << text;
    }
}

TEST(UpdateUrls, ArchiveAndImageLiveUnderTheReleaseHost) {
    const std::string host = "https://" + std::string(settings::RELEASE_HOST);
    // Any 64-character string serves as the digest, since the helpers only place it into the path.
    const std::string sha(64, 'a');
    // Archive URLs are keyed by version alone, while disk-image URLs add the build between the
    // version and the file name.
    EXPECT_EQ(archive_url("1.2.3", sha), host + "/mac-rust/updates/archives/1.2.3/Vesk-" + sha + ".zip");
    EXPECT_EQ(archive_url_for("1.2.3", sha), archive_url("1.2.3", sha));
    EXPECT_EQ(disk_image_url("1.2.3", "45", sha), host + "/mac/1.2.3/45/Vesk-" + sha + ".dmg");
}

TEST(UpdateDirectory, FollowsTheBuildKind) {
    BuildSettings settings;
    settings.target = "/work/target";
    settings.release = true;
    // The directory is target/macos/, then release or debug by the flag, then update.
    EXPECT_EQ(output_directory(settings), "/work/target/macos/release/update");
    settings.release = false;
    EXPECT_EQ(output_directory(settings), "/work/target/macos/debug/update");
}

TEST(Escape, FourCharactersOnlyAmpersandFirst) {
    // Only &, <, > and the double quote are replaced, and the apostrophe stays; ampersand goes
    // first, so an existing "&amp;" becomes "&amp;amp;" and no newly made entity is escaped twice.
    EXPECT_EQ(escape(R"(a&b<c>d"e'f&amp;)"), "a&amp;b&lt;c&gt;d&quot;e'f&amp;amp;");
    // Non-ASCII text passes through untouched.
    EXPECT_EQ(escape("plain é"), "plain é");
}

TEST(Appcast, EighteenLinesWithEscapesAndRawNotes) {
    // The notes and URL carry escapable characters so the expected text shows which fields are
    // escaped and which go raw.
    const AppcastItem item{.version = "1.2.3",
                           .date = "Tue, 15 Dec 2026 17:30:00 +0000",
                           .build = "45",
                           .minimum = "14.0",
                           .notes = "Fixes <b>&</b> \"quotes\"",
                           .archive_url = "https://host/a?x=1&y=\"2\"",
                           .signature = "c2ln+/==",
                           .length = 1234};
    // Notes sit inside CDATA unescaped, the enclosure URL is attribute-escaped, the build fills
    // sparkle:version, and the version fills both the title and shortVersionString.
    const std::string expected = std::string(
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<rss version=\"2.0\" xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\">\n"
        "  <channel>\n"
        "    <title>Vesk updates</title>\n"
        "    <link>") + std::string(settings::PRODUCT_WEBSITE_URL) + "</link>\n"
        "    <description>Vesk for Mac</description>\n"
        "    <language>en</language>\n"
        "    <item>\n"
        "      <title>Vesk 1.2.3</title>\n"
        "      <pubDate>Tue, 15 Dec 2026 17:30:00 +0000</pubDate>\n"
        "      <sparkle:version>45</sparkle:version>\n"
        "      <sparkle:shortVersionString>1.2.3</sparkle:shortVersionString>\n"
        "      <sparkle:minimumSystemVersion>14.0</sparkle:minimumSystemVersion>\n"
        "      <description><![CDATA[Fixes <b>&</b> \"quotes\"]]></description>\n"
        "      <enclosure url=\"https://host/a?x=1&amp;y=&quot;2&quot;\" sparkle:edSignature=\"c2ln+/==\" "
        "length=\"1234\" type=\"application/octet-stream\"/>\n"
        "    </item>\n"
        "  </channel>\n"
        "</rss>\n";
    const std::string text = appcast(item);
    EXPECT_EQ(text, expected);
    // Eighteen line feeds: one for each line of the fixed template, the last line included.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 18);
}

TEST(Appcast, EscapesTheVersionDateAndMinimum) {
    const std::string text = appcast({.version = "1&2", .date = "<d>", .build = "\"b\"", .minimum = "m'", .notes = "n",
                                      .archive_url = "u", .signature = "s", .length = 1});
    // Version, date and build go through escape; the minimum's apostrophe survives only because
    // escape leaves apostrophes alone.
    EXPECT_NE(text.find("<title>Vesk 1&amp;2</title>"), std::string::npos);
    EXPECT_NE(text.find("<pubDate>&lt;d&gt;</pubDate>"), std::string::npos);
    EXPECT_NE(text.find("<sparkle:version>&quot;b&quot;</sparkle:version>"), std::string::npos);
    EXPECT_NE(text.find("<sparkle:minimumSystemVersion>m'</sparkle:minimumSystemVersion>"), std::string::npos);
}

TEST(Appcast, LineBreaksInTheNotesStay) {
    const std::string text = appcast({.version = "1", .date = "d", .build = "1", .minimum = "14.0",
                                      .notes = "one\ntwo", .archive_url = "u", .signature = "s", .length = 1});
    EXPECT_NE(text.find("<![CDATA[one\ntwo]]>"), std::string::npos);
    // A line feed inside the notes adds exactly one to the usual eighteen.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 19);
}

TEST(ImageRecord, SizeDigestAndUrl) {
    TempDir dir;
    write_file(dir / "Vesk-1.dmg", "abc");
    // The file holds the three bytes "abc", so the size is 3 and the digest is the SHA-256 of that
    // text.
    const ImageRecord record = *image_record(dir / "Vesk-1.dmg", "1", "7");
    const std::string sha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    EXPECT_EQ(record.path, dir / "Vesk-1.dmg");
    EXPECT_EQ(record.sha256, sha);
    EXPECT_EQ(record.size, 3u);
    // The URL comes from the version, the build and the computed digest.
    EXPECT_EQ(record.url, disk_image_url("1", "7", sha));
}

TEST(ImageRecord, SizeLimitIsDecimalNotBinary) {
    TempDir dir;
    // Creates a sparse file of the requested size and reads its record with version and build "1".
    const auto sized = [&](std::uint64_t size) {
        const std::string path = dir / ("image-" + std::to_string(size));
        write_file(path, "");
        std::filesystem::resize_file(path, size);
        return image_record(path, "1", "1");
    };
    // Exactly the limit is accepted; an empty file and one byte over are both refused with the
    // same message.
    EXPECT_TRUE(sized(DISK_IMAGE_LIMIT));
    for (std::uint64_t size : {std::uint64_t{0}, DISK_IMAGE_LIMIT + 1})
        EXPECT_EQ(sized(size).error().text(), "The disk image has an unexpected size") << size;
    // The disk-image limit is decimal, 500,000,000 bytes, while the archive limit is binary,
    // 524,288,000 bytes.
    EXPECT_EQ(DISK_IMAGE_LIMIT, 500'000'000u);
    EXPECT_EQ(ARCHIVE_LIMIT, 500u * 1024 * 1024);
    // A missing file is an Io error, not a size error.
    EXPECT_EQ(image_record(dir / "missing.dmg", "1", "1").error().kind(), PackageError::Kind::Io);
}

TEST(ImageRecord, AnImageThatCannotBeReadIsAnIoErrorNamingIt) {
    // A directory has a size but no bytes to hash: the failure comes after the size check.
    TempDir dir;
    // Writing a file inside it makes Vesk-1.dmg a directory.
    write_file(dir / "Vesk-1.dmg/inside", "abc");
    const auto record = image_record(dir / "Vesk-1.dmg", "1", "1");
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().kind(), PackageError::Kind::Io);
    // The error's subject is the image path, not the inner file.
    EXPECT_EQ(record.error().subject(), dir / "Vesk-1.dmg");
}

TEST(Receipt, PrettySortedWithAFinalLineFeed) {
    formats::json::Value receipt = {{"version", "1"}, {"size", 3}, {"appcast", "/u/appcast.xml"}};
    // Keys come out sorted and indented by two spaces, and the text ends with a line feed.
    EXPECT_EQ(*release_document(receipt), "{\n  \"appcast\": \"/u/appcast.xml\",\n  \"size\": 3,\n  \"version\": \"1\"\n}\n");
    // A string that is not valid UTF-8 makes the document fail instead of producing text.
    EXPECT_FALSE(release_document({{"archive", std::string("/\xff/a.zip")}}));
}

TEST(BundleVersion, ReadsTheShortVersion) {
    TempDir dir;
    std::filesystem::create_directories(dir / "A.app/Contents");
    write_file(dir / "A.app/Contents/Info.plist",
               "<plist><dict><key>CFBundleShortVersionString</key><string>2.0.1</string></dict></plist>");
    // The version is read from Contents/Info.plist under the bundle path.
    EXPECT_EQ(*bundle_version(dir / "A.app"), "2.0.1");
    write_file(dir / "A.app/Contents/Info.plist",
               "<plist><dict><key>CFBundleShortVersionString</key><string>2.0-beta</string></dict></plist>");
    // A short version that is not dotted is refused with the same sentence dotted_version gives.
    EXPECT_EQ(bundle_version(dir / "A.app").error().text(), "Version 2.0-beta" + NOT_DOTTED);
    // A bundle without a plist is an Io error.
    EXPECT_EQ(bundle_version(dir / "B.app").error().kind(), PackageError::Kind::Io);
}

}  // namespace
}  // namespace package::macos::update_release
