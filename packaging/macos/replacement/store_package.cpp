/*
 * Builds a store installer package from an already signed app and proves its signature before it
 * reaches the output path. `build` checks the arguments and makes sure scratch and output lie
 * outside the app. It creates a private signing directory guarded by `Scratch`, resolves the SHA-1
 * to exactly one installer identity with `identity_name`, and gets that certificate's SHA-256
 * through `certificate_sha256`. It then runs productbuild inside the signing directory and checks
 * the `pkgutil` report with `package_signature`. Only after that does it hard-link the package to
 * the output, so a package that fails any check never appears there.
 */
#include "packaging/macos/replacement/store_package.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "packaging/macos/files.hpp"
#include "packaging/macos/plist_text.hpp"
#include "packaging/macos/signing/runtime_closure.hpp"
#include "packaging/macos/signing/signing_input.hpp"
#include "packaging/settings.hpp"

namespace package::macos::store_package {

namespace {

// Byte cap on the whole `security find-certificate` answer, checked before any of it is parsed.
constexpr std::uint64_t SEARCH_LIMIT = 2'097'152;
// Per-block cap on a PEM body. CERTIFICATE_LIMIT caps how many blocks one search may return, so a
// 33rd block fails the search before it is written.
constexpr std::size_t BODY_LIMIT = 65'536;
constexpr std::size_t CERTIFICATE_LIMIT = 32;
constexpr std::string_view BEGIN_MARKER = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view END_MARKER = "-----END CERTIFICATE-----";
// Subdirectory of scratch that `build` creates itself. `Scratch` removes it on every return once
// it exists.
constexpr std::string_view SIGNING_DIRECTORY = "store-package-signing";

// An empty view also passes, so every caller pairs this with a length check.
bool hex_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// Only ASCII a–z change, so the length is kept and other bytes pass through as they are.
std::string upper(std::string_view text) {
    std::string result(text);
    for (char& c : result)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return result;
}

// Every accepted installer identity name must end with this space, open parenthesis, team and
// close parenthesis.
std::string team_suffix() { return fmt::format(" ({})", settings::TEAM_IDENTIFIER); }

// Splits on runs of whitespace and drops empty pieces, so "  1)  AB  x" gives three words. The
// views point into `line` and must not outlive it.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> found;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) ++at;
        std::size_t end = at;
        while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
        if (end > at) found.push_back(line.substr(at, end - at));
        at = end;
    }
    return found;
}

// The value after a "KEY=" prefix of exactly one trimmed subject line, if there is exactly one.
std::optional<std::string_view> single_component(std::string_view subject, std::string_view key) {
    std::optional<std::string_view> value;
    std::size_t count = 0;
    for (std::string_view line : output_lines(subject)) {
        const std::string_view trimmed = trim(line);
        if (trimmed.starts_with(key)) {
            ++count;
            value = trimmed.substr(key.size());
        }
    }
    // Zero lines or several lines with the key both count as absent, so a subject with two CN
    // lines is refused instead of the last one being taken.
    if (count != 1) return std::nullopt;
    return value;
}

// A PEM block at the start of `text`: the body between the two marker lines, and the rest.
struct PemBlock {
    std::string_view body;
    std::string_view rest;
};

// The begin marker must open `text` and be followed directly by a line break. The end marker
// counts only at the start of a line: a match inside a line moves one byte forward and the search
// runs again.
std::optional<PemBlock> pem_block(std::string_view text) {
    if (!text.starts_with(BEGIN_MARKER)) return std::nullopt;
    std::string_view after = text.substr(BEGIN_MARKER.size());
    if (after.starts_with("\r\n")) after.remove_prefix(2);
    else if (after.starts_with('\n')) after.remove_prefix(1);
    else return std::nullopt;
    std::size_t end = 0;
    while (true) {
        end = after.find(END_MARKER, end);
        if (end == std::string_view::npos) return std::nullopt;
        // `end == 0` is an end marker right after the begin line, which gives an empty body.
        if (end == 0 || after[end - 1] == '\n') break;
        ++end;
    }
    const std::string_view rest = after.substr(end + END_MARKER.size());
    // Anything after the end marker must start a new line or be nothing, so text stuck to the
    // marker rejects the block.
    if (!rest.empty() && rest.front() != '\n' && rest.front() != '\r') return std::nullopt;
    // The body keeps its own final line break and never includes either marker.
    return PemBlock{after.substr(0, end), rest};
}

// The app must be an existing directory reached by an absolute path (stat follows links). The
// output must be absolute and end in ".pkg". For scratch only the leading slash is checked.
Status check_arguments(const std::string& app, const std::string& output, std::string_view sha1,
                       const std::string& scratch) {
    if (sha1.size() != 40 || !hex_digits(sha1))
        return invalid("Store installer signing requires an exact 40-digit certificate SHA-1");
    struct stat app_status {};
    const bool app_directory = !app.empty() && app.front() == '/' && ::stat(app.c_str(), &app_status) == 0 &&
                               S_ISDIR(app_status.st_mode);
    const std::filesystem::path output_path(output);
    if (!app_directory || !output_path.is_absolute() || scratch.empty() || scratch.front() != '/' ||
        output_path.extension() != ".pkg")
        return invalid("Store installer requires an absolute app directory, package output and scratch directory");
    struct stat output_status {};
    // lstat also reports a symlink, even a dangling one, as existing. Any error other than ENOENT
    // is reported instead of being read as absence.
    if (::lstat(output.c_str(), &output_status) == 0) return invalid("Store package output already exists");
    if (errno != ENOENT)
        return invalid(fmt::format("Cannot inspect store package output: {}", IoError::from_errno(errno).text()));
    return {};
}

}  // namespace

// A destructor cannot report failure, so removal errors are dropped. The whole tree goes,
// including the PEM copies and the unpublished package.
Scratch::~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// Each tool the store step runs comes through here with `clean_environment` set, so none of them
// inherits the process variables.
Result<std::string> command(Host& host, std::string program, std::vector<std::string> arguments) {
    Invocation invocation;
    invocation.program = std::move(program);
    invocation.arguments = std::move(arguments);
    invocation.clean_environment = true;
    return host.run(std::move(invocation));
}

// Accepts either installer prefix followed by a non-empty name and the team suffix. If `rest` is
// exactly the suffix, the name part is empty and the size test refuses it.
bool installer_name(std::string_view name) {
    constexpr std::string_view THIRD_PARTY = "3rd Party Mac Developer Installer: ";
    constexpr std::string_view DISTRIBUTION = "Mac Installer Distribution: ";
    std::string_view rest;
    if (name.starts_with(THIRD_PARTY)) rest = name.substr(THIRD_PARTY.size());
    else if (name.starts_with(DISTRIBUTION)) rest = name.substr(DISTRIBUTION.size());
    else return false;
    const std::string suffix = team_suffix();
    return rest.size() > suffix.size() && rest.ends_with(suffix);
}

Result<std::string> identity_name(std::string_view identities, std::string_view sha1) {
    std::optional<std::string_view> chosen;
    std::size_t matches = 0;
    for (std::string_view line : output_lines(identities)) {
        const std::vector<std::string_view> parts = words(line);
        // The hash is the second word of an identity line. It is compared ignoring case after an
        // equal-length check, and a hash listed on two lines counts as two matches.
        if (parts.size() >= 2 && parts[1].size() == sha1.size() && same_ignoring_case(parts[1], sha1)) {
            ++matches;
            chosen = line;
        }
    }
    if (matches != 1) return invalid("Mac App Store installer identity is unavailable or ambiguous");
    const std::string refused = fmt::format(
        "Installer certificate must be Mac Installer Distribution for {}; Developer ID is not a store certificate",
        settings::TEAM_IDENTIFIER);
    const std::string_view line = trim(*chosen);
    const std::size_t quote = line.find('"');
    // The trimmed line must end in a quote that is not its only quote. When `quote == size - 1`,
    // the single quote is the last character and there is no name.
    if (quote == std::string_view::npos || line.size() < 2 || line.back() != '"' || line.size() - 1 == quote)
        return invalid(refused);
    // Takes the text between the first quote and the final one, so for `1) AB "N (T)"` the name is
    // `N (T)`.
    const std::string_view name = line.substr(quote + 1, line.size() - quote - 2);
    if (!installer_name(name)) return invalid(refused);
    return std::string(name);
}

// Exactly one non-blank line is allowed. The part before '=' must equal "<label> Fingerprint"
// ignoring case, and the colons are then removed. For SHA1, 20 colon-separated pairs leave the 40
// digits that `digits` demands.
Result<std::string> fingerprint(std::string_view output, std::string_view label, std::size_t digits) {
    std::optional<std::string_view> only;
    std::size_t count = 0;
    for (std::string_view line : output_lines(output))
        if (!trim(line).empty()) {
            ++count;
            only = line;
        }
    if (count != 1) return invalid("Ambiguous certificate fingerprint");
    const std::size_t equals = only->find('=');
    if (equals == std::string_view::npos) return invalid("Missing certificate fingerprint");
    if (!same_ignoring_case(only->substr(0, equals), fmt::format("{} Fingerprint", label)))
        return invalid("Unexpected certificate fingerprint algorithm");
    std::string value;
    for (char c : only->substr(equals + 1))
        if (c != ':') value.push_back(c);
    if (value.size() != digits || !hex_digits(value)) return invalid("Malformed certificate fingerprint");
    return upper(value);
}

Status certificate_subject(std::string_view subject, std::string_view identity) {
    // CN must equal the chosen identity exactly and OU the team, and each must appear on exactly
    // one line.
    const auto common_name = single_component(subject, "CN=");
    const auto unit = single_component(subject, "OU=");
    if (!common_name || *common_name != identity || !unit || *unit != settings::TEAM_IDENTIFIER)
        return invalid("Installer certificate subject does not match its selected identity and native team");
    return {};
}

// A name search can return several certificates with the same name. Each block is written to its
// own numbered file, and only the one whose SHA-1 matches has its subject checked and its SHA-256
// taken. A second match fails even if it is byte-identical.
Result<std::string> certificate_sha256(Host& host, const std::string& identity, std::string_view sha1,
                                       const std::string& signing_directory) {
    const std::string search =
        TRY(command(host, "/usr/bin/security", {"find-certificate", "-a", "-c", identity, "-p"}));
    if (search.size() > SEARCH_LIMIT) return invalid("Installer certificate search exceeded its size limit");
    std::string_view remaining = trim(search);
    const auto unmatched = [] { return invalid("Public installer certificate does not match the requested valid identity"); };
    if (remaining.empty()) return unmatched();
    std::optional<std::string> selected;
    // `count` numbers the files installer-1.pem, installer-2.pem and so on. It is tested in the
    // same condition as parsing, so at most CERTIFICATE_LIMIT files are ever written.
    for (std::size_t count = 1; !remaining.empty(); ++count) {
        const std::optional<PemBlock> block = pem_block(remaining);
        if (!block || block->body.size() > BODY_LIMIT || count > CERTIFICATE_LIMIT)
            return invalid("Malformed installer certificate search result");
        const std::string copy = fmt::format("{}/installer-{}.pem", signing_directory, count);
        // Each block is rebuilt from fixed marker lines and the parsed body, so openssl reads one
        // block no matter how the search ended the marker lines.
        TRY_VOID(write_whole(copy, fmt::format("{}\n{}{}\n", BEGIN_MARKER, block->body, END_MARKER)));
        const std::string sha1_output =
            TRY(command(host, "/usr/bin/openssl", {"x509", "-in", copy, "-noout", "-fingerprint", "-sha1"}));
        const std::string certificate_sha1 = TRY(fingerprint(sha1_output, "SHA1", 40));
        if (same_ignoring_case(certificate_sha1, sha1)) {
            if (selected) return invalid("Installer certificate search returned duplicate selected certificates");
            const std::string subject = TRY(command(
                host, "/usr/bin/openssl",
                {"x509", "-in", copy, "-noout", "-subject", "-nameopt", "sep_multiline,sname,utf8"}));
            TRY_VOID(certificate_subject(subject, identity));
            const std::string sha256_output =
                TRY(command(host, "/usr/bin/openssl", {"x509", "-in", copy, "-noout", "-fingerprint", "-sha256"}));
            selected = TRY(fingerprint(sha256_output, "SHA256", 64));
        }
        // Trimming the rest skips blank lines between blocks, and the loop ends when nothing is
        // left.
        remaining = trim(block->rest);
    }
    if (!selected) return unmatched();
    return *selected;
}

// Exactly one "Status:" line is allowed, and its value must be one of the three trusted phrases.
// The report must also have exactly one chain heading. The first non-blank line after the heading
// must be "1. " plus the identity, and that identity must itself pass `installer_name`.
Status package_signature(std::string_view report, std::string_view identity, std::string_view sha256) {
    constexpr std::string_view TRUSTED[] = {"signed by a certificate trusted by macOS",
                                            "signed by a developer certificate issued by Apple for distribution",
                                            "signed by a developer certificate issued by Apple (Development)"};
    constexpr std::string_view CHAIN = "Certificate Chain:";
    std::size_t statuses = 0;
    bool trusted = false;
    for (std::string_view line : output_lines(report)) {
        const std::string_view trimmed = trim(line);
        if (!trimmed.starts_with("Status: ")) continue;
        ++statuses;
        // 8 is the length of "Status: ".
        const std::string_view status = trimmed.substr(8);
        // This is overwritten on each status line, but `statuses` must end at 1, so only a single
        // line can decide it.
        trusted = std::find(std::begin(TRUSTED), std::end(TRUSTED), status) != std::end(TRUSTED);
    }
    const std::size_t chain = report.find(CHAIN);
    if (statuses != 1 || !trusted || chain == std::string_view::npos ||
        report.find(CHAIN, chain + CHAIN.size()) != std::string_view::npos)
        return invalid("Store package does not have a trusted Apple installer signature");

    const std::vector<std::string_view> lines = output_lines(report.substr(chain + CHAIN.size()));
    auto line = std::find_if(lines.begin(), lines.end(), [](std::string_view l) { return !trim(l).empty(); });
    if (line == lines.end() || trim(*line) != fmt::format("1. {}", identity) || !installer_name(identity))
        return invalid("Store package leaf certificate differs from the selected installer identity");

    // The leaf section runs until the second certificate ("2. ") or a dashed rule, and blank lines
    // are dropped.
    std::vector<std::string_view> leaf;
    for (++line; line != lines.end(); ++line) {
        const std::string_view trimmed = trim(*line);
        if (trimmed.starts_with("2. ") || trimmed.starts_with("---")) break;
        if (!trimmed.empty()) leaf.push_back(trimmed);
    }
    const auto heading = std::find(leaf.begin(), leaf.end(), "SHA256 Fingerprint:");
    if (heading == leaf.end() || std::find(heading + 1, leaf.end(), "SHA256 Fingerprint:") != leaf.end())
        return invalid("Store package leaf fingerprint is missing or ambiguous");
    std::vector<std::string_view> pairs;
    for (auto it = heading + 1; it != leaf.end(); ++it)
        for (std::string_view word : words(*it)) pairs.push_back(word);
    std::string joined;
    for (std::string_view pair : pairs) joined.append(pair);
    const bool hex_pairs = std::all_of(pairs.begin(), pairs.end(),
                                       [](std::string_view pair) { return pair.size() == 2 && hex_digits(pair); });
    // 32 two-digit pairs give the 64 digits of a SHA-256. Pairs may wrap over several lines and
    // are joined before a case-insensitive comparison.
    if (pairs.size() != 32 || !hex_pairs || !same_ignoring_case(joined, sha256))
        return invalid("Store package leaf SHA256 differs from the exact requested certificate");
    return {};
}

Status build(Host& host, const std::string& app, const std::string& output, std::string_view installer_sha1,
             const std::string& scratch) {
    TRY_VOID(check_arguments(app, output, installer_sha1, scratch));
    // Canonical paths resolve links, so a scratch or output reaching into the app through a
    // symlink is still caught. The output's parent is used because the output must not exist yet.
    const std::string canonical_app = TRY(canonical(app));
    const std::string canonical_scratch = TRY(canonical(scratch));
    const std::string canonical_output_directory =
        TRY(canonical(std::filesystem::path(output).parent_path().string()));
    if (within(canonical_scratch, canonical_app) || within(canonical_output_directory, canonical_app))
        return invalid("Store package scratch and output must remain outside the signed application");

    const std::string signing_directory = (std::filesystem::path(scratch) / SIGNING_DIRECTORY).string();
    // mkdir refuses an existing directory, so leftover contents are never reused. The guard is
    // created only after this succeeds, so a directory this run did not make is never removed.
    if (::mkdir(signing_directory.c_str(), 0777) != 0)
        return std::unexpected(PackageError::io(signing_directory, IoError::from_errno(errno)));
    const Scratch guard(signing_directory);

    // The upper-case form is passed to productbuild and compared against the certificate hashes.
    const std::string sha1 = upper(installer_sha1);
    const std::string identities = TRY(command(host, "/usr/bin/security", {"find-identity", "-v", "-p", "basic"}));
    const std::string identity = TRY(identity_name(identities, sha1));
    const std::string sha256 = TRY(certificate_sha256(host, identity, sha1, signing_directory));

    const std::string package = signing_directory + "/Vesk.pkg";
    TRY(command(host, "/usr/bin/productbuild", {"--component", app, "/Applications", "--sign", sha1, package}));
    struct stat package_status {};
    // lstat and S_ISREG reject a symlink or directory left at the package path.
    if (::lstat(package.c_str(), &package_status) != 0)
        return std::unexpected(PackageError::io(package, IoError::from_errno(errno)));
    if (!S_ISREG(package_status.st_mode)) return invalid("Productbuild did not create a regular package file");
    const std::string report = TRY(command(host, "/usr/sbin/pkgutil", {"--check-signature", package}));
    TRY_VOID(package_signature(report, identity, sha256));
    // link never replaces an existing path, so an output that appeared after the argument checks
    // fails here. It requires output and scratch to be on the same file system, and the link keeps
    // the package alive after `Scratch` deletes the signing directory.
    if (::link(package.c_str(), output.c_str()) != 0)
        return std::unexpected(PackageError::io(output, IoError::from_errno(errno)));
    return {};
}

}  // namespace package::macos::store_package
