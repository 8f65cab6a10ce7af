/*
 * Checks a signed app by reading its signature back through codesign, openssl and plutil.
 * verify_developer_id walks the app, its bundled runtime libraries and any embedded Sparkle code
 * in a fixed order. For each item it checks the entitlements, then the codesign detail lines, then
 * the leaf certificate fingerprint, and the first failure ends the walk. verify_signed_identity
 * runs similar checks for a provisioned build and also compares the embedded profile with the
 * validated input. Certificate files are written into the signing scratch directory, so these
 * checks need the SigningScratch that signing preparation created.
 */
#include "packaging/macos/signing/signature_verification.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "packaging/macos/files.hpp"
#include "packaging/macos/plist_text.hpp"
#include "packaging/macos/signing/entitlements.hpp"
#include "packaging/macos/signing/sparkle.hpp"

namespace package::macos {

namespace {

// Same 2 MiB cap that signing_input.cpp applies when it first reads the input profile.
constexpr std::uint64_t PROFILE_LIMIT = 2 * 1024 * 1024;
// Bit that hardened_runtime requires in the flags= value of the CodeDirectory line.
constexpr std::uint32_t RUNTIME_FLAG = 0x10000;

constexpr std::string_view DISTRIBUTION_SIGNATURE =
    "Distribution signature requires Developer ID, the expected team, Hardened Runtime and a secure timestamp";
constexpr std::string_view UNEXPECTED_ENTITLEMENTS = "Unprovisioned distribution contains unexpected entitlements";

// One piece of code to verify. kind is set only for Sparkle items, and it selects Sparkle's own
// entitlement rule in item_entitlements.
struct CodeItem {
    std::string path;
    std::optional<std::string> kind;
};

Result<std::string> entitlements_of(Host& host, const std::string& path) {
    return run(host, "codesign", {"-d", "--entitlements", "-", "--xml", path});
}

// The signature details that codesign shows on standard error, split into lines.
Result<std::string> signature_details(Host& host, const std::string& path) {
    Invocation invocation;
    invocation.program = "codesign";
    invocation.arguments = {"-d", "-vv", path};
    // Without capturing standard error, the returned text would lack the lines that
    // developer_id_details and verify_signed_identity parse.
    invocation.capture_stderr = true;
    return host.run(std::move(invocation));
}

// Extracts the item's certificate chain into the scratch directory and fingerprints the leaf.
// The chain files of the previous item are removed first, so a stale leaf is never measured.
Result<bool> leaf_is(Host& host, const SigningScratch& scratch, std::string_view prefix, const std::string& path,
                     std::string_view sha1) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(scratch.path(), error))
        if (entry.path().filename().string().starts_with(prefix)) std::filesystem::remove(entry.path(), error);
    // codesign writes the chain under this prefix, and the file suffixed 0 is the one measured as
    // the leaf.
    const std::string chain = scratch.file(prefix);
    TRY(run(host, "codesign", {"-d", "--extract-certificates=" + chain, path}));
    const std::string leaf = chain + "0";
    const std::string print =
        TRY(run(host, "/usr/bin/openssl", {"x509", "-inform", "DER", "-in", leaf, "-noout", "-sha1", "-fingerprint"}));
    // fingerprint_is drops the colons after '=' and compares the hex with sha1, ignoring case.
    return fingerprint_is(print, sha1);
}

// Returns what follows the prefix on each matching line, in order. For example,
// "TeamIdentifier=ABCDE12345" gives "ABCDE12345". Callers count the results to reject missing or
// repeated lines.
std::vector<std::string_view> lines_beginning(const std::vector<std::string_view>& lines, std::string_view prefix) {
    std::vector<std::string_view> found;
    for (std::string_view line : lines)
        if (line.starts_with(prefix)) found.push_back(line.substr(prefix.size()));
    return found;
}

bool has_line(const std::vector<std::string_view>& lines, std::string_view exact) {
    for (std::string_view line : lines)
        if (line == exact) return true;
    return false;
}

// On a character that is not a hex digit, value is left untouched and false is returned.
bool hex_value(char c, std::uint32_t& value) {
    if (c >= '0' && c <= '9') value = static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') value = static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') value = static_cast<std::uint32_t>(c - 'A' + 10);
    else return false;
    return true;
}

// "+"? hex digits, fitting 32 bits.
std::optional<std::uint32_t> hex_number(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        std::uint32_t digit = 0;
        if (!hex_value(c, digit)) return std::nullopt;
        // The value is held in 64 bits and checked after every digit. "FFFFFFFF" fits, but
        // "100000000" is rejected at its ninth digit. Leading zeros are accepted.
        value = value * 16 + digit;
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// There must be exactly one CodeDirectory line, and its first flags=0x token decides. The digits
// stop at '(', so "flags=0x10002(...)" yields 10002, which has RUNTIME_FLAG set. A token that
// fails to parse returns false; later tokens are not tried.
bool hardened_runtime(const std::vector<std::string_view>& lines) {
    const auto directories = lines_beginning(lines, "CodeDirectory ");
    if (directories.size() != 1) return false;
    for (const std::string& token : white_space_words(directories.front())) {
        if (!token.starts_with("flags=0x")) continue;
        std::string_view digits = std::string_view(token).substr(8);
        digits = digits.substr(0, digits.find('('));
        const auto flags = hex_number(digits);
        return flags && (*flags & RUNTIME_FLAG) != 0;
    }
    return false;
}

// Every condition must hold: Hardened Runtime, exactly one TeamIdentifier equal to team, exactly
// one Timestamp that is neither blank nor "none", at least one Developer ID Application authority,
// and no ad hoc signature line.
bool developer_id_details(std::string_view details, std::string_view team) {
    const std::vector<std::string_view> lines = output_lines(details);
    const auto teams = lines_beginning(lines, "TeamIdentifier=");
    const auto stamps = lines_beginning(lines, "Timestamp=");
    return hardened_runtime(lines) && teams.size() == 1 && teams.front() == team && stamps.size() == 1 &&
           !trim(stamps.front()).empty() && stamps.front() != "none" &&
           !lines_beginning(lines, "Authority=Developer ID Application: ").empty() &&
           !has_line(lines, "Signature=adhoc");
}

// The three validators only contribute failures. The key count then demands exactly three keys in
// total, so any further key fails even when every validator passed.
Status unprovisioned_app_entitlements(std::string_view text) {
    TRY_VOID(literal_plist_keys(text));
    TRY_VOID(validate_calendar_entitlement(text));
    TRY_VOID(validate_audio_input_entitlement(text));
    TRY_VOID(validate_mail_entitlement(text));
    if (count_occurrences(text, "<key>") != 3) return invalid(std::string(UNEXPECTED_ENTITLEMENTS));
    return {};
}

// Sparkle items follow Sparkle's rule. The app follows the prepared profile when provisioned, and
// otherwise the fixed unprovisioned set. Any other item, such as a bundled runtime library, must
// carry blank entitlement text.
Status item_entitlements(const CodeItem& item, bool is_app, const DeveloperIdSigning& signing,
                         std::string_view text) {
    if (item.kind) {
        if (!sparkle::acceptable_entitlements(*item.kind, text))
            return invalid("Distribution's Sparkle framework carries unexpected entitlements");
        return {};
    }
    if (is_app && signing.provisioned) return validate_entitlements(text, signing.team);
    if (is_app) return unprovisioned_app_entitlements(text);
    if (!trim(text).empty()) return invalid(std::string(UNEXPECTED_ENTITLEMENTS));
    return {};
}

// Each step runs its own tool call, and a failure returns before the later steps run.
Status verify_item(Host& host, const CodeItem& item, bool is_app, const DeveloperIdSigning& signing) {
    TRY_VOID(item_entitlements(item, is_app, signing, TRY(entitlements_of(host, item.path))));
    if (!developer_id_details(TRY(signature_details(host, item.path)), signing.team))
        return invalid(std::string(DISTRIBUTION_SIGNATURE));
    if (!TRY(leaf_is(host, signing.scratch, "distribution-certificate-", item.path, signing.identity)))
        return invalid("Distribution code has a different signing certificate");
    return {};
}

// The app comes first, so it is checked before its libraries and Sparkle code. verify_developer_id
// recognises it by comparing paths with app.
std::vector<CodeItem> nested_code(const std::string& app, const std::optional<std::string>& framework) {
    std::vector<CodeItem> items = {{app, std::nullopt}};
    for (std::string_view library : RUNTIME_LIBRARIES)
        items.push_back({fmt::format("{}/Contents/Frameworks/{}", app, library), std::nullopt});
    if (framework)
        for (auto& code : sparkle::signed_code(*framework)) items.push_back({std::move(code.path), std::move(code.kind)});
    return items;
}

// lstat does not follow links, so a symbolic link at the path counts as present even when it is
// dangling.
bool exists_at(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

}  // namespace

// A provisioned build is rechecked in full through verify_signed_identity, while an unprovisioned
// one must hold no profile. The Sparkle framework must be present exactly when an update feed
// exists.
Status verify_developer_id(Host& host, const std::string& app, const DeveloperIdSigning& signing,
                           bool has_update_feed) {
    if (signing.provisioned) {
        TRY_VOID(verify_signed_identity(host, app, *signing.provisioned));
    } else if (exists_at(app + "/Contents/embedded.provisionprofile")) {
        return invalid("Unprovisioned distribution contains an unexpected provisioning profile");
    }
    const auto framework = sparkle::embedded(app);
    if (has_update_feed && !framework) return invalid("Distribution is missing its Sparkle framework");
    if (!has_update_feed && framework) return invalid("Distribution without an update feed carries a Sparkle framework");
    for (const CodeItem& item : nested_code(app, framework)) TRY_VOID(verify_item(host, item, item.path == app, signing));
    return {};
}

// Unlike developer_id_details, this only needs a matching TeamIdentifier line and no ad hoc line.
// Hardened Runtime and the timestamp are not checked here.
Status verify_signed_identity(Host& host, const std::string& app, const PreparedSigning& signing) {
    TRY_VOID(validate_entitlements(TRY(entitlements_of(host, app)), signing.team));
    const std::string details = TRY(signature_details(host, app));
    const auto detail_lines = output_lines(details);
    if (!has_line(detail_lines, "TeamIdentifier=" + signing.team) || has_line(detail_lines, "Signature=adhoc"))
        return invalid("The built app's code signature does not match its provisioned identity");
    if (!TRY(leaf_is(host, signing.scratch, "signed-certificate-", app, signing.identity)))
        return invalid("The built app's leaf signing certificate differs from the requested identity");
    // The embedded profile must equal the profile bytes kept at preparation, byte for byte.
    if (TRY(limited_file(app + "/Contents/embedded.provisionprofile", PROFILE_LIMIT)) != signing.profile)
        return invalid("The built app's provisioning profile differs from the validated input");
    return {};
}

// Two readings must agree: the text check wants a single key followed by <false/>, and plutil must
// read the same key as a bool.
Status verify_login_capability(Host& host, const std::string& info_plist) {
    const std::string text = TRY(whole_text(info_plist));
    TRY_VOID(literal_plist_keys(text));
    if (!single_key_followed_by(text, "VeskLoginItemRegistrationAllowed", "<false/>"))
        return invalid("Disposable app must declare exactly one false login capability");
    std::string value = TRY(run(host, "/usr/bin/plutil",
                                {"-extract", "VeskLoginItemRegistrationAllowed", "raw", "-expect", "bool", "-o", "-",
                                 info_plist}));
    while (value.ends_with('\n') || value.ends_with('\r')) value.pop_back();
    // Trailing line endings were stripped above, so plutil's "false\n" compares equal here.
    if (value != "false") return invalid("Disposable app login capability is not Boolean false");
    return {};
}

}  // namespace package::macos
