#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/json.hpp"
#include "packaging/macos/build/build_settings.hpp"
#include "packaging/macos/error.hpp"
#include "packaging/macos/host.hpp"

// Publishing a cut update with read-back proofs, and the website's record of what was published.
namespace package::macos::update_release {

// What publication.json records.
struct Publication {
    std::string version;
    std::string build;
    std::string feed;
    std::string archive_url;
    std::string sha256;
    std::optional<formats::json::Value> download;
};

// Publishes the cut in the release build's update directory; prints one line.
Status publish(Host& host, const BuildSettings& settings);

// Checks the disk image against the receipt, uploads it when the host lacks it and proves what the
// host serves; the download record, or nothing when the receipt names no disk image.
Result<std::optional<formats::json::Value>> publish_image(Host& host, const formats::json::Value& receipt,
                                                          const std::string& token, const std::string& directory);

// The website's download record of a published disk image, keys sorted.
formats::json::Value download_record(const std::string& version, const std::string& build, const std::string& commit,
                                     const std::string& url, const std::string& sha256, std::uint64_t size);

// Fails unless `build` is newer than every build the live feed announces (absent: nothing live).
Status refuse_older(std::string_view build, const std::optional<std::string>& live_feed);

// The texts of the feed's <sparkle:version> elements, trimmed, in document order.
std::vector<std::string> published_builds(std::string_view feed);

// Writes publication.json (dated by /bin/date -u -R) under a new name first, then renames it.
Status write_publication(Host& host, const std::string& directory, const Publication& publication);

// The download record of the published update in the directory, proved against its receipts.
Result<formats::json::Value> published_download(const std::string& directory);

// The publication's download record against the validated release and its disk image.
Status verify_published_download(const formats::json::Value& receipt, const formats::json::Value& publication);

// A receipt: a regular file (links refused) of at most 1 MiB holding JSON.
Result<formats::json::Value> read_receipt(const std::string& path);

// The receipt's non-empty `sha256`.
Result<std::string> receipt_text(const formats::json::Value& receipt);

}  // namespace package::macos::update_release
