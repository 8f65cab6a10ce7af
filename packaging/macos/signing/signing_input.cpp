/*
 * Turns signing settings from the environment, the Keychain and a provisioning profile into
 * prepared signing state. It also supplies the scratch directories and text helpers that
 * verification reuses. prepare_signing runs prepare_provisioned when profile input exists, then
 * wraps the result in Developer ID signing if a Developer ID is set, which requires the two to
 * match. Preparation reads inputs under size limits, decodes the profile with security cms, checks
 * team, expiry and authorisation, and writes entitlements into a private scratch directory. Each
 * SigningScratch owns its directory, and a process-wide held set lets clear_stale tell live
 * directories from leftovers.
 */
#include "packaging/macos/signing/signing_input.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "formats/utf8.hpp"
#include "packaging/macos/build_settings_record.hpp"
#include "packaging/macos/files.hpp"
#include "packaging/macos/plist_text.hpp"
#include "packaging/macos/signing/entitlements.hpp"

namespace package::macos {

namespace {

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Exactly 40 hex digits of either case. Callers upper-case the text before storing it.
bool sha1_text(std::string_view text) {
    return text.size() == 40 && std::all_of(text.begin(), text.end(), hex_digit);
}

// Upper-cases ASCII letters only; every other byte passes unchanged, so same_ignoring_case folds
// only ASCII.
std::string upper(std::string_view text) {
    std::string result(text);
    for (char& c : result)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return result;
}

bool white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The second token of a line split at runs of white space.
std::optional<std::string_view> second_token(std::string_view line) {
    // For a line such as '  1) 0A1B... "name"', token 0 is "1)" and token 1 is the hash. A line
    // with fewer than two tokens gives nullopt.
    std::size_t index = 0;
    for (int token = 0; token < 2; ++token) {
        while (index < line.size() && white(line[index])) ++index;
        if (index == line.size()) return std::nullopt;
        std::size_t end = index;
        while (end < line.size() && !white(line[end])) ++end;
        if (token == 1) return line.substr(index, end - index);
        index = end;
    }
    return std::nullopt;
}

}  // namespace

// If all three variables are absent, there is no provisioned signing. If any one is set, the
// identity becomes mandatory and the other two must pass configured_path. The identity is stored
// upper-cased, so prepare_developer_id can compare it with != and no case folding.
Result<std::optional<SigningInput>> signing_arguments(const EnvironmentLookup& lookup) {
    const auto identity = lookup("VESK_MAC_SIGNING_IDENTITY");
    const auto profile = lookup("VESK_MAC_PROVISIONING_PROFILE");
    const auto entitlements = lookup("VESK_MAC_ENTITLEMENTS");
    if (!identity && !profile && !entitlements) return std::nullopt;
    // Hex digits are ASCII, so the digit test covers the UTF-8 rule.
    if (!identity || !sha1_text(*identity))
        return invalid("VESK_MAC_SIGNING_IDENTITY must be the exact 40-digit certificate SHA-1");
    SigningInput input;
    input.identity = upper(*identity);
    input.profile = TRY(configured_path("VESK_MAC_PROVISIONING_PROFILE", profile));
    input.entitlements = TRY(configured_path("VESK_MAC_ENTITLEMENTS", entitlements));
    return input;
}

// Same 40-digit rule as the signing identity, upper-cased so it compares equal with a SigningInput
// identity.
Result<std::string> developer_id_value(std::string_view value) {
    if (!sha1_text(value)) return invalid("VESK_MAC_DEVELOPER_ID must be the exact 40-digit certificate SHA-1");
    return upper(value);
}

// Only lines naming a Developer ID Application certificate are counted. A hash listed twice counts
// once, but two distinct hashes are refused instead of one being picked.
Result<std::string> keychain_developer_id(Host& host) {
    const std::string output = TRY(run(host, "/usr/bin/security", {"find-identity", "-v", "-p", "codesigning"}));
    std::set<std::string> identities;
    for (std::string_view line : output_lines(output)) {
        if (line.find("\"Developer ID Application: ") == std::string_view::npos) continue;
        auto token = second_token(line);
        if (token && sha1_text(*token)) identities.emplace(*token);
    }
    if (identities.empty())
        return invalid("No Developer ID Application certificate is in the Keychain; install the release certificate "
                       "or set VESK_MAC_DEVELOPER_ID");
    if (identities.size() > 1)
        return invalid("Several Developer ID Application certificates are in the Keychain; set VESK_MAC_DEVELOPER_ID "
                       "to the SHA-1 of the one that signs releases");
    return upper(*identities.begin());
}

}  // namespace package::macos

namespace package::macos {

// Splits at '\n' and drops one trailing '\r' per line. A final newline adds no empty line, but
// inner blank lines are kept: "a\r\n\nb\n" gives "a", "", "b". Empty text gives no lines.
std::vector<std::string_view> output_lines(std::string_view text) {
    std::vector<std::string_view> result;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        result.push_back(line);
        start = end + 1;
    }
    return result;
}

bool same_ignoring_case(std::string_view a, std::string_view b) { return upper(a) == upper(b); }

namespace {

constexpr std::uint64_t PROFILE_LIMIT = 2 * 1024 * 1024;
constexpr std::uint64_t ENTITLEMENTS_LIMIT = 16 * 1024;
constexpr std::size_t DECODED_LIMIT = 4 * 1024 * 1024;
// At most 16 certificates per profile, each at most 65536 base64 characters. profile_authorises
// checks both limits before decoding a certificate.
constexpr std::size_t CERTIFICATE_LIMIT = 16;
constexpr std::size_t CERTIFICATE_TEXT_LIMIT = 65536;
constexpr std::string_view DEVELOPER_ID_PREFIX = "Developer ID Application: ";

// Backs next_signing. fetch_add hands out distinct values across threads, so scratch names are
// unique within one process.
std::atomic<std::size_t> NEXT_SIGNING{0};

// Ten characters drawn from digits and upper-case letters; "abcde12345" fails.
bool team_character(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }

bool team_text(std::string_view text) {
    return text.size() == 10 && std::all_of(text.begin(), text.end(), team_character);
}

const std::vector<std::string> FIND_IDENTITY = {"find-identity", "-v", "-p", "codesigning"};

Result<std::string> keychain_identities(Host& host) { return run(host, "/usr/bin/security", FIND_IDENTITY); }

// True when the key is absent, or when single_key_followed_by finds it followed by <false/>. A key
// followed by <true/> fails.
bool key_absent_or_false(std::string_view profile, std::string_view key) {
    return profile.find(fmt::format("<key>{}</key>", key)) == std::string_view::npos ||
           single_key_followed_by(profile, key, "<false/>");
}

// openssl base64 -A reads its input as a single line, so the line breaks and indentation inside
// <data> must go first.
std::string without_white_space(std::string_view text) {
    std::string result;
    for (char c : text)
        if (!white(c)) result.push_back(c);
    return result;
}

// Decodes and fingerprints one certificate of the profile through openssl.
Result<bool> certificate_matches(Host& host, const SigningScratch& scratch, std::string_view base64,
                                 std::string_view identity) {
    // The same two file names are used for every certificate of the profile.
    const std::string text = scratch.file("certificate.base64");
    const std::string der = scratch.file("certificate.der");
    TRY_VOID(write_whole(text, without_white_space(base64)));
    TRY(run(host, "/usr/bin/openssl", {"base64", "-d", "-A", "-in", text, "-out", der}));
    const std::string print =
        TRY(run(host, "/usr/bin/openssl", {"x509", "-inform", "DER", "-in", der, "-noout", "-sha1", "-fingerprint"}));
    return fingerprint_is(print, identity);
}

// Every certificate of DeveloperCertificates is decoded; one must be the identity's.
Status profile_authorises(Host& host, const SigningScratch& scratch, std::string_view profile,
                          std::string_view identity) {
    // Walks the array as consecutive <data>...</data> elements; other content or an unclosed
    // element counts as malformed. Decoding goes on after a match, so a bad later element still
    // fails. taken counts elements already done, so a 17th element fails before it is decoded.
    std::string_view rest = trim(TRY(plist_value(profile, "DeveloperCertificates", "array")));
    bool matched = false;
    for (std::size_t taken = 0; !rest.empty(); ++taken) {
        const std::size_t close = rest.find("</data>");
        if (!rest.starts_with("<data>") || close == std::string_view::npos)
            return invalid("Provisioning profile certificate metadata is malformed");
        const std::string_view base64 = rest.substr(6, close - 6);
        if (taken == CERTIFICATE_LIMIT || base64.size() > CERTIFICATE_TEXT_LIMIT)
            return invalid("Provisioning profile certificate metadata exceeds the supported size");
        if (TRY(certificate_matches(host, scratch, base64, identity))) matched = true;
        rest = trim(rest.substr(close + 7));
    }
    if (!matched) return invalid("Provisioning profile does not authorize the requested signing certificate");
    return {};
}

// Compares the second token of each line with identity, ignoring case. Unlike developer_id_team, a
// certificate of any kind qualifies and repeats are allowed.
Status identity_available(std::string_view identities, std::string_view identity) {
    for (std::string_view line : output_lines(identities)) {
        auto token = second_token(line);
        if (token && same_ignoring_case(*token, identity)) return {};
    }
    return invalid("The requested valid signing identity is unavailable");
}

// Both inputs are read under limits before any scratch directory exists. The team from the decoded
// profile must be known before the entitlements can be validated and the generated ones written.
// The scratch moves into the result, so app.entitlements outlives this call for signing.
Result<PreparedSigning> prepare_provisioned(Host& host, const std::string& target, const SigningInput& input) {
    std::string profile = TRY(limited_file(input.profile, PROFILE_LIMIT));
    const std::string entitlements = TRY(limited_file(input.entitlements, ENTITLEMENTS_LIMIT));
    SigningScratch scratch = TRY(SigningScratch::create(target));
    const std::string copy = scratch.file("profile.provisionprofile");
    TRY_VOID(write_whole(copy, profile));
    // security decodes the copy in scratch, which holds the same bytes that were size-checked.
    const std::string decoded = TRY(run(host, "/usr/bin/security", {"cms", "-D", "-i", copy}));
    if (decoded.size() > DECODED_LIMIT) return invalid("Decoded provisioning profile exceeds the supported size");
    // The current UTC time as text, for profile_team to compare with ExpirationDate.
    const std::string now(trim(TRY(run(host, "/bin/date", {"-u", "+%Y-%m-%dT%H:%M:%SZ"}))));
    std::string team = TRY(profile_team(decoded, now));
    if (!formats::utf8::valid(entitlements)) return invalid("VESK_MAC_ENTITLEMENTS must be an XML property list");
    TRY_VOID(validate_input_entitlements(entitlements, team));
    TRY_VOID(identity_available(TRY(keychain_identities(host)), input.identity));
    TRY_VOID(profile_authorises(host, scratch, decoded, input.identity));
    std::string generated = scratch.file("app.entitlements");
    TRY_VOID(write_whole(generated, entitlement_xml(team)));
    const bool distribution = distribution_profile(decoded);
    return PreparedSigning{input.identity, std::move(team),  std::move(profile),
                           std::move(generated), std::move(scratch), distribution};
}

// The team comes from the certificate name in the Keychain. A provisioned signing passed in must
// match in identity and team and be a distribution profile. Otherwise the resource entitlements
// written here are the ones signed with.
Result<DeveloperIdSigning> prepare_developer_id(Host& host, const std::string& target, const std::string& identity,
                                                std::optional<PreparedSigning> provisioned) {
    std::string team = TRY(developer_id_team(TRY(keychain_identities(host)), identity));
    SigningScratch scratch = TRY(SigningScratch::create(target));
    TRY_VOID(write_whole(scratch.file("app.entitlements"), resource_entitlement_xml()));
    if (provisioned &&
        (provisioned->identity != identity || provisioned->team != team || !provisioned->distribution))
        return invalid("Developer ID distribution requires a matching profile for all Macs without development access");
    return DeveloperIdSigning{identity, std::move(team), std::move(scratch), std::move(provisioned)};
}

}  // namespace

std::size_t next_signing() { return NEXT_SIGNING.fetch_add(1); }

namespace {

constexpr std::string_view SCRATCH_PREFIX = "signing-input-";
// Tried names before giving up: only planted entries can take that many.
constexpr int SCRATCH_ATTEMPTS = 64;

// Guards held, which clear_stale, create and remove all consult.
std::mutex held_mutex;
std::set<std::string> held;  // the scratch directories this process holds now

// Every build holds the package lock of its build directory (slices that of the build around
// them) for the whole command, so a scratch directory there that this process does not hold was
// left by a run that was killed. Only real directories go; a failed removal is ignored, since the
// next name is taken anyway.
void clear_stale(const std::string& target) {
    std::error_code error;
    std::filesystem::directory_iterator entries(target, error);
    // Iteration stops at the first error, and any later entries stay until a later run.
    for (const std::filesystem::directory_iterator end; !error && entries != end; entries.increment(error)) {
        const std::filesystem::path& path = entries->path();
        if (!path.filename().string().starts_with(SCRATCH_PREFIX)) continue;
        struct stat info {};
        if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
        const std::lock_guard guard(held_mutex);
        if (held.contains(path.string())) continue;
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
}

}  // namespace

Result<SigningScratch> SigningScratch::create(const std::string& target) {
    std::error_code error;
    std::filesystem::create_directories(target, error);
    if (error) return io_error(target, error.value());
    clear_stale(target);
    // Pids repeat (after reuse, and in every fresh pid namespace): a name taken by something
    // left behind is skipped, never entered. mkdir makes a new directory and follows no link.
    for (int attempt = 1;; ++attempt) {
        // Names take the form target/signing-input-<pid>-<counter>. A taken name (EEXIST) moves on
        // to the next counter. Any other error, or the 64th failure, is returned.
        std::string path = fmt::format("{}/{}{}-{}", target, SCRATCH_PREFIX, getpid(), next_signing());
        if (mkdir(path.c_str(), 0700) == 0) {
            const std::lock_guard guard(held_mutex);
            held.insert(path);
            return SigningScratch(std::move(path));
        }
        if (errno != EEXIST || attempt == SCRATCH_ATTEMPTS) return io_error(path, errno);
    }
}

// Unlike create, there is no stale clearing, no retry and no entry in held. Under a target, a
// directory named with the scratch prefix would therefore look stale to clear_stale.
Result<SigningScratch> SigningScratch::create_new(std::string path) {
    if (mkdir(path.c_str(), 0700) != 0) return io_error(path, errno);
    return SigningScratch(std::move(path));
}

// A moved-from object has an empty path and removes nothing.
SigningScratch::~SigningScratch() { remove(); }

SigningScratch::SigningScratch(SigningScratch&& other) noexcept : path_(std::exchange(other.path_, {})) {}

// The current directory is removed before taking over the other's; moving an object into itself
// does nothing.
SigningScratch& SigningScratch::operator=(SigningScratch&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

// Removal errors are ignored, but the name still leaves held and path_ is cleared, so a second
// call does nothing.
void SigningScratch::remove() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    const std::lock_guard guard(held_mutex);
    held.erase(path_);
    path_.clear();
}

std::string SigningScratch::file(std::string_view name) const { return fmt::format("{}/{}", path_, name); }

// A profile alone gives PreparedSigning. A Developer ID, with or without a profile, gives
// DeveloperIdSigning carrying that profile. Neither gives nullopt. A failure in either preparation
// fails the whole call.
Result<std::optional<PreparedSignature>> prepare_signing(Host& host, const BuildSettings& settings) {
    std::optional<PreparedSigning> provisioned;
    if (settings.signing) provisioned = TRY(prepare_provisioned(host, settings.target, *settings.signing));
    if (settings.developer_id)
        return PreparedSignature(
            TRY(prepare_developer_id(host, settings.target, *settings.developer_id, std::move(provisioned))));
    if (provisioned) return PreparedSignature(std::move(*provisioned));
    return std::nullopt;
}

// Requires exactly one team of ten upper-case characters, one prefix and one OSX platform both
// equal to that team, and the team entitlement equal to it too. Both timestamps must be valid, and
// expiration must be later than now. That last test compares the two texts, so it orders by time
// only when both share one fixed-width layout.
Result<std::string> profile_team(std::string_view profile, std::string_view now) {
    TRY_VOID(literal_plist_keys(profile));
    const auto teams = TRY(plist_strings(profile, "TeamIdentifier"));
    if (teams.empty() || !team_text(teams.front())) return invalid("Provisioning profile has an invalid team identifier");
    const std::string_view team = teams.front();
    const std::string_view expiration = TRY(plist_value(profile, "ExpirationDate", "date"));
    const auto prefixes = TRY(plist_strings(profile, "ApplicationIdentifierPrefix"));
    const auto platforms = TRY(plist_strings(profile, "Platform"));
    const std::string_view team_entitlement = TRY(plist_value(profile, "com.apple.developer.team-identifier", "string"));
    const bool compatible = teams.size() == 1 && prefixes.size() == 1 && prefixes.front() == team &&
                            platforms.size() == 1 && platforms.front() == "OSX" && team_entitlement == team &&
                            timestamp(now) && timestamp(expiration) && expiration > now;
    if (!compatible) return invalid("Provisioning profile is expired or incompatible with this Mac app");
    // Both the application identifier pattern and at least one keychain access group must
    // authorise this team's identifier.
    const std::string application = application_identifier(team);
    const std::string_view pattern = TRY(plist_value(profile, "com.apple.application-identifier", "string"));
    const auto groups = TRY(plist_strings(profile, "keychain-access-groups"));
    const bool group = std::any_of(groups.begin(), groups.end(),
                                   [&](std::string_view item) { return authorized(item, application); });
    if (!authorized(pattern, application) || !group)
        return invalid("Provisioning profile does not authorize this Vesk app's private Keychain group");
    return std::string(team);
}

// A distribution profile provisions all devices, lists no devices, and allows get-task-allow under
// neither key.
bool distribution_profile(std::string_view profile) {
    return single_key_followed_by(profile, "ProvisionsAllDevices", "<true/>") &&
           profile.find("<key>ProvisionedDevices</key>") == std::string_view::npos &&
           key_absent_or_false(profile, "get-task-allow") &&
           key_absent_or_false(profile, "com.apple.security.get-task-allow");
}

// The identity must match exactly one line. Its quoted name must start with the Developer ID
// prefix and end with a ten-character team in parentheses. For " (ABCDE12345)", open is at the
// space, size - open - 2 is 11 (ten characters plus ')'), and the team is the ten characters after
// " (".
Result<std::string> developer_id_team(std::string_view identities, std::string_view identity) {
    std::vector<std::string_view> found;
    for (std::string_view line : output_lines(identities)) {
        auto token = second_token(line);
        if (token && same_ignoring_case(*token, identity)) found.push_back(line);
    }
    if (found.size() != 1)
        return invalid("The requested valid Developer ID Application identity is unavailable or ambiguous");
    const std::string_view line = found.front();
    const std::size_t quote = line.find('"');
    if (quote == std::string_view::npos || line.size() < quote + 2 || !line.ends_with('"'))
        return invalid("Distribution requires a Developer ID Application certificate");
    const std::string_view name = line.substr(quote + 1, line.size() - quote - 2);
    if (!name.starts_with(DEVELOPER_ID_PREFIX)) return invalid("Distribution requires a Developer ID Application certificate");
    const std::size_t open = name.rfind(" (");
    const bool shaped = open != std::string_view::npos && name.size() - open - 2 == 11 && name.ends_with(')') &&
                        team_text(name.substr(open + 2, 10));
    if (!shaped) return invalid("Developer ID Application certificate has an invalid team");
    return std::string(name.substr(open + 2, 10));
}

// With no signature, the code is signed ad hoc as "-", without hardening or entitlements.
// Developer ID signing always hardens. Entitlement arguments go in before the last argument that
// code_signing_arguments returns.
std::vector<std::string> app_signing_arguments(const std::string& path, const PreparedSignature* signature) {
    std::string identity = "-";
    bool hardened = false;
    std::optional<std::string> entitlements;
    if (const auto* prepared = signature ? std::get_if<PreparedSigning>(signature) : nullptr) {
        identity = prepared->identity;
        entitlements = prepared->entitlements;
    } else if (const auto* developer = signature ? std::get_if<DeveloperIdSigning>(signature) : nullptr) {
        identity = developer->identity;
        hardened = true;
        entitlements = developer->provisioned ? developer->provisioned->entitlements
                                              : developer->scratch.file("app.entitlements");
    }
    std::vector<std::string> arguments = code_signing_arguments(path, identity, hardened);
    if (entitlements)
        arguments.insert(arguments.end() - 1, {"--generate-entitlement-der", "--entitlements", *entitlements});
    return arguments;
}

// Takes the text after the first '=', drops the colons and compares ignoring case, so "X=AB:CD"
// matches "abcd".
bool fingerprint_is(std::string_view output, std::string_view sha1) {
    const std::string_view text = trim(output);
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) return false;
    std::string digits;
    for (char c : text.substr(equals + 1))
        if (c != ':') digits.push_back(c);
    return same_ignoring_case(digits, sha1);
}

}  // namespace package::macos
