/*
 * Finishes an assembled app bundle. It rewrites Info.plist as text, adds licences, checks the
 * icon, embeds any provisioning profile, signs the executable and then the bundle, and then proves
 * the signature and runs the app's own runtime check. The Info.plist passes through three stamps
 * (stamped, architecture_stamp, direct_marketing_stamp). Each stamp refuses the keys it would
 * write and inserts its entries before the last "</dict>". signing_view flattens the
 * PreparedSignature variant into the identity, hardened flag and profile that verify uses. The
 * native icon stylesheet is written after the executable is signed but before the bundle is
 * signed, so the bundle signature covers it.
 */
#include "packaging/macos/build/finalize.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "packaging/macos/app_inputs.hpp"
#include "packaging/macos/bundle_layout.hpp"
#include "packaging/macos/files.hpp"
#include "packaging/macos/macho.hpp"
#include "packaging/macos/signing/entitlements.hpp"
#include "packaging/macos/plist_text.hpp"
#include "packaging/macos/signing/runtime_closure.hpp"
#include "packaging/macos/signing/signature_verification.hpp"
#include "packaging/macos/build/update_inputs.hpp"
#include "packaging/settings.hpp"

namespace package::macos {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view DICT_END = "</dict>";
constexpr std::string_view MICROPHONE_KEY = "NSMicrophoneUsageDescription";
constexpr std::string_view SYMBOLS_START = "[data-platform=macos] .vesk-symbol {";
// 36 is the length of SYMBOLS_START, so any output that passes the starts_with check also meets
// this size.
constexpr std::size_t SYMBOLS_MINIMUM = 36;

// The exact text each usage key must carry. A missing key is added with this text, and a present
// key must already match it character for character.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> USAGE_ROWS{{
    {"NSAudioCaptureUsageDescription", "Include audio from your computer in your recordings."},
    {"NSAppleEventsUsageDescription", "Read mail and make email changes you review and confirm in Vesk."},
    {"NSCalendarsFullAccessUsageDescription", "Find calendar events and make changes you review and confirm."},
    {"NSRemindersFullAccessUsageDescription", "Find reminders and make changes you review and confirm."},
    {"NSLocationWhenInUseUsageDescription", "Find nearby places when you ask for recommendations near you."},
    {"NSLocationUsageDescription", "Find nearby places when you ask for recommendations near you."},
    {"NSBluetoothAlwaysUsageDescription", "Connect to your linked devices nearby."},
}};

// Keys only the tool writes: a built Info.plist must not hold them yet.
constexpr std::array<std::string_view, 11> RESERVED_KEYS{
    "VeskSourceCommit",        "VeskSourceTree",           "VeskLoginItemRegistrationAllowed",
    "CFBundleURLTypes",        "NSUserActivityTypes",      "SUFeedURL",
    "SUPublicEDKey",           "SUEnableAutomaticChecks",  "SUAutomaticallyUpdate",
    "SUScheduledCheckInterval", "SUVerifyUpdateBeforeExtraction"};

// Added only for direct builds. direct_marketing_stamp refuses these keys when they are already
// present, whether or not it is enabled.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> DIRECT_ENTRIES{{
    {"VeskDistributionChannel", "direct"},
    {"VeskTelemetryChannel", "release"},
    {"VeskMarketingPolicy", "direct"},
}};

std::string key_element(std::string_view key) { return fmt::format("<key>{}</key>", key); }

// Matches only the complete "<key>name</key>" element, so the same name appearing inside a
// <string> value does not count.
bool contains_key(std::string_view text, std::string_view key) {
    return text.find(key_element(key)) != std::string_view::npos;
}

std::size_t occurrences(std::string_view text, std::string_view needle) {
    std::size_t count = 0;
    // Each search resumes after the previous match, so only non-overlapping matches are counted.
    // For example, "aaa" holds the needle "aa" once.
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

std::string string_entry(std::string_view key, std::string_view value) {
    return fmt::format("\t<key>{}</key>\n\t<string>{}</string>\n", key, value);
}

// The text with `entries` placed before its last "</dict>".
Result<std::string> before_last_dict(std::string_view text, std::string_view entries, std::string_view missing) {
    // The last "</dict>" is chosen so that the entries land in the outermost dictionary and not
    // inside a nested one, such as the dict inside CFBundleURLTypes.
    const std::size_t at = text.rfind(DICT_END);
    if (at == std::string_view::npos) return invalid(std::string(missing));
    return fmt::format("{}{}{}", text.substr(0, at), entries, text.substr(at));
}

Result<std::string> feed_block(const std::optional<UpdateFeed>& feed) {
    // Without a feed the block is empty and stamped appends nothing. With a feed, a failing
    // update_release::trusted_key check fails the whole stamp. The check interval of 14400 seconds
    // is four hours.
    if (!feed) return std::string();
    const std::string key = TRY(update_release::trusted_key(settings::UPDATE_PUBLIC_KEY));
    return fmt::format(
        "\t<key>SUFeedURL</key>\n\t<string>{}</string>\n\t<key>SUPublicEDKey</key>\n\t<string>{}</string>\n"
        "\t<key>SUEnableAutomaticChecks</key>\n\t<true/>\n\t<key>SUAutomaticallyUpdate</key>\n\t<true/>\n"
        "\t<key>SUScheduledCheckInterval</key>\n\t<integer>14400</integer>\n"
        "\t<key>SUVerifyUpdateBeforeExtraction</key>\n\t<true/>\n",
        feed->url(), key);
}

std::string fixed_entries() {
    // Registers the "vesk" and "vesk-rust" URL schemes under the direct app identifier, and adds
    // the new-chat activity type next to the Spotlight item type.
    return fmt::format(
        "\t<key>VeskLoginItemRegistrationAllowed</key>\n\t<false/>\n"
        "\t<key>CFBundleURLTypes</key>\n\t<array><dict><key>CFBundleURLName</key><string>{}</string>"
        "<key>CFBundleURLSchemes</key><array><string>vesk</string><string>vesk-rust</string></array></dict>"
        "</array>\n"
        "\t<key>NSUserActivityTypes</key>\n\t<array><string>com.apple.corespotlightitem</string><string>{}"
        "</string></array>\n",
        settings::DIRECT_APP_IDENTIFIER, settings::NEW_CHAT_ACTIVITY_TYPE);
}

// Entries 1 and 2: the names that are missing; a present name must read "Vesk" exactly.
Result<std::string> name_entries(std::string_view text) {
    std::string entries;
    for (std::string_view key : {"CFBundleName", "CFBundleDisplayName"}) {
        const auto declared = declared_usage(text, key);
        if (!declared) entries += string_entry(key, "Vesk");
        else if (*declared != "Vesk")
            return invalid(fmt::format("Bundle Info.plist must declare {} exactly once as Vesk", key));
    }
    return entries;
}

// Entry 5 when the key is absent; otherwise the declared text must be the microphone text.
Result<std::string> microphone_entry(std::string_view text, std::string_view microphone) {
    // A key element that appears two or more times is refused before any declared value is
    // compared.
    if (occurrences(text, key_element(MICROPHONE_KEY)) >= 2)
        return invalid("Bundle Info.plist repeats its microphone description");
    const auto declared = declared_usage(text, MICROPHONE_KEY);
    // An absent key receives the Dioxus.toml text. A present and equal key adds nothing, so the
    // description is never written twice.
    if (!declared) return string_entry(MICROPHONE_KEY, microphone);
    if (*declared != microphone)
        return invalid("Bundle Info.plist carries a microphone description that Dioxus.toml does not declare");
    return std::string();
}

Result<std::string> usage_entries(std::string_view text) {
    std::string entries;
    for (const auto& [key, value] : USAGE_ROWS) {
        const auto declared = declared_usage(text, key);
        if (!declared) entries += string_entry(key, value);
        else if (*declared != value) return invalid(fmt::format("Bundle Info.plist carries an invalid {}", key));
    }
    return entries;
}

// Used only for the error about a non-string node, so the default branch covers the date and time
// kinds.
std::string_view toml_kind(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::integer: return "integer";
        case toml::node_type::floating_point: return "float";
        case toml::node_type::boolean: return "boolean";
        case toml::node_type::array: return "array";
        case toml::node_type::table: return "table";
        default: return "datetime";
    }
}

bool hex_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

Status identity_proof(Host& host, const std::string& bundle, const PreparedSignature* signing, bool feed) {
    // With no prepared signature, signing_view signs ad hoc ("-"), so there is no identity to
    // prove.
    if (!signing) return {};
    if (const auto* prepared = std::get_if<PreparedSigning>(signing))
        return verify_signed_identity(host, bundle, *prepared);
    return verify_developer_id(host, bundle, std::get<DeveloperIdSigning>(*signing), feed);
}

Status embed_profile(const std::string& bundle, const SigningView& view) {
    if (!view.profile) return {};
    return write_new((fs::path(bundle) / "Contents/embedded.provisionprofile").string(), *view.profile);
}

Status export_native_symbols(Host& host, const std::string& executable, const std::string& bundle) {
    Invocation invocation{executable, {"--export-native-symbols"}, {}, true, false};
    const std::string output = TRY(host.run(std::move(invocation)));
    // Besides the fixed opening, the output must mention the ".vesk-symbol--send" rule. Output
    // that only reprints the selector header is refused.
    if (output.size() < SYMBOLS_MINIMUM || !output.starts_with(SYMBOLS_START) ||
        output.find(".vesk-symbol--send") == std::string::npos)
        return invalid("The app did not produce its native icons");
    return write_whole((fs::path(bundle) / "Contents/Resources/native-symbols.css").string(), output);
}

Status readiness_probe(Host& host, const std::string& executable, const std::string& bundle) {
    // Runs the executable after both signatures, as the last step of verify.
    Invocation invocation{executable, {"--check-local-runtime"}, {}, true, true};
    const std::string output = TRY(host.run(std::move(invocation)));
    return verify_loaded_runtime(output, bundle);
}

// Steps 1 to 15: the executable, the deployment, and the stamped Info.plist.
Status stamp_info_plist(Host& host, const std::string& bundle, const SourceState& source,
                        const std::optional<UpdateFeed>& feed, bool direct, Architecture architecture) {
    // The Mach-O and deployment checks come before the plist is read. The three stamps build the
    // new text in memory, and Info.plist is written only when all of them succeed, so a stamp
    // failure leaves the file unchanged.
    const std::string executable = (fs::path(bundle) / MAIN_EXECUTABLE).string();
    if (!TRY(macho(executable))) return invalid("Bundled app executable must be a Mach-O binary");
    TRY_VOID(verify_deployment_with_optional(host, bundle, {}));
    const std::string tree = TRY(source_tree(host, source));
    const std::string info = (fs::path(bundle) / "Contents/Info.plist").string();
    const std::string text = TRY(whole_text(info));
    // commit and tree here reach the VeskSourceCommit and VeskSourceTree entries.
    std::string result = TRY(stamped(text, app_inputs::dioxus_toml(), source.commit, tree, feed));
    result = TRY(architecture_stamp(result, architecture));
    result = TRY(direct_marketing_stamp(result, direct));
    return write_whole(info, result);
}

}  // namespace

// A provisioned signing gives its identity and profile, with no hardened runtime and no Developer
// ID. A Developer ID signing gives hardened=true and developer_id=true. Its profile and
// distribution flag come only from its optional provisioned part, so without that part the profile
// is null and distribution is false.
SigningView signing_view(const PreparedSignature* signing) {
    if (!signing) return {};
    if (const auto* prepared = std::get_if<PreparedSigning>(signing))
        return {prepared->identity, false, &prepared->profile, false, false};
    const auto& developer = std::get<DeveloperIdSigning>(*signing);
    const PreparedSigning* provisioned = developer.provisioned ? &*developer.provisioned : nullptr;
    return {developer.identity, true, provisioned ? &provisioned->profile : nullptr,
            provisioned && provisioned->distribution, true};
}

Result<std::string> source_tree(Host& host, const SourceState& source) {
    // A dirty source is recorded as "dirty" without asking git. A clean source must peel its
    // commit to a tree id of exactly 40 hexadecimal characters.
    if (!source.clean()) return std::string("dirty");
    const std::string output = TRY(run(host, "git", {"rev-parse", "--verify", source.commit + "^{tree}"}));
    const std::string_view tree = trim(output);
    if (tree.size() != 40 || !hex_digits(tree)) return invalid("Git did not return the requested source tree");
    return std::string(tree);
}

// Parse errors are caught and returned as a failure with the parser's description. The path must
// lead to a string node.
Result<std::string> microphone_text(std::string_view dioxus_toml) {
    toml::table document;
    try {
        document = toml::parse(dioxus_toml);
    } catch (const toml::parse_error& error) {
        return invalid(fmt::format("Dioxus.toml is not valid TOML: {}", error.description()));
    }
    const toml::node* node = document["permissions"]["microphone"]["description"].node();
    if (!node) return invalid("Dioxus.toml declares no permissions.microphone.description");
    const auto* value = node->as_string();
    if (!value)
        return invalid(fmt::format("Dioxus.toml declares permissions.microphone.description as {}, not as a string",
                                   toml_kind(*node)));
    const std::string& text = value->get();
    // Whitespace-only text counts as empty, but the untrimmed text is what gets returned and
    // stamped.
    if (trim(text).empty()) return invalid("Dioxus.toml declares an empty permissions.microphone.description");
    // The text is inserted into a <string> element without escaping, so characters that XML would
    // need escaped are refused.
    if (text.find_first_of("&<>") != std::string::npos)
        return invalid(fmt::format(
            "Dioxus.toml declares a permissions.microphone.description that XML must escape: {}", text));
    return text;
}

Result<std::string> stamped(std::string_view text, std::string_view dioxus_toml, std::string_view commit,
                            std::string_view tree, const std::optional<UpdateFeed>& feed) {
    // All checks run before any entry is composed, so a failure returns no text at all.
    TRY_VOID(literal_plist_keys(text));
    // An absent identifier compares unequal to the expected string and is refused the same way as
    // a wrong one.
    if (declared_usage(text, "CFBundleIdentifier") != std::string(settings::DIRECT_APP_IDENTIFIER))
        return invalid("Bundle Info.plist does not carry the Vesk bundle identifier");
    const std::string names = TRY(name_entries(text));
    for (std::string_view key : RESERVED_KEYS)
        if (contains_key(text, key)) return invalid(fmt::format("Bundle Info.plist already contains {}", key));
    const std::string updates = TRY(feed_block(feed));
    const std::string microphone = TRY(microphone_text(dioxus_toml));
    const std::string microphone_block = TRY(microphone_entry(text, microphone));
    const std::string usage = TRY(usage_entries(text));
    // The order of these entries is the order they appear before the closing "</dict>": names,
    // source commit and tree, microphone, usage descriptions, fixed entries, then any update keys.
    const std::string entries = names + string_entry("VeskSourceCommit", commit) + string_entry("VeskSourceTree", tree) +
                                microphone_block + usage + fixed_entries() + updates;
    return before_last_dict(text, entries, "Bundle Info.plist has no dictionary to stamp");
}

Result<std::string> architecture_stamp(std::string_view text, Architecture architecture) {
    TRY_VOID(literal_plist_keys(text));
    // Refusing an existing key means a plist that was already stamped cannot be stamped a second
    // time.
    if (contains_key(text, "LSArchitecturePriority"))
        return invalid("Bundle Info.plist already declares its architecture");
    const std::string entry =
        fmt::format("\t<key>LSArchitecturePriority</key>\n\t<array><string>{}</string></array>\n", name(architecture));
    return before_last_dict(text, entry, "Bundle Info.plist has no dictionary");
}

Result<std::string> direct_marketing_stamp(std::string_view text, bool enabled) {
    TRY_VOID(literal_plist_keys(text));
    for (const auto& [key, value] : DIRECT_ENTRIES)
        if (contains_key(text, key)) return invalid(fmt::format("Bundle Info.plist already contains {}", key));
    // When disabled, the text is returned unchanged, but only after the keys have been confirmed
    // absent.
    if (!enabled) return std::string(text);
    std::string entries;
    for (const auto& [key, value] : DIRECT_ENTRIES) entries += string_entry(key, value);
    return before_last_dict(text, entries, "Bundle Info.plist has no dictionary");
}

Status verify_app_icon(const std::string& bundle) {
    const std::string text = TRY(whole_text((fs::path(bundle) / "Contents/Info.plist").string()));
    TRY_VOID(literal_plist_keys(text));
    auto declared = plist_value(text, "CFBundleIconFile", "string");
    if (!declared) return invalid("Bundle must declare exactly one app icon string");
    if (*declared != "Vesk.icns") return invalid("Bundle must declare the Vesk app icon");
    const std::string icon = (fs::path(bundle) / "Contents/Resources/Vesk.icns").string();
    struct stat info {};
    // lstat does not follow links, so a symlink named Vesk.icns fails S_ISREG and is refused.
    if (lstat(icon.c_str(), &info) != 0) return io_error(icon, errno);
    bool inside = S_ISREG(info.st_mode);
    // Both paths are canonicalised, so a regular file reached through a linked parent directory
    // outside the bundle is still refused.
    if (inside) inside = within(TRY(canonical(icon)), TRY(canonical(bundle)));
    if (!inside) return invalid("App icon must be a regular file inside its bundle");
    if (TRY(whole_file(icon)) != app_inputs::icon()) return invalid("Bundled app icon differs from the Vesk icon");
    return {};
}

Status verify(Host& host, const std::string& bundle, const SourceState& source, const Licenses& licences,
              const PreparedSignature* signing, const std::optional<UpdateFeed>& feed, bool release,
              Architecture architecture) {
    const SigningView view = signing_view(signing);
    // Direct distribution needs all five conditions together. For example, a clean release
    // Developer ID build without a distribution profile, or without a feed, is not direct.
    const bool direct = release && source.clean() && view.developer_id && view.distribution && feed.has_value();
    TRY_VOID(stamp_info_plist(host, bundle, source, feed, direct, architecture));
    TRY_VOID(write_product_licenses(bundle, licences));
    TRY_VOID(verify_app_icon(bundle));
    TRY_VOID(embed_profile(bundle, view));
    const std::string info = (fs::path(bundle) / "Contents/Info.plist").string();
    const std::string executable = (fs::path(bundle) / MAIN_EXECUTABLE).string();
    TRY_VOID(verify_login_capability(host, info));
    // The executable is signed first, because the next step runs it to export the native icon
    // stylesheet into Resources.
    TRY(run(host, "codesign", code_signing_arguments(executable, view.identity, view.hardened)));
    TRY_VOID(export_native_symbols(host, executable, bundle));
    TRY_VOID(verify_login_capability(host, info));
    // The bundle is signed after the stylesheet is written, so the bundle signature covers it. The
    // deep, strict verify that follows checks the result.
    TRY(run(host, "codesign", app_signing_arguments(bundle, signing)));
    TRY(run(host, "codesign", {"--verify", "--deep", "--strict", bundle}));
    TRY_VOID(identity_proof(host, bundle, signing, feed.has_value()));
    return readiness_probe(host, executable, bundle);
}

}  // namespace package::macos
