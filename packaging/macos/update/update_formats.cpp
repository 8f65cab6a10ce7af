/*
 * Builds the text and values an update cut writes and the publisher reads back. version_parts
 * holds the single version rule: split on dots, then require digit parts. dotted_version and
 * bundle_version reuse that rule. URLs are formatted under the release host, the appcast is
 * assembled line by line with fixed indentation, image_record ties a disk image's size and digest
 * to its URL, and release_document pretty-prints the receipt.
 */
#include "packaging/macos/update/update_formats.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "packaging/macos/files.hpp"
#include "packaging/macos/plist_text.hpp"
#include "packaging/settings.hpp"

namespace package::macos::update_release {

namespace {

// The appcast namespace the updater reads its own elements under.
constexpr std::string_view APPCAST_NAMESPACE = "http://www.andymatuschak.org/xml-namespaces/sparkle";

// Empty parts are kept: "1..2" gives "1", "", "2", and "" gives one empty part, so version_part
// refuses both.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

// At most nine digits keeps every part below 10^9, so the stoull in version_parts stays well
// inside uint64 and cannot throw for range.
bool version_part(std::string_view part) {
    return !part.empty() && part.size() <= 9 &&
           std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Every part is checked before any is converted. "2.10.0" gives {2, 10, 0}, while "1.2.3.4.5"
// (five parts) and "1.a" are refused with the same message.
Result<std::vector<std::uint64_t>> version_parts(std::string_view text) {
    const std::vector<std::string_view> parts = split(text, '.');
    if (parts.size() > 4 || !std::all_of(parts.begin(), parts.end(), version_part))
        return invalid(fmt::format("Version {} is not a dotted number Sparkle can compare", text));
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts)
        numbers.push_back(std::stoull(std::string(part)));
    return numbers;
}

// Returns the text as given rather than rebuilt from the numbers, so "01.2" stays "01.2".
Result<std::string> dotted_version(std::string_view text) {
    TRY(version_parts(text));
    return std::string(text);
}

// Fails if Info.plist cannot be read, if it lacks the key as a string, or if the value breaks the
// version rule.
Result<std::string> bundle_version(const std::string& app) {
    const std::string info = TRY(whole_file(app + "/Contents/Info.plist"));
    return dotted_version(TRY(plist_value(info, "CFBundleShortVersionString", "string")));
}

std::string output_directory(const BuildSettings& settings) {
    return (std::filesystem::path(settings.target) / "macos" / (settings.release ? "release" : "debug") / "update")
        .string();
}

// The digest in the file name gives each distinct archive its own URL under its version.
std::string archive_url(std::string_view version, std::string_view sha256) {
    return fmt::format("https://{}/mac-rust/updates/archives/{}/Vesk-{}.zip", settings::RELEASE_HOST, version, sha256);
}

std::string archive_url_for(std::string_view version, std::string_view sha256) { return archive_url(version, sha256); }

std::string disk_image_url(std::string_view version, std::string_view build, std::string_view sha256) {
    return fmt::format("https://{}/mac/{}/{}/Vesk-{}.dmg", settings::RELEASE_HOST, version, build, sha256);
}

// The apostrophe passes unchanged; appcast puts escaped text only in element content and in
// double-quoted attributes.
std::string escape(std::string_view text) {
    std::string escaped;
    for (char c : text) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&quot;"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

// Writes exactly one item. Every element value and attribute goes through escape, except notes and
// length. Notes sit raw inside CDATA, so text containing "]]>" would end the section early;
// release_notes refuses such text. Length is a plain number.
std::string appcast(const AppcastItem& item) {
    std::string text;
    // Each line is the indent in spaces, the content and a line feed.
    const auto line = [&text](int indent, std::string_view content) {
        text.append(static_cast<std::size_t>(indent), ' ');
        text += content;
        text += '\n';
    };
    const auto element = [&line](int indent, std::string_view name, std::string_view value) {
        line(indent, fmt::format("<{0}>{1}</{0}>", name, escape(value)));
    };
    line(0, R"(<?xml version="1.0" encoding="utf-8"?>)");
    line(0, fmt::format(R"(<rss version="2.0" xmlns:sparkle="{}">)", escape(APPCAST_NAMESPACE)));
    line(2, "<channel>");
    element(4, "title", "Vesk updates");
    element(4, "link", settings::PRODUCT_WEBSITE_URL);
    element(4, "description", "Vesk for Mac");
    element(4, "language", "en");
    line(4, "<item>");
    element(6, "title", "Vesk " + item.version);
    element(6, "pubDate", item.date);
    element(6, "sparkle:version", item.build);
    element(6, "sparkle:shortVersionString", item.version);
    element(6, "sparkle:minimumSystemVersion", item.minimum);
    line(6, fmt::format("<description><![CDATA[{}]]></description>", item.notes));
    line(6, fmt::format(R"(<enclosure url="{}" sparkle:edSignature="{}" length="{}" type="application/octet-stream"/>)",
                        escape(item.archive_url), escape(item.signature), item.length));
    line(4, "</item>");
    line(2, "</channel>");
    line(0, "</rss>");
    return text;
}

// A stat failure returns the errno as an Io error. An empty image, or one over DISK_IMAGE_LIMIT,
// is refused before any hashing.
Result<ImageRecord> image_record(const std::string& path, std::string_view version, std::string_view build) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return io_error(path, errno);
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size == 0 || size > DISK_IMAGE_LIMIT) return invalid("The disk image has an unexpected size");
    // Taken first: a failure inside the initializer would skip the members already built.
    std::string sha256 = TRY(sparkle::digest(path));
    std::string url = disk_image_url(version, build, sha256);
    return ImageRecord{.path = path, .url = std::move(url), .sha256 = std::move(sha256), .size = size};
}

// pretty fails when the receipt holds a string that is not UTF-8; its error text goes into the
// invalid result.
Result<std::string> release_document(const formats::json::Value& receipt) {
    auto text = formats::json::pretty(receipt);
    if (!text) return invalid(fmt::format("The release receipt cannot record a path that is not UTF-8: {}", text.error()));
    return *text + "\n";
}

}  // namespace package::macos::update_release
