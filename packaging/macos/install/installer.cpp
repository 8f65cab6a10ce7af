/*
 * Checks an installer candidate app against the expected release, and builds that expected release
 * from validated metadata. `verify_candidate` runs the checks in a fixed order: the bundle tree
 * first, then the code signature against a designated requirement, the Info.plist fields, the
 * architecture list and scope, and finally a unique code-directory digest from codesign. The
 * bundle fingerprint is taken before and after these checks, so a bundle that changes while it is
 * being checked fails as a copy mismatch. External tools run through `Host` via `command`, and
 * helper functions list directory trees and report quarantined entries.
 */
#include "packaging/macos/install/installer.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <deque>
#include <set>

#include <fmt/format.h>

#include "formats/json.hpp"
#include "packaging/macos/build/universal.hpp"
#include "packaging/macos/bundle_seal.hpp"
#include "packaging/macos/install/install_steps.hpp"
#include "packaging/macos/install/installer_host.hpp"
#include "packaging/macos/install/installer_origin.hpp"
#include "packaging/settings.hpp"
#include "platform/quarantine.hpp"

namespace package::macos::installer {

namespace {

// 1 MiB (1024 × 1024 bytes). `metadata_size` rejects a larger Info.plist before plutil reads it.
constexpr std::uint64_t INFO_PLIST_LIMIT = 1048576;

// Dot-separated runs of ASCII digits, between `fewest` and `most` of them.
bool dotted_digits(std::string_view text, std::size_t fewest, std::size_t most) {
    std::size_t parts = 0;
    for (std::size_t start = 0;;) {
        // When no dot remains, `find` returns npos and `min` clamps the end to the text size,
        // which also ends the loop.
        const std::size_t end = std::min(text.find('.', start), text.size());
        const std::string_view part = text.substr(start, end - start);
        // Any empty part fails. So "" fails, "1." fails, "1..2" fails and ".1" fails, while
        // "10.2.3" gives 3 parts.
        if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) return false;
        ++parts;
        if (end == text.size()) break;
        start = end + 1;
    }
    return parts >= fewest && parts <= most;
}

bool object_name(std::string_view text) {
    // Exactly 40 lowercase hex characters. Uppercase digits are rejected here, unlike in
    // `digest_output`.
    return text.size() == 40 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string info_plist(const std::string& app) { return app + "/Contents/Info.plist"; }

Step metadata_size(const std::string& plist) {
    struct stat info {};
    // `stat` follows symlinks, so the limit applies to the file the path resolves to.
    if (stat(plist.c_str(), &info) != 0) return fail(PackageError::io(plist, IoError::from_errno(errno)));
    if (static_cast<std::uint64_t>(info.st_size) > INFO_PLIST_LIMIT)
        return fail(PackageError::invalid("Installer app metadata is too large"));
    return {};
}

Step metadata_value(Host& host, const std::string& plist, std::string_view key, std::string_view expected) {
    std::string value =
        TRY(command(host, "/usr/bin/plutil", {"-extract", std::string(key), "raw", "-expect", "string", "-o", "-", plist},
                    false));
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    if (value != expected) return fail(PackageError::invalid(fmt::format("Installer candidate has unexpected {}", key)));
    return {};
}

// The paths of a directory's entries, in the order the system lists them.
Result<std::vector<std::string>> listing(const std::string& path) {
    DIR* directory = opendir(path.c_str());
    if (!directory) return io_error(path, errno);
    std::vector<std::string> paths;
    // `readdir` returns null both at the end of the listing and on error. Clearing errno first is
    // the only way to tell the two apart.
    errno = 0;
    while (const dirent* entry = readdir(directory)) {
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") paths.push_back(path + "/" + std::string(name));
    }
    const int failure = errno;
    // The directory is closed before any error is returned, so the handle does not leak on a read
    // failure.
    closedir(directory);
    if (failure != 0) return io_error(path, failure);
    return paths;
}

Installing<std::string> fingerprint(const std::string& app) {
    return packaged(replacement::bundle_fingerprint(app));
}

}  // namespace

Result<Expected> Expected::create(std::string version, std::string build, std::string commit, std::string tree,
                                  std::vector<std::string> architectures) {
    // Only these two lists are accepted, in this order. ["x86_64", "arm64"] and ["x86_64"] fail.
    const bool scope = architectures == std::vector<std::string>{"arm64"} ||
                       architectures == std::vector<std::string>{"arm64", "x86_64"};
    // A version needs 2 to 4 numeric parts and a build needs 1 to 4. For example, "1.2" and "7"
    // pass, but "1" fails as a version.
    if (!dotted_digits(version, 2, 4) || !dotted_digits(build, 1, 4) || !object_name(commit) || !object_name(tree) ||
        !scope)
        return invalid("Invalid expected installer release metadata");
    // New expectations start with the store identifier. `with_identifier` can switch them to the
    // direct identifier, and to no other value.
    return Expected{std::string(settings::STORE_APP_IDENTIFIER), std::move(version), std::move(build),
                    std::move(commit), std::move(tree), std::move(architectures)};
}

Result<Expected> Expected::with_identifier(Expected expected, std::string identifier) {
    if (identifier != settings::STORE_APP_IDENTIFIER && identifier != settings::DIRECT_APP_IDENTIFIER)
        return invalid("Invalid expected installer app identity");
    expected.identifier = std::move(identifier);
    return expected;
}

Installing<std::string> command(Host& host, std::string_view program, std::vector<std::string> arguments,
                                bool capture_stderr) {
    Invocation invocation = origin::invocation(std::string(program), std::move(arguments));
    // The tools run in the C locale, so their output matches the literal text the parsers here
    // look for, such as "CDHash=".
    invocation.environment = {{"LANG", "C"}};
    invocation.capture_stderr = capture_stderr;
    return packaged(host.run(std::move(invocation)));
}

Installing<std::string> verify_candidate(Host& host, const std::string& app, const Expected& expected) {
    TRY_VOID(verify_tree(app));
    // This fingerprint and the one taken after all checks must match. Otherwise the checks may
    // have examined a different bundle than the one that is returned.
    const std::string before = TRY(fingerprint(app));
    TRY_VOID(signature(host, app, true));
    const std::string plist = info_plist(app);
    TRY_VOID(metadata_size(plist));
    const std::pair<std::string_view, std::string_view> values[] = {
        {"CFBundleIdentifier", expected.identifier}, {"CFBundleExecutable", "vesk"},
        {"CFBundleShortVersionString", expected.version}, {"CFBundleVersion", expected.build},
        {"VeskSourceCommit", expected.commit}, {"VeskSourceTree", expected.tree},
    };
    for (const auto& [key, value] : values) TRY_VOID(metadata_value(host, plist, key, value));
    TRY_VOID(verify_architectures(host, app, expected.architectures));
    const std::string display = TRY(command(host, "/usr/bin/codesign", {"--display", "--verbose=4", app}, true));
    // Only the uniqueness and form of the digest matter here, so the returned value is dropped.
    TRY(digest_output(display));
    reached("candidate-checked");
    const std::string after = TRY(fingerprint(app));
    if (after != before) return fail(InstallError::copy_mismatch());
    return before;
}

Result<std::string> verified_app(Host& host, const std::string& app, const Expected& expected) {
    return unpackaged(verify_candidate(host, app, expected));
}

std::string requirement(bool developer_id) {
    std::string text = fmt::format(
        "=anchor apple generic and (identifier \"{}\" or identifier \"{}\") and certificate leaf[subject.OU] = \"{}\"",
        settings::STORE_APP_IDENTIFIER, settings::DIRECT_APP_IDENTIFIER, settings::TEAM_IDENTIFIER);
    // Developer ID candidates must also carry this certificate field in addition to the shared
    // identifier and team clauses.
    if (developer_id) text += " and certificate leaf[field.1.2.840.113635.100.6.1.13] exists";
    return text;
}

Step signature(Host& host, const std::string& app, bool developer_id) {
    TRY(command(host, "/usr/bin/codesign",
                {"--verify", "--deep", "--strict", "--all-architectures", "-R", requirement(developer_id), app}, false));
    return {};
}

Step verify_architectures(Host& host, const std::string& app, const std::vector<std::string>& expected) {
    const std::string answer = TRY(command(
        host, "/usr/bin/plutil",
        {"-extract", "LSArchitecturePriority", "json", "-expect", "array", "-o", "-", info_plist(app)}, false));
    auto parsed = formats::json::parse(answer);
    if (!parsed || !parsed->is_array())
        return fail(PackageError::invalid("Installer candidate architecture metadata is invalid"));
    std::vector<std::string> names;
    // Each element must be a string, and order matters because the whole vector is compared with
    // `expected` by equality.
    for (const auto& element : *parsed) {
        if (!element.is_string())
            return fail(PackageError::invalid("Installer candidate architecture metadata is invalid"));
        names.push_back(element.get<std::string>());
    }
    if (names != expected)
        return fail(PackageError::invalid("Installer candidate architecture scope differs from the expected release"));
    RuntimeHost restricted(host);
    // Any expected list other than arm64 alone asks `verify_scope` to check for a universal
    // binary.
    return packaged(universal::verify_scope(restricted, app, expected != std::vector<std::string>{"arm64"}));
}

Step verify_tree(const std::string& path) {
    // The root itself must not be a symlink or a non-directory. A missing root passes here and
    // then fails in `canonical`.
    TRY_VOID(no_symlink(path));
    const std::string root = TRY(packaged(origin::canonical(path)));
    std::vector<std::string> stack{root};
    std::set<std::string> visited;
    while (!stack.empty()) {
        const std::string next = std::move(stack.back());
        stack.pop_back();
        // Every entry is resolved, so a symlink is allowed only when its target stays inside the
        // canonical root.
        const std::string resolved = TRY(packaged(origin::canonical(next)));
        if (!origin::within(resolved, root))
            return fail(PackageError::invalid("Installer bundle contains an external symlink"));
        // The resolved path is the key, so two symlinks to the same folder, or a symlink loop, are
        // walked only once.
        if (!visited.insert(resolved).second) continue;
        struct stat info {};
        if (stat(resolved.c_str(), &info) != 0) return fail(PackageError::io(resolved, IoError::from_errno(errno)));
        if (S_ISREG(info.st_mode)) continue;
        // After `stat` follows symlinks, only regular files and directories are allowed. FIFOs,
        // sockets and devices are rejected.
        if (!S_ISDIR(info.st_mode))
            return fail(PackageError::invalid("Installer bundle contains an unsupported file type"));
        const std::vector<std::string> listed = TRY(packaged(listing(resolved)));
        stack.insert(stack.end(), listed.begin(), listed.end());
    }
    return {};
}

Result<std::vector<std::string>> entries(const std::string& root) {
    std::vector<std::string> listed{root};
    for (std::size_t index = 0; index < listed.size(); ++index) {
        // The path is copied because the `insert` below may reallocate `listed` and invalidate a
        // reference.
        const std::string path = listed[index];
        struct stat info {};
        // `lstat` keeps symlinks from being followed. A symlink to a directory is listed but not
        // descended into.
        if (lstat(path.c_str(), &info) != 0) return io_error(path, errno);
        if (!S_ISDIR(info.st_mode)) continue;
        const std::vector<std::string> inside = TRY(listing(path));
        listed.insert(listed.end(), inside.begin(), inside.end());
    }
    return listed;
}

Installing<std::string> digest_output(std::string_view text) {
    std::optional<std::string> found;
    std::size_t count = 0;
    // `<=` processes a final line that has no line break. When the text ends in a line break, the
    // last pass sees one empty line.
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with("CDHash=")) {
            ++count;
            found = std::string(line.substr(7));
        }
        start = end + 1;
    }
    const bool hex = found && found->size() == 40 &&
                     found->find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    // Zero or two CDHash lines both fail. The value must be 40 hex characters, and it is then
    // lowercased, so "CDHash=AB…" yields "ab…".
    if (count != 1 || !hex) return fail(PackageError::invalid("Code signature has no unique code-directory digest"));
    for (char& c : *found) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return *found;
}

Step no_symlink(const std::string& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
        // A missing path counts as free of symlinks, so a destination that does not exist yet
        // still passes.
        if (errno == ENOENT) return {};
        return fail(PackageError::io(path, IoError::from_errno(errno)));
    }
    // `lstat` does not follow links, so a symlink lands here along with any other non-directory.
    if (!S_ISDIR(info.st_mode)) return fail(InstallError::unsafe_destination());
    return {};
}

Result<std::optional<std::string>> quarantined(const std::string& app) {
    // The walk starts at the bundle root itself, so the root's own attribute is checked first, and
    // the first offending path is returned.
    const std::vector<std::string> paths = TRY(entries(app));
    for (const std::string& path : paths) {
        auto value = platform::quarantine(path);
        // Only an absent attribute is clean; an unreadable one counts as quarantined.
        if (!value || *value) return std::optional<std::string>(path);
    }
    return std::optional<std::string>();
}

}  // namespace package::macos::installer
