/*
 * Builds and signs a development test app of one of two kinds from a JSON manifest. `build` first
 * gates the environment and reads the manifest through `read_input`. It checks that the checkout
 * is clean at the manifest's commit and tree, makes new directories and validates the provisioning
 * profile, identity and certificate. It then runs cargo and confirms that the source is unchanged
 * and that the binary reports the same provenance. `assemble` lays out the bundle, signs it and
 * calls `verify`, and a receipt is written to the output directory and its path printed. `Kind`
 * chooses identifiers, names, Info.plist keys, cargo arguments and binary path throughout.
 */
#include "packaging/macos/replacement/test_apps.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "formats/digest.hpp"
#include "packaging/macos/environment_lookup.hpp"
#include "packaging/macos/files.hpp"
#include "packaging/macos/plist_dictionary.hpp"
#include "packaging/macos/plist_text.hpp"
#include "packaging/macos/replacement/metadata.hpp"
#include "packaging/macos/replacement/release_gates.hpp"
#include "packaging/macos/signing/entitlements.hpp"
#include "packaging/macos/signing/release_checks.hpp"
#include "packaging/macos/signing/release_signature.hpp"
#include "packaging/macos/signing/runtime_closure.hpp"
#include "packaging/macos/source_state.hpp"
#include "packaging/settings.hpp"

namespace package::macos::test_app {

namespace {

namespace json = formats::json;
using formats::plist::Array;
using formats::plist::Dictionary;

// Byte caps for reading the manifest, the provisioning profile and the signed Info.plist; each
// read goes through `limited_file`.
constexpr std::uint64_t MANIFEST_LIMIT = 65'536;
constexpr std::uint64_t PROFILE_LIMIT = 2'097'152;
constexpr std::uint64_t INFO_LIMIT = 262'144;
constexpr std::string_view NOT_EXACT = "Fixture binary must come from the exact clean source";
constexpr std::string_view NOT_AUTHORIZED = "Profile does not authorize the isolated fixture identity";
constexpr std::string_view CHANGED = "Fixture metadata changed while signing";

bool credential(Kind kind) { return kind == Kind::credential; }

// The display name also names the bundle directory in `bundle_path`.
std::string_view display_name(Kind kind) {
    return credential(kind) ? "Vesk Credential Fixture" : "Vesk Permission Fixture";
}

std::string bundle_path(Kind kind, const Input& input) {
    return fmt::format("{}/{}.app", input.output_directory, display_name(kind));
}

// The team-prefixed identifier that the profile must authorize and that the signing entitlements
// carry.
std::string application_identifier(Kind kind) {
    return fmt::format("{}.{}", settings::TEAM_IDENTIFIER, identifier(kind));
}

// Absolute, and no component is "..".
bool plain_absolute(std::string_view path) {
    // Walks every component between slashes, including empty ones from doubled slashes. "/a/../b"
    // is refused while "/a/..b" passes. Because the loop runs until start passes the end, a final
    // "..", as in "/a/..", is checked too.
    if (!path.starts_with('/')) return false;
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t slash = std::min(path.find('/', start), path.size());
        if (path.substr(start, slash - start) == "..") return false;
        start = slash + 1;
    }
    return true;
}

// The path without its last component; none for "/" (or a path of slashes alone).
std::optional<std::string> parent_of(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // For example, "/x/out/" loses its trailing slash and gives "/x", "/out" gives "/", and a path
    // with no slash gives none.
    const std::size_t slash = path.rfind('/');
    if (path == "/" || slash == std::string::npos) return std::nullopt;
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// `path` is `base` or lies below it, by whole components.
bool within(std::string_view path, std::string_view base) {
    while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
    if (base == "/") return path.starts_with('/');
    // Whole components only, so "/x/out2" is not within "/x/out" because the next character must
    // be '/'. A base of "/" accepts any absolute path.
    return path == base || (path.starts_with(base) && path.size() > base.size() && path[base.size()] == '/');
}

// The path lexically normal and without a trailing slash, so that "/x/out/" and "/x/./out" compare
// as "/x/out".
std::string normal(const std::string& path) {
    std::string result = std::filesystem::path(path).lexically_normal().string();
    while (result.size() > 1 && result.back() == '/') result.pop_back();
    return result;
}

// Any entry, a final link followed.
bool exists(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

Status make_directory(const std::string& path) {
    // mkdir refuses an existing path, so a directory that appeared after `new_directories` is not
    // reused. The 0777 mode is narrowed by the umask.
    if (::mkdir(path.c_str(), 0777) != 0) return io_error(path, errno);
    return {};
}

Result<Input> read_input(Kind kind, std::string_view bytes) {
    const auto document = json::parse(bytes);
    if (!document) return invalid(fmt::format("Invalid fixture manifest: {}", document.error().text));
    // Every hash is read before any is judged, and so are the paths.
    std::string commit = TRY(replacement::text(*document, "source_commit"));
    std::string tree = TRY(replacement::text(*document, "source_tree"));
    std::string sha1 = TRY(replacement::text(*document, "certificate_sha1"));
    if (!replacement::hex40(commit) || !replacement::hex40(tree) || !replacement::hex40(sha1))
        return invalid("Fixture requires exact source, tree and certificate hashes");
    std::string profile = TRY(replacement::text(*document, "profile"));
    std::string output = TRY(replacement::text(*document, "output_directory"));
    // Only the credential kind reads a build directory. The permission kind derives one inside the
    // new output directory, so its path needs no separate check.
    std::string build = credential(kind) ? TRY(replacement::text(*document, "build_directory")) : output + "/build";
    if (!plain_absolute(profile) || !plain_absolute(output) || (credential(kind) && !plain_absolute(build)))
        return invalid("Fixture paths must be absolute without traversal");
    Input input;
    // The version, build number, channel, telemetry and marketing policy are fixed for both kinds;
    // only the hashes and paths come from the manifest.
    input.manifest.version = "1.0.0";
    input.manifest.build = "1";
    input.manifest.source_commit = std::move(commit);
    // Only the certificate hash is upper-cased; the commit and tree are kept as written and
    // compared exactly by `provenance`.
    input.manifest.certificate_sha1 = replacement::upper(std::move(sha1));
    input.manifest.profile = std::move(profile);
    input.manifest.marketing_policy = replacement::MarketingPolicy::disabled;
    input.manifest.channel = replacement::DistributionChannel::development;
    input.manifest.telemetry_channel = replacement::TelemetryChannel::dev;
    input.source_tree = std::move(tree);
    input.output_directory = std::move(output);
    input.build_directory = std::move(build);
    return input;
}

// Steps 12 and 13: both directories new, outside the checkout, the build one outside the output.
Status new_directories(Kind kind, const Input& input, const std::string& root) {
    // The output's parent must already exist for canonical to succeed, while the output itself
    // must not exist.
    const auto output_parent = parent_of(input.output_directory);
    if (!output_parent) return invalid("Fixture output has no parent");
    if (within(TRY(canonical(*output_parent)), root) || exists(input.output_directory))
        return invalid("Fixture output must be new and outside the source checkout");
    // The permission kind's build directory lies inside the output just checked, so nothing more
    // is needed.
    if (!credential(kind)) return {};
    const auto build_parent = parent_of(input.build_directory);
    if (!build_parent) return invalid("Fixture build directory has no parent");
    const std::string parent = TRY(canonical(*build_parent));
    const std::string output = normal(input.output_directory);
    // The build directory's parent must be outside both the checkout and the output. Comparing
    // normal forms refuses a build path such as "/x/out/" when the output is "/x/out".
    if (within(parent, root) || within(parent, output) || normal(input.build_directory) == output ||
        exists(input.build_directory))
        return invalid("Fixture build directory must be new and outside source and output");
    return {};
}

// The credential build is offline, single-job, for the host target and without release debug info.
// The permission build targets aarch64-apple-darwin explicitly. Both set a deployment target of
// 14.0.
Invocation cargo(Kind kind, const std::string& root, const Input& input) {
    Invocation invocation;
    invocation.program = "cargo";
    const std::string manifest = root + "/Cargo.toml";
    if (credential(kind)) {
        invocation.arguments = {"build", "--locked", "--offline", "--jobs", "1", "--release", "--manifest-path", manifest,
                                "-p", "vesk-package", "--features", "credential-fixture", "--bin", "credential-fixture",
                                "--target-dir", input.build_directory};
        invocation.environment = {{"MACOSX_DEPLOYMENT_TARGET", "14.0"}, {"CARGO_PROFILE_RELEASE_DEBUG", "0"}};
    } else {
        invocation.arguments = {"build", "--locked", "--release", "--manifest-path", manifest, "-p", "vesk-package",
                                "--bin", "parity-fixture", "--target", "aarch64-apple-darwin", "--target-dir",
                                input.build_directory};
        invocation.environment = {{"MACOSX_DEPLOYMENT_TARGET", "14.0"}};
    }
    return invocation;
}

// Cargo places output under target-dir/release for a host build and under
// target-dir/<triple>/release when `--target` is given. These two paths follow the arguments in
// `cargo`.
std::string fixture_binary(Kind kind, const Input& input) {
    return input.build_directory +
           (credential(kind) ? "/release/credential-fixture" : "/aarch64-apple-darwin/release/parity-fixture");
}

// The binary's `--provenance` answer is parsed here; a parse failure becomes an invalid error
// carrying the parser's text.
Result<json::Value> reported_provenance(std::string_view output) {
    auto value = json::parse(output);
    if (!value) return invalid(fmt::format("Invalid fixture provenance: {}", value.error().text));
    return std::move(*value);
}

// Contents and permission bits; every failure is an Io error naming the copy.
Status copy_executable(const std::string& from, const std::string& to) {
    // The source's mode is read before writing, and chmod runs afterwards. That makes the copy's
    // permission bits (setuid, setgid and sticky included) match the source regardless of the
    // umask.
    const auto bytes = whole_file(from);
    if (!bytes) return std::unexpected(PackageError::io(to, bytes.error().io_error()));
    struct stat status {};
    if (::stat(from.c_str(), &status) != 0) return io_error(to, errno);
    TRY_VOID(write_whole(to, *bytes));
    if (::chmod(to.c_str(), status.st_mode & 07777) != 0) return io_error(to, errno);
    return {};
}

Result<std::string> receipt(Kind kind, const Input& input, const std::string& bundle, const SourceState& source,
                            std::string_view profile) {
    // The executable and Info.plist digests are taken from the signed bundle, so they describe the
    // files as they were after `assemble` verified them.
    json::Value value = json::Value::object();
    value["bundle"] = bundle;
    value["bundle_identifier"] = identifier(kind);
    value["certificate_sha1"] = input.manifest.certificate_sha1;
    value["distribution"] = "development-fixture";
    value["executable_sha256"] = TRY(sparkle::digest(bundle + "/Contents/MacOS/parity-fixture"));
    value["info_sha256"] = TRY(sparkle::digest(bundle + "/Contents/Info.plist"));
    value["native_identity_access"] = "not_requested";
    value["notarized"] = false;
    value["os_probe"] = "not_run";
    // The bytes the app embeds, not the file read again: a profile replaced meanwhile would
    // leave a receipt that does not describe the app.
    value["profile_sha256"] = formats::digest::sha256_hex(profile);
    value["source_clean"] = true;
    value["source_commit"] = source.commit;
    value["source_tree"] = input.source_tree;
    value["team"] = settings::TEAM_IDENTIFIER;
    value["telemetry"] = "disabled";
    auto text = json::pretty(value);
    if (!text) return invalid(text.error());
    return std::move(*text);
}

}  // namespace

// Both kinds use the executable name "parity-fixture"; only the identifier suffix and the display
// name tell them apart.
std::string identifier(Kind kind) {
    return fmt::format("{}{}", settings::STORE_APP_IDENTIFIER,
                       credential(kind) ? ".parity07-credentials-fixture" : ".parity12-fixture");
}

Dictionary info(Kind kind, const Input& input) {
    Dictionary plist;
    // The credential kind gets a minimal hand-built plist with a minimum system of 14.0. The
    // permission kind starts from the release metadata for the store identifier, narrows the
    // architecture scope, removes five keys and then replaces the identifier.
    if (credential(kind)) {
        plist.set("CFBundleIdentifier", identifier(kind));
        plist.set("CFBundlePackageType", "APPL");
        plist.set("CFBundleShortVersionString", "1.0.0");
        plist.set("CFBundleVersion", "1");
        plist.set("LSMinimumSystemVersion", "14.0");
    } else {
        // metadata cannot refuse the store identifier.
        (void)replacement_metadata::metadata(plist, settings::STORE_APP_IDENTIFIER, "1.0.0", "1");
        replacement_metadata::architecture_scope(plist, false);
        for (std::string_view key : {"CFBundleURLTypes", "UTImportedTypeDeclarations", "NSBonjourServices",
                                     "NSUserActivityTypes", "NSAppleEventsUsageDescription"})
            plist.swap_remove(key);
        plist.set("CFBundleIdentifier", identifier(kind));
    }
    // These keys are set after either branch, so they override any value the metadata wrote for
    // the same key.
    plist.set("CFBundleExecutable", "parity-fixture");
    plist.set("CFBundleName", std::string(display_name(kind)));
    plist.set("CFBundleDisplayName", std::string(display_name(kind)));
    plist.set("VeskSourceCommit", input.manifest.source_commit);
    plist.set("VeskSourceTree", input.source_tree);
    plist.set("VeskGitCommit", input.manifest.source_commit);
    plist.set("VeskTelemetryChannel", "dev");
    plist.set("LSUIElement", true);
    plist.set("VeskLoginItemRegistrationAllowed", false);
    return plist;
}

// The same dictionary is written for signing and later compared with what codesign reports, so any
// change here moves both sides together.
Dictionary entitlements(Kind kind) {
    const std::string application = application_identifier(kind);
    Dictionary dictionary;
    dictionary.insert("com.apple.security.app-sandbox", true);
    dictionary.insert("com.apple.developer.team-identifier", std::string(settings::TEAM_IDENTIFIER));
    dictionary.insert("com.apple.application-identifier", application);
    dictionary.insert("keychain-access-groups", Array{application});
    return dictionary;
}

// Used twice: once against the commit, tree and clean state read from git, and once against the
// built binary's own report. `clean` must be exactly true.
Status provenance(const json::Value& observed, const Input& input) {
    if (json::string_member(observed, "commit") != input.manifest.source_commit ||
        json::string_member(observed, "tree") != input.source_tree || json::bool_member(observed, "clean") != true)
        return invalid(std::string(NOT_EXACT));
    return {};
}

// The profile's application-identifier entitlement must be a string matching the team-prefixed
// identifier. At least one keychain access group must match it as well.
Status profile_identity(Kind kind, const Dictionary& profile) {
    const formats::plist::Value* granted = profile.find("Entitlements");
    if (!granted || !granted->as_dictionary()) return invalid("Fixture profile entitlements missing");
    const Dictionary& entitled = *granted->as_dictionary();
    const std::string application = application_identifier(kind);
    const formats::plist::Value* identifier_value = entitled.find("com.apple.application-identifier");
    const std::string* pattern = identifier_value ? identifier_value->as_string() : nullptr;
    if (!pattern || !replacement::matches_pattern(*pattern, application)) return invalid(std::string(NOT_AUTHORIZED));
    const auto groups = TRY(replacement::strings(entitled, "keychain-access-groups"));
    if (std::ranges::none_of(groups, [&](const std::string& group) { return replacement::matches_pattern(group, application); }))
        return invalid(std::string(NOT_AUTHORIZED));
    return {};
}

Status verify(Kind kind, Host& host, const std::string& bundle, const Input& input, const std::string& scratch) {
    // The designated requirement binds the signature to an Apple anchor, this kind's identifier
    // and a leaf certificate whose OU is the team.
    const std::string requirement =
        fmt::format("=anchor apple generic and identifier \"{}\" and certificate leaf[subject.OU] = \"{}\"",
                    identifier(kind), settings::TEAM_IDENTIFIER);
    TRY(run(host, "/usr/bin/codesign", {"--verify", "--deep", "--strict", "-R", requirement, bundle}));
    Invocation display{"/usr/bin/codesign", {"-dvv", bundle}, {}, true, true};
    TRY_VOID(replacement::signature_details(TRY(host.run(std::move(display))), input.manifest, false));
    TRY_VOID(replacement::verify_leaf_slice(host, bundle, input.manifest.certificate_sha1, scratch, std::nullopt));
    // The entitlements are read back from the signature and must equal the dictionary that was
    // signed.
    const std::string signed_entitlements = TRY(run(host, "/usr/bin/codesign", {"-d", "--entitlements", "-", "--xml", bundle}));
    if (TRY(replacement::dictionary(signed_entitlements)) != entitlements(kind))
        return invalid("Fixture entitlements changed during signing");
    return {};
}

Result<std::string> assemble(Kind kind, Host& host, const Input& input, const std::string& binary,
                             const std::string& profile) {
    const std::string bundle = bundle_path(kind, input);
    const std::string executable = bundle + "/Contents/MacOS/parity-fixture";
    // The executable goes into place and passes the runtime scope check before any metadata or
    // signature exists.
    TRY_VOID(create_directories(bundle + "/Contents/MacOS"));
    TRY_VOID(copy_executable(binary, executable));
    TRY_VOID(replacement::helper_runtime_scope(host, executable, false));
    const Dictionary plist = info(kind, input);
    TRY_VOID(replacement::write_plist(bundle + "/Contents/Info.plist", plist));
    // These are the same profile bytes that `build` validated, not the file read again.
    TRY_VOID(write_whole(bundle + "/Contents/embedded.provisionprofile", profile));
    // The entitlements file is written beside the bundle in the output directory, not inside the
    // bundle that gets signed.
    const std::string entitlements_path = input.output_directory + "/fixture.entitlements";
    TRY_VOID(replacement::write_plist(entitlements_path, entitlements(kind)));

    // A development signature: hardened, never a secure timestamp.
    std::vector<std::string> arguments{"--timestamp=none", "--entitlements", entitlements_path};
    for (std::string& argument : code_signing_arguments(bundle, input.manifest.certificate_sha1, true))
        if (argument != "--timestamp") arguments.push_back(std::move(argument));
    TRY(run(host, "/usr/bin/codesign", std::move(arguments)));
    TRY_VOID(verify(kind, host, bundle, input, input.output_directory));

    // After verification the signed Info.plist and the embedded profile are read back and must
    // equal what was written before signing.
    if (TRY(replacement::dictionary(TRY(limited_file(bundle + "/Contents/Info.plist", INFO_LIMIT)))) != plist)
        return invalid(std::string(CHANGED));
    if (TRY(limited_file(bundle + "/Contents/embedded.provisionprofile", PROFILE_LIMIT)) != profile)
        return invalid(std::string(CHANGED));
    return bundle;
}

Status build(Kind kind, Host& host, const std::string& project_root, const std::string& manifest_path) {
    // A relative manifest path is refused before the environment gate runs and before anything is
    // read.
    if (!manifest_path.starts_with('/')) return invalid("Fixture manifest must be absolute");
    TRY_VOID(replacement::build_environment(process_environment()));
    const Input input = TRY(read_input(kind, TRY(limited_file(manifest_path, MANIFEST_LIMIT))));
    const std::string root = TRY(canonical(project_root));
    const SourceState source = TRY(source_state(host, root));
    // The tree hash is read from HEAD here; `source_state` supplies the commit and clean flag, and
    // all three must equal the manifest.
    const std::string tree(trim(TRY(run(host, "git", {"-C", root, "rev-parse", "HEAD^{tree}"}))));
    const json::Value observed = {{"commit", source.commit}, {"tree", tree}, {"clean", source.clean()}};
    TRY_VOID(provenance(observed, input));

    TRY_VOID(new_directories(kind, input, root));
    TRY_VOID(make_directory(input.output_directory));
    if (credential(kind)) TRY_VOID(make_directory(input.build_directory));
    // The profile is read once and copied into the output directory. The copy is decoded, while
    // the in-memory bytes are later embedded and hashed into the receipt.
    const std::string profile = TRY(limited_file(input.manifest.profile, PROFILE_LIMIT));
    const std::string copy = input.output_directory + "/profile.provisionprofile";
    TRY_VOID(write_whole(copy, profile));

    const Dictionary decoded = TRY(replacement::dictionary(TRY(run(host, "/usr/bin/security", {"cms", "-D", "-i", copy}))));
    TRY_VOID(replacement::validate_profile(decoded, input.manifest, std::chrono::system_clock::now()));
    TRY_VOID(profile_identity(kind, decoded));
    TRY_VOID(replacement::validate_identity(TRY(run(host, "/usr/bin/security", {"find-identity", "-v", "-p", "codesigning"})),
                                            input.manifest));
    TRY_VOID(replacement::validate_certificate(host, decoded, input.manifest, input.output_directory));

    // Runs through host.run directly because the cargo invocation carries its own environment
    // variables.
    TRY(host.run(cargo(kind, root, input)));
    // The state taken before the build must match again afterwards, so a build that changes the
    // checkout is refused.
    if (TRY(source_state(host, root)) != source) return invalid("Source changed during fixture build");
    const std::string binary = fixture_binary(kind, input);
    // The freshly built binary must report the same commit and tree and a clean state.
    TRY_VOID(provenance(TRY(reported_provenance(TRY(run(host, binary, {"--provenance"})))), input));

    const std::string bundle = TRY(assemble(kind, host, input, binary, profile));
    const std::string text = TRY(receipt(kind, input, bundle, source, profile));
    const std::string receipt_path = input.output_directory + "/signing-receipt.json";
    TRY_VOID(write_whole(receipt_path, text));
    // The receipt's path is the only thing printed on success.
    return print_line(receipt_path);
}

}  // namespace package::macos::test_app
