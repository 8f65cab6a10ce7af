/*
 * Builds the distribution output next to an app bundle: a package for the store channel, otherwise
 * a signed disk image of an installer app that carries a copy of the bundle. The image path works
 * in a per-process scratch directory, prepares notarization, builds and proves the installer
 * helper, signs and re-verifies everything, and only then hard-links the staged image to the final
 * name. Payload seals taken before signing must still match afterwards, in both the copy and the
 * source bundle.
 */
#include "packaging/macos/replacement/artifact.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "packaging/macos/app_inputs.hpp"
#include "packaging/macos/build/universal.hpp"
#include "packaging/macos/build/universal_build.hpp"
#include "packaging/macos/bundle_safety.hpp"
#include "packaging/macos/bundle_seal.hpp"
#include "packaging/macos/files.hpp"
#include "packaging/macos/install/direct_installer.hpp"
#include "packaging/macos/install/installer_app.hpp"
#include "packaging/macos/plist_dictionary.hpp"
#include "packaging/macos/replacement/metadata.hpp"
#include "packaging/macos/replacement/notarization.hpp"
#include "packaging/macos/replacement/release_gates.hpp"
#include "packaging/macos/replacement/store_package.hpp"
#include "packaging/macos/signing/entitlements.hpp"
#include "packaging/macos/signing/release_signature.hpp"
#include "packaging/macos/signing/runtime_closure.hpp"
#include "packaging/macos/signing/signing_input.hpp"
#include "packaging/macos/signing/sparkle.hpp"
#include "packaging/macos/update/disk_image.hpp"
#include "packaging/settings.hpp"

namespace package::macos::replacement {

namespace {

namespace fs = std::filesystem;
using formats::json::Value;
using formats::plist::Dictionary;

constexpr std::uint64_t INFO_PLIST_LIMIT = 262'144;

Result<Dictionary> info_plist(const std::string& app) {
    // Reads through limited_file with a 256 KiB cap and accepts any plist form; a larger file or a
    // non-dictionary top fails.
    return dictionary(TRY(limited_file(app + "/Contents/Info.plist", INFO_PLIST_LIMIT)));
}

bool string_is(const Dictionary& info, std::string_view key, std::string_view expected) {
    const formats::plist::Value* value = info.find(key);
    return value && value->as_string() && *value->as_string() == expected;
}

Status make_directory(const std::string& path) {
    // Fails when the path already exists (EEXIST), so each scratch or image folder is freshly
    // created; mode 0777 is narrowed by the process umask.
    if (::mkdir(path.c_str(), 0777) != 0) return io_error(path, errno);
    return {};
}

std::vector<Architecture> architectures(bool universal) {
    if (universal) return {Architecture::arm64, Architecture::x86_64};
    return {Architecture::arm64};
}

Status prove_executable(Host& host, const std::string& executable, const Manifest& manifest,
                        const std::string& source_tree, bool universal) {
    for (Architecture architecture : architectures(universal)) {
        // Each slice reports its provenance, which must name the manifest's source commit and this
        // source tree for that architecture.
        const auto value = TRY(universal::executable_proof(host, executable, architecture, "--packager-provenance"));
        TRY_VOID(universal::proof(value, manifest.source_commit, source_tree, architecture, true));
    }
    return {};
}

bool has_line(const std::vector<std::string_view>& lines, std::string_view exact) {
    return std::ranges::find(lines, exact) != lines.end();
}

Value helper_provenance_of(const Value& receipt) {
    const Value* slices = formats::json::array_member(receipt, "slices");
    // Only the first slice's provenance is used; missing slices, an empty array or a slice without
    // provenance give JSON null.
    if (!slices || slices->empty()) return nullptr;
    const Value* provenance = formats::json::member((*slices)[0], "provenance");
    return provenance ? *provenance : Value(nullptr);
}

}  // namespace

InstallerScratch::~InstallerScratch() {
    // A destructor cannot return a failure, so a scratch that could not be cleaned is reported on
    // standard error and left in place.
    if (const Status cleaned = cleanup(path_); !cleaned)
        std::fprintf(stderr, "%s\n",
                     fmt::format("Installer scratch preserved at {}: {}", path_, cleaned.error().text()).c_str());
}

Status InstallerScratch::cleanup(const std::string& path) {
    struct stat status {};
    // A path lstat cannot see counts as cleaned, so the explicit call in artifact followed by the
    // destructor's call both succeed.
    if (::lstat(path.c_str(), &status) != 0) return {};
    // ensure_idle must pass before anything is deleted; its failure is returned as is.
    TRY_VOID(bundle_safety::ensure_idle(path));
    std::error_code error;
    fs::remove_all(path, error);
    if (error) return io_error(path, error.value());
    return {};
}

Dictionary installer_metadata(const Manifest& manifest, const std::string& source_tree, bool universal) {
    // Starts from the installer identity keys; version, build, commit and tree are stored under
    // both installer and general names. The result is written and later compared with the signed
    // Info.plist.
    Dictionary info = direct_installer::installer_identity();
    info.insert("CFBundleShortVersionString", manifest.version);
    info.insert("CFBundleVersion", manifest.build);
    info.insert("CFBundleIconFile", "Vesk.icns");
    info.insert("LSMinimumSystemVersion", "14.0");
    info.insert("VeskInstallerAppVersion", manifest.version);
    info.insert("VeskInstallerBuildNumber", manifest.build);
    info.insert("VeskInstallerSourceCommit", manifest.source_commit);
    info.insert("VeskInstallerSourceTree", source_tree);
    info.insert("VeskSourceCommit", manifest.source_commit);
    info.insert("VeskSourceTree", source_tree);
    info.insert("NSHighResolutionCapable", true);
    replacement_metadata::architecture_scope(info, universal);
    info.insert("VeskInstallerArchitectures",
                universal ? replacement_metadata::strings({"arm64", "x86_64"}) : replacement_metadata::strings({"arm64"}));
    return info;
}

Result<std::vector<std::string>> payload_seal(const std::string& bundle) {
    std::vector<std::string> digests;
    // Digests of four fixed files in this order, so comparing two vectors detects a change to any
    // one of them.
    for (std::string_view file : {"Contents/MacOS/vesk", "Contents/Info.plist", "Contents/_CodeSignature/CodeResources",
                                  "Contents/embedded.provisionprofile"})
        digests.push_back(TRY(sparkle::digest(fmt::format("{}/{}", bundle, file))));
    return digests;
}

Status verify_installer(Host& host, const std::string& installer, const Manifest& manifest, const std::string& scratch,
                        bool universal) {
    // After the signature check, each architecture's display output from the helper invocation
    // must contain exactly the configured Identifier= line and some secure-timestamp line.
    TRY_VOID(verify_signature(host, installer, manifest, false, LeafOptions{scratch, universal}));
    const std::string identifier = fmt::format("Identifier={}", settings::INSTALLER_IDENTIFIER);
    for (Architecture architecture : architectures(universal)) {
        const std::string shown =
            TRY(host.run(installer_app::helper_invocation({"-dvvv", "--arch", std::string(name(architecture)), installer})));
        const auto lines = output_lines(shown);
        if (!has_line(lines, identifier) || !std::ranges::any_of(lines, disk_image::secure_timestamp))
            return invalid("Installer helper has an unexpected identity or no secure timestamp");
    }
    return {};
}

Status disk_image(Host& host, const std::string& source, const Manifest& manifest, const std::string& image,
                  const std::string& scratch) {
    // The image is created from the folder, signed with the manifest certificate and a timestamp,
    // then verified by codesign and hdiutil before its details are read.
    TRY(run(host, "/usr/bin/hdiutil",
            {"create", "-fs", "HFS+", "-format", "UDZO", "-volname", "Vesk", "-srcfolder", source, image}));
    TRY(run(host, "/usr/bin/codesign", {"--force", "--sign", manifest.certificate_sha1, "--timestamp", image}));
    TRY(run(host, "/usr/bin/codesign", {"--verify", "--strict", image}));
    TRY(run(host, "/usr/bin/hdiutil", {"verify", image}));
    const std::string shown = TRY(host.run(installer_app::helper_invocation({"-dvv", image})));
    const auto lines = output_lines(shown);
    const bool team = has_line(lines, fmt::format("TeamIdentifier={}", settings::TEAM_IDENTIFIER));
    const bool authority = std::ranges::any_of(
        lines, [](std::string_view line) { return line.starts_with("Authority=Developer ID Application:"); });
    // Needs the exact team line, a Developer ID Application authority line and a secure timestamp,
    // then a leaf-slice check with no architecture.
    if (!team || !authority || !std::ranges::any_of(lines, disk_image::secure_timestamp))
        return invalid("Disk image signature needs the native Developer ID team and secure timestamp");
    return verify_leaf_slice(host, image, manifest.certificate_sha1, scratch, std::nullopt);
}

Result<std::string> installer_bundle(Host& host, const std::string& bundle, const Manifest& manifest,
                                     const std::string& executable, const Value& helper_provenance_value,
                                     const std::string& scratch, bool universal) {
    const Dictionary payload_info = TRY(info_plist(bundle));
    // The payload must carry the store app identifier and the manifest's version, build and commit
    // before anything is copied or signed.
    if (!string_is(payload_info, "CFBundleIdentifier", settings::STORE_APP_IDENTIFIER) ||
        !string_is(payload_info, "CFBundleShortVersionString", manifest.version) ||
        !string_is(payload_info, "CFBundleVersion", manifest.build) ||
        !string_is(payload_info, "VeskGitCommit", manifest.source_commit))
        return invalid("Installer payload metadata does not match signed expectations");
    const formats::plist::Value* tree_value = payload_info.find("VeskSourceTree");
    if (!tree_value || !tree_value->as_string()) return invalid("Installer payload has no source tree");
    const std::string source_tree = *tree_value->as_string();
    TRY_VOID(helper_provenance(helper_provenance_value, manifest.source_commit, source_tree));

    // Both seals come from the source bundle before copying and signing, so later checks catch any
    // change that ditto or codesign makes to either the copy or the original.
    const std::vector<std::string> recorded_payload_seal = TRY(payload_seal(bundle));
    const payload_manifest::BundleSeal recorded_seal = TRY(payload_manifest::seal(bundle));

    const std::string image_folder = scratch + "/installer-image";
    TRY_VOID(make_directory(image_folder));
    const std::string installer = image_folder + "/" + std::string(direct_installer::BUNDLE_NAME);
    TRY_VOID(create_directories(installer + "/Contents/MacOS"));
    TRY_VOID(create_directories(installer + "/Contents/Resources"));
    const std::string copy = installer + "/Contents/MacOS/VeskInstaller";
    TRY_VOID(direct_installer::copy_executable(executable, copy));
    // The copied helper is proven and its runtime scope checked both before and after signing, so
    // signing cannot alter what was proven.
    TRY_VOID(prove_executable(host, copy, manifest, source_tree, universal));
    TRY_VOID(helper_runtime_scope(host, copy, universal));
    TRY_VOID(write_new(installer + "/Contents/Resources/Vesk.icns", app_inputs::icon()));
    const Dictionary written = installer_metadata(manifest, source_tree, universal);
    TRY_VOID(write_plist(installer + "/Contents/Info.plist", written));
    const std::string payload = installer + "/Contents/Resources/Vesk.app";
    TRY(run(host, "/usr/bin/ditto", {bundle, payload}));
    const std::string entitlements = scratch + "/installer.entitlements";
    // The installer is signed with an empty entitlements dictionary kept in the scratch directory.
    TRY_VOID(write_plist(entitlements, Dictionary{}));

    std::vector<std::string> signing = {"--entitlements", entitlements};
    for (std::string& argument : code_signing_arguments(installer, manifest.certificate_sha1, true))
        signing.push_back(std::move(argument));
    TRY(run(host, "/usr/bin/codesign", std::move(signing)));

    TRY_VOID(verify_installer(host, installer, manifest, scratch, universal));
    TRY_VOID(verify_signature(host, payload, manifest, true, LeafOptions{scratch, universal}));
    TRY_VOID(helper_runtime_scope(host, copy, universal));
    TRY_VOID(universal::verify_scope(host, payload, universal));
    TRY_VOID(prove_executable(host, copy, manifest, source_tree, universal));
    TRY_VOID(recorded_seal.verify(payload));
    TRY_VOID(recorded_seal.verify(bundle));
    // Re-reads the signed installer's Info.plist, so any key that signing added, dropped or
    // changed fails the build.
    if (!(TRY(info_plist(installer)) == written)) return invalid("Signing changed the installer expectations");
    // The copy and the source bundle must both still give the digests recorded before signing.
    if (TRY(payload_seal(payload)) != recorded_payload_seal || TRY(payload_seal(bundle)) != recorded_payload_seal)
        return invalid("Signing the installer changed the verified payload");
    // The folder, not the installer bundle inside it, becomes the disk image's source.
    return image_folder;
}

Result<Artifact> artifact(Host& host, const std::string& bundle, const Manifest& manifest,
                          const InstallerInputs& inputs) {
    const fs::path parent_path = fs::path(bundle).parent_path();
    if (parent_path.empty()) return invalid("Bundle has no parent");
    const std::string parent = parent_path.string();
    const bool store = manifest.channel == DistributionChannel::store;
    const std::string output = parent + (store ? "/Vesk.pkg" : "/Vesk.dmg");
    struct stat existing {};
    // An existing entry at the output name, followed through links by stat, stops the build before
    // any work.
    if (::stat(output.c_str(), &existing) == 0) return invalid("Distribution output already exists");

    if (store) {
        // This channel needs the separate installer certificate and returns neither a helper
        // receipt nor a notarization record.
        if (!manifest.installer_certificate_sha1) return invalid("Installer identity missing");
        TRY_VOID(store_package::build(host, bundle, output, *manifest.installer_certificate_sha1, parent));
        return Artifact{output, std::nullopt, std::nullopt};
    }

    // The process id in the name stops concurrent runs beside the same bundle from sharing a
    // scratch; make_directory still fails if the name exists.
    const std::string scratch_path = fmt::format("{}/replacement-image-{}", parent, ::getpid());
    TRY_VOID(make_directory(scratch_path));
    // Created right after the directory, so every later failure return removes the scratch through
    // the destructor.
    const InstallerScratch scratch(scratch_path);
    const std::string staging = scratch_path + "/Vesk.dmg";
    const Scope scope = inputs.universal ? Scope::universal : Scope::arm64;

    const notarization::Prepared prepared =
        TRY(notarization::prepare(host, bundle, manifest, {inputs.source_tree, scope}, scratch_path));
    universal::InstallerBuild installer =
        TRY(universal::build_installer(host, inputs.project_root, inputs.build_directory, scope));
    const Value provenance = helper_provenance_of(installer.receipt);
    const std::string image_folder =
        TRY(installer_bundle(host, bundle, manifest, installer.executable, provenance, scratch_path, inputs.universal));
    Value helper = installer.receipt;
    // The receipt gains the digest of the helper as signed inside the installer, not the digest of
    // the unsigned build output.
    helper["signed_executable_sha256"] =
        TRY(sparkle::digest(image_folder + "/" + std::string(direct_installer::BUNDLE_NAME) +
                            "/Contents/MacOS/VeskInstaller"));
    TRY_VOID(disk_image(host, image_folder, manifest, staging, scratch_path));
    // The notarization record is published only after the disk image has passed every check.
    Value notarization_record = TRY(prepared.publish(parent));
    // A hard link, unlike rename, fails if the output appeared after the earlier check, so an
    // existing file is never replaced.
    if (::link(staging.c_str(), output.c_str()) != 0) return io_error(output, errno);
    // A cleanup failure goes to the caller; after a success the destructor finds nothing left to
    // remove.
    TRY_VOID(InstallerScratch::cleanup(scratch_path));
    return Artifact{output, std::move(helper), std::move(notarization_record)};
}

}  // namespace package::macos::replacement
