/*
 * Builds the app's vesk binary for x86_64 macOS as a compile and link step only, and writes a JSON
 * receipt for it. build parses the "--link-intel" words, reuses build_arguments while refusing
 * distribution signing, and keeps the output outside the checkout. It also requires a clean
 * checkout at local main whose commit and tree match the packager's own provenance. After cargo
 * runs through ort_input::build_with_pins, finish re-reads the source state and finds the single
 * build-script output that records this source. It then receipts the executable and every other
 * file in its runtime closure, and writes the receipt, which marks execution, runtime and
 * signature as unverified.
 */
#include "packaging/macos/build/intel_link.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "formats/digest.hpp"
#include "formats/utf8.hpp"
#include "packaging/macos/build/build_settings.hpp"
#include "packaging/macos/files.hpp"
#include "packaging/macos/macho.hpp"
#include "packaging/macos/native/ort_input.hpp"
#include "packaging/macos/plist_text.hpp"
#include "packaging/macos/signing/runtime_closure.hpp"
#include "packaging/macos/signing/signing_input.hpp"
#include "packaging/provenance.hpp"

namespace package::macos::intel_link {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view TRIPLE = "x86_64-apple-darwin";
// A cap of 1 MiB on the bytes read from one build-script output file.
constexpr std::uint64_t OUTPUT_LIMIT = 1048576;
// The most directory entries, "." and ".." excluded, that application_output examines before
// giving up.
constexpr std::size_t INVENTORY_BOUND = 4096;

// The command's words after "--link-intel".
struct Profile {
    // The cargo profile name recorded in the receipt, which differs from the words passed to
    // cargo.
    std::string cargo;        // app_cargo_profile
    bool release = false;
    std::vector<std::string> extra;
};

std::optional<Profile> profile_of(const std::vector<std::string>& arguments) {
    // Slicing is computed before the word check, and the ternary keeps it valid for an empty
    // argument list.
    const std::vector<std::string> words(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end());
    if (arguments.empty() || arguments[0] != "--link-intel") return std::nullopt;
    // Only three forms are accepted: no words gives "dev", "--release" gives "release", and
    // "--profile test" gives "test". The extra words are appended to the cargo command unchanged.
    if (words.empty()) return Profile{"dev", false, {}};
    if (words == std::vector<std::string>{"--release"}) return Profile{"release", true, {"--release"}};
    if (words == std::vector<std::string>{"--profile", "test"}) return Profile{"test", false, {"--profile", "test"}};
    return std::nullopt;
}

// Non-release builds read cargo's "debug" directory, which is where cargo places dev and test
// profile output.
std::string profile_directory(const BuildSettings& settings) { return settings.release ? "release" : "debug"; }

bool hex_digits(std::string_view text) {
    // Empty text fails, so a directory named just "vesk-" is skipped.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// The output must lie outside the checkout as configured, through links, and once created.
Status place_output(const std::string& target, const std::string& root) {
    const std::string outside = "Intel output must be outside the source checkout";
    std::optional<fs::path> ancestor;
    // Walks up from the target to its nearest existing ancestor. The walk stops at a path with no
    // relative part, such as "/".
    for (fs::path at = target;; at = at.parent_path()) {
        struct stat info {};
        if (stat(at.c_str(), &info) == 0) {
            ancestor = at;
            break;
        }
        if (!at.has_relative_path()) break;
    }
    if (!ancestor) return invalid("Output has no existing ancestor");
    // Three checks are made: the path as written, the resolved existing ancestor, and the resolved
    // target once created. Together they catch a target that reaches into the checkout through a
    // symlink at any level.
    if (within(target, root)) return invalid(outside);
    if (within(TRY(canonical(ancestor->string())), root)) return invalid(outside);
    TRY_VOID(create_directories(target));
    if (within(TRY(canonical(target)), root)) return invalid("Intel output resolves inside the source checkout");
    return {};
}

Status same_provenance(const SourceState& source, const std::string& tree) {
    const nlohmann::json provenance = packager_provenance();
    const auto& commit = provenance["commit"];
    const auto& built_tree = provenance["tree"];
    const auto& clean = provenance["clean"];
    if (!commit.is_string() || commit.get<std::string>() != source.commit || !built_tree.is_string() ||
        built_tree.get<std::string>() != tree || !clean.is_boolean() || !clean.get<bool>())
        return invalid("Rebuild the packager from the same exact clean source before the Intel link");
    return {};
}

bool provenance_matches(std::string_view text, const std::vector<std::string>& expected) {
    const auto lines = output_lines(text);
    for (const std::string& line : expected)
        if (std::count(lines.begin(), lines.end(), line) != 1) return false;
    return std::count_if(lines.begin(), lines.end(), [](std::string_view line) {
               return line.starts_with("cargo:rustc-env=VESK_APP_");
           }) == 4;
}

// Closes the stream on every return path of application_output.
struct DirectoryStream {
    DIR* stream = nullptr;
    ~DirectoryStream() {
        if (stream) closedir(stream);
    }
};

// The one build-script output of the app that records this exact source.
Result<nlohmann::json> application_output(const std::string& build, const std::vector<std::string>& expected) {
    DirectoryStream listing{opendir(build.c_str())};
    if (!listing.stream) return io_error(build, errno);
    std::vector<nlohmann::json> records;
    std::size_t seen = 0;
    for (;;) {
        // errno is reset before each call, because a null result from readdir means either the end
        // of the listing or an error, and only errno tells them apart.
        errno = 0;
        const dirent* entry = readdir(listing.stream);
        if (!entry && errno != 0) {
            if (++seen > INVENTORY_BOUND) return invalid("Application build output inventory exceeds its bound");
            return io_error(build, errno);
        }
        if (!entry) break;
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (++seen > INVENTORY_BOUND) return invalid("Application build output inventory exceeds its bound");
        // Only names of the form "vesk-" followed by hex digits are considered. Other entries
        // count toward the bound but are skipped.
        if (!formats::utf8::valid(name) || !name.starts_with("vesk-") || !hex_digits(std::string_view(name).substr(5)))
            continue;
        const std::string candidate = build + "/" + name;
        struct stat info {};
        if (lstat(candidate.c_str(), &info) != 0) return io_error(candidate, errno);
        // Checked with lstat, so a symlink that stands in for a vesk-… directory is refused.
        if (!S_ISDIR(info.st_mode)) return invalid("Application output directory is not regular");
        const std::string output = candidate + "/output";
        // A candidate without an output file is skipped. Any other stat failure is refused.
        if (stat(output.c_str(), &info) != 0) {
            if (errno == ENOENT) continue;
            return invalid(IoError::from_errno(errno).text());
        }
        const std::string text = TRY(ort_input::read_text(output, OUTPUT_LIMIT));
        // Outputs from other sources or profiles are skipped. Exactly one output must match, so
        // two matching directories count as ambiguous.
        if (!provenance_matches(text, expected)) continue;
        nlohmann::json record = nlohmann::json::object();
        record["directives"] = text;
        record["execution_verified"] = false;
        record["path"] = output;
        record["sha256"] = formats::digest::sha256_hex(text);
        records.push_back(std::move(record));
    }
    if (records.size() != 1) return invalid("Missing, stale or ambiguous application build provenance");
    return std::move(records[0]);
}

}  // namespace

Result<std::pair<SourceState, std::string>> exact_source(Host& host, const std::string& root) {
    SourceState state = TRY(source_state(host, root));
    if (!state.clean()) return invalid("Intel link receipt requires a clean checkout");
    // The checkout's HEAD commit must equal refs/heads/main. A clean checkout on another branch or
    // commit is refused.
    Invocation main{"git", {"-C", root, "rev-parse", "--verify", "refs/heads/main^{commit}"}, {}, false, false};
    if (trim(TRY(host.run(std::move(main)))) != state.commit)
        return invalid("Intel link receipt requires the checkout at local main");
    const std::string tree_output = TRY(run(host, "git", {"-C", root, "rev-parse", "HEAD^{tree}"}));
    const std::string_view tree = trim(tree_output);
    if (tree.size() != 40 || !hex_digits(tree)) return invalid("Intel link source tree is absent");
    return std::pair{std::move(state), std::string(tree)};
}

Result<nlohmann::json> executable_receipt(Host& host, const std::string& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) return io_error(path, errno);
    if (!S_ISREG(info.st_mode) || !TRY(macho(path)))
        return invalid("Intel full build did not produce a regular Mach-O executable");
    TRY_VOID(host.verify_architectures(path, {Architecture::x86_64}));
    const std::string load_commands = TRY(run(host, "/usr/bin/otool", {"-arch", "x86_64", "-l", path}));
    // Every deployment minimum found must be no newer than PRODUCT_MINIMUM, and each one is
    // recorded as "major.minor.patch".
    const std::vector<MacVersion> minima = TRY(deployment_minima(load_commands, path, 1));
    nlohmann::json written = nlohmann::json::array();
    for (const MacVersion& minimum : minima) {
        if (minimum > PRODUCT_MINIMUM)
            return invalid("Intel executable requires a newer macOS than the product minimum");
        written.push_back(fmt::format("{}.{}.{}", minimum.major, minimum.minor, minimum.patch));
    }
    const std::string dependencies = TRY(run(host, "/usr/bin/otool", {"-arch", "x86_64", "-L", path}));
    nlohmann::json record = nlohmann::json::object();
    record["architecture"] = "x86_64";
    record["execution_verified"] = false;
    record["linked_dependencies"] = dependencies;
    record["load_commands"] = load_commands;
    record["minimum_macos"] = std::move(written);
    record["path"] = path;
    record["sha256"] = TRY(sparkle::digest(path));
    return record;
}

Result<std::string> finish(Host& host, const std::string& root, const BuildSettings& settings,
                           const std::string& profile, const SourceState& source, const std::string& tree,
                           const nlohmann::json& native_input) {
    // The source state is taken again after cargo has run. Any change in commit, status or tree
    // since the first check refuses the receipt.
    const auto [again, again_tree] = TRY(exact_source(host, root));
    if (again.commit != source.commit || again.status != source.status || again_tree != tree)
        return invalid("Source changed during the Intel build");
    const std::string directory = profile_directory(settings);
    const fs::path compiled = fs::path(settings.target) / TRIPLE / directory;
    const std::vector<std::string> expected = {
        fmt::format("cargo:rerun-if-changed={}", root),
        fmt::format("cargo:rustc-env=VESK_APP_SOURCE_COMMIT={}", source.commit),
        fmt::format("cargo:rustc-env=VESK_APP_SOURCE_TREE={}", tree),
        "cargo:rustc-env=VESK_APP_SOURCE_CLEAN=true",
        fmt::format("cargo:rustc-env=VESK_APP_BUILD_PROFILE={}", directory),
    };
    nlohmann::json build_output = TRY(application_output((compiled / "build").string(), expected));
    const std::string executable = (compiled / "vesk").string();
    nlohmann::json executable_record = TRY(executable_receipt(host, executable));
    const PathSet closure = TRY(verify_runtime_root(host, executable, settings.target, Architecture::x86_64));
    const std::string canonical_executable = TRY(canonical(executable));
    nlohmann::json linked = nlohmann::json::array();
    // The closure includes the executable itself. Comparing canonical paths skips it so it is
    // receipted only once, under "executable".
    for (const fs::path& path : closure) {
        if (path == canonical_executable) continue;
        linked.push_back(TRY(executable_receipt(host, path.string())));
    }

    nlohmann::json receipt = nlohmann::json::object();
    receipt["app_cargo_profile"] = profile;
    receipt["application_build_output"] = std::move(build_output);
    receipt["executable"] = std::move(executable_record);
    receipt["execution_verified"] = false;
    receipt["linked_native_inputs"] = std::move(linked);
    receipt["native_archive_profile"] = "Release";
    receipt["native_input"] = native_input;
    receipt["packager_provenance"] = packager_provenance();
    receipt["runtime_verified"] = false;
    receipt["schema_version"] = 1;
    receipt["scope"] = "compile/link-only";
    receipt["signature_verified"] = false;
    receipt["source_clean"] = true;
    receipt["source_commit"] = source.commit;
    receipt["source_tree"] = tree;
    receipt["target"] = std::string(TRIPLE);
    return ort_input::write_build_receipt(settings.target, receipt);
}

Status build(Host& host, const std::string& root, const std::vector<std::string>& arguments,
             const EnvironmentLookup& lookup) {
    const std::optional<Profile> profile = profile_of(arguments);
    if (!profile) return usage();
    std::vector<std::string> words = {"--build"};
    if (profile->release) words.push_back("--release");
    BuildSettings settings = TRY(build_arguments(root, words, lookup));
    // Any signing, Developer ID or feed settings are refused, so this path only ever uses the
    // unsigned-build settings.
    if (settings.signing || settings.developer_id || settings.update_feed)
        return invalid("Compile/link-only builds do not accept distribution signing settings");
    settings.architecture = Architecture::x86_64;
    // Paths are resolved first so that the inside-checkout checks compare real locations.
    const std::string checkout = TRY(canonical(root));
    TRY_VOID(place_output(settings.target, checkout));
    // The target is canonicalised only after place_output has created it, since canonical needs
    // the path to exist.
    const std::string target = TRY(canonical(settings.target));
    const auto [source, tree] = TRY(exact_source(host, checkout));
    TRY_VOID(same_provenance(source, tree));

    // The target directory is given both as a flag and as CARGO_TARGET_DIR, and --locked --offline
    // keep cargo to the lockfile and the local cache.
    Invocation compile{"cargo",
                       {"build", "--lib", "--bin", "vesk", "--target", std::string(TRIPLE), "--locked", "--offline",
                        "--manifest-path", (fs::path(checkout) / "Cargo.toml").string(), "--target-dir", target},
                       {{"CARGO_TARGET_DIR", target}},
                       false,
                       true};
    compile.arguments.insert(compile.arguments.end(), profile->extra.begin(), profile->extra.end());
    const auto native = TRY(ort_input::build_with_pins(host, checkout, settings, std::move(compile)));
    // A build that did not consume the Intel native input is refused rather than receipted.
    if (!native) return invalid("Intel native input was not consumed");
    const std::string receipt = TRY(finish(host, checkout, settings, profile->cargo, source, tree, *native));
    return print_line(fmt::format("Intel compile/link receipt: {}", receipt));
}

}  // namespace package::macos::intel_link
