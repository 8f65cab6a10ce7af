/*
 * Answers questions about Mach-O files in two ways: by reading a file's first bytes for its magic
 * and slice count, and by parsing the text that otool prints. Text parsing splits output into
 * lines and trims Unicode white space. It then walks load commands as a small state machine.
 * load_metadata collects library and run-path names. deployment_minima first splits universal
 * output into one section per architecture header, then folds each section's deployment commands
 * into one macOS minimum. bundled_machos walks an app bundle by canonical path to list its Mach-O
 * files, and the Host methods run otool or lipo and hand their output to these parsers.
 */
#include "packaging/macos/macho.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <system_error>

#include "formats/utf8.hpp"
#include "packaging/macos/bundle_layout.hpp"
#include "packaging/macos/host.hpp"
#include "platform/descriptor.hpp"

namespace package::macos {

namespace fs = std::filesystem;

namespace {

// --- the magic -------------------------------------------------------------------------------

using Magic = std::array<unsigned char, 4>;

// Compared whole against a file's first four bytes; macho accepts an entry of any of these lists,
// while macho_slices returns 1 for a THIN_MAGICS match and reads a count only after a universal
// match, whose list also fixes that count's byte order.
constexpr std::array<Magic, 4> THIN_MAGICS = {{
    {0xfe, 0xed, 0xfa, 0xce}, {0xfe, 0xed, 0xfa, 0xcf}, {0xce, 0xfa, 0xed, 0xfe}, {0xcf, 0xfa, 0xed, 0xfe},
}};
constexpr std::array<Magic, 2> BIG_UNIVERSAL = {{{0xca, 0xfe, 0xba, 0xbe}, {0xca, 0xfe, 0xba, 0xbf}}};
constexpr std::array<Magic, 2> LITTLE_UNIVERSAL = {{{0xbe, 0xba, 0xfe, 0xca}, {0xbf, 0xba, 0xfe, 0xca}}};

// Exact four-byte match against any entry; N lets one helper serve lists of different lengths.
template <std::size_t N>
bool one_of(const Magic& magic, const std::array<Magic, N>& list) {
    return std::find(list.begin(), list.end(), magic) != list.end();
}


std::expected<int, IoError> open_read_only(const std::string& path) {
    // O_CLOEXEC closes the descriptor in any program this process later execs; on failure the OS
    // error comes back instead of a descriptor.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return last_os_error();
    return fd;
}

// Reads up to `size` bytes, stopping early only at the end of the file.
std::expected<std::size_t, IoError> read_up_to(int fd, unsigned char* buffer, std::size_t size) {
    // A read may return fewer bytes than asked, so the loop continues; EINTR retries and zero ends
    // it. Example: a 3-byte file read with size 4 returns 3, not an error.
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::read(fd, buffer + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_os_error();
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::expected<void, IoError> read_exact(int fd, unsigned char* buffer, std::size_t size) {
    auto done = read_up_to(fd, buffer, size);
    if (!done) return std::unexpected(done.error());
    // Unlike read_up_to, a short file is an error here, so macho_slices refuses a file too short
    // for its magic or count word.
    if (*done < size) return std::unexpected(IoError::custom("failed to fill whole buffer"));
    return {};
}

// --- text -----------------------------------------------------------------------------------

// Lines with their "\n" or "\r\n" ends removed; a final line end gives no empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // Only a line that ended in "\n" loses a trailing "\r", so "a\r\nb\r" gives "a" and "b\r";
        // an empty line between two "\n" is kept as an empty view.
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
    }
    return lines;
}

// The UTF-8 forms of the Unicode white space characters.
constexpr std::array<std::string_view, 25> WHITE_SPACE = {
    "\t", "\n", "\v", "\f", "\r", " ", "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80",
    "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85",
    "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
    "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80",
};

std::string_view trim(std::string_view text) {
    // Repeats whole passes until nothing is removed, since stripping one kind can expose another;
    // each entry is removed as a whole byte sequence, so a multi-byte space is never split, and
    // the result views the input text.
    for (bool changed = true; changed;) {
        changed = false;
        for (std::string_view white : WHITE_SPACE) {
            if (text.starts_with(white)) text.remove_prefix(white.size()), changed = true;
            if (text.ends_with(white)) text.remove_suffix(white.size()), changed = true;
        }
    }
    return text;
}

bool all_digits(std::string_view text) {
    // False on empty text, so an empty load-command number or version part is refused.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool architecture_name(std::string_view text) {
    // Letters, digits and underscore only, as in "arm64" or "x86_64"; stray spaces or parentheses
    // in a universal header are refused.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// A decimal number no larger than `limit`; leading zeros are allowed.
std::optional<std::uint32_t> decimal(std::string_view text, std::uint32_t limit) {
    // Checking the limit after each digit keeps value at most limit before the next multiply, so
    // it cannot overflow for the limits used here. Example: "0256" with limit 0xff goes 0, 2, 25,
    // 256 and fails at 256.
    if (!all_digits(text)) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > limit) return std::nullopt;
    }
    return value;
}

// --- load_metadata ----------------------------------------------------------------------------

struct PathCommand {
    // command is the otool cmd name to match, field the line key that holds its path, and library
    // picks libraries over rpaths in LoadMetadata.
    std::string_view command;
    std::string_view field;
    bool library;
};

// Dylib-loading commands print their path under "name", LC_RPATH under "path"; any other cmd
// leaves load_metadata with no current entry, so its lines are ignored.
constexpr std::array<PathCommand, 6> PATH_COMMANDS = {{
    {"LC_LOAD_DYLIB", "name", true},
    {"LC_REEXPORT_DYLIB", "name", true},
    {"LC_LOAD_WEAK_DYLIB", "name", true},
    {"LC_LAZY_LOAD_DYLIB", "name", true},
    {"LC_LOAD_UPWARD_DYLIB", "name", true},
    {"LC_RPATH", "path", false},
}};

// Linear lookup by exact name; nullptr for any cmd not in the table.
const PathCommand* path_command(std::string_view name) {
    for (const PathCommand& command : PATH_COMMANDS)
        if (command.command == name) return &command;
    return nullptr;
}

// The value of a "name ..." or "path ..." line: up to the last " (offset ".
Result<std::string> load_path_value(std::string_view rest) {
    // rfind takes the last marker, so the value ends at the final suffix. Example:
    // "/usr/lib/libSystem.B.dylib (offset 24)" gives "/usr/lib/libSystem.B.dylib".
    std::size_t offset = rest.rfind(" (offset ");
    if (offset == std::string_view::npos) return invalid("Malformed Mach-O load path");
    // A marker at position 0 means nothing came before it.
    if (offset == 0) return invalid("Empty Mach-O load path");
    return std::string(rest.substr(0, offset));
}

// --- deployment_minima ------------------------------------------------------------------------

struct Section {
    // name is empty for a thin file's single section; lines are views into the otool output, which
    // must outlive the section.
    std::string name;
    std::vector<std::string_view> lines;
};

// The architecture name of a universal header line, or a refusal.
Result<std::string> universal_header_name(std::string_view line, std::size_t prefix) {
    // The line must hold the prefix plus the closing "):". Example: with prefix "app (architecture
    // " the line "app (architecture arm64):" gives "arm64".
    if (line.size() < prefix + 2 || !line.ends_with("):")) return invalid("Malformed Mach-O architecture metadata");
    std::string_view name = line.substr(prefix, line.size() - prefix - 2);
    if (!architecture_name(name)) return invalid("Malformed Mach-O architecture metadata");
    return std::string(name);
}

// Splits deployment output at header lines naming the file: "path:" for a thin file or "path
// (architecture NAME):" per universal slice. Body lines go to the latest section, and before the
// first header only blank lines are allowed. The section count must equal slice_count, which
// macho_slices reads from the file, so output that drops or adds a slice is refused.
Result<std::vector<Section>> sections_of(std::string_view output, std::string_view path, std::size_t slice_count) {
    const std::string thin_header = std::string(path) + ":";
    const std::string universal_prefix = std::string(path) + " (architecture ";
    std::vector<Section> sections;
    for (std::string_view line : lines_of(output)) {
        std::optional<std::string> name;
        if (line == thin_header) {
            // A thin header is accepted only when the file itself has one slice.
            if (slice_count != 1) return invalid("Mach-O architecture metadata is missing");
            name = std::string();
        } else if (line.starts_with(universal_prefix)) {
            name = TRY(universal_header_name(line, universal_prefix.size()));
        }
        if (name) {
            // An architecture or thin header seen twice is refused.
            for (const Section& section : sections)
                if (section.name == *name) return invalid("Duplicate Mach-O architecture metadata");
            sections.push_back({std::move(*name), {}});
        } else if (!sections.empty()) {
            sections.back().lines.push_back(line);
        } else if (!trim(line).empty()) {
            return invalid("Mach-O architecture metadata is missing");
        }
    }
    // With slice_count 0 the size test alone would pass an empty result, so the empty test still
    // refuses it.
    if (sections.empty() || sections.size() != slice_count)
        return invalid("Mach-O architecture metadata is incomplete");
    return sections;
}

// The state of `slice_minimum` between lines.
struct SliceState {
    // The minimum agreed by every deployment command finished so far.
    std::optional<MacVersion> minimum;
    // Set once a "Load command N" line opens a command; a cmd line outside one is refused.
    bool in_load_command = false;
    // Lets each load command have exactly one cmd line.
    bool had_cmd = false;
    // The deployment command being read, if the open command is one; other commands leave it empty
    // so their lines are skipped.
    std::optional<DeploymentCommand> current;
};

// Opening a new load command first folds the previous one's deployment command into the minimum,
// so a conflict or missing field there is reported before moving on.
Status start_load_command(SliceState& state, std::string_view number) {
    if (!all_digits(number)) return invalid("Malformed Mach-O load command");
    state.minimum = TRY(finish_deployment(state.current, state.minimum));
    state.current.reset();
    state.in_load_command = true;
    state.had_cmd = false;
    return {};
}

Status command_line(SliceState& state, std::string_view name) {
    if (!state.in_load_command || state.had_cmd) return invalid("Malformed Mach-O load command");
    state.had_cmd = true;
    state.current.reset();
    // Only LC_BUILD_VERSION and LC_VERSION_MIN_MACOSX start a deployment command; any other
    // LC_VERSION_MIN_ name refuses the slice, and remaining commands are ignored.
    if (name == "LC_BUILD_VERSION") state.current = DeploymentCommand{DeploymentCommand::Kind::build_version, {}, {}};
    else if (name == "LC_VERSION_MIN_MACOSX")
        state.current = DeploymentCommand{DeploymentCommand::Kind::version_min, {}, {}};
    else if (name.starts_with("LC_VERSION_MIN_")) return invalid("Mach-O deployment platform is not macOS");
    return {};
}

Status minimum_line(DeploymentCommand& command, std::string_view text) {
    // A second minos or version line within one command is refused instead of overwritten.
    if (command.minimum) return invalid("Duplicate Mach-O deployment minimum");
    command.minimum = TRY(mac_version(text));
    return {};
}

// A line inside the current deployment command.
Status deployment_line(DeploymentCommand& command, std::string_view line) {
    // A build version reads "platform" and "minos" lines, a minimum-version command reads
    // "version", and every other line is ignored.
    if (command.kind == DeploymentCommand::Kind::build_version) {
        if (line.starts_with("platform ")) {
            if (command.platform) return invalid("Duplicate Mach-O deployment platform");
            // The platform stays text and is checked only in finish_deployment, once the whole
            // command is read.
            command.platform = std::string(line.substr(9));
        } else if (line.starts_with("minos ")) {
            return minimum_line(command, line.substr(6));
        }
    } else if (line.starts_with("version ")) {
        return minimum_line(command, line.substr(8));
    }
    return {};
}

// --- bundled_machos ---------------------------------------------------------------------------

Result<fs::path> canonical_at(const fs::path& path) {
    // The error_code overload turns a missing path or failed link resolution into an io_error
    // instead of an exception.
    std::error_code error;
    fs::path resolved = fs::canonical(path, error);
    if (error) return io_error(path.string(), error.value());
    return resolved;
}

// Component-wise prefix test, so "/a/bc" is not inside "/a/b" though the strings share a prefix;
// bundled_machos passes canonical paths.
bool inside(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

Status visit_directory(const fs::path& directory, std::vector<fs::path>& work) {
    std::error_code error;
    fs::directory_iterator entries(directory, error);
    // Entries are pushed unresolved; bundled_machos canonicalizes and checks each when it pops it.
    // An iteration error stops the loop and is returned with the directory path.
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) work.push_back(entries->path());
    if (error) return io_error(directory.string(), error.value());
    return {};
}

Status visit_file(const fs::path& path, std::set<fs::path>& found) {
    if (TRY(macho(path.string()))) {
        found.insert(path);
        return {};
    }
    // Non-Mach-O files are skipped, except that a .dylib name must be Mach-O.
    if (path.extension() == ".dylib") return invalid("Bundled dylib is not Mach-O");
    return {};
}

// --- host defaults ----------------------------------------------------------------------------

Invocation otool(std::vector<std::string> arguments) {
    // Bare program name; verify_executable replaces it with an absolute path after building.
    Invocation invocation;
    invocation.program = "otool";
    invocation.arguments = std::move(arguments);
    return invocation;
}

}  // namespace

Result<bool> macho(const std::string& path) {
    platform::Descriptor file(TRY(io_at(path, open_read_only(path))));
    Magic magic{};
    // read_up_to rather than read_exact, so a short file reaches the size test instead of failing.
    std::size_t read = TRY(io_at(path, read_up_to(file.get(), magic.data(), magic.size())));
    if (read < magic.size()) return false;
    return one_of(magic, THIN_MAGICS) || one_of(magic, BIG_UNIVERSAL) || one_of(magic, LITTLE_UNIVERSAL);
}

Result<std::size_t> macho_slices(const std::string& path) {
    platform::Descriptor file(TRY(io_at(path, open_read_only(path))));
    Magic magic{};
    // read_exact makes a file too short for its magic an error, unlike macho.
    TRY_VOID(io_at(path, read_exact(file.get(), magic.data(), magic.size())));
    if (one_of(magic, THIN_MAGICS)) return 1;
    const bool big = one_of(magic, BIG_UNIVERSAL);
    if (!big && !one_of(magic, LITTLE_UNIVERSAL)) return invalid("Deployment input is not Mach-O");
    Magic word{};
    TRY_VOID(io_at(path, read_exact(file.get(), word.data(), word.size())));
    // Example: count bytes 00 00 00 02 give 2 in big order, and 02 00 00 00 give 2 in little
    // order.
    std::uint32_t count = big ? (std::uint32_t(word[0]) << 24 | std::uint32_t(word[1]) << 16 |
                                 std::uint32_t(word[2]) << 8 | word[3])
                              : (std::uint32_t(word[3]) << 24 | std::uint32_t(word[2]) << 16 |
                                 std::uint32_t(word[1]) << 8 | word[0]);
    // Zero or more than 32 is refused before the count is used to check otool output.
    if (count < 1 || count > 32) return invalid("Invalid Mach-O architecture count");
    return count;
}

// Walks trimmed otool -l lines: "Load command" clears the current entry, "cmd" selects a
// PathCommand or none, and a line starting with that entry's field and a space yields one path.
// Paths are appended in output order, duplicates included.
Result<LoadMetadata> load_metadata(std::string_view output) {
    LoadMetadata metadata;
    const PathCommand* current = nullptr;
    for (std::string_view raw : lines_of(output)) {
        std::string_view line = trim(raw);
        if (line.starts_with("Load command ")) {
            current = nullptr;
        } else if (line.starts_with("cmd ")) {
            current = path_command(line.substr(4));
        } else if (current && line.starts_with(current->field) && line.substr(current->field.size()).starts_with(' ')) {
            std::string value = TRY(load_path_value(line.substr(current->field.size() + 1)));
            (current->library ? metadata.libraries : metadata.rpaths).push_back(std::move(value));
        }
    }
    // Output with no library path is refused; rpaths may be empty.
    if (metadata.libraries.empty()) return invalid("Mach-O dependency metadata is missing");
    return metadata;
}

Result<std::vector<MacVersion>> deployment_minima(std::string_view output, std::string_view path,
                                                  std::size_t slice_count) {
    // Checked first because sections_of matches header lines built from the path.
    if (!formats::utf8::valid(path)) return invalid("Mach-O deployment path is not UTF-8");
    std::vector<Section> sections = TRY(sections_of(output, path, slice_count));
    std::vector<MacVersion> minima;
    // Minima follow the section order of the output, one per slice.
    for (const Section& section : sections) minima.push_back(TRY(slice_minimum(section.lines)));
    return minima;
}

// Feeds trimmed lines to the helpers above, then folds the last open command after the loop, since
// no later "Load command" line will. Equal minima from several commands pass; a slice with none is
// refused.
Result<MacVersion> slice_minimum(const std::vector<std::string_view>& lines) {
    SliceState state;
    for (std::string_view raw : lines) {
        std::string_view line = trim(raw);
        if (line.starts_with("Load command ")) TRY_VOID(start_load_command(state, line.substr(13)));
        else if (line.starts_with("cmd ")) TRY_VOID(command_line(state, line.substr(4)));
        else if (state.current) TRY_VOID(deployment_line(*state.current, line));
    }
    state.minimum = TRY(finish_deployment(state.current, state.minimum));
    if (!state.minimum) return invalid("Mach-O deployment minimum is missing");
    return *state.minimum;
}

Result<std::optional<MacVersion>> finish_deployment(const std::optional<DeploymentCommand>& command,
                                                    std::optional<MacVersion> minimum) {
    if (!command) return minimum;
    // Both "1" and "MACOS" are accepted as platform text; a build version with no platform line is
    // refused.
    if (command->kind == DeploymentCommand::Kind::build_version &&
        (!command->platform || (*command->platform != "1" && *command->platform != "MACOS")))
        return invalid("Mach-O deployment platform is not macOS");
    if (!command->minimum) return invalid("Mach-O deployment minimum is missing");
    // Commands with equal minima pass; differing ones refuse the slice.
    if (minimum && *minimum != *command->minimum) return invalid("Mach-O slice has conflicting deployment commands");
    return command->minimum;
}

Result<MacVersion> mac_version(std::string_view text) {
    std::vector<std::string_view> parts;
    // Splits on every dot and keeps empty parts: "14..1" gives "14", "" and "1", and the empty
    // part then fails decimal.
    for (std::size_t start = 0;;) {
        std::size_t dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // One part such as "14", or four parts, is refused.
    if (parts.size() < 2 || parts.size() > 3) return invalid("Malformed Mach-O deployment version");
    auto major = decimal(parts[0], 0xffff);
    auto minor = decimal(parts[1], 0xff);
    auto patch = parts.size() == 3 ? decimal(parts[2], 0xff) : std::optional<std::uint32_t>(0);
    // Example: "14.0" gives 14.0.0 and "10.15.7" gives 10.15.7; "1.256" fails the minor limit and
    // "0.5" fails because major must be above zero.
    if (!major || *major == 0 || !minor || !patch) return invalid("Malformed Mach-O deployment version");
    return MacVersion{static_cast<std::uint16_t>(*major), static_cast<std::uint8_t>(*minor),
                      static_cast<std::uint8_t>(*patch)};
}

std::optional<fs::path> expand_load_path(std::string_view name, const fs::path& executable_directory,
                                         const fs::path& loader_directory) {
    constexpr std::string_view executable = "@executable_path";
    constexpr std::string_view loader = "@loader_path";
    // Slash forms are tested before the bare names; the rest is appended without normalizing, so
    // "@loader_path/../lib/x.dylib" gives loader_directory/../lib/x.dylib.
    if (name.starts_with("@executable_path/")) return executable_directory / name.substr(executable.size() + 1);
    if (name.starts_with("@loader_path/")) return loader_directory / name.substr(loader.size() + 1);
    if (name == loader) return loader_directory;
    if (name == executable) return executable_directory;
    // Absolute names are returned as they are; "@rpath/..." and relative names give nullopt.
    if (name.starts_with('/')) return fs::path(name);
    return std::nullopt;
}

Result<std::set<fs::path>> bundled_machos(const std::string& bundle) {
    const fs::path root = TRY(canonical_at(bundle));
    // Depth-first walk with an explicit stack, starting at the canonical bundle root.
    std::vector<fs::path> work = {root};
    std::set<fs::path> visited;
    std::set<fs::path> found;
    while (!work.empty()) {
        fs::path taken = std::move(work.back());
        work.pop_back();
        // Each popped path is resolved first, so a symlink is followed and judged by its target.
        fs::path path = TRY(canonical_at(taken));
        // A link leading outside the bundle refuses the whole walk rather than being skipped.
        if (!inside(path, root)) return invalid("Bundle deployment input escapes its bundle");
        // The visited set stops symlink cycles and keeps two links to one file from being handled
        // twice.
        if (!visited.insert(path).second) continue;
        std::error_code error;
        fs::file_status status = fs::status(path, error);
        if (error) return io_error(path.string(), error.value());
        // Directories push their entries, regular files are tested for Mach-O magic, and any other
        // file kind is refused.
        if (fs::is_directory(status)) TRY_VOID(visit_directory(path, work));
        else if (fs::is_regular_file(status)) TRY_VOID(visit_file(path, found));
        else return invalid("Unsupported bundle deployment input");
    }
    // The main executable, resolved the same way, must be among the Mach-O files found.
    fs::path executable = TRY(canonical_at(root / MAIN_EXECUTABLE));
    if (!found.contains(executable)) return invalid("Bundled app executable must be a Mach-O binary");
    return found;
}

// The default Mach-O answers of a host, through otool and lipo.

Result<LoadMetadata> Host::load_metadata(const std::string& path, std::optional<Architecture> architecture) {
    // Without -arch, a Mac's otool prints only its own slice; the whole file's answer needs every one.
    std::vector<std::string> arguments = {"-arch", architecture ? std::string(name(*architecture)) : "all"};
    // The file path goes last, after -l, which asks otool for load commands.
    arguments.insert(arguments.end(), {"-l", path});
    std::string output = TRY(run(otool(std::move(arguments))));
    return macos::load_metadata(output);
}

Result<std::vector<MacVersion>> Host::deployment_minima(const std::string& path) {
    // The slice count comes from the file's own header, so sections_of can tell whether otool
    // printed every slice.
    std::size_t count = TRY(macho_slices(path));
    std::string output = TRY(run(otool({"-arch", "all", "-l", path})));
    return macos::deployment_minima(output, path, count);
}

Status Host::verify_executable(const std::string& path) {
    Invocation invocation = otool({"-arch", "all", "-hv", path});
    // Overrides the bare otool name with an absolute program path for this call.
    invocation.program = "/usr/bin/otool";
    std::string output = TRY(run(std::move(invocation)));
    std::size_t executables = 0;
    // Counts file-type words in whitespace-split otool -hv output: BUNDLE or DYLIB refuses at
    // once, and exactly one EXECUTE must appear, so a universal file with two executable slices
    // gives 2 and is refused.
    for (const std::string& word : white_space_words(output)) {
        if (word == "BUNDLE" || word == "DYLIB") return invalid("Zadar helper must be one executable Mach-O slice");
        if (word == "EXECUTE") ++executables;
    }
    if (executables != 1) return invalid("Zadar helper must be one executable Mach-O slice");
    return {};
}

Status Host::verify_architectures(const std::string& path, const std::vector<Architecture>& expected) {
    Invocation invocation;
    invocation.program = "/usr/bin/lipo";
    invocation.arguments = {"-archs", path};
    // lipo runs by absolute path with a clean environment; its -archs output is checked against
    // the expected list by architecture::validate.
    invocation.clean_environment = true;
    std::string output = TRY(run(std::move(invocation)));
    return architecture::validate(output, expected);
}

}  // namespace package::macos
