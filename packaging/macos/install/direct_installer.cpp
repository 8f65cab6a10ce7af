/*
 * Builds "Install Vesk.app" around an already signed direct-download app and refuses anything that
 * is not the production release. It reads the app's Info.plist, checks its identity and channels,
 * derives the installer's Info.plist from it, and takes a fingerprint of the verified app. It then
 * builds the installer executable and checks that its receipt names the same commit and tree. Next
 * it lays out the bundle, copies the executable, plist, icon and payload, signs the bundle and
 * verifies its designated requirement. The order matters: the fingerprint is taken before signing,
 * so the final comparison catches any change that signing made to the payload or the source app.
 */
#include "packaging/macos/install/direct_installer.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "formats/json.hpp"
#include "packaging/macos/app_inputs.hpp"
#include "packaging/macos/build/universal_build.hpp"
#include "packaging/macos/files.hpp"
#include "packaging/macos/install/installer.hpp"
#include "packaging/macos/plist_dictionary.hpp"
#include "packaging/settings.hpp"

namespace package::macos::direct_installer {

namespace {

namespace fs = std::filesystem;
using formats::plist::Array;
using formats::plist::Dictionary;

// Caps the bytes limited_file may read from the app's Info.plist at 1 MiB (1024 × 1024).
constexpr std::uint64_t INFO_PLIST_LIMIT = 1024 * 1024;

// Each failure has its own message: the file could not be read, its bytes do not parse as a plist,
// or its top-level value is not a dictionary.
Result<Dictionary> app_info(const std::string& app) {
    const auto bytes = limited_file(app + "/Contents/Info.plist", INFO_PLIST_LIMIT);
    if (!bytes) return invalid(fmt::format("Installer payload metadata is unreadable: {}", bytes.error().text()));
    const auto value = formats::plist::parse(*bytes);
    if (!value) return invalid(fmt::format("Installer payload metadata is unreadable: {}", value.error()));
    const Dictionary* top = value->as_dictionary();
    if (!top) return invalid("Installer payload metadata is invalid");
    return *top;
}

// Each of the three keys must hold a string equal to its wanted value. A missing or non-string key
// fails with metadata's "has no" message through TRY, and a differing value fails with the
// production message.
Status production(const Dictionary& info) {
    const std::pair<std::string_view, std::string_view> required[] = {
        {"CFBundleIdentifier", settings::DIRECT_APP_IDENTIFIER},
        {"VeskTelemetryChannel", "release"},
        {"VeskDistributionChannel", "direct"},
    };
    for (const auto& [key, wanted] : required)
        if (TRY(metadata(info, key)) != wanted) return invalid("Installer requires the production Rust Mac app");
    return {};
}

// Starts from installer_identity and adds the rest. The app's version and build appear twice: once
// as the installer's own bundle version, and once in the VeskInstaller keys that name the one
// release it may install. The architecture list is fixed to arm64 whatever scope the executable is
// built for.
Result<Dictionary> installer_info(const Dictionary& app) {
    const std::string version = TRY(metadata(app, "CFBundleShortVersionString"));
    const std::string build = TRY(metadata(app, "CFBundleVersion"));
    Dictionary info = installer_identity();
    info.insert("CFBundleIconFile", "Vesk.icns");
    info.insert("LSMinimumSystemVersion", "14.0");
    info.insert("CFBundleShortVersionString", version);
    info.insert("CFBundleVersion", build);
    info.insert("VeskInstallerBundleIdentifier", std::string(settings::DIRECT_APP_IDENTIFIER));
    info.insert("VeskInstallerAppVersion", version);
    info.insert("VeskInstallerBuildNumber", build);
    info.insert("VeskInstallerSourceCommit", TRY(metadata(app, "VeskSourceCommit")));
    info.insert("VeskInstallerSourceTree", TRY(metadata(app, "VeskSourceTree")));
    info.insert("NSHighResolutionCapable", true);
    info.insert("VeskInstallerArchitectures", Array{"arm64"});
    return info;
}

// A directory that already exists is not an error. Any other failure becomes an io_error naming
// the path.
Status create_directories_at(const std::string& path) {
    std::error_code error;
    fs::create_directories(path, error);
    if (error) return io_error(path, error.value());
    return {};
}

}  // namespace

// The shared head of every installer Info.plist; installer_info adds the release-specific keys to
// it.
Dictionary installer_identity() {
    Dictionary info;
    info.insert("CFBundleIdentifier", std::string(settings::INSTALLER_IDENTIFIER));
    info.insert("CFBundleName", "Install Vesk");
    info.insert("CFBundleDisplayName", "Install Vesk");
    info.insert("CFBundleExecutable", "VeskInstaller");
    info.insert("CFBundlePackageType", "APPL");
    info.insert("CFBundleInfoDictionaryVersion", "6.0");
    return info;
}

// copy_file with default options fails if `copy` already exists. The mode is masked with 07777 so
// only permission, setuid, setgid and sticky bits are applied. The two digests must agree, so a
// built file that changes between the copy and the hashing is refused.
Status copy_executable(const std::string& built, const std::string& copy) {
    std::error_code error;
    fs::copy_file(built, copy, error);
    if (error) return io_error(copy, error.value());
    struct stat info {};
    if (stat(built.c_str(), &info) != 0) return io_error(built, errno);
    if (chmod(copy.c_str(), info.st_mode & 07777) != 0) return io_error(copy, errno);
    if (TRY(sparkle::digest(built)) != TRY(sparkle::digest(copy))) return invalid("Installer executable changed during copy");
    return {};
}

// A missing commit has its own message. A missing tree, or either value differing, is reported as
// a source mismatch.
Status same_source(const nlohmann::json& receipt, const std::string& commit, const std::string& tree) {
    const auto built_commit = formats::json::string_member(receipt, "source_commit");
    if (!built_commit) return invalid("Installer has no source commit");
    const auto built_tree = formats::json::string_member(receipt, "source_tree");
    if (!built_tree || *built_commit != commit || *built_tree != tree)
        return invalid("Installer and app were built from different source");
    return {};
}

// Combines the installer identifier and team identifier from settings with a required certificate
// field. build passes this same text to codesign --verify -R.
std::string requirement() {
    return fmt::format(
        "=anchor apple generic and identifier \"{}\" and certificate leaf[subject.OU] = \"{}\" and certificate "
        "leaf[field.1.2.840.113635.100.6.1.13] exists",
        settings::INSTALLER_IDENTIFIER, settings::TEAM_IDENTIFIER);
}

// An absent key and a non-string value both give the same "has no {key}" error.
Result<std::string> metadata(const Dictionary& info, std::string_view key) {
    const formats::plist::Value* value = info.find(key);
    const std::string* text = value ? value->as_string() : nullptr;
    if (!text) return invalid(fmt::format("Installer payload has no {}", key));
    return *text;
}

Result<std::string> build(Host& host, const std::string& root, const BuildSettings& settings, const std::string& app,
                          const std::string& output, Scope scope) {
    // Checked first, so without a Developer ID nothing is read or built.
    if (!settings.developer_id) return invalid("Installer requires a Developer ID signing identity");
    const Dictionary app_metadata = TRY(app_info(app));
    TRY_VOID(production(app_metadata));
    std::string version = TRY(metadata(app_metadata, "CFBundleShortVersionString"));
    std::string build_number = TRY(metadata(app_metadata, "CFBundleVersion"));
    const std::string commit = TRY(metadata(app_metadata, "VeskSourceCommit"));
    const std::string tree = TRY(metadata(app_metadata, "VeskSourceTree"));
    // The expected release carries the app's version, build, commit and tree with arm64 only; the
    // direct app identifier is added next.
    installer::Expected expected =
        TRY(installer::Expected::create(std::move(version), std::move(build_number), commit, tree, {"arm64"}));
    expected = TRY(installer::Expected::with_identifier(std::move(expected), std::string(settings::DIRECT_APP_IDENTIFIER)));
    const Dictionary info = TRY(installer_info(app_metadata));
    // Fingerprint of the app as verified before any signing. The loop at the end compares both
    // copies against it.
    const std::string fingerprint = TRY(installer::verified_app(host, app, expected));

    const universal::InstallerBuild installer =
        TRY(universal::build_installer(host, root, settings.target, scope));
    // Refuses an installer whose build receipt names a different commit or tree than the app's
    // Info.plist.
    TRY_VOID(same_source(installer.receipt, commit, tree));

    const std::string bundle = (fs::path(output) / BUNDLE_NAME).string();
    TRY_VOID(create_directories_at(bundle + "/Contents/Resources"));
    TRY_VOID(create_directories_at(bundle + "/Contents/MacOS"));
    // Fails if the bundle already holds an executable, because copy_executable will not overwrite.
    TRY_VOID(copy_executable(installer.executable, bundle + "/Contents/MacOS/VeskInstaller"));
    if (auto written = replacement::write_plist(bundle + "/Contents/Info.plist", info); !written)
        return invalid(fmt::format("Installer metadata could not be written: {}", written.error().text()));
    TRY_VOID(write_new(bundle + "/Contents/Resources/Vesk.icns", app_inputs::icon()));
    const std::string payload = bundle + "/Contents/Resources/Vesk.app";
    // ditto copies the app into the bundle's resources as the payload.
    TRY(run(host, "/usr/bin/ditto", {app, payload}));
    // The outer bundle is signed only after the executable, plist, icon and payload are in place,
    // so the signature covers all of them; hardened runtime and a timestamp are requested.
    TRY(run(host, "/usr/bin/codesign",
            {"--force", "--sign", *settings.developer_id, "--options", "runtime", "--timestamp", bundle}));
    // Deep, strict verification against the designated requirement built by requirement().
    TRY(run(host, "/usr/bin/codesign", {"--verify", "--deep", "--strict", "-R", requirement(), bundle}));
    // Both the embedded payload and the source app must still verify with the original
    // fingerprint. Otherwise signing altered the payload or the source app.
    for (const std::string& copy : {payload, app})
        if (TRY(installer::verified_app(host, copy, expected)) != fingerprint)
            return invalid("Signing the installer changed the Sparkle app payload");
    return bundle;
}

}  // namespace package::macos::direct_installer
