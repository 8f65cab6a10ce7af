#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "formats/json.hpp"
#include "packaging/macos/build/build_settings.hpp"
#include "packaging/macos/error.hpp"

// What an update cut writes and the publisher reads back: the version rules, the public URLs of
// the artifacts, the one-item appcast and the release receipt.
namespace package::macos::update_release {

// The largest update archive and disk image a cut ships.
inline constexpr std::uint64_t ARCHIVE_LIMIT = 524'288'000;
inline constexpr std::uint64_t DISK_IMAGE_LIMIT = 500'000'000;

// The appcast description when no notes file is configured.
inline constexpr std::string_view DEFAULT_NOTES = "Bug fixes and improvements.";

// The text unchanged when it is 1 to 4 dot-separated parts of 1 to 9 ASCII digits each.
Result<std::string> dotted_version(std::string_view text);
// The same rule; the parts as numbers, in order.
Result<std::vector<std::uint64_t>> version_parts(std::string_view text);

// CFBundleShortVersionString of the app's Contents/Info.plist, a dotted version.
Result<std::string> bundle_version(const std::string& app);

// build/macos/{release|debug}/update
std::string output_directory(const BuildSettings& settings);

// https://RELEASE_HOST/mac-rust/updates/archives/{version}/Vesk-{sha256}.zip
std::string archive_url(std::string_view version, std::string_view sha256);
std::string archive_url_for(std::string_view version, std::string_view sha256);
// https://RELEASE_HOST/mac/{version}/{build}/Vesk-{sha256}.dmg
std::string disk_image_url(std::string_view version, std::string_view build, std::string_view sha256);

// "&", "<", ">" and '"' as XML entities; nothing else changes.
std::string escape(std::string_view text);

// The values of the one appcast item.
struct AppcastItem {
    std::string version;
    std::string date;
    std::string build;
    std::string minimum;
    std::string notes;  // goes into CDATA as it is
    std::string archive_url;
    std::string signature;
    std::uint64_t length = 0;
};

std::string appcast(const AppcastItem& item);

// The facts of a cut disk image.
struct ImageRecord {
    std::string path;
    std::string url;
    std::string sha256;
    std::uint64_t size = 0;
};

// The image's size (1 to 500,000,000 bytes), digest and public URL.
Result<ImageRecord> image_record(const std::string& path, std::string_view version, std::string_view build);

// release.json's text: the receipt pretty-printed, sorted keys, a final line feed.
Result<std::string> release_document(const formats::json::Value& receipt);

}  // namespace package::macos::update_release
