/*
 * Checks what a bundled program would load at run time and which macOS version it needs. The
 * closure walk starts from an executable and reads each binary's load metadata through Host. It
 * resolves every non-system library name through the loader's search candidates, and requires each
 * chosen file to be a Mach-O inside the canonical bundle root, up to 64 distinct binaries. The
 * other checks read the Info.plist minimum twice, compare bundled binaries' minima with the
 * product minimum, confirm a readiness probe loaded the runtime library from the bundle's
 * Frameworks, and confine an installer helper to system libraries. Every path comparison goes
 * through components.
 */
#include "packaging/macos/signing/runtime_closure.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "formats/json.hpp"
#include "packaging/macos/bundle_layout.hpp"
#include "packaging/macos/files.hpp"
#include "packaging/macos/macho.hpp"
#include "packaging/macos/plist_text.hpp"

namespace package::macos {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t CLOSURE_LIMIT = 64;
constexpr std::string_view RPATH_PREFIX = "@rpath/";
// The one runtime library the readiness probe must report from inside the bundle.
constexpr std::string_view RUNTIME_LIBRARY = RUNTIME_LIBRARIES[0];
constexpr std::string_view PROBE_PREFIX = "VESK_RUNTIME_LIBRARIES=";
constexpr std::string_view MINIMUM_MESSAGE = "Bundle minimum macOS version must be 14.0";

// The components of a path as the loader and the platform's path type see them: repeated and
// trailing separators and "." components after the first make no component.
std::vector<std::string_view> components(std::string_view path) {
    // Example: "/a//b/./c/" gives "/", "a", "b", "c". A leading "." survives only as the first
    // component, so "./x" gives ".", "x". ".." is always kept, and the empty path gives no
    // components.
    std::vector<std::string_view> parts;
    if (path.starts_with('/')) parts.push_back("/");
    // The loop runs to size() inclusive so that a final component without a trailing separator is
    // still read; an empty part from "//" or a trailing "/" is dropped.
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = std::min(path.find('/', start), path.size());
        std::string_view part = path.substr(start, end - start);
        if (!part.empty() && (part != "." || (parts.empty() && start == 0))) parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

// The path without its final component: absent for "/" and the empty path.
std::optional<fs::path> parent_of(const std::string& path) {
    std::vector<std::string_view> parts = components(path);
    // A single relative component such as "a" is not refused here: popping it leaves an empty
    // path, which is returned as a present but empty parent.
    if (parts.empty() || (parts.size() == 1 && parts.front() == "/")) return std::nullopt;
    parts.pop_back();
    fs::path parent;
    // Joining the components again, e.g. "/", "a" becomes "/a" for "/a/b".
    for (std::string_view part : parts) parent /= fs::path(part);
    return parent;
}

// Whether the path names an existing regular file, links followed.
bool regular_file(const fs::path& path) {
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file counts and a directory or dangling
    // link does not.
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

using Work = std::vector<std::pair<fs::path, LoadMetadata>>;

// Where the loader looks for one linked library, in its search order.
std::vector<fs::path> candidates(const std::string& name, const LoadMetadata& metadata,
                                 const fs::path& executable_directory, const fs::path& loader_directory) {
    std::vector<fs::path> found;
    // A name without the "@rpath/" prefix has at most one candidate, whatever expand_load_path
    // returns for it.
    if (!name.starts_with(RPATH_PREFIX)) {
        if (auto path = expand_load_path(name, executable_directory, loader_directory)) found.push_back(*path);
        return found;
    }
    const std::string rest = name.substr(RPATH_PREFIX.size());
    // Only the loading binary's own rpaths are tried, in their listed order. An rpath that does
    // not expand is skipped, e.g. "@rpath/libx.dylib" with two expandable rpaths gives two
    // candidates, each ending in "libx.dylib".
    for (const std::string& rpath : metadata.rpaths)
        if (auto directory = expand_load_path(rpath, executable_directory, loader_directory))
            found.push_back(*directory / rest);
    return found;
}

// The one bundle-local file that the loader would load for `name`, refusing an outside file
// that it would find first.
Result<std::string> resolve(const std::string& name, const std::vector<fs::path>& candidates, const fs::path& root) {
    std::set<std::string> matches;
    for (const fs::path& candidate : candidates) {
        // Candidates that do not name an existing regular file are passed over, just as the loader
        // moves on to the next one.
        if (!regular_file(candidate)) continue;
        std::string resolved = TRY(canonical(candidate.string()));
        // An outside file found before any bundle-local match is refused, because it would be
        // loaded first. Once a bundle-local match exists, later outside files are ignored. The set
        // merges candidates that canonicalise to the same file before unique_path judges it.
        if (within(resolved, root)) matches.insert(std::move(resolved));
        else if (matches.empty()) return invalid(fmt::format("Runtime dependency prefers an external path: {}", name));
    }
    return unique_path(std::move(matches), fmt::format("bundle-local dependency {}", name));
}

// Admits one popped binary into the closure; false when it was visited already.
Result<bool> admit(const fs::path& path, const fs::path& root, PathSet& visited) {
    // Location and Mach-O format are checked before the visited test, so even a repeated path must
    // still pass both.
    if (!within(path, root) || !TRY(macho(path.string())))
        return invalid("Runtime dependency is not a bundled Mach-O binary");
    if (!visited.insert(path).second) return false;
    // The count is taken after insertion, so the 65th distinct binary is refused.
    if (visited.size() > CLOSURE_LIMIT) return invalid("Bundled runtime dependency limit exceeded");
    return true;
}

// A depth-first walk over a stack of pending binaries; visited holds the canonical paths of
// binaries already admitted and becomes the result of verify_runtime_root.
struct Walk {
    Host& host;
    fs::path root;
    fs::path executable_directory;
    std::optional<Architecture> architecture;
    PathSet visited;
    Work work;

    // Follows every linked library of one admitted binary.
    Status follow(const fs::path& path, const LoadMetadata& metadata) {
        // Each library's candidates are expanded relative to the directory of the binary that
        // links it.
        auto loader_directory = parent_of(path.string());
        if (!loader_directory) return invalid("Missing runtime loader directory");
        for (const std::string& name : metadata.libraries) {
            if (system_path(name)) continue;
            std::string match =
                TRY(resolve(name, candidates(name, metadata, executable_directory, *loader_directory), root));
            // Only admitted binaries are skipped here; a library already pending may be pushed
            // again, and admit then discards the duplicate.
            if (visited.contains(match)) continue;
            // Dependencies are read with the same architecture selection as the starting
            // executable.
            LoadMetadata next = TRY(host.load_metadata(match, architecture));
            work.emplace_back(match, std::move(next));
        }
        return {};
    }

    Status run() {
        while (!work.empty()) {
            auto [taken, metadata] = std::move(work.back());
            work.pop_back();
            // Canonicalising at pop also covers the starting executable, which is pushed as given.
            fs::path path = TRY(canonical(taken.string()));
            if (!TRY(admit(path, root, visited))) continue;
            TRY_VOID(follow(path, metadata));
        }
        return {};
    }
};

Status plutil_minimum(Host& host, const std::string& info_plist) {
    Invocation invocation;
    invocation.program = "/usr/bin/plutil";
    invocation.arguments = {"-extract", "LSMinimumSystemVersion", "raw", "-o", "-", info_plist};
    std::string answer = TRY(host.run(std::move(invocation)));
    while (answer.ends_with('\n') || answer.ends_with('\r')) answer.pop_back();
    if (answer != "14.0") return invalid(std::string(MINIMUM_MESSAGE));
    return {};
}

bool newer_than_product(const std::vector<MacVersion>& minima) {
    // Any single minimum above the product minimum is enough; an empty list passes.
    return std::any_of(minima.begin(), minima.end(), [](const MacVersion& v) { return v > PRODUCT_MINIMUM; });
}

// The texts after the probe prefix of the lines that begin with it.
std::vector<std::string_view> receipt_lines(std::string_view output) {
    std::vector<std::string_view> kept;
    while (!output.empty()) {
        std::size_t end = output.find('\n');
        std::string_view line = output.substr(0, end);
        output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
        // A carriage return is stripped only from a line ended by a newline, so an unterminated
        // final line keeps any trailing "\r".
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with(PROBE_PREFIX)) kept.push_back(line.substr(PROBE_PREFIX.size()));
    }
    return kept;
}

Result<std::string> one_reported_image(std::string_view receipt) {
    auto parsed = formats::json::parse(receipt);
    // The receipt must be a JSON array whose items are all strings, and it must hold exactly one
    // item.
    if (!parsed || !parsed->is_array() ||
        !std::all_of(parsed->begin(), parsed->end(), [](const auto& item) { return item.is_string(); }))
        return invalid("Malformed loaded-library receipt");
    if (parsed->size() != 1) return invalid("Loaded-library receipt has an unexpected number of images");
    return parsed->front().template get<std::string>();
}

// The final component of a path, absent for "/", ".." and the empty path.
std::optional<std::string_view> file_name(std::string_view path) {
    std::vector<std::string_view> parts = components(path);
    // ".." and "/" are refused as final components, so a path ending there has no file name to
    // compare.
    if (parts.empty() || parts.back() == "/" || parts.back() == "..") return std::nullopt;
    return parts.back();
}

Status verify_helper_minima(const std::string& output, const std::string& executable) {
    // The slice count is read first so that deployment_minima can expect one minimum per slice in
    // the otool output.
    std::size_t count = TRY(macho_slices(executable));
    std::vector<MacVersion> minima = TRY(deployment_minima(output, executable, count));
    if (newer_than_product(minima)) return invalid("Installer helper requires macOS newer than 14.0");
    return {};
}

}  // namespace

bool system_path(std::string_view path) {
    std::vector<std::string_view> parts = components(path);
    // Any ".." component refuses the path, so "/usr/lib/../../tmp/x" is not a system path.
    if (std::find(parts.begin(), parts.end(), "..") != parts.end()) return false;
    // The prefix is compared by component, so "//usr//lib/x" counts as a system path and
    // "/usr/lib2/x" does not.
    for (std::vector<std::string_view> prefix : {std::vector<std::string_view>{"/", "System", "Library"},
                                                 std::vector<std::string_view>{"/", "usr", "lib"}})
        if (parts.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), parts.begin())) return true;
    return false;
}

bool same_components(std::string_view a, std::string_view b) { return components(a) == components(b); }

bool within(const fs::path& path, const fs::path& root) {
    // A component prefix, not a text prefix: "/a/bc" is not within "/a/b", and a path equal to the
    // root is within it. Neither argument is canonicalised here.
    std::vector<std::string_view> inner = components(path.native());
    std::vector<std::string_view> outer = components(root.native());
    return inner.size() >= outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

Result<PathSet> verify_runtime_root(Host& host, const std::string& executable, const std::string& root,
                                    std::optional<Architecture> architecture) {
    fs::path canonical_root = TRY(canonical(root));
    // The executable directory comes from the path as given; only the root is canonicalised
    // beforehand.
    auto executable_directory = parent_of(executable);
    if (!executable_directory) return invalid("Missing executable directory");
    LoadMetadata metadata = TRY(host.load_metadata(executable, architecture));
    // The executable itself is the first binary admitted, so it too must be a Mach-O inside the
    // root.
    Walk walk{host, std::move(canonical_root), std::move(*executable_directory), architecture, {}, {}};
    walk.work.emplace_back(executable, std::move(metadata));
    TRY_VOID(walk.run());
    return std::move(walk.visited);
}

Status verify_runtime_closure(Host& host, const std::string& bundle) {
    const std::string root = TRY(canonical(bundle));
    const std::string executable = (fs::path(root) / MAIN_EXECUTABLE).string();
    // No architecture is passed, leaving the Host's default selection to read the main executable
    // and every dependency.
    TRY_VOID(verify_runtime_root(host, executable, root, std::nullopt));
    return {};
}

// Checks run in order: the declared minimum in the plist text, then plutil's reading of it, then
// each bundled Mach-O. Binaries in `excused` are skipped, compared as bundled_machos returns their
// paths.
Status verify_deployment_with_optional(Host& host, const std::string& bundle, const PathSet& excused) {
    const std::string info_plist = (fs::path(bundle) / "Contents/Info.plist").string();
    const std::string text = TRY(whole_text(info_plist));
    TRY_VOID(declared_minimum(text));
    TRY_VOID(plutil_minimum(host, info_plist));
    for (const fs::path& binary : TRY(bundled_machos(bundle))) {
        if (excused.contains(binary)) continue;
        if (newer_than_product(TRY(host.deployment_minima(binary.string()))))
            return invalid(fmt::format("Bundled Mach-O requires a newer macOS than 14.0: {}", binary.string()));
    }
    return {};
}

Status verify_deployment(Host& host, const std::string& bundle) { return verify_deployment_with_optional(host, bundle, {}); }

Status verify_loaded_runtime(std::string_view output, const std::string& bundle) {
    std::vector<std::string_view> receipts = receipt_lines(output);
    // Exactly one probe line is required, so no line or a repeated line fails before any JSON is
    // read.
    if (receipts.size() != 1) return invalid("Readiness probe must return one loaded-library receipt");
    const std::string reported = TRY(one_reported_image(receipts.front()));
    const std::string expected =
        TRY(canonical((fs::path(bundle) / "Contents/Frameworks" / RUNTIME_LIBRARY).string()));
    std::set<std::string> matches;
    // When the reported file name is not the runtime library, the set stays empty, and unique_path
    // judges that empty set.
    if (file_name(reported) == RUNTIME_LIBRARY) {
        if (!reported.starts_with('/')) return invalid("Loaded runtime image has no absolute path");
        matches.insert(TRY(canonical(reported)));
    }
    const std::string loaded = TRY(unique_path(std::move(matches), fmt::format("loaded {}", RUNTIME_LIBRARY)));
    // Both sides are canonical, and they are compared by component, so the library must be the one
    // in the bundle's Contents/Frameworks.
    if (!same_components(loaded, expected))
        return invalid("Readiness probe loaded a runtime library from outside its bundle");
    return {};
}

namespace replacement {

Status helper_runtime_scope(Host& host, const std::string& executable, bool universal) {
    // The helper must carry arm64 and, when universal, x86_64 as well; verify_architectures checks
    // the executable against that list.
    std::vector<Architecture> scope = {Architecture::arm64};
    if (universal) scope.push_back(Architecture::x86_64);
    TRY_VOID(host.verify_architectures(executable, scope));
    // One otool listing of every architecture feeds both the minimum-version check and the load
    // metadata.
    const std::string output = TRY(run(host, "/usr/bin/otool", {"-arch", "all", "-l", executable}));
    TRY_VOID(verify_helper_minima(output, executable));
    LoadMetadata metadata = TRY(load_metadata(output));
    // Every linked library and every rpath must be a system path, so any "@rpath" or other
    // relative entry is refused.
    for (const auto* list : {&metadata.libraries, &metadata.rpaths})
        for (const std::string& path : *list)
            if (!system_path(path)) return invalid("Installer helper must use only macOS system runtime libraries");
    return {};
}

}  // namespace replacement

}  // namespace package::macos
