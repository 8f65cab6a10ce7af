/*
 * Builds the app either as one arm64 slice or as arm64 and x86_64 slices merged into one universal
 * bundle, and compiles the installer executable the same way, each time running the built
 * executable for its own provenance and checking it names the exact clean checkout.
 * build_application_with_probe checks the source; for a universal build it claims a scratch
 * AssemblyDirectory and lets universal_build build each slice, compare their inventories and
 * assemble the final bundle. It then retires the slice bundles whether or not the build succeeded.
 * build_installer compiles one cargo target per architecture, verifies each executable, then
 * merges or copies them inside its own AssemblyDirectory. Source state is read first and rechecked
 * at the end, so a checkout that changes mid-build fails the build.
 */
#include "packaging/macos/build/universal_build.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "formats/json.hpp"
#include "formats/plist.hpp"
#include "formats/utf8.hpp"
#include "packaging/build_output.hpp"
#include "packaging/macos/build/build.hpp"
#include "packaging/macos/build/universal.hpp"
#include "packaging/macos/bundle_layout.hpp"
#include "packaging/macos/bundle_safety.hpp"
#include "packaging/macos/files.hpp"
#include "packaging/macos/macho.hpp"
#include "packaging/macos/macho_metadata.hpp"
#include "packaging/macos/native/ort_input.hpp"
#include "packaging/macos/plist_text.hpp"
#include "packaging/macos/signing/runtime_closure.hpp"
#include "packaging/macos/source_state.hpp"
#include "packaging/settings.hpp"

namespace package::macos::universal {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Only Scope::arm64 narrows to one architecture; any other scope yields arm64 first, then x86_64.
std::vector<Architecture> architectures(Scope scope) {
    if (scope == Scope::arm64) return {Architecture::arm64};
    return {Architecture::arm64, Architecture::x86_64};
}

// True only for exactly 40 hex digits in either case, so untrimmed git output with its newline
// would fail.
bool hex40(std::string_view text) {
    return text.size() == 40 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// False when string_member finds nothing as well as when the text differs.
bool text_is(const Json& value, std::string_view key, std::string_view expected) {
    const auto found = formats::json::string_member(value, key);
    return found && *found == expected;
}

// remove_all on a path that does not exist reports no error, so this succeeds when nothing is
// there; other failures carry the error code.
Status remove_tree(const std::string& path) {
    std::error_code error;
    fs::remove_all(path, error);
    if (error) return io_error(path, error.value());
    return {};
}

// Fails with errno, including EEXIST when the path already exists, so callers remove an earlier
// tree first; the 0777 mode is still narrowed by the process umask.
Status make_directory(const std::string& path) {
    if (mkdir(path.c_str(), 0777) != 0) return io_error(path, errno);
    return {};
}

// The slice's copy of the crate list, written new and renamed into place: a link planted at the
// copy is replaced, never written through.
Status replace_list(const std::string& target, const std::string& slice_target) {
    const std::string copy = (fs::path(slice_target) / "Rust-Crates.txt").string();
    // The partial file sits beside the copy so the rename stays within one directory; if copying
    // fails, the rename is never reached.
    Partial partial = TRY(Partial::create(copy + ".partial"));
    TRY_VOID(copy_text((fs::path(target) / "Rust-Crates.txt").string(), partial.path()));
    return partial.rename_onto(copy);
}

// Whether the source checkout still reads as it did.
Status same_source(Host& host, const std::string& root, const SourceState& before, std::string_view message) {
    // The whole SourceState is compared, so any change source_state reports fails with the
    // caller's message.
    const SourceState now = TRY(source_state(host, root));
    if (now != before) return invalid(std::string(message));
    return {};
}

// Each slice's Info.plist is stamped with its own LSArchitecturePriority, which the slice
// comparison would refuse as a differing resource. The x86_64 slice's Info.plist must equal the
// arm64 one but for that stamp; its inventory entry then stands for the arm64 one, so every
// other difference is still refused. The assembled app keeps the arm64 stamp.
Result<Inventory> comparable_intel(Inventory x86_64, const Inventory& arm64_inventory, const std::string& arm64,
                                   const std::string& intel) {
    const fs::path key = "Contents/Info.plist";
    const std::string arm64_text = TRY(whole_file((fs::path(arm64) / key).string()));
    std::string intel_text = TRY(whole_file((fs::path(intel) / key).string()));
    // The stamp must match byte for byte, newline and tab included, so a plist written with other
    // whitespace is not rewritten and its difference stays visible.
    const std::string stamp = "<key>LSArchitecturePriority</key>\n\t<array><string>";
    const std::size_t at = intel_text.find(stamp + "x86_64</string>");
    // The six characters of "x86_64" become "arm64", e.g. <array><string>x86_64</string> turns
    // into <array><string>arm64</string>, which makes the texts equal when the stamp was the only
    // difference.
    if (at != std::string::npos) intel_text.replace(at + stamp.size(), 6, "arm64");
    const auto found = arm64_inventory.find(key);
    // A missing stamp, any remaining difference, or an arm64 inventory without the plist returns
    // the x86_64 inventory unchanged, so the later comparison refuses it.
    if (at == std::string::npos || intel_text != arm64_text || found == arm64_inventory.end()) return x86_64;
    // Only the plist entry takes the arm64 value; every other entry stays as it was measured.
    x86_64[key] = found->second;
    return x86_64;
}

// Step 7 of the universal build: the final bundle from the arm64 copy with merged code.
Result<Json> assemble(Host& host, const std::string& arm64, const std::string& x86_64, const std::string& final,
                      const std::string& scratch, const Inventory& arm64_inventory, const Inventory& x86_64_inventory) {
    // ditto copies the arm64 bundle into the empty final directory; the inventory check proves the
    // copy matches before any code inside is replaced.
    TRY(run(host, "/usr/bin/ditto", {arm64, final}));
    TRY_VOID(compare_copy(TRY(inventory(final)), arm64_inventory));
    Json assembled = Json::object();
    const std::vector<fs::path> paths = code_paths();
    for (std::size_t i = 0; i < paths.size(); ++i) {
        // Each code path gets its own numbered output in scratch, e.g. scratch/merged-0 for the
        // first, so merges never overwrite one another.
        const std::string merged = fmt::format("{}/merged-{}", scratch, i);
        const std::string inside = (fs::path(final) / paths[i]).string();
        // merge_binary joins the arm64 and x86_64 builds of the same relative path; its receipt is
        // stored under that path.
        Json receipt = TRY(merge_binary(host,
                                        {{Architecture::arm64, (fs::path(arm64) / paths[i]).string()},
                                         {Architecture::x86_64, (fs::path(x86_64) / paths[i]).string()}},
                                        merged, scratch));
        // rename replaces the arm64-only file ditto copied; a failure leaves the bundle
        // part-merged, which the caller retires.
        if (std::rename(merged.c_str(), inside.c_str()) != 0) return io_error(inside, errno);
        // Keys pass through lossy UTF-8 conversion because JSON keys must be valid text.
        assembled[formats::utf8::lossy(paths[i].string())] = std::move(receipt);
    }
    // Both slices are inventoried again after merging, so a slice changed during assembly fails
    // compare_sources against the inventories taken before.
    const Inventory x86_64_again = TRY(comparable_intel(TRY(inventory(x86_64)), arm64_inventory, arm64, x86_64));
    TRY_VOID(compare_sources(TRY(inventory(arm64)), x86_64_again, arm64_inventory, x86_64_inventory));
    // The final bundle is checked against the arm64 inventory, then verify_scope checks it as
    // universal.
    TRY_VOID(compare_assembly(TRY(inventory(final)), arm64_inventory));
    TRY_VOID(verify_scope(host, final, true));
    return assembled;
}

// Steps 1 to 11 of the universal build; `built` collects the slices whose build succeeded and
// `assembled` tells whether the final bundle was put together.
Result<Json> universal_build(Host& host, const std::string& root, const BuildSettings& settings,
                             const std::vector<BuildSettings>& records, const SourceState& source,
                             const std::string& tree, const std::string& scratch, std::vector<BuildSettings>& built,
                             bool& assembled) {
    Json slices = Json::array();
    for (const BuildSettings& record : records) {
        // This is the same replacement-slices/<triple> path slice_settings gave the record,
        // checked as a directory inside the build before the crate list is written there.
        TRY(directory_in_build(settings.target, (fs::path("replacement-slices") / triple(*record.architecture)).string()));
        TRY_VOID(replace_list(settings.target, record.target));
        TRY_VOID(build_application_with_inputs(host, root, record));
        // A slice is recorded right after its build and before its receipt, so the caller retires
        // it even when the receipt step fails.
        built.push_back(record);
        slices.push_back(TRY(slice_receipt(host, record, source.commit, tree)));
    }
    // records holds arm64 then x86_64, as build_application_with_probe creates them; these indices
    // depend on that order and on there being two.
    const std::string arm64 = records[0].destination();
    const std::string x86_64 = records[1].destination();
    const std::string final = settings.destination();
    const Inventory arm64_inventory = TRY(inventory(arm64));
    // The x86_64 Info.plist entry is swapped for the arm64 one when the stamp is its only
    // difference, so compare_slices accepts it.
    const Inventory x86_64_inventory =
        TRY(comparable_intel(TRY(inventory(x86_64)), arm64_inventory, arm64, x86_64));
    TRY_VOID(compare_slices(arm64_inventory, x86_64_inventory));
    // The way to the final bundle is proved T's own before anything there is removed or made.
    TRY(directory_in_build(settings.target, settings.bundle_folder()));
    // A previous output is removed first because make_directory fails on an existing path.
    if (TRY(previous_output(final))) TRY_VOID(remove_tree(final));
    TRY_VOID(make_directory(final));
    auto files = assemble(host, arm64, x86_64, final, scratch, arm64_inventory, x86_64_inventory);
    // A failed assembly retires the final bundle and returns its error, joined with any clean-up
    // failure.
    if (!files) return std::unexpected(cleanup_failed_bundle(std::move(files.error()), final));
    // From here on a failure leaves a finished bundle; this flag tells the caller to retire it.
    assembled = true;
    // Both architectures of the final executable must report the exact commit, tree and profile
    // and load only the bundle's runtime.
    TRY_VOID(verify_application(host, final, true, source.commit, tree, settings.release));
    // Checked last, so a source change at any time during slice builds or assembly fails the whole
    // build.
    TRY_VOID(same_source(host, root, source, "Source changed during universal assembly"));
    Json result = Json::object();
    result["assembled_files"] = std::move(*files);
    result["native_intel_parity_verified"] = true;
    result["scope"] = "universal_replacement";
    result["slices"] = std::move(slices);
    return result;
}

// One flag per kind of assembly directory: claim refuses a second one of that kind in this process
// while one is held, and the destructor clears it.
std::atomic<bool> INSTALLER_ASSEMBLY_HELD{false};
std::atomic<bool> UNIVERSAL_ASSEMBLY_HELD{false};

// installer-slices/<t> is passed to cargo as --target-dir and cargo adds <t>/release, e.g. arm64
// gives installer-slices/aarch64-apple-darwin/aarch64-apple-darwin/release/package.
std::string installer_slice(const std::string& build_directory, Architecture architecture) {
    const std::string t(triple(architecture));
    return (fs::path(build_directory) / "installer-slices" / t / t / "release/package").string();
}

Status installer_provenance(Host& host, const std::string& executable, Architecture architecture,
                            const std::string& commit, const std::string& tree, Json* value = nullptr) {
    Json answer = TRY(executable_proof(host, executable, architecture, "--packager-provenance"));
    // release is always true here because the installer is compiled with --release.
    TRY_VOID(proof(answer, commit, tree, architecture, true));
    // The checked provenance is handed back only when a pointer is given; without one this just
    // verifies.
    if (value) *value = std::move(answer);
    return {};
}

}  // namespace

std::string_view triple(Architecture architecture) {
    // Any architecture other than arm64 maps to the x86_64 triple.
    return architecture == Architecture::arm64 ? "aarch64-apple-darwin" : "x86_64-apple-darwin";
}

// Each slice builds under its own replacement-slices/<triple> in the caller's target with default
// update inputs; fields not set here keep their defaults.
BuildSettings slice_settings(const BuildSettings& settings, Architecture architecture) {
    BuildSettings slice;
    slice.target = (fs::path(settings.target) / "replacement-slices" / triple(architecture)).string();
    slice.ort_input = settings.ort_input;
    slice.update_inputs = update_release::Inputs::default_inputs();
    slice.release = settings.release;
    slice.architecture = architecture;
    slice.announce = settings.announce;
    return slice;
}

Result<std::string> source_tree(Host& host, const std::string& root) {
    // HEAD^{tree} names the tree object of the current commit; --verify makes git fail unless it
    // resolves to one object.
    Invocation tree{"git", {"-C", root, "rev-parse", "--verify", "HEAD^{tree}"}, {}, false, false};
    const std::string output = TRY(host.run(std::move(tree)));
    // git's trailing newline is trimmed, then the text must be exactly 40 hex digits or the tree
    // counts as unavailable.
    const std::string_view trimmed = trim(output);
    if (!hex40(trimmed)) return invalid("Source tree is unavailable");
    return std::string(trimmed);
}

Result<Json> executable_proof(Host& host, const std::string& executable, Architecture architecture,
                              const std::string& argument) {
    // invoke builds the command for the requested architecture; the executable's output must parse
    // as one JSON document.
    const std::string output = TRY(host.run(invoke(architecture, executable, argument)));
    auto value = formats::json::parse(output);
    if (!value) return invalid(fmt::format("Invalid compiled provenance: {}", value.error().text));
    return std::move(*value);
}

Status proof(const Json& value, const std::string& commit, const std::string& tree, Architecture architecture,
             bool release) {
    const auto clean = formats::json::bool_member(value, "clean");
    const auto built_release = formats::json::bool_member(value, "release");
    // The object must hold exactly five members, and commit, tree, clean, release and architecture
    // are each checked, so any extra or missing member fails; commit and tree must themselves be
    // 40 hex digits, so empty ids never pass.
    if (!hex40(commit) || !hex40(tree) || !value.is_object() || value.size() != 5 ||
        !text_is(value, "commit", commit) || !text_is(value, "tree", tree) || !clean || !*clean ||
        !built_release || *built_release != release || !text_is(value, "architecture", name(architecture)))
        return invalid("Compiled slice provenance differs from the exact clean source, profile or architecture");
    return {};
}

Status verify_application(Host& host, const std::string& bundle, bool universal, const std::string& commit,
                          const std::string& tree, bool release) {
    const std::string executable = (fs::path(bundle) / MAIN_EXECUTABLE).string();
    // A non-universal bundle is checked under arm64 only.
    for (Architecture architecture : architectures(universal ? Scope::universal : Scope::arm64)) {
        TRY_VOID(proof(TRY(executable_proof(host, executable, architecture, "--app-provenance")), commit, tree,
                       architecture, release));
        Invocation runtime = invoke(architecture, executable, "--check-local-runtime");
        // Captures stderr for this run, unlike the provenance runs, and verify_loaded_runtime
        // judges that output against the bundle.
        runtime.capture_stderr = true;
        TRY_VOID(verify_loaded_runtime(TRY(host.run(std::move(runtime))), bundle));
    }
    return {};
}

Result<Json> slice_receipt(Host& host, const BuildSettings& slice, const std::string& commit,
                           const std::string& tree) {
    // A slice without an explicit architecture cannot be checked against one, so it is refused.
    if (!slice.architecture) return invalid("Slice target must be explicit");
    const Architecture architecture = *slice.architecture;
    const std::string bundle = slice.destination();
    // Every Mach-O in the bundle must contain only this slice's architecture.
    for (const fs::path& file : TRY(bundled_machos(bundle)))
        TRY_VOID(host.verify_architectures(file.string(), {architecture}));
    const auto bytes = whole_file((fs::path(bundle) / "Contents/Info.plist").string());
    if (!bytes) return invalid(bytes.error().text());
    const auto plist = formats::plist::parse(*bytes);
    if (!plist) return invalid(plist.error());
    const formats::plist::Dictionary* dictionary = plist->as_dictionary();
    if (!dictionary) return invalid("Slice plist is not a dictionary");
    const auto string_is = [&](std::string_view key, std::string_view expected) {
        const formats::plist::Value* value = dictionary->find(key);
        return value && value->as_string() && *value->as_string() == expected;
    };
    // The plist must carry the checkout's commit and tree and the direct-app identifier before the
    // executable is even run.
    if (!string_is("VeskSourceCommit", commit) || !string_is("VeskSourceTree", tree) ||
        !string_is("CFBundleIdentifier", settings::DIRECT_APP_IDENTIFIER))
        return invalid("Slice bundle provenance differs from compiled source");
    const std::string executable = (fs::path(bundle) / MAIN_EXECUTABLE).string();
    // The executable's own provenance must then agree with the same source and the slice's
    // profile.
    Json provenance = TRY(executable_proof(host, executable, architecture, "--app-provenance"));
    TRY_VOID(proof(provenance, commit, tree, architecture, slice.release));
    Json receipt = Json::object();
    receipt["architecture"] = std::string(name(architecture));
    receipt["executable_sha256"] = TRY(sparkle::digest(executable));
    // Only the x86_64 receipt records the static ORT input; arm64 gets null.
    receipt["ort_static_input"] = architecture == Architecture::x86_64 ? ort_input::raw_receipt() : Json();
    receipt["provenance"] = std::move(provenance);
    receipt["target"] = std::string(triple(architecture));
    return receipt;
}

Status retire_bundle(const std::string& bundle) {
    struct stat info {};
    // Any stat failure, not only a missing bundle, counts as nothing to retire.
    if (stat(bundle.c_str(), &info) != 0) return {};
    // If ensure_idle fails, the bundle is left in place and that failure returned.
    TRY_VOID(bundle_safety::ensure_idle(bundle));
    return remove_tree(bundle);
}

Status retire_slices(const std::vector<BuildSettings>& slices) {
    std::vector<std::string> failures;
    for (const BuildSettings& slice : slices)
        if (auto retired = retire_bundle(slice.destination()); !retired) failures.push_back(retired.error().text());
    if (failures.empty()) return {};
    return invalid(fmt::format("{}", fmt::join(failures, "; ")));
}

PackageError cleanup_failed_bundle(PackageError error, const std::string& bundle) {
    auto retired = retire_bundle(bundle);
    // The original error comes back unchanged when removal succeeds; otherwise both texts are
    // joined.
    if (retired) return error;
    return PackageError::invalid(fmt::format("{}; bundle cleanup failed: {}", error.text(), retired.error().text()));
}

Result<Json> build_application_with_probe(Host& host, const std::string& root, const BuildSettings& requested,
                                          bool universal, const app_intents_payload::probe::Prepared* probe) {
    // A replacement prints its receipt path and nothing before it, so its builds stay silent.
    BuildSettings settings = requested;
    settings.announce = false;
    // A probe is accepted only for the arm64 build.
    if (universal && probe) return invalid("Zur Odoz probe cannot qualify a universal replacement");
    const SourceState source = TRY(source_state(host, root));
    const std::string tree = TRY(source_tree(host, root));
    // Neither build runs unless the source is clean.
    if (!source.clean()) return invalid("Explicit replacement slices require clean source");
    if (!universal) {
        TRY_VOID(build_application_with_inputs(host, root, settings, probe));
        // A failed receipt retires the just-built bundle, so one that failed its proofs is not
        // left at the destination.
        auto receipt = slice_receipt(host, settings, source.commit, tree);
        if (!receipt) return std::unexpected(cleanup_failed_bundle(std::move(receipt.error()), settings.destination()));
        Json result = Json::object();
        result["scope"] = "arm64_candidate";
        result["slices"] = Json::array({std::move(*receipt)});
        return result;
    }
    // arm64 first: universal_build reads records[0] as arm64 and records[1] as x86_64.
    const std::vector<BuildSettings> records = {slice_settings(settings, Architecture::arm64),
                                                slice_settings(settings, Architecture::x86_64)};
    // The pid in the name keeps concurrent processes apart; the flag keeps this process to one
    // universal assembly at a time.
    const AssemblyDirectory assembly = TRY(AssemblyDirectory::claim(
        fmt::format("{}/universal-assembly-{}", settings.target, getpid()), UNIVERSAL_ASSEMBLY_HELD));
    const std::string& scratch = assembly.path();
    std::vector<BuildSettings> built;
    bool assembled = false;
    // built and assembled are filled in as the build advances, so the clean-up below knows what
    // exists even after a failure.
    Result<Json> outcome = universal_build(host, root, settings, records, source, tree, scratch, built, assembled);
    // Once assembled, a failure retires the final bundle; a failed assembly was already cleaned
    // inside universal_build.
    if (!outcome && assembled)
        outcome = std::unexpected(cleanup_failed_bundle(std::move(outcome.error()), settings.destination()));
    // Slices are retired on success and failure alike.
    const Status retired = retire_slices(built);
    if (outcome && retired) return outcome;
    // A successful build whose slice clean-up failed becomes a failure, and its final bundle is
    // retired.
    if (outcome) return std::unexpected(cleanup_failed_bundle(std::move(retired.error()), settings.destination()));
    if (retired) return outcome;
    // When both failed, the build error comes first, then the slice clean-up error.
    return invalid(fmt::format("{}; slice cleanup failed: {}", outcome.error().text(), retired.error().text()));
}

Status verify_installer_dependencies(const std::string& executable, const std::vector<Architecture>& expected) {
    const std::vector<macho_metadata::Slice> slices = TRY(macho_metadata::read(executable));
    // The slice count must equal the expected count and each slice's architecture must be
    // expected, e.g. expected {arm64} refuses a binary holding arm64 and x86_64.
    const bool expected_slices =
        slices.size() == expected.size() && std::all_of(slices.begin(), slices.end(), [&](const auto& slice) {
            return std::find(expected.begin(), expected.end(), slice.architecture) != expected.end();
        });
    if (!expected_slices) return invalid("Installer helper has unexpected architecture slices");
    for (const macho_metadata::Slice& slice : slices) {
        if (!slice.executable) return invalid("Installer helper must contain only executable slices");
        // A slice whose minimum exceeds PRODUCT_MINIMUM is refused.
        if (slice.minimum > PRODUCT_MINIMUM) return invalid("Installer helper requires macOS newer than 14.0");
        // A slice linking no libraries counts as non-system; every rpath must also be a system
        // path, though an empty rpath list passes.
        const bool system = !slice.libraries.empty() &&
                            std::all_of(slice.libraries.begin(), slice.libraries.end(), system_path) &&
                            std::all_of(slice.rpaths.begin(), slice.rpaths.end(), system_path);
        if (!system) return invalid("Installer helper must use only macOS system runtime libraries");
    }
    return {};
}

Result<AssemblyDirectory> AssemblyDirectory::claim(std::string path, std::atomic<bool>& held) {
    // A directory of this kind already held in this process fails as if it existed, before
    // anything on disk is touched.
    if (held.load()) return io_error(path, EEXIST);
    struct stat info {};
    // lstat rather than stat, so a leftover link at the path is itself removed rather than
    // followed.
    if (lstat(path.c_str(), &info) == 0) TRY_VOID(remove_tree(path));
    TRY_VOID(make_directory(path));
    // The flag is set only after the directory exists, so a failed claim leaves it free.
    held.store(true);
    return AssemblyDirectory(std::move(path), held);
}

AssemblyDirectory::~AssemblyDirectory() {
    // An empty path marks a moved-from object, which must neither remove anything nor release the
    // flag.
    if (path_.empty()) return;
    std::error_code ignored;
    // Removal errors are ignored because a destructor cannot report them.
    fs::remove_all(path_, ignored);
    held_->store(false);
}

AssemblyDirectory::AssemblyDirectory(AssemblyDirectory&& other) noexcept
    : path_(std::move(other.path_)), held_(other.held_) {
    // Clearing the source's path hands the removal and the flag over to the new object.
    other.path_.clear();
}

Result<InstallerBuild> build_installer(Host& host, const std::string& root, const std::string& build_directory,
                                       Scope scope) {
    const SourceState source = TRY(source_state(host, root));
    const std::string tree = TRY(source_tree(host, root));
    if (!source.clean()) return invalid("Installer compilation requires exact clean source");
    Json slices = Json::array();
    std::vector<MergeInput> inputs;
    for (Architecture architecture : architectures(scope)) {
        const std::string t(triple(architecture));
        // cargo writes through whatever it finds: its target directory must be B's own.
        TRY(directory_in_build(build_directory, (fs::path("installer-slices") / t).string()));
        // --locked holds cargo to the lock file; MACOSX_DEPLOYMENT_TARGET 14.0 sets the minimum
        // that verify_installer_dependencies then checks.
        Invocation compile{"cargo",
                           {"build", "--locked", "--release", "--manifest-path", (fs::path(root) / "Cargo.toml").string(),
                            "-p", "vesk-package", "--bin", "package", "--target", t, "--target-dir",
                            (fs::path(build_directory) / "installer-slices" / t).string()},
                           {{"MACOSX_DEPLOYMENT_TARGET", "14.0"}},
                           false,
                           false};
        TRY(host.run(std::move(compile)));
        const SourceState now = TRY(source_state(host, root));
        // Only commit and cleanliness are compared here; the full comparison comes after assembly.
        if (now.commit != source.commit || !now.clean()) return invalid("Source changed during installer compilation");
        // The release directory cargo created is checked to lie inside the build before the
        // executable there is read.
        TRY(directory_in_build(build_directory, (fs::path("installer-slices") / t / t / "release").string()));
        const std::string executable = installer_slice(build_directory, architecture);
        TRY_VOID(verify_installer_dependencies(executable, {architecture}));
        TRY_VOID(host.verify_architectures(executable, {architecture}));
        Json provenance;
        TRY_VOID(installer_provenance(host, executable, architecture, source.commit, tree, &provenance));
        Json slice = Json::object();
        slice["architecture"] = std::string(name(architecture));
        slice["provenance"] = std::move(provenance);
        slice["sha256"] = TRY(sparkle::digest(executable));
        slices.push_back(std::move(slice));
        inputs.emplace_back(architecture, executable);
    }
    // Scratch space is claimed only after every slice has compiled and passed its checks.
    AssemblyDirectory assembly = TRY(AssemblyDirectory::claim(
        fmt::format("{}/installer-assembly-{}", build_directory, getpid()), INSTALLER_ASSEMBLY_HELD));
    const std::string installer = assembly.path() + "/VeskInstaller";
    Json joined;
    if (scope == Scope::universal) {
        // A universal scope joins both slices into the installer path with merge_binary.
        joined = TRY(merge_binary(host, inputs, installer, assembly.path()));
    } else {
        std::error_code error;
        // A single arm64 slice is copied instead, and the digests of source and copy must match.
        fs::copy_file(inputs[0].second, installer, error);
        if (error) return io_error(installer, error.value());
        const std::string copied = TRY(sparkle::digest(installer));
        if (TRY(sparkle::digest(inputs[0].second)) != copied) return invalid("Installer copy changed compiled slice bytes");
        joined = Json::object();
        // The receipt's sha256 is digested again from the installer, the value just compared.
        joined["sha256"] = TRY(sparkle::digest(installer));
    }
    // The joined result is checked like each slice, now against every architecture of the scope.
    TRY_VOID(verify_installer_dependencies(installer, architectures(scope)));
    for (Architecture architecture : architectures(scope))
        TRY_VOID(installer_provenance(host, installer, architecture, source.commit, tree));
    TRY_VOID(same_source(host, root, source, "Source changed during installer assembly"));
    Json receipt = Json::object();
    Json names = Json::array();
    for (const std::string& n : macos::names(scope)) names.push_back(n);
    receipt["architectures"] = std::move(names);
    receipt["assembly"] = std::move(joined);
    receipt["slices"] = std::move(slices);
    receipt["source_commit"] = source.commit;
    receipt["source_tree"] = tree;
    // The AssemblyDirectory moves into the result, so the installer file lives only as long as the
    // InstallerBuild.
    return InstallerBuild{installer, std::move(receipt), std::move(assembly)};
}

}  // namespace package::macos::universal
