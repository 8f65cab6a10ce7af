/*
 * Reads release receipts under strict file rules and proves a publication's download record
 * against the validated release and its disk image. `published_download` is the full chain: it
 * reads release.json, passes the install gate, rechecks the archive's digest, reads
 * publication.json, compares its download record, and returns a record rebuilt only from proved
 * receipt values. The module also extracts the build numbers a feed announces, and writes
 * publication.json under a temporary name before renaming it into place.
 */
#include "packaging/macos/update/publication.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "packaging/macos/files.hpp"
#include "packaging/macos/plist_text.hpp"
#include "packaging/macos/install/install_gate.hpp"

namespace package::macos::update_release {

namespace {

namespace json = formats::json;

// Copies the trimmed view, so the result outlives the source text.
std::string trim_text(std::string_view text) { return std::string(trim(text)); }

// 1 MiB, which is 1,048,576 bytes.
constexpr std::uint64_t RECEIPT_LIMIT = 1'048'576;
constexpr std::string_view CHANGED = "The cut update changed since its receipt was written";

std::string join(const std::string& directory, std::string_view name) {
    return (std::filesystem::path(directory) / name).string();
}

// A member that is a non-empty string, else "Release receipt is missing {key}".
Result<std::string> present(const json::Value& object, std::string_view key) {
    // Used for both receipts, so a gap on the publication side is also reported as "Release
    // receipt is missing".
    const auto value = json::string_member(object, key);
    if (!value || value->empty()) return invalid(fmt::format("Release receipt is missing {}", key));
    return std::string(*value);
}

}  // namespace

Result<json::Value> read_receipt(const std::string& path) {
    struct stat status{};
    // lstat reports a link as a link, which fails the regular-file test, so links are refused
    // before opening.
    if (lstat(path.c_str(), &status) != 0) return io_error(path, errno);
    if (!S_ISREG(status.st_mode)) return invalid("Release receipt requires a regular receipt file");
    // Opened without following a link or waiting on a FIFO put there since the status was read.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return io_error(path, errno);
    struct stat opened{};
    // fstat describes the file actually opened, which may differ from the file checked by lstat if
    // the path was swapped in between.
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        close(fd);
        return invalid("Release receipt requires a regular receipt file");
    }
    // Reading one byte past the limit separates "exactly 1 MiB" (accepted) from "larger"
    // (1,048,577 bytes, refused) without reading the whole file.
    auto bytes = read_up_to(fd, RECEIPT_LIMIT + 1);
    close(fd);
    if (!bytes) return invalid(fmt::format("Release receipt cannot be read: {}", bytes.error().text()));
    if (bytes->size() > RECEIPT_LIMIT) return invalid("Release receipt exceeds its size limit");
    auto document = json::parse(*bytes);
    if (!document) return invalid("Release receipt is not a readable JSON receipt");
    return std::move(*document);
}

// Unlike `member` in publish.cpp, this refuses an empty digest as well as an absent one.
Result<std::string> receipt_text(const json::Value& receipt) { return present(receipt, "sha256"); }

Status verify_published_download(const json::Value& receipt, const json::Value& publication) {
    const json::Value* record = json::object_member(publication, "download");
    if (!record) return invalid("The publication receipt has no download for the website");
    // Each pair gives a key of the website record and the receipt key it must equal. For example,
    // the record's "sha256" holds the disk image digest, not the archive's.
    static constexpr std::pair<std::string_view, std::string_view> PAIRS[] = {{"version", "version"},
                                                                               {"build", "build"},
                                                                               {"sourceCommit", "commit"},
                                                                               {"sha256", "disk_image_sha256"},
                                                                               {"url", "disk_image_url"}};
    // Every pair must be present and non-empty on both sides and equal; the first mismatch is
    // named by its record key.
    for (const auto& [record_key, receipt_key] : PAIRS) {
        const std::string published = TRY(present(*record, record_key));
        const std::string validated = TRY(present(receipt, receipt_key));
        if (published != validated)
            return invalid(fmt::format("The published download does not match the validated release {}", record_key));
    }
    const auto size = json::unsigned_member(receipt, "disk_image_size");
    if (!size || *size < 1) return invalid("The validated release has no disk image size");
    const std::string image = TRY(present(receipt, "disk_image"));
    const std::string mismatch = "The published download does not match the validated release sizeBytes";
    // The comparison is between optionals, so a record without "sizeBytes" also counts as a
    // mismatch.
    if (json::unsigned_member(*record, "sizeBytes") != size) return invalid(mismatch);
    struct stat status{};
    // The size is read following links, and the image on disk must still have the receipt's
    // length.
    if (stat(image.c_str(), &status) != 0) return io_error(image, errno);
    if (static_cast<std::uint64_t>(status.st_size) != *size) return invalid(mismatch);
    return {};
}

json::Value download_record(const std::string& version, const std::string& build, const std::string& commit,
                            const std::string& url, const std::string& sha256, std::uint64_t size) {
    // The keys are listed alphabetically, matching the sorted record described for the website.
    return json::Value{{"build", build},          {"sha256", sha256}, {"sizeBytes", size},
                       {"sourceCommit", commit}, {"url", url},       {"version", version}};
}

Result<json::Value> published_download(const std::string& directory) {
    const json::Value receipt = TRY(read_receipt(join(directory, "release.json")));
    TRY_VOID(install_gate::verify(receipt, directory));
    const std::string archive = TRY(present(receipt, "archive"));
    // A relative archive path would depend on the working directory, so it is treated as a changed
    // cut.
    if (!archive.starts_with('/')) return invalid(std::string(CHANGED));
    struct stat status{};
    // lstat means a link at the archive path is refused, not followed.
    if (lstat(archive.c_str(), &status) != 0) return io_error(archive, errno);
    if (!S_ISREG(status.st_mode)) return invalid(std::string(CHANGED));
    const std::string expected = TRY(receipt_text(receipt));
    // The archive must still hash to the receipt's sha256.
    if (TRY(sparkle::digest(archive)) != expected) return invalid(std::string(CHANGED));
    // The publication receipt is read under the same link and size rules as release.json.
    const json::Value publication = TRY(read_receipt(join(directory, "publication.json")));
    TRY_VOID(verify_published_download(receipt, publication));
    // Rebuilt from the values just proved: a member the proof never looked at is not vouched for.
    const std::string version = TRY(present(receipt, "version"));
    const std::string build = TRY(present(receipt, "build"));
    const std::string commit = TRY(present(receipt, "commit"));
    const std::string url = TRY(present(receipt, "disk_image_url"));
    const std::string sha256 = TRY(present(receipt, "disk_image_sha256"));
    // The size is present here because `verify_published_download` refused its absence.
    return download_record(version, build, commit, url, sha256, *json::unsigned_member(receipt, "disk_image_size"));
}

// Each opening tag starts a piece that runs to the next opening tag or to the end of the feed. For
// example, "<sparkle:version> 42 </sparkle:version>" yields "42". An opening tag with no closing
// tag before the next opening tag yields nothing.
std::vector<std::string> published_builds(std::string_view feed) {
    constexpr std::string_view open = "<sparkle:version>";
    constexpr std::string_view close = "</sparkle:version>";
    std::vector<std::string> builds;
    for (auto at = feed.find(open); at != std::string_view::npos;) {
        const auto start = at + open.size();
        const auto next = feed.find(open, start);
        // With npos as the count, substr takes the rest of the feed.
        const std::string_view piece = feed.substr(start, next == std::string_view::npos ? next : next - start);
        if (const auto end = piece.find(close); end != std::string_view::npos) builds.push_back(trim_text(piece.substr(0, end)));
        at = next;
    }
    return builds;
}

Status write_publication(Host& host, const std::string& directory, const Publication& publication) {
    // /bin/date ends its output with a newline, which trimming removes.
    const std::string date = trim_text(TRY(run(host, "/bin/date", {"-u", "-R"})));
    json::Value record = {{"archive_url", publication.archive_url}, {"build", publication.build},
                          {"feed", publication.feed},               {"published_at", date},
                          {"sha256", publication.sha256},           {"version", publication.version}};
    // Omitted entirely when nothing was published as a disk image.
    if (publication.download) record["download"] = *publication.download;
    auto text = json::pretty(record);
    if (!text) return invalid(text.error());
    // Written beside its place and renamed: a link planted at publication.json is replaced, never
    // written through.
    const std::string destination = join(directory, "publication.json");
    // The temporary name sits in the same directory with the process id, so the rename stays
    // within one directory and two concurrent writers do not share a name.
    Partial partial = TRY(Partial::create(join(directory, fmt::format(".publication.json.{}", getpid()))));
    TRY_VOID(replace_regular(partial.path(), *text + "\n"));
    return partial.rename_onto(destination);
}

}  // namespace package::macos::update_release
