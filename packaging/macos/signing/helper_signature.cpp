/*
 * Signs standalone helper executables and proves their signatures by reading them back.
 * sign_and_verify writes the inheritance entitlements into a fresh scratch directory, signs the
 * helper with codesign under its own identifier and the manifest's certificate, then calls
 * readback; verify runs readback alone on a helper that is already signed. readback runs one
 * strict verification, then checks each expected architecture slice: identity, authorities,
 * hardened flags, timestamp, leaf certificate and entitlements. verify_installed checks a helper
 * against the app bundle that contains it, taking its expectations from the app's own Info.plist
 * and signature. Every check after signing runs its children through CleanHost, so each one sees
 * only the clean environment.
 */
#include "packaging/macos/signing/helper_signature.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "packaging/macos/files.hpp"
#include "packaging/macos/plist_dictionary.hpp"
#include "packaging/macos/plist_text.hpp"
#include "packaging/macos/signing/entitlements.hpp"
#include "packaging/macos/signing/release_checks.hpp"
#include "packaging/macos/signing/release_signature.hpp"
#include "packaging/settings.hpp"

namespace package::macos::replacement::helper_signature {

namespace {

constexpr std::uint64_t PARENT_INFO_LIMIT = 262144;
constexpr std::uint32_t RUNTIME_FLAG = 0x10000;
constexpr std::uint32_t ADHOC_FLAG = 0x2;
constexpr std::string_view LACKS_RUNTIME = "Helper signature lacks hardened runtime";

// Process-wide and atomic, so two calls in one process, even on different threads, get distinct
// numbers in their scratch names.
std::atomic<std::uint64_t> NEXT_INSTALLED{0};
constexpr int INSTALLED_ATTEMPTS = 1024;

// The same list drives the per-slice loops and verify_architectures: arm64 then x86_64 for
// universal builds, otherwise arm64 alone.
std::vector<Architecture> slices(bool universal) {
    if (universal) return {Architecture::arm64, Architecture::x86_64};
    return {Architecture::arm64};
}

std::string join(const std::string& directory, std::string_view name) {
    return (std::filesystem::path(directory) / name).string();
}

Status create_directory(const std::string& path, mode_t mode) {
    // mkdir fails on an existing path, so a directory left by an earlier run is reported rather
    // than reused.
    if (mkdir(path.c_str(), mode) != 0) return io_error(path, errno);
    return {};
}

// The hexadecimal number of a flags token: digits of either case, one leading "+" allowed.
std::optional<std::uint32_t> flags_number(std::string_view text) {
    // Example: "+1a2" gives 0x1a2, which is 418. "" and "+" give nothing, and so does any other
    // character, including a second "+" or a "0x".
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0) return std::nullopt;
        value = value * 16 + static_cast<std::uint64_t>(digit);
        // Checked after each digit, so a value of nine digits such as "100000000" is refused
        // before it can grow past 32 bits.
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::string temporary_directory() {
    const char* value = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp.
    return value && *value ? std::string(value) : std::string("/tmp");
}

// Removes the directory and what it holds when it goes out of scope; a failure is ignored.
struct RemovedAtEnd {
    std::string path;
    ~RemovedAtEnd() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// Pids repeat (in every fresh pid namespace, and after reuse): a name something left behind
// holds is skipped, never entered.
Result<std::string> installed_scratch() {
    // Tries fresh names up to INSTALLED_ATTEMPTS times; any error other than EEXIST ends at once,
    // and an EEXIST on the last attempt is returned as the error. Mode 0700 keeps the directory
    // private to the user.
    for (int attempt = 1;; ++attempt) {
        const std::string path =
            join(temporary_directory(), fmt::format("vesk-helper-signature-{}-{}", getpid(), NEXT_INSTALLED.fetch_add(1)));
        if (mkdir(path.c_str(), 0700) == 0) return path;
        if (errno != EEXIST || attempt == INSTALLED_ATTEMPTS) return io_error(path, errno);
    }
}

Result<std::string> parent_leaf_fingerprint(Host& host, const std::string& app, const std::string& directory,
                                            Architecture architecture) {
    const std::string prefix = join(directory, "leaf-");
    remove_earlier_certificates(prefix);
    // codesign writes the slice's certificates to files named with the prefix and 0, 1, and so on;
    // file 0, the leaf, is the only one fingerprinted.
    TRY(run(host, "/usr/bin/codesign",
            {"-d", "--extract-certificates=" + prefix, "--arch", std::string(name(architecture)), app}));
    const std::string print = TRY(run(
        host, "/usr/bin/openssl", {"x509", "-inform", "DER", "-in", prefix + "0", "-noout", "-sha1", "-fingerprint"}));
    std::string fingerprint;
    // openssl prints "SHA1 Fingerprint=AA:BB:…"; with the colons removed, a 20-byte SHA-1 leaves
    // exactly 40 hexadecimal digits, which the next check requires.
    for (char c : TRY(field(trim(print), "SHA1 Fingerprint=")))
        if (c != ':') fingerprint += c;
    const bool hex = fingerprint.size() == 40 &&
                     fingerprint.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    if (!hex) return invalid("Parent leaf certificate fingerprint is invalid");
    return fingerprint;
}

}  // namespace

Result<std::string> CleanHost::run(Invocation invocation) {
    // Set whatever the caller asked for; every other field of the invocation passes through
    // unchanged.
    invocation.clean_environment = true;
    return inner_.run(std::move(invocation));
}

Status CleanHost::verify_architectures(const std::string& path, const std::vector<Architecture>& expected) {
    return inner_.verify_architectures(path, expected);
}

bool valid_identifier(std::string_view identifier) {
    // Examples: "com.example.helper" passes, while ".a", "a..b", "a." and "helper" fail, through
    // an empty part or a missing dot. The identifier becomes part of a scratch directory name, so
    // "/" and a ".." part can never pass.
    if (identifier.size() > 255 || identifier.find('.') == std::string_view::npos) return false;
    std::size_t part = 0;
    for (char c : identifier) {
        if (c == '.') {
            if (part == 0) return false;
            part = 0;
            continue;
        }
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!allowed) return false;
        ++part;
    }
    return part > 0;
}

// slice compares the read-back entitlements with this exact dictionary, so any extra entitlement
// on a helper fails.
formats::plist::Dictionary entitlements() {
    formats::plist::Dictionary inherit;
    inherit.insert("com.apple.security.app-sandbox", true);
    inherit.insert("com.apple.security.inherit", true);
    return inherit;
}

Result<SigningScratch> scratch(const std::string& parent, const std::string& identifier) {
    // The identifier is validated before it is used in a path.
    if (!valid_identifier(identifier)) return invalid("Helper signing identifier is invalid");
    return SigningScratch::create_new(join(parent, "helper-signature-" + identifier));
}

// Exactly one line may start with the prefix: a second such line is ambiguous, and a blank value
// counts as missing. The value is returned untrimmed.
Result<std::string> field(std::string_view display, std::string_view prefix) {
    std::optional<std::string_view> found;
    for (std::string_view line : output_lines(display)) {
        if (!line.starts_with(prefix)) continue;
        if (found) return invalid("Helper signature field is ambiguous");
        found = line.substr(prefix.size());
        if (trim(*found).empty()) return invalid("Helper signature field is missing");
    }
    if (!found) return invalid("Helper signature field is missing");
    return std::string(*found);
}

// Reads the CodeDirectory line, for example "flags=0x10000(runtime)". The first flags token must
// end in "(runtime)" with no other name inside the parentheses, so "(restrict,runtime)" fails.
// 0x10000 passes, while 0x10002, with the ad-hoc bit set, fails. A later second flags token fails
// too, so the display cannot offer two readings.
Status hardened(std::string_view display) {
    const std::string directory = TRY(field(display, "CodeDirectory "));
    const auto tokens = white_space_words(directory);
    auto token = tokens.begin();
    while (token != tokens.end() && !token->starts_with("flags=0x")) ++token;
    if (token == tokens.end()) return invalid(std::string(LACKS_RUNTIME));
    const std::string_view rest = std::string_view(*token).substr(std::string_view("flags=0x").size());
    const std::size_t open = rest.find('(');
    if (open == std::string_view::npos || rest.substr(open + 1) != "runtime)") return invalid(std::string(LACKS_RUNTIME));
    const auto flags = flags_number(rest.substr(0, open));
    if (!flags) return invalid("Helper signature has malformed flags");
    for (auto later = std::next(token); later != tokens.end(); ++later)
        if (later->starts_with("flags=0x")) return invalid("Helper signature has invalid hardened runtime flags");
    if (!(*flags & RUNTIME_FLAG) || (*flags & ADHOC_FLAG))
        return invalid("Helper signature has invalid hardened runtime flags");
    return {};
}

Result<AuthorityChain> metadata(std::string_view display, DistributionChannel channel, std::string_view identifier) {
    constexpr std::string_view CONTRACT = "Helper signature identity differs from its contract";
    // Identifier and team must match exactly, with no trimming or case folding.
    if (TRY(field(display, "Identifier=")) != identifier) return invalid(std::string(CONTRACT));
    if (TRY(field(display, "TeamIdentifier=")) != settings::TEAM_IDENTIFIER) return invalid(std::string(CONTRACT));
    AuthorityChain chain;
    // Authorities are kept in display order, so the first entry is the leaf; verify_installed
    // compares these chains entry by entry.
    for (std::string_view line : output_lines(display))
        if (line.starts_with("Authority=")) chain.emplace_back(line.substr(std::string_view("Authority=").size()));
    if (chain.empty()) return invalid("Helper signature has no leaf authority");
    bool leaf_fits = false;
    for (std::string_view prefix : authority_prefixes(channel)) leaf_fits = leaf_fits || chain.front().starts_with(prefix);
    // Besides the leaf prefix, every entry in the chain must be non-blank.
    for (const std::string& entry : chain) leaf_fits = leaf_fits && !trim(entry).empty();
    if (!leaf_fits) return invalid("Helper leaf authority differs from its channel");
    TRY_VOID(hardened(display));
    // Development signatures skip this check. For the other channels a missing Timestamp line
    // fails inside field, and the value "none" fails here.
    if (channel != DistributionChannel::development && trim(TRY(field(display, "Timestamp="))) == "none")
        return invalid("Helper distribution signature has no secure timestamp");
    return chain;
}

Result<std::string> details(Host& host, const std::string& code, Architecture architecture) {
    Invocation display;
    display.program = "/usr/bin/codesign";
    display.arguments = {"-dvvv", "--arch", std::string(name(architecture)), code};
    display.clean_environment = true;
    // codesign writes this display to standard error, so standard error is captured.
    display.capture_stderr = true;
    return host.run(std::move(display));
}

Status strict(Host& host, const std::string& code, const std::string& identifier) {
    // One call covers every slice through --all-architectures; the designated requirement is
    // narrowed to this identifier.
    const std::string requirement = fmt::format("{} and identifier \"{}\"", designated_requirement(), identifier);
    TRY(run(host, "/usr/bin/codesign", {"--verify", "--strict", "--all-architectures", "-R", requirement, code}));
    return {};
}

Result<AuthorityChain> slice(Host& host, const std::string& helper, const SliceExpectation& expectation,
                             const std::string& scratch, const std::string& identifier, Architecture architecture) {
    // The display is checked first, then the leaf certificate and entitlements. Each architecture
    // gets its own subdirectory under the scratch directory, and because create_directory refuses
    // an existing path, a second check of the same slice in the same scratch fails.
    AuthorityChain chain = TRY(metadata(TRY(details(host, helper, architecture)), expectation.channel, identifier));
    const std::string directory = join(scratch, name(architecture));
    TRY_VOID(create_directory(directory, 0777));
    TRY_VOID(verify_leaf_slice(host, helper, expectation.sha1, directory, architecture));
    const std::string output = TRY(run(host, "/usr/bin/codesign",
                                       {"-d", "--entitlements", "-", "--xml", "--arch", std::string(name(architecture)), helper}));
    if (!(TRY(dictionary(output)) == entitlements())) return invalid("Helper entitlements differ from sandbox inheritance");
    return chain;
}

Status readback(CleanHost& host, const std::string& helper, const Manifest& manifest, const std::string& scratch,
                const HelperOptions& options) {
    // Strict verification comes first, then each slice; the chains returned by slice are discarded
    // here. The architectures are checked again at the end.
    TRY_VOID(strict(host, helper, options.identifier));
    const SliceExpectation expectation{manifest.certificate_sha1, manifest.channel};
    for (Architecture architecture : slices(options.universal))
        TRY(slice(host, helper, expectation, scratch, options.identifier, architecture));
    return host.verify_architectures(helper, slices(options.universal));
}

Status sign_and_verify(Host& host, const std::string& helper, const Manifest& manifest, const std::string& working,
                       const HelperOptions& options) {
    const SigningScratch directory = TRY(scratch(working, options.identifier));
    // Checked before signing, so a helper with the wrong slices is never signed.
    TRY_VOID(host.verify_architectures(helper, slices(options.universal)));
    const std::string inherit = directory.file("inherit.entitlements");
    TRY_VOID(write_plist(inherit, entitlements()));
    Invocation sign;
    sign.program = "/usr/bin/codesign";
    // The caller's identifier and the inheritance entitlements come first; code_signing_arguments
    // then adds --force, which replaces any existing signature, and hardened runtime with a
    // timestamp.
    sign.arguments = {"--identifier", options.identifier, "--generate-entitlement-der", "--entitlements", inherit};
    for (std::string& argument : code_signing_arguments(helper, manifest.certificate_sha1, true))
        sign.arguments.push_back(std::move(argument));
    // Set directly because this host is not yet wrapped in CleanHost.
    sign.clean_environment = true;
    TRY(host.run(std::move(sign)));
    CleanHost clean(host);
    return readback(clean, helper, manifest, directory.path(), options);
}

Status verify(Host& host, const std::string& helper, const Manifest& manifest, const std::string& working,
              const HelperOptions& options) {
    const SigningScratch directory = TRY(scratch(working, options.identifier));
    TRY_VOID(host.verify_architectures(helper, slices(options.universal)));
    CleanHost clean(host);
    return readback(clean, helper, manifest, directory.path(), options);
}

Result<DistributionChannel> parent_channel(const std::string& app) {
    // At most PARENT_INFO_LIMIT bytes are read. The channel must be a string naming a supported
    // channel, and the bundle identifier must equal that channel's identifier.
    const std::string bytes = TRY(limited_file(join(app, "Contents/Info.plist"), PARENT_INFO_LIMIT));
    const formats::plist::Dictionary info = TRY(dictionary(bytes));
    const formats::plist::Value* channel_value = info.find("VeskDistributionChannel");
    const std::string* channel_text = channel_value ? channel_value->as_string() : nullptr;
    const auto channel = channel_text ? distribution_channel(*channel_text) : std::nullopt;
    if (!channel) return invalid("Parent app has no supported distribution channel");
    const formats::plist::Value* identifier_value = info.find("CFBundleIdentifier");
    const std::string* identifier = identifier_value ? identifier_value->as_string() : nullptr;
    if (!identifier || *identifier != bundle_identifier(*channel))
        return invalid("Parent app identifier differs from its distribution channel");
    return *channel;
}

Status verify_installed(Host& host, const std::string& helper, const std::string& app, const std::string& identifier,
                        bool universal) {
    // The channel comes from the parent's Info.plist, not from a manifest, and the expected leaf
    // fingerprint comes from the parent's own signature, so the helper must be signed by the app's
    // certificate.
    const DistributionChannel channel = TRY(parent_channel(app));
    const std::string app_identifier(bundle_identifier(channel));
    const std::string temporary = TRY(installed_scratch());
    // Declared before helper_scratch, so it is destroyed after it and removes the whole temporary
    // tree last.
    const RemovedAtEnd removed{temporary};
    const SigningScratch helper_scratch = TRY(scratch(temporary, identifier));
    TRY_VOID(host.verify_architectures(helper, slices(universal)));
    CleanHost clean(host);
    TRY_VOID(strict(clean, app, app_identifier));
    TRY_VOID(strict(clean, helper, identifier));
    for (Architecture architecture : slices(universal)) {
        const AuthorityChain app_chain = TRY(metadata(TRY(details(clean, app, architecture)), channel, app_identifier));
        const std::string parent = join(temporary, fmt::format("parent-{}", name(architecture)));
        TRY_VOID(create_directory(parent, 0777));
        const std::string leaf = TRY(parent_leaf_fingerprint(clean, app, parent, architecture));
        const AuthorityChain helper_chain =
            TRY(slice(clean, helper, SliceExpectation{leaf, channel}, helper_scratch.path(), identifier, architecture));
        // The helper's authorities must equal the app's, in the same order and for each slice.
        if (helper_chain != app_chain) return invalid("Helper authority chain differs from its parent app");
    }
    return host.verify_architectures(helper, slices(universal));
}

}  // namespace package::macos::replacement::helper_signature
