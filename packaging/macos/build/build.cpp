/*
 * Builds the Vesk app bundle from a checkout and proves it before reporting its path.
 * build_application_with_inputs checks the checkout and the signing inputs, clears an idle earlier
 * bundle, then runs guarded_build. guarded_build compiles with dx under the optional probe, then
 * requires the source state to be unchanged. It then runs complete_runtime, optionally embeds
 * Sparkle, and ends with verify. complete_runtime finds each runtime library and the Metal library
 * in the Cargo target directory, copies them into the bundle and compares each copy byte for byte,
 * strips development LC_RPATH entries, and signs the copies last. Any failure inside guarded_build
 * goes through clean_up, which removes the incomplete bundle unless bundle_safety reports it in
 * use.
 */
#include "packaging/macos/build/build.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "formats/utf8.hpp"
#include "packaging/build_output.hpp"
#include "packaging/macos/app_intents/probe.hpp"
#include "packaging/macos/bundle_layout.hpp"
#include "packaging/macos/bundle_safety.hpp"
#include "packaging/macos/files.hpp"
#include "packaging/macos/build/finalize.hpp"
#include "packaging/macos/macho.hpp"
#include "packaging/macos/native/ort_input.hpp"
#include "packaging/macos/signing/entitlements.hpp"
#include "packaging/macos/build/licenses.hpp"
#include "packaging/macos/signing/sparkle.hpp"
#include "packaging/macos/signing/runtime_closure.hpp"
#include "packaging/macos/signing/signature_verification.hpp"
#include "packaging/macos/signing/signing_input.hpp"
#include "packaging/macos/source_state.hpp"
#include "platform/descriptor.hpp"

namespace package::macos {

namespace {

namespace fs = std::filesystem;
using platform::Descriptor;

// Matched only as the last component of an absolute path found in the executable, and used as the
// file name under Contents/Resources.
constexpr std::string_view METALLIB = "mlx.metallib";
// Buffer size shared by the metallib scan, the copy and the comparison; reads may return fewer
// bytes than this.
constexpr std::size_t CHUNK = 16384;
// Caps a run of non-NUL bytes at 4096, so a long stretch of the executable cannot grow the scan's
// buffer without bound.
constexpr std::size_t LONGEST_RUN = 4096;
// The only caller environment variables forwarded to the launched app; PATH is never forwarded and
// is always set to CLEAN_PATH instead.
constexpr std::array<std::string_view, 4> LAUNCH_VARIABLES{"VESK_DEV_SESSION", "TMPDIR", "HOME", "LANG"};

// A compiled runtime library and its canonical source.
using RuntimeSource = std::pair<std::string, std::string>;

// Maps the error code's numeric value through the errno path, so the message matches the other I/O
// errors.
std::string text_of(const std::error_code& code) { return IoError::from_errno(code.value()).text(); }

// Reads exactly `size` bytes, or fails the way a short read does.
std::expected<void, IoError> read_exact(int fd, char* buffer, std::size_t size) {
    // Short reads are resumed from `done`; reaching end of file before `size` bytes is an error,
    // so a truncated file can never pass as complete.
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = read(fd, buffer + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_os_error();
        }
        if (n == 0) return std::unexpected(IoError::custom("failed to fill whole buffer"));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Reads up to `size` bytes: fewer only at the end of the file.
std::expected<std::size_t, IoError> read_some(int fd, char* buffer, std::size_t size) {
    // Retries only on EINTR; a return of 0 means end of file, and every caller uses it as its loop
    // exit.
    for (;;) {
        const ssize_t n = read(fd, buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return last_os_error();
    }
}

// Partial writes move the buffer forward until every byte is written; EINTR is retried rather than
// reported.
std::expected<void, IoError> write_exact(int fd, const char* buffer, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, buffer, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_os_error();
        }
        buffer += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

Result<Descriptor> open_reading(const std::string& path) {
    // O_CLOEXEC keeps the descriptor from passing into child processes started while it is open.
    Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return io_error(path, errno);
    return fd;
}

bool taken_metal_path(const std::string& run) {
    // Requires an absolute, valid UTF-8 path. Since the path starts with '/', rfind always finds
    // one, so for "/t/release/mlx.metallib" the tail compared is "mlx.metallib".
    // "/t/mlx.metallib.bak" and the relative "mlx.metallib" are rejected.
    if (!run.starts_with('/') || !formats::utf8::valid(run)) return false;
    return std::string_view(run).substr(run.rfind('/') + 1) == METALLIB;
}

Status print_path(const std::string& path) {
    const std::string line = path + "\n";
    // Checks the flush as well as the write, so output that fails while buffered still fails the
    // build.
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0)
        return io_error("standard output", errno);
    return {};
}

// Runtime step 5: the canonical source of each runtime library, found through the run paths.
Result<std::vector<RuntimeSource>> runtime_sources(Host& host, const LoadMetadata& metadata,
                                                   const std::string& target, const BuildSettings& settings) {
    // Each runtime library must be linked as @rpath/name. Candidates are regular files under
    // absolute run paths, each resolved by target_payload into a set, so two run paths reaching
    // the same file count once before unique_path decides.
    std::vector<RuntimeSource> sources;
    for (std::string_view name : RUNTIME_LIBRARIES) {
        const std::string linked = fmt::format("@rpath/{}", name);
        if (std::find(metadata.libraries.begin(), metadata.libraries.end(), linked) == metadata.libraries.end())
            return invalid(fmt::format("Compiled executable has no isolated {} dependency", name));
        std::set<std::string> candidates;
        for (const std::string& rpath : metadata.rpaths) {
            // Relative entries such as @loader_path forms cannot be resolved here and are skipped.
            if (!rpath.starts_with('/')) continue;
            const std::string candidate = (fs::path(rpath) / name).string();
            struct stat info {};
            if (stat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
            // A candidate that resolves outside the target directory fails the whole step rather
            // than being ignored.
            candidates.insert(TRY(target_payload(candidate, target)));
        }
        std::string source = TRY(unique_path(std::move(candidates), fmt::format("compiled {}", name)));
        if (!TRY(macho(source))) return invalid(fmt::format("Compiled {} is not Mach-O", name));
        // The architecture is checked only when the settings name one.
        if (settings.architecture) TRY_VOID(host.verify_architectures(source, {*settings.architecture}));
        sources.emplace_back(std::string(name), std::move(source));
    }
    return sources;
}

// Runtime step 6: the Metal source an arm64 executable names; none for an Intel build.
Result<std::optional<std::string>> metal_source(const std::string& executable, const std::string& target,
                                                const BuildSettings& settings) {
    // Scans the executable's raw bytes for embedded metallib paths rather than using load
    // commands.
    Descriptor fd = TRY(open_reading(executable));
    std::set<std::string> paths = TRY(io_at(executable, compiled_metallib(fd.get())));
    // An unset architecture takes the arm64 branch, which matches the arm64 default passed to
    // verify.
    if (settings.architecture == Architecture::x86_64) {
        if (!paths.empty()) return invalid("Intel executable unexpectedly includes an MLX Metal resource");
        return std::nullopt;
    }
    const std::string path = TRY(unique_path(std::move(paths), "compiled MLX Metal path"));
    return TRY(target_payload(path, target));
}

Status metal_magic(const std::string& source) {
    Descriptor fd = TRY(open_reading(source));
    std::array<char, 4> magic{};
    // A file shorter than four bytes fails through read_exact before the magic is compared.
    TRY_VOID(io_at(source, read_exact(fd.get(), magic.data(), magic.size())));
    if (std::string_view(magic.data(), magic.size()) != "MTLB")
        return invalid("Compiled MLX payload is not a Metal library");
    return {};
}

Status copy_bytes(const std::string& source, const std::string& destination) {
    Descriptor from = TRY(open_reading(source));
    // O_EXCL and O_NOFOLLOW make this fail if anything, including a symbolic link, already exists
    // at the destination, so no existing file is ever overwritten.
    Descriptor to(open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!to) return io_error(destination, errno);
    std::array<char, CHUNK> buffer{};
    for (;;) {
        const std::size_t n = TRY(io_at(destination, read_some(from.get(), buffer.data(), buffer.size())));
        if (n == 0) break;
        TRY_VOID(io_at(destination, write_exact(to.get(), buffer.data(), n)));
    }
    // release() hands the descriptor over so it is closed once here, and the close result is
    // checked because a write error can first appear at close.
    if (close(to.release()) != 0) return io_error(destination, errno);
    return {};
}

// Each chunk read from the source is matched by an exact read of the same length from the copy.
// For a 20000-byte source read as 16384 and then 3616 bytes, a copy with fewer bytes fails inside
// read_exact.
Status compare_copy(const std::string& source, const std::string& destination) {
    Descriptor from = TRY(open_reading(source));
    Descriptor copy = TRY(open_reading(destination));
    std::array<char, CHUNK> expected{};
    std::array<char, CHUNK> found{};
    for (;;) {
        const std::size_t n = TRY(io_at(source, read_some(from.get(), expected.data(), expected.size())));
        if (n == 0) break;
        TRY_VOID(io_at(destination, read_exact(copy.get(), found.data(), n)));
        if (std::string_view(expected.data(), n) != std::string_view(found.data(), n))
            return invalid("Bundled runtime payload differs from compiled payload");
    }
    // After the source ends, one more byte from the copy must be end of file; a longer copy is
    // rejected.
    if (TRY(io_at(destination, read_some(copy.get(), found.data(), 1))) != 0)
        return invalid("Bundled runtime payload has unexpected trailing bytes");
    return {};
}

Result<std::set<std::string>> development_rpaths(Host& host, const std::string& file) {
    // Load metadata is read fresh on each call, so a second call sees the file as
    // install_name_tool left it.
    const LoadMetadata metadata = TRY(host.load_metadata(file, std::nullopt));
    std::set<std::string> found;
    for (const std::string& rpath : metadata.rpaths)
        if (development_rpath(rpath)) found.insert(rpath);
    return found;
}

Invocation compile_command(const BuildSettings& settings) {
    // CARGO_TARGET_DIR points Cargo at settings.target, so runtime_sources and metal_source later
    // look for payloads in that same directory.
    Invocation command{"dx",
                       {"bundle", "--macos", "--locked", "--bin", "vesk", "--package-types", "macos", "--out-dir",
                        settings.bundle_directory()},
                       {{"CARGO_TARGET_DIR", settings.target}},
                       false,
                       false};
    if (settings.release) command.arguments.push_back("--release");
    command.arguments.push_back("--target");
    // An unset architecture compiles for aarch64.
    command.arguments.push_back(settings.architecture == Architecture::x86_64 ? "x86_64-apple-darwin"
                                                                               : "aarch64-apple-darwin");
    return command;
}

// Build steps 9 to 17: from the compile to the finished, verified bundle.
Status guarded_build(Host& host, const std::string& root, const BuildSettings& settings,
                     const app_intents_payload::probe::Prepared* probe, const PreparedSignature* signing,
                     const SourceState& before) {
    Invocation command = compile_command(settings);
    // The probe wraps the compile command before it runs and is verified after it finishes.
    if (probe) command = TRY(probe->bind(std::move(command)));
    const auto receipt = TRY(ort_input::build_with_pins(host, root, settings, std::move(command)));
    if (probe) TRY_VOID(probe->verify());
    // Commit and status are both compared with the state taken before the build; a change during
    // compilation fails it, and clean_up then removes the bundle.
    const SourceState after = TRY(source_state(host, root));
    if (after.commit != before.commit || after.status != before.status)
        return invalid("Source changed during compilation; rebuild from the current source");
    const std::string destination = settings.destination();
    // The ORT input record is written only when the pinned build returned a receipt.
    if (receipt) TRY_VOID(ort_input::record_bundle_input(destination, settings.target, before.commit, *receipt));
    const SigningView view = signing_view(signing);
    // The runtime is completed before Sparkle is embedded and before the final verification reads
    // the bundle.
    TRY_VOID(complete_runtime(host, destination, settings, view.identity, view.hardened));
    if (settings.update_feed) {
        // Only failure matters here; the returned value is discarded.
        TRY(sparkle::distribution(host, settings.target));
        const SigningScratch fresh = TRY(sparkle::fresh_release(host, settings.target));
        TRY_VOID(sparkle::embed(host, fresh.path(), destination, view.identity));
    }
    const fs::path target(settings.target);
    const std::string cache = TRY(directory_in_build(settings.target, "native-licenses"));
    const std::string native = TRY(native_license_texts(host, cache, native_license_table()));
    const Licenses licences{native, (target / "Rust-Crates.txt").string(), root, native_license_table()};
    // Verification reuses the pre-build source state and defaults to arm64 when no architecture is
    // set.
    return verify(host, destination, before, licences, signing, settings.update_feed, settings.release,
                  settings.architecture.value_or(Architecture::arm64));
}

// Build step 7: a previous bundle that this tool made and that is idle goes.
Status clear_previous(const std::string& destination) {
    // Removes only what previous_output accepts as an idle bundle made by this tool; a missing
    // destination is left alone.
    if (!TRY(previous_output(destination))) return {};
    std::error_code error;
    fs::remove_all(destination, error);
    if (error) return io_error(destination, error.value());
    return {};
}

}  // namespace

// Any absolute path that system_path does not accept counts; paths starting with @ or relative
// ones never do.
bool development_rpath(const std::string& rpath) { return rpath.starts_with('/') && !system_path(rpath); }

std::expected<std::set<std::string>, IoError> compiled_metallib(int fd) {
    // Splits the file into runs ended by NUL bytes and keeps runs that taken_metal_path accepts. A
    // final run with no NUL before end of file is never tested.
    std::set<std::string> paths;
    std::string run;
    bool discarded = false;
    std::array<char, CHUNK> buffer{};
    for (;;) {
        auto n = read_some(fd, buffer.data(), buffer.size());
        if (!n) return std::unexpected(std::move(n.error()));
        if (*n == 0) return paths;
        for (std::size_t i = 0; i < *n; ++i) {
            const char byte = buffer[i];
            if (byte == '\0') {
                // A discarded run is dropped even when its tail would match; the flag resets at
                // each NUL.
                if (!discarded && taken_metal_path(run)) paths.insert(run);
                run.clear();
                discarded = false;
            } else if (!discarded) {
                // A run may hold 4096 bytes; the 4097th byte discards it. So a 5000-byte path
                // ending in mlx.metallib is ignored up to the next NUL.
                if (run.size() == LONGEST_RUN) {
                    discarded = true;
                    run.clear();
                } else {
                    run.push_back(byte);
                }
            }
        }
    }
}

Result<std::string> target_payload(const std::string& path, const std::string& build_directory) {
    // The path is made canonical first, so a symbolic link inside the target that points outside
    // it is rejected.
    std::string resolved = TRY(canonical(path));
    struct stat info {};
    if (!within(resolved, build_directory) || stat(resolved.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return invalid("Compiled runtime payload escapes the Cargo target directory");
    return resolved;
}

Status copy_payload(const std::string& source, const std::string& destination, const std::string& bundle) {
    const fs::path parent = fs::path(destination).parent_path();
    // A bare file name has no directory to place or check.
    if (parent.empty()) return invalid("Runtime payload has no bundle directory");
    const std::string canonical_bundle = TRY(canonical(bundle));
    // Nothing is created until the part of the path that exists is known to lie in the bundle.
    fs::path existing = parent;
    // Walks up to the deepest ancestor that exists. For a missing B/Contents/Frameworks it stops
    // at B/Contents, and at the root it stops because the path has no relative part.
    for (struct stat seen {}; stat(existing.c_str(), &seen) != 0 && existing.has_relative_path();)
        existing = existing.parent_path();
    if (!within(TRY(canonical(existing.string())), canonical_bundle))
        return invalid("Runtime payload destination escapes its bundle");
    std::error_code error;
    // Directories are created only after the existing ancestor is proved inside the bundle.
    fs::create_directories(parent, error);
    if (error) return io_error(parent.string(), error.value());
    // Checked again after creation, since the new directories must also resolve inside the bundle.
    const std::string canonical_parent = TRY(canonical(parent.string()));
    struct stat info {};
    // A symbolic link at the destination is refused here; any other existing file makes the O_EXCL
    // open fail.
    const bool link = lstat(destination.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
    if (!within(canonical_parent, canonical_bundle) || link)
        return invalid("Runtime payload destination escapes its bundle");
    TRY_VOID(copy_bytes(source, destination));
    return compare_copy(source, destination);
}

Status install_metal_resource(Host& host, const std::string& source, const std::string& bundle) {
    const fs::path contents = fs::path(bundle) / "Contents";
    // The library is copied and compared before the alias is considered.
    TRY_VOID(copy_payload(source, (contents / "Resources" / METALLIB).string(), bundle));
    const fs::path alias = contents / "MacOS/Resources";
    const fs::path parent = alias.parent_path();
    if (parent.empty()) return invalid("Metal resource alias has no parent");
    const std::string canonical_parent = TRY(canonical(parent.string()));
    const std::string canonical_bundle = TRY(canonical(bundle));
    // Resolving ../Resources from the canonical MacOS directory must give the canonical
    // Contents/Resources. A MacOS directory that is a link to somewhere else therefore fails.
    const std::string resolved = TRY(canonical((fs::path(canonical_parent) / "../Resources").string()));
    const std::string resources = TRY(canonical((contents / "Resources").string()));
    if (!within(canonical_parent, canonical_bundle) || resolved != resources)
        return invalid("Metal resource alias escapes its bundle");
    struct stat info {};
    // An existing alias of any kind is refused; any lstat failure other than ENOENT is reported as
    // an I/O error.
    if (lstat(alias.c_str(), &info) == 0) return invalid("Metal resource alias already exists");
    if (errno != ENOENT) return io_error(alias.string(), errno);
    // The relative target keeps the link pointing inside the bundle wherever the bundle is moved.
    TRY(run(host, "/bin/ln", {"-s", "../Resources", alias.string()}));
    return {};
}

Status remove_development_rpaths(Host& host, const std::string& file) {
    const std::set<std::string> found = TRY(development_rpaths(host, file));
    if (found.empty()) return {};
    // Each entry is deleted separately, and the file is then re-read to prove none are left.
    for (const std::string& rpath : found) TRY(run(host, "install_name_tool", {"-delete_rpath", rpath, file}));
    if (!TRY(development_rpaths(host, file)).empty())
        return invalid("Bundled runtime retains a development search path");
    return {};
}

Invocation application_launch(const std::string& bundle, const Environment& environment) {
    // -n starts a new instance and -W waits for it to quit, so the host run returns only when the
    // app exits.
    Invocation launch{"/usr/bin/open", {"-n", "-W", "-a", bundle, "--env", fmt::format("PATH={}", CLEAN_PATH)},
                      {}, true, false};
    // Forwarded variables keep the environment's order; names not in LAUNCH_VARIABLES are dropped.
    for (const auto& [name, value] : environment) {
        if (std::find(LAUNCH_VARIABLES.begin(), LAUNCH_VARIABLES.end(), name) == LAUNCH_VARIABLES.end()) continue;
        launch.arguments.push_back("--env");
        launch.arguments.push_back(fmt::format("{}={}", name, value));
    }
    return launch;
}

Status complete_runtime(Host& host, const std::string& destination, const BuildSettings& settings,
                        const std::string& identity, bool hardened) {
    const fs::path bundle(destination);
    const std::string executable = (bundle / MAIN_EXECUTABLE).string();
    if (settings.architecture) TRY_VOID(host.verify_architectures(executable, {*settings.architecture}));
    const LoadMetadata metadata = TRY(host.load_metadata(executable, std::nullopt));
    // The target is made canonical once, so every within() test compares canonical paths.
    const std::string target = TRY(canonical(settings.target));
    const std::vector<RuntimeSource> sources = TRY(runtime_sources(host, metadata, target, settings));
    const std::optional<std::string> metal = TRY(metal_source(executable, target, settings));
    const std::string canonical_destination = TRY(canonical(destination));
    std::vector<std::string> outside;
    if (metal) outside.push_back(*metal);
    for (const auto& source : sources) outside.push_back(source.second);
    // Sources must lie outside the bundle, so no copy can read from its own destination or from a
    // file the bundle already holds.
    for (const std::string& path : outside)
        if (within(path, canonical_destination))
            return invalid("Compiled runtime source must be outside the assembled bundle");
    // The Metal magic is checked before anything is copied, so a wrong payload leaves the bundle
    // untouched.
    if (metal) TRY_VOID(metal_magic(*metal));
    std::vector<std::string> copies;
    for (const auto& [name, source] : sources) {
        const std::string copy = (bundle / "Contents/Frameworks" / name).string();
        TRY_VOID(copy_payload(source, copy, destination));
        copies.push_back(copy);
    }
    if (metal) TRY_VOID(install_metal_resource(host, *metal, destination));
    // Search paths are stripped from the executable and from each copy. Signing comes after,
    // because install_name_tool changes the binaries.
    TRY_VOID(remove_development_rpaths(host, executable));
    for (const std::string& copy : copies) TRY_VOID(remove_development_rpaths(host, copy));
    TRY_VOID(verify_runtime_closure(host, destination));
    TRY_VOID(verify_deployment(host, destination));
    // Only the copied libraries are signed here, with the identity and hardening that signing_view
    // chose.
    for (const std::string& copy : copies) TRY(run(host, "codesign", code_signing_arguments(copy, identity, hardened)));
    return {};
}

PackageError clean_up(const std::string& destination, PackageError error) {
    struct stat info {};
    // A bundle that exists but is reported in use is kept, and both errors are joined in the
    // message.
    if (lstat(destination.c_str(), &info) == 0) {
        auto idle = bundle_safety::ensure_idle(destination);
        if (!idle)
            return PackageError::invalid(
                fmt::format("{}; incomplete bundle preserved: {}", error.text(), idle.error().text()));
    }
    std::error_code removal;
    fs::remove_all(destination, removal);
    // Removal that finds nothing counts as success, so the original error is returned unchanged.
    if (!removal || removal == std::errc::no_such_file_or_directory) return error;
    return PackageError::invalid(fmt::format("{}; failed to remove incomplete bundle {}: {}", error.text(),
                                             destination, text_of(removal)));
}

Status build_application_with_inputs(Host& host, const std::string& root, const BuildSettings& settings,
                                     const app_intents_payload::probe::Prepared* probe) {
    // The checkout is made canonical and must hold a regular Cargo.toml file.
    const std::string checkout = TRY(canonical(root));
    struct stat info {};
    const std::string manifest = (fs::path(checkout) / "Cargo.toml").string();
    if (stat(manifest.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return invalid("Run the Mac build from the Vesk source checkout");
    TRY_VOID(outside_checkout(settings.target, checkout));
    // Signing is prepared and the source state is captured before anything in the target is
    // touched.
    const std::optional<PreparedSignature> signing = TRY(prepare_signing(host, settings));
    const SourceState before = TRY(source_state(host, checkout));
    // Developer ID and release builds both require a clean checkout; other builds may run with
    // local changes.
    if ((settings.developer_id || settings.release) && !before.clean())
        return invalid(
            "Distribution and release packaging require a clean checkout; commit the intended source before packaging");
    const std::string destination = settings.destination();
    // Nothing below T is removed or written before the way to the bundle is T's own.
    TRY(directory_in_build(settings.target, settings.bundle_folder()));
    TRY_VOID(clear_previous(destination));
    const PreparedSignature* signature = signing ? &*signing : nullptr;
    // Only failures from the compile onward reach clean_up; earlier failures leave the destination
    // as it was.
    if (auto built = guarded_build(host, checkout, settings, probe, signature, before); !built)
        return std::unexpected(clean_up(destination, std::move(built.error())));
    if (settings.announce) TRY_VOID(print_path(destination));
    if (!settings.launch) return {};
    // With --run the app is opened using the current environment, narrowed to the forwarded
    // variables.
    TRY(host.run(application_launch(destination, environment_snapshot())));
    return {};
}

}  // namespace package::macos
