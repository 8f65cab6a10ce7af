/*
 * Cuts a signed update release. cut checks the settings, trusted key, release notes, notary
 * credentials and disk-image tooling before building. It then empties the output directory,
 * notarizes the app, and builds and notarizes an installer and a disk image. finish zips the app,
 * signs the archive with sign_update and verifies that signature against the configured public
 * key. It then writes appcast.xml and release.json, whose record holds digests, sizes, URLs and
 * bundle facts. release_notes and notes_text bound and check the notes so they can go raw into the
 * appcast's CDATA.
 */
#include "packaging/macos/update/update_cut.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "formats/base64.hpp"
#include "formats/utf8.hpp"
#include "packaging/macos/build/build.hpp"
#include "packaging/macos/files.hpp"
#include "packaging/macos/install/direct_installer.hpp"
#include "packaging/macos/plist_text.hpp"
#include "packaging/macos/update/disk_image.hpp"
#include "packaging/macos/update/update_formats.hpp"
#include "packaging/macos/update/update_release.hpp"
#include "packaging/sparkle_signature.hpp"
#include "platform/descriptor.hpp"

namespace package::macos::update_release {

namespace {

// The four Info.plist values the appcast and the receipt carry.
struct BundleFacts {
    // CFBundleShortVersionString, checked as a dotted version; it also names the archive and disk
    // image.
    std::string version;
    std::string build;
    std::string minimum;
    std::string commit;
};

// Whether valid UTF-8 text holds only characters XML 1.0 allows: the notes go raw into CDATA, and
// one C0 control character (or U+FFFE, U+FFFF) there leaves a feed no updater can parse.
bool xml_characters(std::string_view text) {
    // A byte test is enough for UTF-8: bytes below 0x20 never occur inside a multi-byte sequence,
    // so tab, LF and CR are the only such characters let through.
    const bool control = std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r';
    });
    // The two sequences searched are the UTF-8 encodings of U+FFFE and U+FFFF.
    return !control && text.find("\xef\xbf\xbe") == std::string_view::npos &&
           text.find("\xef\xbf\xbf") == std::string_view::npos;
}

Result<BundleFacts> bundle_facts(const std::string& info, const CutValues& values) {
    const std::string xml = TRY(whole_file(info));
    BundleFacts facts;
    // Each TRY returns at once, so a missing or malformed key stops the cut with that key's error.
    facts.version = TRY(dotted_version(TRY(plist_value(xml, "CFBundleShortVersionString", "string"))));
    facts.build = TRY(dotted_version(TRY(plist_value(xml, "CFBundleVersion", "string"))));
    facts.minimum = TRY(dotted_version(TRY(plist_value(xml, "LSMinimumSystemVersion", "string"))));
    facts.commit = std::string(TRY(plist_value(xml, "VeskSourceCommit", "string")));
    // The bundle's feed URL and public key must equal the configured ones. A missing key fails
    // through TRY rather than comparing unequal.
    if (TRY(plist_value(xml, "SUFeedURL", "string")) != values.feed.url() ||
        TRY(plist_value(xml, "SUPublicEDKey", "string")) != values.public_key)
        return invalid("The bundle is configured for a different feed or key");
    return facts;
}

Result<std::uint64_t> file_size(const std::string& path) {
    struct stat info {};
    // stat follows links, so a link to the archive reports its target's size.
    if (::stat(path.c_str(), &info) != 0) return io_error(path, errno);
    return static_cast<std::uint64_t>(info.st_size);
}

// The whole file in one buffer sized from the start, so a large archive is held only once.
std::expected<std::string, IoError> read_once(const std::string& path) {
    platform::Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return last_os_error();
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return last_os_error();
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return last_os_error();
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    bytes.resize(filled);
    // A file that grew since fstat is read to its end all the same.
    auto rest = read_up_to(fd.get(), UINT64_MAX);
    if (!rest) return std::unexpected(std::move(rest.error()));
    bytes += *rest;
    return bytes;
}

Result<std::string> publication_date(Host& host) {
    const std::string output = TRY(run(host, "/bin/date", {"-u", "-R"}));
    const std::string date(trim(output));
    // Empty output after trimming is refused rather than written as a blank date.
    if (date.empty()) return invalid("The publication date is missing");
    return date;
}

// The keychain profile a cut uses when no credentials are configured.
constexpr std::string_view DEFAULT_PROFILE = "vesk-notary";

Status credential_probe(Host& host, const Notary& notary) {
    // Runs notarytool history with the same credential arguments the notary steps use; only
    // success is checked, and the JSON output is not read.
    std::vector<std::string> arguments = {"notarytool", "history"};
    for (std::string& argument : notary.arguments()) arguments.push_back(std::move(argument));
    arguments.insert(arguments.end(), {"--output-format", "json"});
    if (auto probed = run(host, "/usr/bin/xcrun", std::move(arguments)); !probed)
        return invalid(fmt::format(
            "The notary service did not accept the release credentials: {}\nSave them in the login Keychain once with "
            "`xcrun notarytool store-credentials {} --keychain ~/Library/Keychains/login.keychain-db --key "
            "<AuthKey.p8> --key-id <key id> --issuer <issuer id>`, or set VESK_NOTARY_KEY, VESK_NOTARY_KEY_ID and "
            "VESK_NOTARY_ISSUER.",
            probed.error().text(), DEFAULT_PROFILE));
    return {};
}

}  // namespace

Status reset_directory(const std::string& directory) {
    struct stat info {};
    // lstat, not stat, so a link at the output path is examined as the link itself.
    if (::lstat(directory.c_str(), &info) == 0) {
        if (S_ISLNK(info.st_mode)) {
            // Only the link is removed, so remove_all never reaches what it points to.
            if (::unlink(directory.c_str()) != 0) return io_error(directory, errno);
        } else if (!S_ISDIR(info.st_mode)) {
            // A regular file or other object at the path is refused, not deleted.
            return io_error(directory, ENOTDIR);
        } else {
            std::error_code error;
            std::filesystem::remove_all(directory, error);
            if (error) return io_error(directory, error.value());
        }
    }
    return create_directories(directory);
}

Result<Release> cut(Host& host, const std::string& root, const BuildSettings& settings) {
    if (!settings.developer_id || !settings.update_feed)
        return invalid("Cutting an update requires a Developer ID build; set VESK_MAC_DEVELOPER_ID");
    if (!settings.release) return invalid("Updates are cut from release builds");
    const update_release::Inputs& inputs = settings.update_inputs;
    // The key, notes, credentials and disk-image tooling are all checked before the build, so a
    // bad input fails before any long step starts.
    std::string public_key = TRY(trusted_key(inputs.public_key));
    // With no configured credentials, the keychain profile DEFAULT_PROFILE is used.
    const Notary notary = inputs.notary.value_or(Notary{Notary::Profile{std::string(DEFAULT_PROFILE)}});
    std::optional<std::string> notes;
    if (inputs.notes) notes = TRY(release_notes(*inputs.notes));
    TRY_VOID(credential_probe(host, notary));
    TRY_VOID(disk_image::ready(host));

    TRY_VOID(build_application_with_inputs(host, root, settings));
    const std::string app = settings.destination();
    const std::string sparkle = TRY(sparkle::distribution(host, settings.target));
    // Only now, with a good build, does the previous cut give way.
    const std::string directory = output_directory(settings);
    TRY_VOID(reset_directory(directory));

    // The app is notarized before the installer is built from it and before finish zips it.
    TRY_VOID(notarize(host, app, directory, notary));
    const std::string installer = TRY(direct_installer::build(host, root, settings, app, directory, Scope::arm64));
    TRY_VOID(notarize(host, installer, directory, notary));
    // The image takes the bundle's version, so version 2.1.0 gives directory/Vesk-2.1.0.dmg.
    const std::string image = fmt::format("{}/Vesk-{}.dmg", directory, TRY(bundle_version(app)));
    // Scratch space lies under the bundle directory, outside the output directory that was just
    // reset.
    const std::string scratch = settings.bundle_directory() + "/disk-image";
    TRY_VOID(disk_image::build(host, {.source = installer, .scratch = scratch, .output = image,
                                      .identity = *settings.developer_id}));
    TRY_VOID(notarize_image(host, image, notary));
    return finish(host, app, directory,
                  {.feed = *settings.update_feed,
                   .sign_update = sparkle + "/bin/sign_update",
                   .account = inputs.account,
                   .public_key = std::move(public_key),
                   .notes = std::move(notes),
                   .disk_image = image});
}

Result<std::string> release_notes(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return io_error(path, errno);
    // Zero bytes or more than NOTES_LIMIT are refused before the file is opened. notes_text checks
    // the size again on the bytes it reads.
    if (info.st_size < 1 || static_cast<std::uint64_t>(info.st_size) > NOTES_LIMIT)
        return invalid("Release notes must be a short text file");
    return notes_text(path);
}

Result<std::string> notes_text(const std::string& path) {
    platform::Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return io_error(path, errno);
    // One byte past the limit is enough to refuse a file that grew after its size was read.
    const std::string bytes = TRY(io_at(path, read_up_to(fd.get(), NOTES_LIMIT + 1)));
    if (bytes.empty() || bytes.size() > NOTES_LIMIT) return invalid("Release notes must be a short text file");
    // Validity is checked first so the later checks work on UTF-8 text.
    if (!formats::utf8::valid(bytes))
        return std::unexpected(PackageError::io(path, IoError::custom("stream did not contain valid UTF-8")));
    // Surrounding whitespace is dropped, so "\n  Fixes a crash\n" is kept as "Fixes a crash".
    const std::string_view notes = trim(bytes);
    // ]]> would close the CDATA section early. It is searched in the untrimmed bytes, which
    // contain the trimmed text.
    if (notes.empty() || bytes.find("]]>") != std::string::npos)
        return invalid("Release notes cannot contain ]]> or be blank");
    if (!xml_characters(notes)) return invalid("Release notes cannot contain characters that XML forbids");
    return std::string(notes);
}

Result<std::string> sign_archive(Host& host, const std::string& sign_update, const std::string& account,
                                 const std::string& archive) {
    const std::string output = TRY(run(host, sign_update, {"--account", account, "-p", archive}));
    const std::string signature(trim(output));
    const auto decoded = formats::base64::decode(signature);
    if (!decoded) return invalid("sign_update did not answer with a base64 signature");
    // An Ed25519 signature is 64 bytes, so any other decoded length cannot be one.
    if (decoded->size() != 64) return invalid("sign_update did not answer with an EdDSA signature");
    // The base64 text is returned as printed, for the appcast and the record.
    return signature;
}

Status verify_archive(std::string_view public_key, std::string_view signature, const std::string& archive,
                      std::string_view context) {
    const std::string bytes = TRY(io_at(archive, read_once(archive)));
    if (auto checked = sparkle_signature::verify(public_key, signature, bytes); !checked)
        return invalid(fmt::format("Installed copies would refuse this update: {}. {}",
                                   sparkle_signature::text(checked.error()), context));
    return {};
}

Result<Release> finish(Host& host, const std::string& app, const std::string& directory, const CutValues& values) {
    // Runs first, so a bundle configured for another feed or key stops before any archive is made.
    const BundleFacts facts = TRY(bundle_facts(app + "/Contents/Info.plist", values));
    const std::string archive = fmt::format("{}/Vesk-{}.zip", directory, facts.version);
    // -c -k writes a zip, --keepParent keeps the app's own folder at its top, and --sequesterRsrc
    // stores resource forks and extended attributes apart.
    TRY(run(host, "/usr/bin/ditto", {"-c", "-k", "--sequesterRsrc", "--keepParent", app, archive}));
    const std::uint64_t size = TRY(file_size(archive));
    if (size == 0 || size > ARCHIVE_LIMIT) return invalid("The update archive has an unexpected size");
    const std::string sha256 = TRY(sparkle::digest(archive));
    const std::string signature = TRY(sign_archive(host, values.sign_update, values.account, archive));
    // bundle_facts matched this key to the bundle's SUPublicEDKey. A signature made under another
    // account's key is therefore refused here, before the appcast or record is written.
    TRY_VOID(verify_archive(values.public_key, signature, archive,
                            fmt::format("sign_update signed it with the key under the account {}, which must be "
                                        "the release key SUPublicEDKey names",
                                        values.account)));
    const std::string date = TRY(publication_date(host));
    const std::string url = archive_url(facts.version, sha256);
    const std::string appcast_path = directory + "/appcast.xml";
    // The appcast is written before its digest is taken for the record. Notes fall back to
    // DEFAULT_NOTES.
    TRY_VOID(replace_regular(appcast_path, appcast({.version = facts.version,
                                                    .date = date,
                                                    .build = facts.build,
                                                    .minimum = facts.minimum,
                                                    .notes = values.notes.value_or(std::string(DEFAULT_NOTES)),
                                                    .archive_url = url,
                                                    .signature = signature,
                                                    .length = size})));
    const ImageRecord image = TRY(image_record(values.disk_image, facts.version, facts.build));
    const std::string executable = app + "/Contents/MacOS/vesk";
    formats::json::Value record = formats::json::Value::object();
    record["appcast"] = appcast_path;
    record["appcast_sha256"] = TRY(sparkle::digest(appcast_path));
    record["archive"] = archive;
    record["archive_url"] = url;
    record["build"] = facts.build;
    record["channel"] = values.feed.channel();
    record["commit"] = facts.commit;
    record["date"] = date;
    record["disk_image"] = image.path;
    record["disk_image_sha256"] = image.sha256;
    record["disk_image_size"] = image.size;
    record["disk_image_url"] = image.url;
    record["executable"] = executable;
    record["executable_sha256"] = TRY(sparkle::digest(executable));
    record["feed"] = values.feed.url();
    record["sha256"] = sha256;
    record["signature"] = signature;
    record["size"] = size;
    record["version"] = facts.version;
    // Written last. The directory reset removed any older copy, so the file exists only after
    // every step of this cut has succeeded.
    TRY_VOID(replace_regular(directory + "/release.json", TRY(release_document(record))));
    return Release{directory, std::move(record)};
}

}  // namespace package::macos::update_release
