/*
 * Finds the mounted disk image that the running installer came from, and keeps installs off that
 * image. hdiutil's plist listing becomes records of mount point and image path, capped in size and
 * count. containing_image canonicalizes a path and each mount point, then picks the single record
 * that strictly contains it. helper_origin tries the running bundle first. Failing that, it asks
 * security for the untranslocated original, checks that copy's digest and looks it up in the same
 * records. validate_destination later refuses folders on that mount point.
 */
#include "packaging/macos/install/installer_origin.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "formats/plist.hpp"
#include "formats/utf8.hpp"
#include "packaging/macos/files.hpp"
#include "platform/descriptor.hpp"

namespace package::macos::installer {

namespace origin {

namespace {

// These caps are checked before parsing and on array sizes, so oversized tool output is refused
// rather than walked.
constexpr std::uint64_t IMAGE_INFO_LIMIT = 2097152;
constexpr std::uint64_t ORIGINAL_PATH_LIMIT = 8192;
constexpr std::size_t IMAGE_LIMIT = 256;
constexpr std::size_t ENTITY_LIMIT = 64;
constexpr std::string_view ORIGINAL_HEADER =
    "Original Path: (note if this is what you passed in then that path is not translocated)";

namespace plist = formats::plist;

// Yields one record per entity that has a mount point, all sharing the image path. A malformed
// entity fails the whole listing rather than being skipped.
Result<std::vector<MountedImage>> image_entities(const plist::Value& image) {
    const plist::Dictionary* record = image.as_dictionary();
    if (!record) return invalid("Malformed mounted image record");
    const plist::Value* backing = record->find("image-path");
    if (!backing || !backing->as_string()) return invalid("Mounted image has no backing path");
    const std::string image_path = TRY(absolute_path(*backing->as_string()));
    const plist::Value* entities = record->find("system-entities");
    if (!entities || !entities->as_array() || entities->as_array()->size() > ENTITY_LIMIT)
        return invalid("Malformed mounted image entities");
    std::vector<MountedImage> records;
    for (const plist::Value& entity : *entities->as_array()) {
        const plist::Dictionary* fields = entity.as_dictionary();
        if (!fields) return invalid("Malformed mounted image entity");
        const plist::Value* mount = fields->find("mount-point");
        // An attached image without a mounted volume has entities without mount points.
        if (!mount) continue;
        if (!mount->as_string()) return invalid("Malformed mounted image mount point");
        records.push_back({TRY(absolute_path(*mount->as_string())), image_path});
    }
    return records;
}

}  // namespace

// Whole components are compared, so "/Volumes/A" contains "/Volumes/A/x.app" but not
// "/Volumes/AB". Empty components, which std::filesystem yields for a trailing separator in root,
// are ignored. No normalisation is done, so "." or ".." compare literally.
bool within(const std::string& path, const std::string& root) {
    const std::filesystem::path whole(path), prefix(root);
    auto it = whole.begin();
    for (const auto& component : prefix) {
        if (component.empty()) continue;  // a trailing separator
        if (it == whole.end() || *it != component) return false;
        ++it;
    }
    return true;
}

Invocation invocation(std::string program, std::vector<std::string> arguments) {
    Invocation command;
    command.program = std::move(program);
    command.arguments = std::move(arguments);
    command.clean_environment = true;
    return command;
}

Result<std::vector<MountedImage>> image_info(Host& host) {
    const std::string answer = TRY(host.run(invocation("/usr/bin/hdiutil", {"info", "-plist"})));
    return image_records(answer);
}

// An empty images array yields no records. A missing images key, or more than IMAGE_LIMIT images,
// is an error.
Result<std::vector<MountedImage>> image_records(std::string_view answer) {
    if (answer.size() > IMAGE_INFO_LIMIT) return invalid("Mounted image metadata is too large");
    auto parsed = plist::parse(answer);
    if (!parsed) return invalid("Malformed mounted image metadata");
    const plist::Dictionary* top = parsed->as_dictionary();
    const plist::Value* images = top ? top->find("images") : nullptr;
    if (!images || !images->as_array() || images->as_array()->size() > IMAGE_LIMIT)
        return invalid("Malformed mounted image list");
    std::vector<MountedImage> records;
    for (const plist::Value& image : *images->as_array()) {
        std::vector<MountedImage> mounted = TRY(image_entities(image));
        records.insert(records.end(), mounted.begin(), mounted.end());
    }
    return records;
}

Result<std::string> canonical(const std::string& path) { return macos::canonical(path); }

Result<std::optional<MountedImage>> containing_image(const std::string& bundle, const std::vector<MountedImage>& records,
                                                     const Canonicalize& canonicalize) {
    // An Io error is rebuilt naming the bundle as the caller gave it. Other error kinds pass
    // through unchanged.
    auto resolved = canonicalize(bundle);
    if (!resolved) {
        if (resolved.error().kind() == PackageError::Kind::Io)
            return std::unexpected(PackageError::io(bundle, resolved.error().io_error()));
        return std::unexpected(resolved.error());
    }
    std::optional<MountedImage> found;
    for (const MountedImage& record : records) {
        // A stale mount point fails the whole check, whatever other records say.
        const std::string mount = TRY(canonicalize(record.mount_point));
        // Equality is skipped, so only strict containment counts. With mount /Volumes/X,
        // /Volumes/X/App.app matches and /Volumes/X itself does not.
        if (*resolved == mount || !within(*resolved, mount)) continue;
        // Two containing records, as with nested mounts, are refused instead of picking one.
        if (found) return invalid("The app belongs to more than one mounted image record");
        // The canonical mount point is stored, which within later compares against.
        found = MountedImage{mount, record.image_path};
    }
    return found;
}

Result<MountedImage> source_image(Host& host, const std::string& bundle) {
    const std::vector<MountedImage> records = TRY(image_info(host));
    std::optional<MountedImage> found = TRY(containing_image(bundle, records, canonical));
    if (!found) return invalid("Open the Vesk installer directly from its mounted disk image");
    return *found;
}

// absolute_path is called only for its success; the bundle must pass it before being handed to
// security as an argument. The parsed answer is then canonicalized, so an original that no longer
// exists surfaces as an error.
Result<std::string> original_path(Host& host, const std::string& bundle) {
    if (!formats::utf8::valid(bundle)) return invalid("Bundle path is not UTF-8");
    TRY(absolute_path(bundle));
    const std::string answer = TRY(host.run(invocation("/usr/bin/security", {"translocate-original-path", bundle})));
    const std::string original = TRY(parse_original(answer));
    return canonical(original);
}

// The expected form is "<header>\n\t/Volumes/X/App.app\n", which splits into three pieces, the
// last empty. Output without the final newline gives two pieces, and an extra line gives four;
// both are refused.
Result<std::string> parse_original(std::string_view answer) {
    if (answer.size() > ORIGINAL_PATH_LIMIT) return invalid("Original-path inspection output is too large");
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
        const std::size_t end = answer.find('\n', start);
        pieces.push_back(answer.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (pieces.size() != 3 || pieces[0] != ORIGINAL_HEADER || !pieces[2].empty())
        return invalid("Malformed original-path inspection output");
    if (!pieces[1].starts_with('\t')) return invalid("Malformed original-path inspection path");
    return absolute_path(pieces[1].substr(1));
}

// The direct case returns the canonical running path. A translocated copy is accepted only when
// verify computes the original's digest and it equals running_digest. The records from the single
// hdiutil call serve both lookups.
Result<HelperOrigin> helper_origin(Host& host, const std::string& running, std::string_view running_digest,
                                   const HelperVerification& verify) {
    const std::vector<MountedImage> records = TRY(image_info(host));
    std::optional<MountedImage> direct = TRY(containing_image(running, records, canonical));
    if (direct) {
        std::string location = TRY(canonical(running));
        return HelperOrigin{std::move(*direct), std::move(location)};
    }
    const std::string original = TRY(original_path(host, running));
    const std::string digest = TRY(verify(original));
    if (digest != running_digest) return invalid("Original installer helper does not match the running signature");
    std::optional<MountedImage> image = TRY(containing_image(original, records, canonical));
    if (!image) return invalid("Original installer helper is not on a mounted disk image");
    return HelperOrigin{*image, original};
}

// An existing destination is followed through links and must be a directory. For a missing one,
// the canonical parent must be a directory, and the last name is appended to it. So
// /Users/a/link/New, with link pointing into the image, is still caught. Any lstat error other
// than ENOENT is returned as an Io error.
Status MountedImage::validate_destination(const std::string& destination) const {
    struct stat own {};
    std::string candidate;
    if (lstat(destination.c_str(), &own) == 0) {
        candidate = TRY(canonical(destination));
        struct stat followed {};
        if (stat(candidate.c_str(), &followed) != 0 || !S_ISDIR(followed.st_mode))
            return invalid("Installation destination is not a directory");
    } else if (errno == ENOENT) {
        const std::filesystem::path path(destination);
        // This refuses "/" and bare names such as "New". A trailing separator, as in
        // "/Users/a/New/", leaves no filename and is refused next.
        if (!path.has_parent_path() || path.parent_path() == path) return invalid("Installation folder has no parent");
        if (!path.has_filename()) return invalid("Installation folder has no name");
        const std::string parent = TRY(canonical(path.parent_path().string()));
        struct stat followed {};
        if (stat(parent.c_str(), &followed) != 0 || !S_ISDIR(followed.st_mode))
            return invalid("Installation folder parent is not a directory");
        candidate = (std::filesystem::path(parent) / path.filename()).string();
    } else {
        return io_error(destination, errno);
    }
    if (within(candidate, mount_point)) return invalid("Choose an installation folder outside the source disk image");
    return {};
}

}  // namespace origin
}  // namespace package::macos::installer
