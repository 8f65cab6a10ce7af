#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "formats/json.hpp"
#include "packaging/macos/build/build_settings.hpp"
#include "packaging/macos/error.hpp"
#include "packaging/macos/host.hpp"
#include "packaging/macos/signing/sparkle.hpp"

// Cutting one direct-download update: the notarized app, its installer and disk image, the update
// archive signed for installed copies, the appcast and the release receipt.
namespace package::macos::update_release {

// The largest release notes file.
inline constexpr std::uint64_t NOTES_LIMIT = 65'536;

// A finished cut: the update directory and the receipt written to its release.json.
struct Release {
    std::string path;
    formats::json::Value receipt;
};

// What the second half of the cut takes from the first.
struct CutValues {
    UpdateFeed feed;
    std::string sign_update;
    std::string account;
    std::string public_key;
    std::optional<std::string> notes;  // trimmed text
    std::string disk_image;
};

// The whole cut of a Developer ID release build.
Result<Release> cut(Host& host, const std::string& root, const BuildSettings& settings);

// Empties the update directory, or makes it: a directory there goes with all its contents, a link
// is removed itself and never followed, anything else is an Io error naming the directory.
Status reset_directory(const std::string& directory);

// The archive, appcast.xml and release.json of a notarized app in the update directory.
Result<Release> finish(Host& host, const std::string& app, const std::string& directory, const CutValues& values);

// The notes file's trimmed text: 1 to 65,536 bytes of UTF-8, not blank and without "]]>".
Result<std::string> release_notes(const std::string& path);
// The reading half: at most the limit and one byte more, so a file that grew since its size was
// checked is refused rather than read without bound.
Result<std::string> notes_text(const std::string& path);

// sign_update's Base64 signature of the archive, made with the key under the account.
Result<std::string> sign_archive(Host& host, const std::string& sign_update, const std::string& account,
                                 const std::string& archive);

// Checks the archive as installed copies would; `context` ends the message of a refusal.
Status verify_archive(std::string_view public_key, std::string_view signature, const std::string& archive,
                      std::string_view context);

}  // namespace package::macos::update_release
