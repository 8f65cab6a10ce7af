/*
 * Proves that the running installer satisfies its signing requirement, and gathers what later
 * steps need. SystemInstallation::verify canonicalizes the bundle, takes its code digest and finds
 * its image origin. It then checks the origin copy's digest on both sides of reading its
 * Info.plist. The embedded app is verified against the parsed Expected. Finally the image-name
 * claim, the prior-install answer and any protected copy are collected, and only then is prepared_
 * replaced.
 */
#include "packaging/macos/installer_app.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "formats/plist.hpp"
#include "packaging/macos/files.hpp"

namespace package::macos::installer_app {

namespace {

namespace plist = formats::plist;

constexpr std::uint64_t METADATA_LIMIT = 1048576;

bool lower_hex(std::string_view text, std::size_t size) {
    return text.size() == size && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// 1 to 9 decimal digits, no leading zero.
bool copy_number(std::string_view text) {
    return !text.empty() && text.size() <= 9 && text.front() != '0' &&
           text.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string joined(std::string_view base, std::string_view tail) {
    return (std::filesystem::path(base) / std::filesystem::path(tail)).string();
}

// Present, or not examinable for a reason other than absence; a final link is not followed.
bool not_absent(const std::string& path) {
    struct stat info {};
    // A permission or other lstat failure counts as present, so an unreadable trace is taken as
    // evidence rather than ignored.
    return lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

Result<std::string> required_string(const plist::Dictionary& dictionary, std::string_view key) {
    const plist::Value* value = dictionary.find(key);
    const std::string* text = value ? value->as_string() : nullptr;
    if (!text) return invalid(fmt::format("The installer metadata is missing {}.", key));
    return *text;
}

}  // namespace

// The identifiers come from settings and are inserted inside quotes. The leading "=" makes
// codesign's -R read the argument as requirement text.
std::string helper_requirement() {
    return fmt::format(
        "=anchor apple generic and identifier \"{}\" and certificate leaf[subject.OU] = \"{}\" and certificate "
        "leaf[field.1.2.840.113635.100.6.1.13] exists",
        settings::INSTALLER_IDENTIFIER, settings::TEAM_IDENTIFIER);
}

Invocation helper_invocation(std::vector<std::string> arguments) {
    Invocation invocation;
    invocation.program = "/usr/bin/codesign";
    invocation.arguments = std::move(arguments);
    invocation.clean_environment = true;
    // Standard error is captured because codesign writes its -d display, including the CDHash
    // line, there.
    invocation.capture_stderr = true;
    return invocation;
}

// Every line is scanned, so a display with zero or two CDHash lines is refused. The value must be
// exactly 40 lowercase hex characters. A CR is stripped only from newline-terminated lines, so a
// final "CDHash=…\r" keeps its CR and fails the hex check.
Result<std::string> helper_digest(std::string_view text) {
    std::vector<std::string_view> found;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, end - start);
        if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with("CDHash=")) found.push_back(line.substr(7));
        start = end + 1;
    }
    if (found.size() != 1 || !lower_hex(found.front(), 40))
        return invalid("The installer signature could not be verified.");
    return std::string(found.front());
}

// The two identity keys must match exactly. One or two architecture strings are handed on to
// Expected::create, which judges them along with the four source fields. The bundle identifier key
// is optional; when it is absent or not a string, the store identifier from settings is used.
Result<installer::Expected> expected_metadata(std::string_view bytes) {
    auto parsed = plist::parse(bytes);
    if (!parsed) return invalid("The installer metadata could not be read.");
    const plist::Dictionary* top = parsed->as_dictionary();
    if (!top) return invalid("The installer metadata is invalid.");
    const std::pair<std::string_view, std::string_view> identity[] = {
        {"CFBundleIdentifier", settings::INSTALLER_IDENTIFIER},
        {"CFBundleExecutable", "VeskInstaller"},
    };
    for (const auto& [key, required] : identity)
        if (TRY(required_string(*top, key)) != required) return invalid("The installer identity is invalid.");
    const plist::Value* listed = top->find("VeskInstallerArchitectures");
    const plist::Array* array = listed ? listed->as_array() : nullptr;
    if (!array || array->empty() || array->size() > 2)
        return invalid("The installer architecture metadata is missing.");
    std::vector<std::string> architectures;
    for (const plist::Value& element : *array) {
        if (!element.as_string()) return invalid("The installer architecture metadata is invalid.");
        architectures.push_back(*element.as_string());
    }
    std::string version = TRY(required_string(*top, "VeskInstallerAppVersion"));
    std::string build = TRY(required_string(*top, "VeskInstallerBuildNumber"));
    std::string commit = TRY(required_string(*top, "VeskInstallerSourceCommit"));
    std::string tree = TRY(required_string(*top, "VeskInstallerSourceTree"));
    installer::Expected expected = TRY(installer::Expected::create(std::move(version), std::move(build),
                                                                   std::move(commit), std::move(tree),
                                                                   std::move(architectures)));
    const plist::Value* identifier = top->find("VeskInstallerBundleIdentifier");
    std::string app = identifier && identifier->as_string() ? *identifier->as_string()
                                                             : std::string(settings::STORE_APP_IDENTIFIER);
    return installer::Expected::with_identifier(std::move(expected), std::move(app));
}

// The fixed five-character prefix must be followed by 64 lowercase hex characters and ".dmg". An
// optional " N" or " (N)" may come before the extension. For example, "<prefix><hex> (2).dmg"
// yields the hex, while "<prefix><hex>(2).dmg" fails the space check and "<prefix><hex> 02.dmg"
// fails copy_number.
std::optional<std::string> image_claim(std::string_view image_path) {
    const std::size_t slash = image_path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? image_path : image_path.substr(slash + 1);
    if (!name.starts_with("Vesk-") || name.size() < 5 + 64) return std::nullopt;
    const std::string_view claim = name.substr(5, 64);
    if (!lower_hex(claim, 64)) return std::nullopt;
    std::string_view rest = name.substr(5 + 64);
    if (!rest.ends_with(".dmg")) return std::nullopt;
    rest.remove_suffix(4);
    if (!rest.empty()) {
        if (!rest.starts_with(' ')) return std::nullopt;
        rest.remove_prefix(1);
        // Parentheses are removed only as a pair, so " (2" stays whole and then fails copy_number.
        if (rest.starts_with('(') && rest.ends_with(')') && rest.size() >= 2) rest = rest.substr(1, rest.size() - 2);
        if (!copy_number(rest)) return std::nullopt;
    }
    return std::string(claim);
}

// Any existing trace path counts, whichever identifier is being tried. A registered app also
// counts unless its canonical location lies on the installer's image or inside the installer
// bundle.
bool previous_installation(darwin::Platform& platform, const installer::origin::HelperOrigin& origin,
                           std::string_view applications) {
    const std::string home = platform.home_directory();
    const std::string store(settings::STORE_APP_IDENTIFIER);
    const std::string direct(settings::DIRECT_APP_IDENTIFIER);
    const std::string traces[] = {
        joined(home, "Applications/Vesk.app"),
        joined(applications, "Vesk.app"),
        joined(home, "Library/Containers/" + store),
        joined(home, "Library/Preferences/" + store + ".plist"),
        joined(home, "Library/Application Support/Vesk"),
        joined(home, "Library/Application Support/VeskRust"),
        joined(home, "Library/Preferences/" + direct + ".plist"),
    };
    bool answer = false;
    for (const std::string& identifier : {store, direct}) {
        const std::optional<darwin::Url> url = platform.application_url(identifier);
        // A registered app whose place cannot be told counts; only a canonical path can be excused.
        std::optional<std::string> place;
        if (url && url->path) {
            if (auto resolved = canonical(*url->path)) place = *resolved;
        }
        answer = false;
        for (const std::string& trace : traces)
            if (not_absent(trace)) answer = true;
        if (!answer && url)
            answer = !place || (!installer::origin::within(*place, origin.image.mount_point) &&
                                !installer::origin::within(*place, origin.location));
        if (answer) break;
    }
    return answer;
}

// A receipt file inside the bundle marks a store copy. Otherwise, a truthy result from
// installer::signature(host, app, true) reports no copy, and any other result reports a non-store
// copy.
std::optional<ProtectedCopy> protected_copy(Host& host, std::string_view applications) {
    const std::string app = joined(applications, "Vesk.app");
    if (!not_absent(app)) return std::nullopt;
    if (not_absent(app + "/Contents/_MASReceipt")) return ProtectedCopy{app, true};
    if (installer::signature(host, app, true)) return std::nullopt;
    return ProtectedCopy{app, false};
}

Result<std::optional<ProtectedCopy>> SystemInstallation::verify() {
    const std::string bundle = TRY(canonical(bundle_));
    const std::string running = TRY(verify_helper(host_, bundle));
    auto verify = [this](const std::string& path) { return verify_helper(host_, path); };
    installer::origin::HelperOrigin origin = TRY(installer::origin::helper_origin(host_, bundle, running, verify));
    // The digests called first and second surround the Info.plist read. A bundle replaced while
    // its metadata is parsed is therefore rejected, even though each signature check passes on its
    // own.
    const std::string first = TRY(verify_helper(host_, origin.location));
    const std::string metadata = origin.location + "/Contents/Info.plist";
    struct stat info {};
    // lstat is used rather than stat, so a symlinked Info.plist fails the regular-file test
    // instead of being followed.
    if (lstat(metadata.c_str(), &info) != 0) return io_error(metadata, errno);
    if (!S_ISREG(info.st_mode)) return invalid("The installer metadata must be a regular file.");
    const std::string bytes = TRY(limited_file(metadata, METADATA_LIMIT));
    installer::Expected expected = TRY(expected_metadata(bytes));
    const std::string second = TRY(verify_helper(host_, origin.location));
    if (second != first) return invalid("The installer changed while it was being verified.");
    std::string fingerprint =
        TRY(installer::verified_app(host_, origin.location + "/Contents/Resources/Vesk.app", expected));
    std::optional<std::string> claim = image_claim(origin.image.image_path);
    const bool previous = previous_installation(platform_, origin, applications_);
    std::optional<ProtectedCopy> copy = protected_copy(host_, applications_);
    // prepared_ is assigned only here, so any earlier failure leaves the previous Prepared
    // untouched.
    prepared_ = Prepared{std::move(origin), std::move(expected), std::move(fingerprint), std::move(claim), previous};
    return copy;
}

}  // namespace package::macos::installer_app
