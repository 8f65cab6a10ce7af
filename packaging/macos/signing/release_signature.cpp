/*
 * Proves a signed bundle by running codesign and openssl through Host and comparing their answers
 * with the manifest and the settings constants. verify_signature first checks the whole bundle
 * against the designated requirement. Then, for each architecture slice, it checks the display
 * fields in signature_details, the leaf certificate in verify_leaf_slice and the entitlements
 * against the contract built by replacement_metadata::entitlements. Certificate files go under a
 * fixed prefix in the caller's scratch directory and are cleared before each extraction, so one
 * scratch directory serves every slice in turn.
 */
#include "packaging/macos/signing/release_signature.hpp"

#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "packaging/macos/plist_dictionary.hpp"
#include "packaging/macos/plist_text.hpp"
#include "packaging/macos/signing/release_checks.hpp"
#include "packaging/macos/signing/signing_input.hpp"
#include "packaging/settings.hpp"

namespace package::macos::replacement {

namespace {

using formats::plist::Array;
using formats::plist::Dictionary;

constexpr std::string_view UNEXPECTED_IDENTITY = "Signed code has an unexpected identity, authority or hardened runtime";

// A universal build is checked as arm64 then x86_64; any other build only as arm64.
std::vector<Architecture> slices(bool universal) {
    if (universal) return {Architecture::arm64, Architecture::x86_64};
    return {Architecture::arm64};
}

bool any_line(const std::vector<std::string_view>& lines, auto predicate) {
    for (std::string_view line : lines)
        if (predicate(line)) return true;
    return false;
}

// Output that is blank after trimming means the code carries no entitlements and becomes an empty
// dictionary, which is what unentitled code must equal; anything else must parse as a plist
// dictionary.
Result<Dictionary> signed_entitlements(std::string_view output) {
    if (trim(output).empty()) return Dictionary{};
    return dictionary(output);
}

}  // namespace

// Deletes every entry of the prefix's parent directory whose file name begins with the prefix's
// final component, e.g. ".../leaf-certificate-" removes leaf-certificate-0 and leaf-certificate-1.
// Errors, including an unreadable directory, leave the error code set and are otherwise ignored.
void remove_earlier_certificates(const std::string& prefix) {
    const std::filesystem::path stem(prefix);
    const std::string name = stem.filename().string();
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(stem.parent_path(), error))
        if (entry.path().filename().string().starts_with(name)) std::filesystem::remove(entry.path(), error);
}

std::string designated_requirement() {
    // The leading "=" makes codesign read the text as a requirement itself rather than as a path
    // to a requirement file.
    return fmt::format("=anchor apple generic and certificate leaf[subject.OU] = \"{}\"", settings::TEAM_IDENTIFIER);
}

const std::vector<std::string_view>& authority_prefixes(DistributionChannel channel) {
    return accepted_names(channel);
}

Status verify_signature(Host& host, const std::string& bundle, const Manifest& manifest, bool entitled,
                        const LeafOptions& options) {
    // The deep, strict check of every architecture runs once for the whole bundle; a failure
    // returns before any slice is examined.
    TRY(run(host, "/usr/bin/codesign",
            {"--verify", "--deep", "--strict", "--all-architectures", "-R", designated_requirement(), bundle}));
    const std::string_view identifier = bundle_identifier(manifest.channel);
    for (Architecture architecture : slices(options.universal)) {
        const std::string arch(name(architecture));
        Invocation display;
        display.program = "/usr/bin/codesign";
        display.arguments = {"-dvvv", "--arch", arch, bundle};
        // codesign writes its -dvvv display to standard error, so that stream is captured as the
        // result.
        display.clean_environment = true;
        display.capture_stderr = true;
        const std::string details = TRY(host.run(std::move(display)));
        TRY_VOID(signature_details(details, manifest, entitled));
        TRY_VOID(verify_leaf_slice(host, bundle, manifest.certificate_sha1, options.scratch, architecture));
        const std::string output =
            TRY(run(host, "/usr/bin/codesign", {"-d", "--entitlements", "-", "--xml", "--arch", arch, bundle}));
        // The app must match the contract for its channel's bundle identifier exactly; other code
        // must match an empty dictionary.
        const Dictionary expected = entitled ? TRY(replacement_metadata::entitlements(identifier)) : Dictionary{};
        const Dictionary found = TRY(signed_entitlements(output));
        // Whole-dictionary equality, so one extra, missing or differently typed key fails the
        // slice.
        if (!(found == expected)) return invalid("Signed entitlements differ from the replacement contract");
    }
    return {};
}

// Each check scans every line independently. Team and identifier lines must match exactly; an
// authority line only needs one accepted prefix after "Authority="; the runtime check accepts any
// "CodeDirectory " line containing "runtime" anywhere. Any failed check yields the same single
// message, without saying which one failed.
Status signature_details(std::string_view display, const Manifest& manifest, bool entitled) {
    const auto lines = output_lines(display);
    const std::string team = fmt::format("TeamIdentifier={}", settings::TEAM_IDENTIFIER);
    const auto& prefixes = authority_prefixes(manifest.channel);
    const bool team_found = any_line(lines, [&](std::string_view line) { return line == team; });
    const bool authority_found = any_line(lines, [&](std::string_view line) {
        if (!line.starts_with("Authority=")) return false;
        line.remove_prefix(std::string_view("Authority=").size());
        for (std::string_view prefix : prefixes)
            if (line.starts_with(prefix)) return true;
        return false;
    });
    const bool runtime_found = any_line(lines, [](std::string_view line) {
        return line.starts_with("CodeDirectory ") && line.find("runtime") != std::string_view::npos;
    });
    const std::string identifier = fmt::format("Identifier={}", bundle_identifier(manifest.channel));
    // Code that is not entitled passes this check regardless of its identifier.
    const bool identifier_found =
        !entitled || any_line(lines, [&](std::string_view line) { return line == identifier; });
    if (!team_found || !authority_found || !runtime_found || !identifier_found)
        return invalid(std::string(UNEXPECTED_IDENTITY));
    return {};
}

Status verify_leaf_slice(Host& host, const std::string& path, std::string_view sha1, const std::string& scratch,
                         std::optional<Architecture> architecture) {
    // codesign appends an index to this prefix for each certificate in the chain, and index 0 is
    // the leaf that is measured.
    const std::string prefix = (std::filesystem::path(scratch) / "leaf-certificate-").string();
    remove_earlier_certificates(prefix);
    std::vector<std::string> extract{"-d", "--extract-certificates=" + prefix};
    if (architecture) {
        extract.emplace_back("--arch");
        extract.emplace_back(name(*architecture));
    }
    extract.push_back(path);
    TRY(run(host, "/usr/bin/codesign", std::move(extract)));
    const std::string print = TRY(run(
        host, "/usr/bin/openssl", {"x509", "-inform", "DER", "-in", prefix + "0", "-noout", "-sha1", "-fingerprint"}));
    const std::string found = fingerprint_text(print);
    // A missing "=" in the openssl answer yields an empty fingerprint, which is refused; the
    // comparison ignores case, so a lower-case answer still matches the upper-case manifest value.
    if (found.empty() || !same_ignoring_case(found, sha1))
        return invalid("Signed artifact uses a different leaf certificate");
    return {};
}

}  // namespace package::macos::replacement

namespace package::macos::replacement_metadata {

// Only the debug and store identifiers are accepted. Both get the same base entitlements, with the
// application identifier and keychain group built from the given identifier. The debug identifier
// also gets one read-only home-relative path, and that path names the store identifier's
// container, not the debug one.
Result<formats::plist::Dictionary> entitlements(std::string_view bundle_identifier) {
    using formats::plist::Array;
    using formats::plist::Dictionary;
    const bool debug = bundle_identifier == settings::DEBUG_APP_IDENTIFIER;
    if (!debug && bundle_identifier != settings::STORE_APP_IDENTIFIER)
        return invalid("Replacement metadata requires the native release or development bundle identifier");
    const std::string application = fmt::format("{}.{}", settings::TEAM_IDENTIFIER, bundle_identifier);
    Dictionary contract;
    // Each of these nine keys is set to Boolean true.
    for (std::string_view key : {"com.apple.security.automation.apple-events", "com.apple.security.app-sandbox",
                                 "com.apple.security.network.client", "com.apple.security.network.server",
                                 "com.apple.security.personal-information.calendars",
                                 "com.apple.security.personal-information.location",
                                 "com.apple.security.files.user-selected.read-write",
                                 "com.apple.security.device.audio-input", "com.apple.security.device.bluetooth"})
        contract.insert(std::string(key), true);
    Dictionary targets;
    targets.insert("com.apple.mail", Array{"com.apple.mail.compose"});
    contract.insert("com.apple.security.scripting-targets", std::move(targets));
    contract.insert("com.apple.security.temporary-exception.apple-events", Array{"com.apple.mail"});
    // Matches application_identifier for the channel whose bundle identifier was passed, and the
    // keychain group below holds only that same string.
    contract.insert("com.apple.application-identifier", application);
    contract.insert("com.apple.developer.team-identifier", std::string(settings::TEAM_IDENTIFIER));
    contract.insert("keychain-access-groups", Array{application});
    if (debug)
        contract.insert("com.apple.security.temporary-exception.files.home-relative-path.read-only",
                        Array{fmt::format("/Library/Containers/{}/Data/Library/Application Support/Models/",
                                          settings::STORE_APP_IDENTIFIER)});
    return contract;
}

}  // namespace package::macos::replacement_metadata
