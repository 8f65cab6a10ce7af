/*
 * Binds an Intel (x86_64-apple-darwin) application build to one pinned ONNX Runtime static
 * archive. `build_with_pins` first checks clean source and the Cargo feature graph. It then calls
 * `prepare_with`, which checks the descriptor against its pinned digest and copies the archive
 * into a fresh private directory under the target. Next `validate_invocation` allows only a build
 * whose single runtime override is `ORT_LIB_PATH` naming that directory. After the run, `verify`
 * re-reads the private copy, and `link_directives` finds the one ort-sys build output that proves
 * the static link. The resulting JSON receipt records digests and proofs; `write_build_receipt`
 * stores such receipts under fresh numbered names.
 */
#include "packaging/macos/native/ort_input.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "formats/digest.hpp"
#include "formats/json.hpp"
#include "formats/utf8.hpp"
#include "packaging/macos/build_settings_record.hpp"
#include "packaging/macos/files.hpp"
#include "packaging/macos/signing/runtime_closure.hpp"
#include "packaging/macos/signing/signing_input.hpp"
#include "packaging/macos/source_state.hpp"
#include "packaging/settings.hpp"
#include "platform/sync.hpp"

namespace package::macos::ort_input {

namespace {

namespace fs = std::filesystem;
namespace json = formats::json;
using platform::Descriptor;

// Buffer size for every read, copy and hash loop here; each system call moves at most this many
// bytes.
constexpr std::size_t CHUNK = 65536;
// Serves two purposes: the cap on build-directory entries in `link_directives`, and the retry cap
// in `create_numbered`, which gives up after 4097 attempts.
constexpr std::size_t INVENTORY_BOUND = 4096;
// The only target accepted. It is used in the metadata filter, the `--target` pair check, the
// build output path and both receipts.
constexpr std::string_view TRIPLE = "x86_64-apple-darwin";
constexpr std::string_view COPY_NAME = "libonnxruntime.a";
// Prefixes of cargo build-script directive lines; `values_after` strips them to leave the value.
constexpr std::string_view LINK_SEARCH = "cargo:rustc-link-search=native=";
constexpr std::string_view LINK_LIB = "cargo:rustc-link-lib=";
// A proving output must name exactly these five link values, each once, with nothing else.
const std::set<std::string> LINKED_LIBRARIES = {"static=onnxruntime", "c++", "framework=Foundation",
                                                "framework=CoreML", "clang_rt.osx"};
// Always part of the expected feature set for both ort and ort-sys, beside the per-package extras
// passed to `exact_features`.
constexpr std::array<std::string_view, 11> API_FEATURES = {"api-17", "api-18", "api-19", "api-20",
                                                           "api-21", "api-22", "api-23", "api-24",
                                                           "api-25", "api-26", "api-27"};

const settings::OrtIntelInput& pins() { return settings::ORT_INTEL_INPUT; }

// The single error for every way an invocation fails to match the bound build in
// `validate_invocation`.
std::unexpected<PackageError> unbound() {
    return invalid("Qualified ONNX input is bound only to the exact Intel build invocation");
}

// A member of an object; null when the value is no object or lacks it.
const nlohmann::json& at(const nlohmann::json& value, std::string_view key) {
    // A static null lets chained lookups such as at(at(d, "archive"), "bytes") return a reference
    // without copying; null never passes `text_is` or `is_array`.
    static const nlohmann::json NONE;
    if (!value.is_object()) return NONE;
    auto found = value.find(key);
    return found == value.end() ? NONE : *found;
}

bool text_is(const nlohmann::json& value, std::string_view expected) {
    // Checking the type first means a non-string value gives false instead of making `get_ref`
    // throw.
    return value.is_string() && value.get_ref<const std::string&>() == expected;
}

bool is_ort_override(std::string_view name) {
    return std::find(ORT_OVERRIDES.begin(), ORT_OVERRIDES.end(), name) != ORT_OVERRIDES.end();
}

// Reads up to `size` bytes: fewer only at the end of the file.
std::expected<std::size_t, IoError> read_some(int fd, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = read(fd, buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return last_os_error();
    }
}

// At most `limit` bytes of an open file, from where it stands.
Result<std::string> read_at_most(int fd, const std::string& path, std::uint64_t limit) {
    std::string bytes;
    std::array<char, CHUNK> buffer{};
    while (bytes.size() < limit) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - bytes.size()));
        const std::size_t n = TRY(io_at(path, read_some(fd, buffer.data(), want)));
        if (n == 0) break;
        bytes.append(buffer.data(), n);
    }
    return bytes;
}

// Copies at most `limit` bytes between open files; every failure is an Io error at the copy.
Result<std::uint64_t> copy_at_most(int from, int to, const std::string& copy, std::uint64_t limit) {
    std::array<char, CHUNK> buffer{};
    std::uint64_t total = 0;
    while (total < limit) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - total));
        const std::size_t n = TRY(io_at(copy, read_some(from, buffer.data(), want)));
        if (n == 0) break;
        TRY_VOID(io_at(copy, write_bytes(to, std::string_view(buffer.data(), n))));
        total += n;
    }
    return total;
}

Result<Descriptor> create_new(const std::string& path) {
    // `O_EXCL` with `O_NOFOLLOW` fails on any existing entry, including a symlink, so nothing
    // existing is written through.
    Descriptor fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) return io_error(path, errno);
    return fd;
}

// Creates "{stem}-{pid}-{n}{suffix}" with `create` (0 or an errno), n from the process-wide
// counter. Names are never reused; a name left by an earlier process with the same (recycled)
// process id moves on to the next n instead of failing every later run.
template <typename Create>
Result<std::string> create_numbered(const std::string& stem, std::string_view suffix, Create create) {
    // Only `EEXIST` moves on to the next number; any other errno is returned at once for the name
    // tried. When `attempt` reaches `INVENTORY_BOUND`, even `EEXIST` becomes the error.
    for (std::size_t attempt = 0;; ++attempt) {
        const std::string path = fmt::format("{}-{}-{}{}", stem, getpid(), next_signing(), suffix);
        const int error = create(path);
        if (error == 0) return path;
        if (error != EEXIST || attempt == INVENTORY_BOUND) return io_error(path, error);
    }
}

// The descriptor's members, in the order they are checked.
bool qualified_descriptor(const nlohmann::json& d) {
    // Each check in the && chain short-circuits, so the first differing member ends the test.
    // `schema_version` must convert to unsigned 1. `providers` must be exactly ["CPU", "CoreML"]
    // in that order. `execution_verified` must be a boolean and false.
    const auto& pin = pins();
    const auto schema = json::as_unsigned(at(d, "schema_version"));
    const auto bytes = json::as_unsigned(at(at(d, "archive"), "bytes"));
    return schema && *schema == 1 && text_is(at(d, "kind"), "onnxruntime_static_input") &&
           text_is(at(d, "version"), "1.28.0") && text_is(at(d, "target"), TRIPLE) &&
           text_is(at(at(d, "archive"), "sha256"), pin.archive_sha256) && bytes && *bytes == pin.archive_bytes &&
           text_is(at(at(d, "source"), "commit"), pin.source_commit) &&
           text_is(at(at(d, "source"), "patch_sha256"), pin.patch_sha256) &&
           text_is(at(at(d, "recipe"), "commit"), pin.recipe_commit) && text_is(at(d, "minimum_macos"), "13.4") &&
           text_is(at(d, "cpu_baseline"), "avx2") && at(d, "providers") == nlohmann::json::array({"CPU", "CoreML"}) &&
           at(d, "execution_verified").is_boolean() && !at(d, "execution_verified").get<bool>();
}

std::vector<std::string_view> values_after(const std::vector<std::string_view>& lines, std::string_view prefix) {
    // Keeps order and duplicates so callers can compare counts as well as contents.
    std::vector<std::string_view> values;
    for (std::string_view line : lines)
        if (line.starts_with(prefix)) values.push_back(line.substr(prefix.size()));
    return values;
}

// Whether an output proves the qualified link for the private directory it names.
Status proves_link(const std::vector<std::string_view>& lines, const std::string& directory) {
    const auto unproved = [] {
        return invalid("Actual ort-sys build output does not prove the qualified static input and prerequisites");
    };
    // Comparing both the count and the set rejects duplicates. For example, five lines that list
    // "c++" twice and omit "clang_rt.osx" match in count but give a four-member set, so they fail.
    const auto libraries = values_after(lines, LINK_LIB);
    if (libraries.size() != LINKED_LIBRARIES.size() ||
        std::set<std::string>(libraries.begin(), libraries.end()) != LINKED_LIBRARIES)
        return unproved();
    if (!formats::utf8::valid(directory)) return invalid("Native input path is not UTF-8");
    const auto searches = values_after(lines, LINK_SEARCH);
    // Exactly one search directive is allowed, and it must be the private directory itself; a
    // second search path would let the linker look elsewhere.
    if (searches.size() != 1 || searches[0] != directory) return unproved();
    for (std::string_view line : lines)
        if (line.find("rustc-cfg=link_error") != std::string_view::npos) return unproved();
    return {};
}

// The proof record of one accepted output, or nothing for an output of another run.
Result<std::optional<nlohmann::json>> output_proof(const std::string& entry, const std::string& directory) {
    struct stat info {};
    // `lstat` does not follow a symlinked entry, so such an entry fails the directory test.
    if (lstat(entry.c_str(), &info) != 0) return io_error(entry, errno);
    if (!S_ISDIR(info.st_mode)) return invalid("ort-sys output directory is not regular");
    const std::string output = entry + "/output";
    if (stat(output.c_str(), &info) != 0) {
        // A missing output file means the entry holds no finished run, so it is skipped rather
        // than treated as an error.
        if (errno == ENOENT) return std::nullopt;
        return invalid(IoError::from_errno(errno).text());
    }
    const std::string text = TRY(read_text(output, DESCRIPTOR_LIMIT));
    const auto lines = output_lines(text);
    const std::string expected = std::string(LINK_SEARCH) + directory;
    // Outputs that do not name this private directory come from other runs and are ignored. One
    // that names it but fails `proves_link` is a hard error.
    if (std::find(lines.begin(), lines.end(), expected) == lines.end()) return std::nullopt;
    TRY_VOID(proves_link(lines, directory));
    // The record keeps the whole directive text, its path and its SHA-256, so the receipt can be
    // checked against the file later.
    nlohmann::json record = nlohmann::json::object();
    record["directives"] = text;
    record["path"] = output;
    record["sha256"] = formats::digest::sha256_hex(text);
    return record;
}

// Closes a directory stream on every way out.
struct DirectoryStream {
    DIR* stream = nullptr;
    ~DirectoryStream() {
        if (stream) closedir(stream);
    }
};

// Runs `cargo metadata --locked --offline` for the Intel target only. It requires single pinned
// ort, ort-sys and speakrs packages with exact feature sets, and a normal dependency from speakrs
// to ort.
Status run_metadata_checks(Host& host, const std::string& root) {
    Invocation metadata{"cargo",
                        {"metadata", "--format-version", "1", "--locked", "--offline", "--filter-platform",
                         std::string(TRIPLE), "--manifest-path", (fs::path(root) / "Cargo.toml").string()},
                        {},
                        false,
                        false};
    // The `host.run` result is taken as the JSON text that is parsed next.
    const std::string output = TRY(host.run(std::move(metadata)));
    auto document = json::parse(output);
    if (!document) return invalid(document.error().text);
    const std::string_view registry = settings::ORT_REGISTRY_SOURCE;
    const nlohmann::json ort = TRY(graph_node(*document, "ort", "2.0.0-rc.13", registry));
    const nlohmann::json ort_sys = TRY(graph_node(*document, "ort-sys", "2.0.0-rc.13", registry));
    const nlohmann::json speakrs = TRY(graph_node(*document, "speakrs", "0.5.0", settings::SPEAKRS_SOURCE));
    TRY_VOID(exact_features(ort, {"copy-dylibs", "default", "download-binaries", "ndarray", "std", "tls-native",
                                  "tracing"}));
    TRY_VOID(exact_features(ort_sys, {"__tls", "copy-dylibs", "download-binaries", "std", "tls-native"}));
    return normal_edge(speakrs, ort);
}

}  // namespace

Result<std::optional<std::string>> configured(const std::optional<std::string>& value) {
    // An unset value is fine here; `build_with_pins` rejects the absence only for Intel builds.
    if (!value) return std::nullopt;
    // The shared configured-path rule, and no control character at all.
    if (!configured_path("VESK_ORT_INTEL_INPUT", value) || formats::utf8::has_control(*value))
        return invalid("Qualified Intel ONNX input requires an absolute normal UTF-8 path");
    return value;
}

Result<Descriptor> open_file(const std::string& path, std::uint64_t limit) {
    // `O_NONBLOCK` stops opening a FIFO from blocking before `fstat` rejects it. `O_NOFOLLOW`
    // rejects a symlink as the last component.
    Descriptor fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return io_error(path, errno);
    struct stat info {};
    if (fstat(fd.get(), &info) != 0) return io_error(path, errno);
    // The size bound applies at open time only. `digest` and `read_text` check again while
    // reading, because the file can change afterward.
    if (!S_ISREG(info.st_mode) || info.st_size < 1 || static_cast<std::uint64_t>(info.st_size) > limit)
        return invalid("Qualified input must be a bounded nonempty regular file");
    return fd;
}

Result<std::string> digest(const std::string& path, std::uint64_t size) {
    // Opening with the expected size as the limit rejects a larger file at once. The loop catches
    // growth during the read, and the final check catches shrinking. For example, size 100
    // truncated to 90 after open gives a total of 90, which fails "size differs".
    Descriptor fd = TRY(open_file(path, size));
    formats::digest::Sha256 hash;
    std::array<char, CHUNK> buffer{};
    std::uint64_t total = 0;
    for (;;) {
        const std::size_t n = TRY(io_at(path, read_some(fd.get(), buffer.data(), buffer.size())));
        if (n == 0) break;
        total += n;
        if (total > size) return invalid("Qualified input grew while reading");
        hash.update(std::string_view(buffer.data(), n));
    }
    if (total != size) return invalid("Qualified input size differs");
    return formats::digest::hex(hash.finish());
}

Result<std::string> read_text(const std::string& path, std::uint64_t limit) {
    Descriptor fd = TRY(open_file(path, limit));
    // Reading one byte past the limit separates a file of exactly the limit from a longer one; the
    // text must then be valid UTF-8.
    std::string bytes = TRY(read_at_most(fd.get(), path, limit + 1));
    if (bytes.size() > limit) return invalid("Native build output exceeds its limit");
    if (auto error = formats::utf8::validate(bytes)) return invalid(error->text());
    return bytes;
}

Result<Prepared> prepare_with(const std::string& descriptor, const std::string& build_directory) {
    const auto& pin = pins();
    nlohmann::json producer;
    {
        Descriptor fd = TRY(open_file(descriptor, DESCRIPTOR_LIMIT));
        const std::string bytes = TRY(read_at_most(fd.get(), descriptor, DESCRIPTOR_LIMIT + 1));
        // The whole descriptor must hash to the pinned digest before it is parsed, so only that
        // exact byte sequence reaches the JSON parser and the field checks.
        if (bytes.size() > DESCRIPTOR_LIMIT || formats::digest::sha256_hex(bytes) != pin.descriptor_sha256)
            return invalid("Intel ONNX descriptor differs from the qualified producer");
        auto parsed = json::parse(bytes);
        if (!parsed) return invalid(parsed.error().text);
        TRY_VOID(qualified_producer(*parsed));
        producer = std::move(*parsed);
    }
    const fs::path descriptor_path(descriptor);
    // A path with nothing after its root has no parent to hold the archive beside it.
    if (!descriptor_path.has_relative_path()) return invalid("Descriptor has no parent");
    // The archive is taken from the descriptor's own directory under the fixed `ARCHIVE_NAME`.
    const std::string archive = (descriptor_path.parent_path() / ARCHIVE_NAME).string();

    const std::string inputs = (fs::path(build_directory) / "qualified-native-inputs").string();
    TRY_VOID(create_directories(inputs));
    const std::string canonical_inputs = TRY(canonical(inputs));
    const std::string canonical_target = TRY(canonical(build_directory));
    // Both paths are canonicalized before comparison, so a symlinked inputs directory pointing
    // outside the target is caught.
    if (!within(canonical_inputs, canonical_target)) return invalid("Native input directory escapes target");

    Prepared prepared;
    // Each preparation gets a new mode-0700 directory. An existing name only advances the counter
    // and is never reused.
    prepared.directory_ = TRY(create_numbered(canonical_inputs + "/ort-intel", "", [](const std::string& path) {
        return mkdir(path.c_str(), 0700) == 0 ? 0 : errno;
    }));
    prepared.archive_ = prepared.directory_ + "/" + std::string(COPY_NAME);
    {
        Descriptor source = TRY(open_file(archive, pin.archive_bytes));
        Descriptor copy = TRY(create_new(prepared.archive_));
        // The source is opened with the pinned size as its limit, and the copy reads up to one
        // byte more, so growth during the copy shows as an extra byte.
        const std::uint64_t copied = TRY(copy_at_most(source.get(), copy.get(), prepared.archive_, pin.archive_bytes + 1));
        if (copied != pin.archive_bytes) return invalid("Native archive size changed during copy");
        // The copy is fully synced before close, and a failing close is reported, so later digests
        // read data that reached storage.
        TRY_VOID(io_at(prepared.archive_, platform::full_sync(copy.get())));
        if (::close(copy.release()) != 0) return io_error(prepared.archive_, errno);
    }
    // The recorded values come from the pins, not the copy; `verify` then hashes the copy and must
    // match the pinned digest before the result is returned.
    prepared.archive_sha256_ = pin.archive_sha256;
    prepared.descriptor_sha256_ = pin.descriptor_sha256;
    prepared.producer_ = std::move(producer);
    prepared.archive_bytes_ = pin.archive_bytes;
    TRY_VOID(prepared.verify());
    return prepared;
}

Status Prepared::verify() const {
    struct stat info {};
    // `lstat` means a symlink put in place of the directory fails the directory test instead of
    // being followed.
    if (lstat(directory_.c_str(), &info) != 0) return io_error(directory_, errno);
    if (!S_ISDIR(info.st_mode)) return invalid("Private native input directory was replaced");
    DirectoryStream listing{opendir(directory_.c_str())};
    if (!listing.stream) return io_error(directory_, errno);
    std::vector<std::string> names;
    // Reading stops after two names besides "." and "..", which is enough to tell exactly one
    // entry from more.
    while (names.size() < 2) {
        // `errno` is cleared because a null from `readdir` means either the end of the directory
        // or an error, and only `errno` tells them apart.
        errno = 0;
        const dirent* entry = readdir(listing.stream);
        if (!entry) {
            if (errno != 0) return invalid(IoError::from_errno(errno).text());
            break;
        }
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    const auto changed = [] { return invalid("Private native archive or resolution directory changed"); };
    if (names.size() != 1 || names[0] != COPY_NAME) return changed();
    // The archive is read again in full on each call, and its size and SHA-256 must still equal
    // the pinned values.
    if (TRY(digest(archive_, archive_bytes_)) != archive_sha256_) return changed();
    return {};
}

Status Prepared::validate_invocation(const Invocation& invocation) const {
    const auto& arguments = invocation.arguments;
    std::size_t pairs = 0;
    // Counts adjacent "--target" "x86_64-apple-darwin" pairs; together with the total count of
    // "--target" below, it allows exactly one target.
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i)
        if (arguments[i] == "--target" && arguments[i + 1] == TRIPLE) ++pairs;
    std::vector<const EnvironmentPair*> overrides;
    for (const auto& pair : invocation.environment)
        if (is_ort_override(pair.first)) overrides.push_back(&pair);

    const std::string& program = invocation.program;
    if (!formats::utf8::valid(program) || (program != "cargo" && program != "dx"))
        return invalid("Qualified input requires an application build command");
    const std::string_view first = program == "cargo" ? "build" : "bundle";
    // cargo must start with "build" and dx with "bundle". For example, ["build", "--locked",
    // "--target", "x86_64-apple-darwin"] passes, but adding "--target", "aarch64-apple-darwin"
    // keeps one pair while making the `--target` count 2.
    if (arguments.empty() || arguments.front() != first) return unbound();
    if (std::find(arguments.begin(), arguments.end(), "--locked") == arguments.end()) return unbound();
    if (pairs != 1) return unbound();
    if (std::count(arguments.begin(), arguments.end(), "--target") != 1) return unbound();
    // A joined "--target=..." would name a second target beside the bound pair.
    if (std::any_of(arguments.begin(), arguments.end(), [](const std::string& a) { return a.starts_with("--target="); }))
        return unbound();
    // Exactly one runtime override may be present: `ORT_LIB_PATH` set to this private directory.
    // The invocation check ends with a full `verify` of the copy.
    if (overrides.size() != 1 || overrides[0]->first != "ORT_LIB_PATH" || overrides[0]->second != directory_)
        return unbound();
    return verify();
}

// `execution_verified` is always false: the receipt records inputs and digests, not a run of the
// runtime.
nlohmann::json Prepared::receipt() const {
    nlohmann::json receipt = nlohmann::json::object();
    receipt["archive_bytes"] = archive_bytes_;
    receipt["archive_sha256"] = archive_sha256_;
    receipt["descriptor_sha256"] = descriptor_sha256_;
    receipt["execution_verified"] = false;
    receipt["private_archive"] = archive_;
    receipt["producer"] = producer_;
    return receipt;
}

// Built only from pins and constants, without touching any file.
nlohmann::json raw_receipt() {
    const auto& pin = pins();
    nlohmann::json receipt = nlohmann::json::object();
    receipt["archive_bytes"] = pin.archive_bytes;
    receipt["archive_sha256"] = std::string(pin.archive_sha256);
    receipt["descriptor_sha256"] = std::string(pin.descriptor_sha256);
    receipt["execution_verified"] = false;
    receipt["minimum_macos"] = "13.4";
    receipt["native_profile"] = "Release";
    receipt["patch_sha256"] = std::string(pin.patch_sha256);
    receipt["recipe_commit"] = std::string(pin.recipe_commit);
    receipt["source_commit"] = std::string(pin.source_commit);
    receipt["target"] = std::string(TRIPLE);
    return receipt;
}

Result<std::string> write_build_receipt(const std::string& directory, const nlohmann::json& value) {
    auto text = json::pretty(value);
    if (!text) return invalid(text.error());
    Descriptor fd;
    // The lambda stores the descriptor it opened in `fd`, so the file created under the chosen
    // name is the one written below.
    const std::string path = TRY(create_numbered(directory + "/intel-build", ".json", [&fd](const std::string& at) {
        fd = Descriptor(open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        return fd ? 0 : errno;
    }));
    // Write, full sync, then a checked close, so the returned path names durable, complete
    // content.
    TRY_VOID(io_at(path, write_bytes(fd.get(), *text)));
    TRY_VOID(io_at(path, platform::full_sync(fd.get())));
    if (::close(fd.release()) != 0) return io_error(path, errno);
    return path;
}

Status record_bundle_input(const std::string& bundle, const std::string& receipt_directory,
                           const std::string& source_commit, const nlohmann::json& native_input) {
    nlohmann::json record = nlohmann::json::object();
    record["execution_verified"] = false;
    record["native_input"] = native_input;
    // Hashes the executable inside the bundle so the record ties the native input to that exact
    // binary.
    record["raw_executable_sha256"] = TRY(sparkle::digest((fs::path(bundle) / "Contents/MacOS/vesk").string()));
    record["scope"] = "bundle-compilation-input";
    record["source_commit"] = source_commit;
    // The receipt path is discarded; only success or failure is reported.
    TRY(write_build_receipt(receipt_directory, record));
    return {};
}

Status qualified_producer(const nlohmann::json& descriptor) {
    if (!qualified_descriptor(descriptor))
        return invalid("Intel ONNX producer identity, architecture or native configuration differs");
    return {};
}

Result<nlohmann::json> graph_node(const nlohmann::json& metadata, std::string_view name, std::string_view version,
                                  std::string_view source) {
    const nlohmann::json& packages = at(metadata, "packages");
    if (!packages.is_array()) return invalid("Cargo metadata has no packages");
    const nlohmann::json* package = nullptr;
    std::size_t named = 0;
    // Packages are matched by name alone first, so a second copy of the name under another version
    // or source makes the name ambiguous instead of being skipped.
    for (const auto& candidate : packages) {
        if (!text_is(at(candidate, "name"), name)) continue;
        ++named;
        package = &candidate;
    }
    // The `named != 1` test comes first, so `package` is dereferenced only when exactly one match
    // set it.
    if (named != 1 || !text_is(at(*package, "version"), version) || !text_is(at(*package, "source"), source))
        return invalid("Qualified native input requires the exact pinned package source");
    const nlohmann::json& nodes = at(at(metadata, "resolve"), "nodes");
    if (!nodes.is_array()) return invalid("Cargo metadata has no feature graph");
    const nlohmann::json& id = at(*package, "id");
    const nlohmann::json* found = nullptr;
    std::size_t matches = 0;
    for (const auto& node : nodes) {
        // Resolve nodes are matched on the package id, and exactly one node is required.
        if (!json::identical(at(node, "id"), id)) continue;
        ++matches;
        found = &node;
    }
    if (matches != 1) return invalid("Native package resolution is absent or ambiguous");
    return *found;
}

Status exact_features(const nlohmann::json& node, std::initializer_list<std::string_view> further) {
    const nlohmann::json& features = at(node, "features");
    if (!features.is_array()) return invalid("ort-sys features are absent");
    // Expected features are the API features plus `further`. Any non-string entry fails, and the
    // count check catches duplicates that the set would merge.
    std::set<std::string> expected(API_FEATURES.begin(), API_FEATURES.end());
    expected.insert(further.begin(), further.end());
    std::set<std::string> found;
    for (const auto& feature : features) {
        if (!feature.is_string()) return invalid("Native feature graph differs from the qualified static route");
        found.insert(feature.get<std::string>());
    }
    if (features.size() != expected.size() || found != expected)
        return invalid("Native feature graph differs from the qualified static route");
    return {};
}

Status normal_edge(const nlohmann::json& from, const nlohmann::json& to) {
    const nlohmann::json& deps = at(from, "deps");
    if (!deps.is_array()) return invalid("Native dependency edge is missing");
    for (const auto& dep : deps) {
        // Looks for a dependency entry on the target package's id whose `dep_kinds` holds a kind
        // of null, which cargo metadata uses for normal dependencies; build- or dev-only edges do
        // not count.
        if (!json::identical(at(dep, "pkg"), at(to, "id"))) continue;
        const nlohmann::json& kinds = at(dep, "dep_kinds");
        if (!kinds.is_array()) continue;
        for (const auto& kind : kinds)
            if (kind.is_object() && kind.contains("kind") && kind["kind"].is_null()) return {};
    }
    return invalid("Qualified static runtime is not a normal application dependency");
}

Result<nlohmann::json> link_directives(const std::string& build, const std::string& private_directory) {
    DirectoryStream listing{opendir(build.c_str())};
    if (!listing.stream) return io_error(build, errno);
    std::vector<nlohmann::json> proofs;
    std::size_t seen = 0;
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(listing.stream);
        if (!entry) {
            if (errno != 0) return io_error(build, errno);
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        // Every entry other than "." and ".." counts toward the bound, whether or not it is an
        // ort-sys output.
        if (++seen > INVENTORY_BOUND) return invalid("Native build output inventory exceeds its bound");
        // Only UTF-8 names beginning with "ort-sys-" are examined. `output_proof` can fail the
        // whole search when a matching entry is not a directory, or when it names this directory
        // without proving the link.
        if (!formats::utf8::valid(name) || !name.starts_with("ort-sys-")) continue;
        auto proof = TRY(output_proof(build + "/" + name, private_directory));
        if (proof) proofs.push_back(std::move(*proof));
    }
    // Exactly one proof is required: none means the build never used the private input, and two
    // mean this directory appears in more than one output.
    if (proofs.size() != 1)
        return invalid("Missing, stale or ambiguous qualified ort-sys build output; use a fresh task-owned target");
    return std::move(proofs[0]);
}

Result<std::optional<nlohmann::json>> build_with_pins(Host& host, const std::string& root,
                                                      const BuildSettings& settings, Invocation invocation) {
    // Builds for any other architecture run unchanged and produce no receipt.
    if (settings.architecture != Architecture::x86_64) {
        TRY(host.run(std::move(invocation)));
        return std::nullopt;
    }
    if (!TRY(source_state(host, root)).clean()) return invalid("Qualified Intel builds require exact clean source");
    if (!settings.ort_input) return invalid("Set VESK_ORT_INTEL_INPUT to the qualified Intel ONNX descriptor");
    // The order matters: clean source, a configured descriptor and the Cargo graph are all checked
    // before anything is created under the target.
    TRY_VOID(run_metadata_checks(host, root));
    const Prepared prepared = TRY(prepare_with(*settings.ort_input, settings.target));
    // Ambient overrides are rejected before `ORT_LIB_PATH` is appended, so the single override
    // seen by `validate_invocation` is the one added here.
    for (const auto& pair : invocation.environment)
        if (is_ort_override(pair.first)) return invalid("Build invocation contains an ambient native override");
    invocation.environment.emplace_back("ORT_LIB_PATH", prepared.directory());
    TRY_VOID(prepared.validate_invocation(invocation));

    auto output = host.run_qualified(std::move(invocation), prepared);
    // The readback runs even when the build failed, so a changed private input is reported
    // alongside the build error.
    auto readback = prepared.verify();
    if (!output && !readback)
        return invalid(fmt::format("{}; native input readback also failed: {}", output.error().text(),
                                   readback.error().text()));
    if (!output) return std::unexpected(std::move(output.error()));
    if (!readback) return std::unexpected(std::move(readback.error()));

    const std::string profile = settings.release ? "release" : "debug";
    // The cargo build-script output directory is target/x86_64-apple-darwin/<profile>/build, with
    // the profile chosen from the release flag.
    const std::string build = (fs::path(settings.target) / TRIPLE / profile / "build").string();
    nlohmann::json receipt = prepared.receipt();
    receipt["link_output"] = TRY(link_directives(build, prepared.directory()));
    receipt["child_output"] = *output;
    return receipt;
}

}  // namespace package::macos::ort_input
