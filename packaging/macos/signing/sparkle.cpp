/*
 * Fetches, proves and embeds a pinned release of the Sparkle update framework, and checks the
 * update feed URL. The release archive is cached in the build directory's sparkle folder.
 * distribution downloads it only when absent, proves its size and SHA-256 on every call, and
 * extracts the release folder again whenever that folder no longer matches the pinned Info.plist
 * identity and layout. fresh_release extracts a separate guarded copy from the proved archive;
 * embed copies a framework into an app bundle and signs its pieces innermost first;
 * universal_binaries lists an embedded framework's five executables after the same checks.
 * Downloads and extractions are staged in sibling paths and renamed into place only after they
 * pass.
 */
#include "packaging/macos/signing/sparkle.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "formats/utf8.hpp"
#include "packaging/build_output.hpp"
#include "packaging/macos/files.hpp"
#include "packaging/macos/macho.hpp"
#include "packaging/macos/plist_text.hpp"
#include "packaging/macos/signing/entitlements.hpp"
#include "packaging/settings.hpp"

namespace package::macos::sparkle {

namespace {

constexpr std::string_view FEED_PATH = "mac-rust/updates/";
constexpr std::string_view STABLE = "stable";
constexpr std::string_view APPCAST = "/appcast.xml";

std::string feed_prefix() { return fmt::format("https://{}/{}", settings::RELEASE_HOST, FEED_PATH); }

namespace fs = std::filesystem;

// The pinned release's identity in Versions/B/Resources/Info.plist.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> FRAMEWORK_IDENTITY = {{
    {"CFBundleIdentifier", "org.sparkle-project.Sparkle"},
    {"CFBundleShortVersionString", "2.10.0"},
    {"CFBundleVersion", "2064"},
}};

// The four nested pieces of code in the framework. validate_framework requires each to exist, and
// signed_code lists them in this order, before the framework itself.
constexpr std::array<std::string_view, 4> COMPONENTS = {
    "Versions/B/XPCServices/Installer.xpc",
    "Versions/B/XPCServices/Downloader.xpc",
    "Versions/B/Updater.app",
    "Versions/B/Autoupdate",
};

// The five Mach-O files universal_binaries returns, in this order. Autoupdate is a bare executable
// rather than a bundle, so it is also one of the COMPONENTS.
constexpr std::array<std::string_view, 5> EXECUTABLES = {
    "Versions/B/Sparkle",
    "Versions/B/XPCServices/Installer.xpc/Contents/MacOS/Installer",
    "Versions/B/XPCServices/Downloader.xpc/Contents/MacOS/Downloader",
    "Versions/B/Updater.app/Contents/MacOS/Updater",
    "Versions/B/Autoupdate",
};

constexpr std::string_view BUNDLED_FRAMEWORK = "Contents/Frameworks/Sparkle.framework";

constexpr std::string_view RELEASE = "2.10.0";
constexpr std::string_view ARCHIVE = "Sparkle-2.10.0.tar.xz";
// 64 × 1024 × 1024 bytes, so 64 MiB. It is passed to pinned_download as the limit, and
// verify_archive refuses any larger file.
constexpr std::uint64_t ARCHIVE_LIMIT = 67108864;

// Uses lstat, so a symbolic link is reported as a link and not followed. On failure the errno is
// returned, which lets callers tell ENOENT from other errors.
std::expected<struct stat, int> link_status(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::unexpected(errno);
    return info;
}

// Unlike link_status this follows symbolic links, so a link to a regular file counts as a file.
// Any stat failure reads as false.
bool is_file(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// One executable of the framework: a regular Mach-O file at its pinned place.
Result<fs::path> framework_executable(const fs::path& framework, const fs::path& canonical_framework,
                                      std::string_view relative) {
    const std::string path = (framework / relative).string();
    auto info = link_status(path);
    if (!info) return io_error(path, info.error());
    // Because the status comes from lstat, a symbolic link at the executable's own path is refused
    // even when it points at a real Mach-O file.
    if (!S_ISREG(info->st_mode) || !TRY(macho(path))) return invalid("Sparkle executable must be a regular file");
    const fs::path resolved = TRY(canonical(path));
    // Canonicalising also resolves links in the directories on the way. If Versions/B were a link
    // to Versions/A, the resolved path would end in Versions/A/Sparkle, differ from
    // canonical_framework / Versions/B/Sparkle, and be refused.
    if (resolved != canonical_framework / relative) return invalid("Sparkle executable changed its pinned location");
    return resolved;
}

// Downloads the archive through its ".download" sibling, moved into place once proved.
Status download_archive(Host& host, const std::string& archive) {
    // The archive path is only filled by the rename after the downloaded bytes pass
    // verify_archive, so a cut-off or wrong download never sits where distribution looks for the
    // cached archive.
    const std::string download = TRY(pinned_download(host, settings::SPARKLE_ARCHIVE.url, archive, ARCHIVE_LIMIT));
    TRY_VOID(verify_archive(download));
    return rename_onto(download, archive);
}

// Extracts the framework and sign_update into the ".extracting" sibling, moved into place once proved.
Status extract(Host& host, const std::string& archive, const std::string& release) {
    const std::string extracting = release + ".extracting";
    std::error_code ignored;
    // A leftover from an interrupted run goes first so that mkdir can make the folder new. Failure
    // to remove it is ignored here, because mkdir then reports the path.
    fs::remove_all(extracting, ignored);
    if (::mkdir(extracting.c_str(), 0777) != 0) return io_error(extracting, errno);
    // -J reads xz compression. Only the framework and sign_update are taken out of the archive.
    TRY(run(host, "/usr/bin/tar",
            {"-x", "-J", "-f", archive, "-C", extracting, "./Sparkle.framework", "./bin/sign_update"}));
    TRY_VOID(validate_distribution(extracting));
    // The previous release folder is deleted only after the new extraction has passed, and is then
    // replaced by the rename.
    fs::remove_all(release, ignored);
    return rename_onto(extracting, release);
}

bool qa_name_character(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-'; }

bool valid_channel(std::string_view channel) {
    if (channel == STABLE) return true;
    if (!channel.starts_with("qa-")) return false;
    std::string_view name = channel.substr(3);
    // Example: qa-login-2 passes, while qa- (empty name), qa-Login (upper case), qa-a/b (slash)
    // and a 41-character name all fail.
    return !name.empty() && name.size() <= 40 && std::all_of(name.begin(), name.end(), qa_name_character);
}

}  // namespace

Result<UpdateFeed> UpdateFeed::parse(std::string_view text) {
    const std::string prefix = feed_prefix();
    std::string_view rest = text;
    if (rest.starts_with(prefix)) {
        rest.remove_prefix(prefix.size());
        if (rest.size() >= APPCAST.size() && rest.ends_with(APPCAST)) {
            std::string_view channel = rest.substr(0, rest.size() - APPCAST.size());
            // The feed keeps the whole text as given, alongside the channel cut from it.
            if (valid_channel(channel)) return UpdateFeed(std::string(text), std::string(channel));
        }
    }
    return invalid(fmt::format("VESK_MAC_UPDATE_FEED must be https://{}/{}{}{} or a qa-<name> channel there",
                               settings::RELEASE_HOST, FEED_PATH, STABLE, APPCAST));
}

Result<UpdateFeed> configured_feed(const std::optional<std::string>& value) {
    // The default URL also goes through parse, so it is held to the same rule as a configured
    // value.
    if (!value) return UpdateFeed::parse(fmt::format("{}{}{}", feed_prefix(), STABLE, APPCAST));
    // Checked before parse, so a value that is not UTF-8 gets its own message rather than the
    // shape message.
    if (!formats::utf8::valid(*value)) return invalid("VESK_MAC_UPDATE_FEED must be UTF-8");
    return UpdateFeed::parse(*value);
}

std::optional<std::string> embedded(const std::string& app) {
    std::string framework = app + "/Contents/Frameworks/Sparkle.framework";
    std::error_code error;
    // is_directory follows a link. The error_code overload turns any failure into "no framework"
    // instead of throwing.
    if (!std::filesystem::is_directory(framework, error)) return std::nullopt;
    return framework;
}

std::vector<SignedCode> signed_code(const std::string& framework) {
    std::vector<SignedCode> code;
    for (std::string_view kind : COMPONENTS)
        code.push_back({fmt::format("{}/{}", framework, kind), std::string(kind)});
    // The framework comes last because its signature covers the nested code, which therefore has
    // to be signed first. The empty kind marks the framework itself.
    code.push_back({framework, ""});
    return code;
}

bool acceptable_entitlements(std::string_view kind, std::string_view text) {
    // This is a plain text count, not a plist parse: every <key> anywhere in the text counts.
    const std::size_t keys = count_occurrences(text, "<key>");
    if (kind != "Versions/B/Autoupdate") return keys == 0;
    // Autoupdate passes only with exactly one key, and both the application-identifier key and the
    // Autoupdate string must appear somewhere in the text. Adding a second key of any name fails.
    return keys == 1 && text.find("<key>com.apple.application-identifier</key>") != std::string_view::npos &&
           text.find("<string>org.sparkle-project.Sparkle.Autoupdate</string>") != std::string_view::npos;
}

Result<std::string> distribution(Host& host, const std::string& build_directory) {
    const std::string folder = TRY(directory_in_build(build_directory, "sparkle"));
    const std::string archive = fmt::format("{}/{}", folder, ARCHIVE);
    // The download happens only when no regular file is at the archive path. A cached archive is
    // still proved on the next line on every call.
    if (!is_file(archive)) TRY_VOID(download_archive(host, archive));
    TRY_VOID(verify_archive(archive));
    const std::string release = fmt::format("{}/{}", folder, RELEASE);
    // A release folder that fails its proof, including one that does not exist yet, is extracted
    // again from the proved archive. The second check makes the returned folder proved either way.
    if (!validate_distribution(release)) TRY_VOID(extract(host, archive, release));
    TRY_VOID(validate_distribution(release));
    return release;
}

Result<SigningScratch> fresh_release(Host& host, const std::string& build_directory) {
    const std::string folder = TRY(directory_in_build(build_directory, "sparkle"));
    const std::string archive = fmt::format("{}/{}", folder, ARCHIVE);
    // Nothing is downloaded here. The archive must already be cached, as it is after distribution;
    // otherwise verify_archive fails with an I/O error.
    TRY_VOID(verify_archive(archive));
    const std::string path = fmt::format("{}/{}.embedding", folder, RELEASE);
    std::error_code ignored;
    // create_new requires the directory to be new, so a leftover from an earlier run has to go
    // first.
    fs::remove_all(path, ignored);
    SigningScratch fresh = TRY(SigningScratch::create_new(path));
    TRY(run(host, "/usr/bin/tar", {"-x", "-J", "-f", archive, "-C", path, "./Sparkle.framework"}));
    TRY_VOID(validate_framework(path + "/Sparkle.framework"));
    // The guard moves out to the caller, who must keep it alive while using
    // path()/Sparkle.framework, because its destructor deletes the copy.
    return fresh;
}

Status verify_archive(const std::string& archive) {
    struct stat info {};
    if (::stat(archive.c_str(), &info) != 0) return io_error(archive, errno);
    // Size is checked before hashing, so an empty file or one over 64 MiB is refused without being
    // read. stat here follows links.
    if (info.st_size <= 0 || static_cast<std::uint64_t>(info.st_size) > ARCHIVE_LIMIT)
        return invalid("Sparkle release archive has an unexpected size");
    if (TRY(digest(archive)) != settings::SPARKLE_ARCHIVE.sha256)
        return invalid("Sparkle release archive does not match the pinned digest");
    return {};
}

Status validate_distribution(const std::string& release) {
    TRY_VOID(validate_framework(release + "/Sparkle.framework"));
    if (!is_file(release + "/bin/sign_update")) return invalid("Sparkle release has no sign_update tool");
    return {};
}

Status embed(Host& host, const std::string& release, const std::string& bundle, const std::string& identity) {
    const std::string frameworks = bundle + "/Contents/Frameworks";
    TRY_VOID(create_directories(frameworks));
    const std::string framework = frameworks + "/Sparkle.framework";
    // Anything already at that path counts as present, even a dangling link, because link_status
    // does not follow links.
    if (link_status(framework)) return invalid("Bundle already carries a Sparkle framework");
    TRY(run(host, "/usr/bin/ditto", {release + "/Sparkle.framework", framework}));
    // The copy inside the bundle is proved itself, not only the release it came from.
    TRY_VOID(validate_framework(framework));
    // Signing follows signed_code's order, so the four components are signed before the framework
    // that encloses them. The first failure stops the loop and leaves the later pieces unsigned.
    for (const SignedCode& code : signed_code(framework)) TRY_VOID(sign(host, code.path, identity));
    return {};
}

Status sign(Host& host, const std::string& path, const std::string& identity) {
    std::vector<std::string> arguments = code_signing_arguments(path, identity, true);
    // Inserting at end() - 1 puts the option just ahead of the last argument, so the list from
    // code_signing_arguments must not be empty. Preserving entitlements keeps each piece's own,
    // which are what acceptable_entitlements restricts.
    arguments.insert(arguments.end() - 1, "--preserve-metadata=entitlements");
    TRY(run(host, "codesign", std::move(arguments)));
    return {};
}

Status validate_framework(const std::string& framework) {
    const fs::path root(framework);
    const std::string text = TRY(whole_text((root / "Versions/B/Resources/Info.plist").string()));
    // Each pinned key must hold a string equal to its pin. A failure of plist_value, such as a
    // missing key, ends the check with that error.
    for (const auto& [key, pinned] : FRAMEWORK_IDENTITY)
        if (TRY(plist_value(text, key, "string")) != pinned) return invalid("Sparkle framework is not the pinned release");
    if (!is_file((root / "Versions/B/Sparkle").string())) return invalid("Sparkle framework has no binary");
    // link_status only tests that something exists at the path, of any type, a link included.
    for (std::string_view component : COMPONENTS)
        if (!link_status((root / component).string()))
            return invalid(fmt::format("Sparkle framework has no {}", component));
    const std::string current = TRY(link_text((root / "Versions/Current").string()));
    // The link's text must be exactly B. A link to ./B, or an absolute path to the same folder,
    // fails.
    if (current != "B") return invalid("Sparkle framework has an unexpected layout");
    return {};
}

Result<std::vector<fs::path>> universal_binaries(const std::string& bundle) {
    const fs::path framework = fs::path(bundle) / BUNDLED_FRAMEWORK;
    auto info = link_status(framework.string());
    // A missing framework is not an error: the bundle then has no Sparkle executables to report.
    if (!info && info.error() == ENOENT) return std::vector<fs::path>{};
    if (!info) return io_error(framework.string(), info.error());
    // lstat means a symbolic link at the framework path is refused rather than followed.
    if (!S_ISDIR(info->st_mode)) return invalid("Sparkle framework must be a regular bundle directory");
    TRY_VOID(validate_framework(framework.string()));
    const fs::path canonical_framework = TRY(canonical(framework.string()));
    std::vector<fs::path> executables;
    // Executables are checked in EXECUTABLES order, and the first failure ends the whole call.
    for (std::string_view relative : EXECUTABLES)
        executables.push_back(TRY(framework_executable(framework, canonical_framework, relative)));
    return executables;
}

}  // namespace package::macos::sparkle
