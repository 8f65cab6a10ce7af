/*
 * Publishes a cut update to the release host. `publish` re-proves the cut against release.json:
 * archive length and digest, appcast digest, archive signature, install gate, and the feed entry.
 * It then compares the live feed with the cut appcast. When they already match, it only records
 * the publication. Otherwise it refuses a build that is not newer, publishes the disk image and
 * the archive, uploads the feed, waits for the host to serve it, and writes publication.json last.
 * Because the archive is proved on the host before the feed naming it goes up, the feed is never
 * published pointing at a missing archive.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "formats/utf8.hpp"
#include "packaging/macos/files.hpp"
#include "packaging/macos/install/install_gate.hpp"
#include "packaging/macos/signing/sparkle.hpp"
#include "packaging/macos/update/publication.hpp"
#include "packaging/macos/update/release_store.hpp"
#include "packaging/macos/update/update_cut.hpp"
#include "packaging/macos/update/update_formats.hpp"
#include "packaging/settings.hpp"

namespace package::macos::update_release {

namespace {

namespace json = formats::json;

constexpr std::string_view CHANGED = "The cut update changed since its receipt was written";
constexpr std::string_view IMAGE_CHANGED = "The cut disk image changed since its receipt was written";
// Gives 18 fetches with 17 five-second sleeps, so `converge` waits at most 85 seconds.
constexpr int CONVERGENCE_WAITS = 17;

std::string join(const std::string& directory, std::string_view name) {
    return (std::filesystem::path(directory) / name).string();
}

// The scheme and release host with a trailing slash, so the rest of a URL is a store pathname.
std::string release_prefix() { return fmt::format("https://{}/", settings::RELEASE_HOST); }

// An empty string is accepted here; only absence is refused.
Result<std::string> member(const json::Value& receipt, std::string_view key) {
    const auto value = json::string_member(receipt, key);
    if (!value) return invalid(fmt::format("The release receipt has no {}", key));
    return std::string(*value);
}

Result<std::uint64_t> size_member(const json::Value& receipt, std::string_view key) {
    const auto value = json::unsigned_member(receipt, key);
    if (!value) return invalid(fmt::format("The release receipt has no {}", key));
    return *value;
}

// The pathname of a URL on the release host, or the refusal.
Result<std::string> pathname(std::string_view url, std::string_view refusal) {
    // For example, the prefix followed by "updates/a.zip" yields "updates/a.zip"; any other host
    // or scheme gets the refusal.
    const std::string prefix = release_prefix();
    if (!url.starts_with(prefix)) return invalid(std::string(refusal));
    return std::string(url.substr(prefix.size()));
}

// Whether the file has this length and SHA-256; its status is read following links.
Result<bool> matches(const std::string& path, std::uint64_t size, std::string_view sha256) {
    struct stat status{};
    if (stat(path.c_str(), &status) != 0) return io_error(path, errno);
    // The length is checked first, so a file of the wrong size is never hashed.
    if (static_cast<std::uint64_t>(status.st_size) != size) return false;
    return TRY(sparkle::digest(path)) == sha256;
}

// What an object of the release host must be: its URL, the cut file, its length and digest.
struct Artifact {
    std::string url;
    std::string file;
    std::uint64_t size;
    std::string sha256;
    UploadKind kind;
    std::string_view name;  // "archive", "disk image"
    std::string read_back;  // the file name in the update directory
};

// Reads the object back, uploads it first when the host lacks it, and proves it equals the cut.
Status publish_object(Host& host, const Artifact& artifact, const std::string& path, const std::string& token,
                      const std::string& directory) {
    const std::string copy = join(directory, artifact.read_back);
    // A fetch that finds nothing means the host lacks the object. An object that is already there
    // is not uploaded again, but it is still proved below.
    if (!TRY(fetch(host, artifact.url, copy))) {
        const std::string stored = TRY(put(host, token, directory, Upload{path, artifact.file, artifact.kind}));
        // The store chooses the final location, which must be exactly the URL the receipt and feed
        // name.
        if (stored != artifact.url)
            return invalid(fmt::format("The store placed the {} at {}, not {}", artifact.name, stored, artifact.url));
        TRY(fetch_after_upload(host, artifact.url, copy));
    }
    // On a mismatch the read-back copy stays in the directory for inspection; it is removed only
    // after a match.
    if (!TRY(matches(copy, artifact.size, artifact.sha256)))
        return invalid(fmt::format("The {} on the release host differs from the cut {}; the feed was left alone",
                                   artifact.name, artifact.name));
    unlink(copy.c_str());
    return {};
}

// One check, then at most 17 waits of five seconds, until the host serves the cut appcast.
Status converge(Host& host, std::string_view feed, const std::string& appcast, std::string_view build,
                const std::string& directory) {
    const std::string copy = join(directory, "published-feed.xml");
    for (int wait = 0;; ++wait) {
        // The served bytes must equal the cut appcast exactly.
        if (auto served = TRY(fetch(host, feed, copy)); served && *served == appcast) return {};
        if (wait == CONVERGENCE_WAITS) break;
        TRY(run(host, "/bin/sleep", {"5"}));
    }
    return invalid(fmt::format("The published feed has not converged on build {}; inspect {} before publishing again",
                               build, copy));
}

// A plain substring search for name="value" anywhere in the text; it does not parse XML.
bool has_attribute(std::string_view text, std::string_view name, std::string_view value) {
    return text.find(fmt::format("{}=\"{}\"", name, value)) != std::string_view::npos;
}

}  // namespace

Status refuse_older(std::string_view build, const std::optional<std::string>& live_feed) {
    // An absent live feed means nothing is published yet, so any build is accepted.
    if (!live_feed) return {};
    const std::string text = formats::utf8::lossy(*live_feed);
    for (const std::string& published : published_builds(text)) {
        // Parts are padded with zeros before a lexicographic compare. "1.2" against "1.2.0"
        // compares equal and is refused, while "1.10" against "1.9" compares [1,10] > [1,9] and
        // passes.
        std::vector<std::uint64_t> ours = TRY(version_parts(build));
        std::vector<std::uint64_t> theirs = TRY(version_parts(published));
        const std::size_t length = std::max(ours.size(), theirs.size());
        ours.resize(length, 0);
        theirs.resize(length, 0);
        if (!(ours > theirs))
            return invalid(fmt::format("Build {} is not newer than the published build {}", build, published));
    }
    return {};
}

Result<std::optional<json::Value>> publish_image(Host& host, const json::Value& receipt, const std::string& token,
                                                 const std::string& directory) {
    const auto image = json::string_member(receipt, "disk_image");
    // A receipt without a disk image publishes none, and the record gets no download.
    if (!image) return std::nullopt;
    const std::string version = TRY(member(receipt, "version"));
    const std::string build = TRY(member(receipt, "build"));
    const std::string commit = TRY(member(receipt, "commit"));
    const std::string url = TRY(member(receipt, "disk_image_url"));
    const std::string sha256 = TRY(member(receipt, "disk_image_sha256"));
    const std::uint64_t size = TRY(size_member(receipt, "disk_image_size"));
    // The URL is derived from version, build and digest, so a receipt edited after the cut no
    // longer matches.
    if (disk_image_url(version, build, sha256) != url) return invalid(std::string(IMAGE_CHANGED));
    const Artifact artifact{url, std::string(*image), size, sha256, UploadKind::DiskImage, "disk image", "published-image.dmg"};
    // The local image must still have the receipt's length and digest before anything is uploaded.
    if (!TRY(matches(artifact.file, size, sha256))) return invalid(std::string(IMAGE_CHANGED));
    const std::string path = TRY(pathname(url, "The disk image is not on the release host"));
    TRY_VOID(publish_object(host, artifact, path, token, directory));
    return download_record(version, build, commit, url, sha256, size);
}

Status publish(Host& host, const BuildSettings& settings) {
    const std::string public_key = TRY(trusted_key(settings.update_inputs.public_key));
    const std::string directory = output_directory(settings);
    // release.json is read here without `read_receipt`'s link and size checks.
    const std::string text = TRY(whole_text(join(directory, "release.json")));
    auto parsed = json::parse(text);
    if (!parsed) return invalid(fmt::format("The release receipt is unreadable: {}", parsed.error().text));
    const json::Value& receipt = *parsed;
    // Anything at all in the way, a dangling link included, means this cut was published.
    struct stat existing{};
    if (lstat(join(directory, "publication.json").c_str(), &existing) == 0)
        return invalid("This update was already published; inspect publication.json and cut a new one");

    const std::string version = TRY(dotted_version(TRY(member(receipt, "version"))));
    const std::string build = TRY(dotted_version(TRY(member(receipt, "build"))));
    const UpdateFeed feed = TRY(UpdateFeed::parse(TRY(member(receipt, "feed"))));
    const std::string archive = TRY(member(receipt, "archive"));
    const std::string archive_url = TRY(member(receipt, "archive_url"));
    const std::string sha256 = TRY(member(receipt, "sha256"));
    const std::string signature = TRY(member(receipt, "signature"));
    const std::string appcast_path = TRY(member(receipt, "appcast"));
    const std::uint64_t size = TRY(size_member(receipt, "size"));
    // The archive URL is derived from version and digest, so it must still agree with the receipt.
    if (archive_url_for(version, sha256) != archive_url) return invalid(std::string(CHANGED));
    if (!TRY(matches(archive, size, sha256))) return invalid(std::string(CHANGED));
    const std::string appcast_sha256 = TRY(member(receipt, "appcast_sha256"));
    if (TRY(sparkle::digest(appcast_path)) != appcast_sha256) return invalid(std::string(CHANGED));
    TRY_VOID(verify_archive(public_key, signature, archive,
                            "Cut the release again, signed with the release key SUPublicEDKey names"));
    TRY_VOID(install_gate::verify(receipt, directory));
    const std::string appcast = TRY(whole_file(appcast_path));
    const std::string appcast_text = formats::utf8::lossy(appcast);
    // The appcast must name this archive, its signature and its length, and must announce exactly
    // one build: this one.
    if (!has_attribute(appcast_text, "url", archive_url) || !has_attribute(appcast_text, "sparkle:edSignature", signature) ||
        !has_attribute(appcast_text, "length", std::to_string(size)) ||
        published_builds(appcast_text) != std::vector<std::string>{build})
        return invalid("The feed entry does not describe the cut archive");

    // A token from the settings takes precedence; otherwise a session is obtained.
    const std::string token = settings.update_inputs.token
                                  ? *settings.update_inputs.token
                                  : TRY(session_token(host, settings.update_inputs.home, directory));
    const std::string feed_url = feed.url();
    const std::string feed_path = TRY(pathname(feed_url, "The feed is not on the release host"));
    const std::string archive_path = TRY(pathname(archive_url, "The archive is not on the release host"));

    // The previous feed is saved beside the receipts. An absent feed leaves `live` empty.
    const auto live = TRY(fetch(host, feed_url, join(directory, "previous-feed.xml")));
    const bool already_live = live && *live == appcast;
    // Skipped when the feed is already live, because the cut's own build would compare equal and
    // be refused.
    if (!already_live) TRY_VOID(refuse_older(build, live));
    // Taken before the record: a return out of a braced initializer would leak its finished members.
    auto image = TRY(publish_image(host, receipt, token, directory));
    Publication publication{version, build, feed_url, archive_url, sha256, std::move(image)};
    // A rerun after the feed went live still publishes the disk image, but it records without
    // re-proving the archive.
    if (already_live) {
        TRY_VOID(write_publication(host, directory, publication));
        return print_line(fmt::format("Vesk {} is already live on {}", version, feed_url));
    }

    const Artifact archived{archive_url, archive, size, sha256, UploadKind::Archive, "archive", "published-archive.zip"};
    TRY_VOID(publish_object(host, archived, archive_path, token, directory));
    const std::string stored = TRY(put(host, token, directory, Upload{feed_path, appcast_path, UploadKind::Feed}));
    // The feed must land at exactly the URL that the record and later fetches use.
    if (stored != feed_url) return invalid(fmt::format("The store placed the feed at {}, not {}", stored, feed_url));
    TRY_VOID(converge(host, feed_url, appcast, build, directory));
    // Written only after the host serves the feed. Its presence is what makes a later `publish`
    // refuse.
    TRY_VOID(write_publication(host, directory, publication));
    return print_line(fmt::format("Published Vesk {} to {}", version, feed_url));
}

}  // namespace package::macos::update_release
