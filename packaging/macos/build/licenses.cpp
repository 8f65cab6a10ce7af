/*
 * Collects the licence and notice texts that go into the app bundle. write_crate_licenses runs
 * cargo-about into a partial file, appends a trailer naming the Cargo.lock digest and renames the
 * result into the build directory. native_license_texts fills a cache with the pinned native
 * texts, skipping any cached copy whose digest already matches its pin. write_product_licenses
 * then re-hashes each cached text while copying it into Contents/Resources/Licenses, adds the
 * vendored SentencePiece and posthog-js texts and generated SentencePiece notices, and ends with
 * crate_licenses. crate_licenses refuses the crate list unless its trailer matches the current
 * Cargo.lock, so the notices step must have run against the same lock.
 */
#include "packaging/macos/build/licenses.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "formats/digest.hpp"
#include "formats/utf8.hpp"
#include "packaging/build_output.hpp"
#include "packaging/macos/app_inputs.hpp"
#include "packaging/macos/files.hpp"
#include "packaging/macos/plist_text.hpp"
#include "packaging/settings.hpp"

namespace package::macos {

namespace {

// Byte cap on one native text. It applies to the download, to the read of the cached copy and to
// the read-back of the bundle copy.
constexpr std::uint64_t NATIVE_LICENSE_LIMIT = 2097152;
// write_crate_licenses appends this prefix plus the lock digest as a final line, and
// recorded_lock_digest takes whatever follows the prefix on the last line that starts with it.
constexpr std::string_view TRAILER = "Generated from Cargo.lock sha256 ";
// These paths are relative to the checkout root.
constexpr std::string_view SENTENCEPIECE = "vendor/sentencepiece-rs/sentencepiece-sys/source";
constexpr std::string_view POSTHOG = "vendor/posthog-js";

std::string join(std::string_view directory, std::string_view name) {
    return fmt::format("{}/{}", directory, name);
}

// A cached copy that is there and matches its pin needs no download. A missing one simply needs
// downloading; any other failure to digest it is returned.
Result<bool> cached(const std::string& path, std::string_view pinned) {
    struct stat info {};
    // Only ENOENT counts as missing. For any other stat failure the digest is still attempted, and
    // any error it returns is passed on.
    if (stat(path.c_str(), &info) != 0 && errno == ENOENT) return false;
    return TRY(sparkle::digest(path)) == pinned;
}

// Copies one proved cached text into the bundle: a new file, read back and compared.
Status copy_native(const NativeLicense& row, const std::string& native_directory, const std::string& folder) {
    const std::string source = join(native_directory, row.file_name);
    struct stat info {};
    // lstat does not follow links, so a symlink planted at the cache path fails the regular-file
    // check below.
    if (lstat(source.c_str(), &info) != 0) return io_error(source, errno);
    if (!S_ISREG(info.st_mode)) return invalid("Native license must be a regular file");
    const std::string bytes = TRY(limited_file(source, NATIVE_LICENSE_LIMIT));
    // This is where the cached text is proved against its pin. The bytes just hashed are the ones
    // written, so the bundle receives exactly what was checked.
    if (formats::digest::sha256_hex(bytes) != row.sha256)
        return invalid(fmt::format("Native license differs from its pinned source: {}", source));
    const std::string destination = join(folder, row.file_name);
    TRY_VOID(write_new(destination, bytes));
    // The copy is read back and compared byte for byte, so a change between the write and this
    // read fails the build.
    if (TRY(limited_file(destination, NATIVE_LICENSE_LIMIT)) != bytes)
        return invalid("Native license changed while copying into the bundle");
    return {};
}

// The folders of SentencePiece's third_party that carry a LICENSE file, ordered by path.
Result<std::vector<std::filesystem::path>> licensed_projects(const std::string& directory) {
    std::vector<std::filesystem::path> kept;
    std::error_code error;
    // The error_code overloads keep listing failures as returned errors rather than exceptions.
    std::filesystem::directory_iterator entries(directory, error);
    if (error) return io_error(directory, error.value());
    for (const std::filesystem::directory_iterator end; entries != end; entries.increment(error)) {
        struct stat info {};
        const std::string license = (entries->path() / "LICENSE").string();
        // stat follows links, so a LICENSE that is a link to a regular file counts. Folders with
        // no LICENSE are skipped without error.
        if (stat(license.c_str(), &info) == 0 && S_ISREG(info.st_mode)) kept.push_back(entries->path());
    }
    // The listing error is checked once the loop ends, so a failed step is reported rather than
    // giving a short list.
    if (error) return io_error(directory, error.value());
    // directory_iterator order is unspecified. Sorting by the native path string keeps the notices
    // text the same from run to run.
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.native() < b.native(); });
    if (kept.empty()) return invalid("Pinned SentencePiece sources carry no third-party license");
    return kept;
}

Result<std::string> sentencepiece_notices(const std::string& root) {
    const std::string separator(80, '=');
    std::string text =
        "Third-party notices for the SentencePiece library that Vesk builds\n"
        "from the pinned vendor/sentencepiece-rs submodule sources.\n";
    const auto projects = TRY(licensed_projects(fmt::format("{}/{}/third_party", root, SENTENCEPIECE)));
    for (const std::filesystem::path& project : projects) {
        const std::string name = project.filename().string();
        // The folder name is written into the notices text, so it must be non-empty, valid UTF-8.
        if (name.empty() || !formats::utf8::valid(name)) return invalid("Vendored SentencePiece project has no name");
        const std::string license = TRY(whole_text((project / "LICENSE").string()));
        // Each project becomes a block: a blank line, a line of 80 '=', the folder name, another
        // line of 80 '=', a blank line, then the LICENSE text.
        text += fmt::format("\n{}\n{}\n{}\n\n{}\n", separator, name, separator, license);
    }
    return text;
}

// The last line of the list that begins with the trailer prefix, without it.
std::optional<std::string_view> recorded_lock_digest(std::string_view text) {
    // Walks backwards one line at a time. For "a\nGenerated from Cargo.lock sha256 X\n", the first
    // line seen is the empty one after the final newline. The next is the trailer line, which
    // yields "X".
    std::size_t end = text.size();
    while (true) {
        const std::size_t newline = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
        const std::size_t start = newline == std::string_view::npos ? 0 : newline + 1;
        std::string_view line = text.substr(start, end - start);
        // A CRLF line ending still matches once its '\r' is removed.
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with(TRAILER)) return line.substr(TRAILER.size());
        if (start == 0) return std::nullopt;
        // Moves end onto the newline that closed the previous line, so the next rfind searches
        // strictly before it.
        end = start - 1;
    }
}

}  // namespace

NativeLicenseTable native_license_table() {
    // Each name is paired by index with the NATIVE_LICENSE_SOURCES entry of the same position, so
    // the two orders must agree.
    static constexpr std::array<std::string_view, 8> names = {
        "ONNX-Runtime-LICENSE.txt", "ONNX-Runtime-ThirdPartyNotices.txt", "Llama-cpp-LICENSE.txt",
        "Pyke-ONNX-Runtime-LICENSE.txt", "FP16-LICENSE.txt", "CoreML-Tools-LICENSE.txt",
        "CoreML-Tools-NOTICE.txt", "CoreML-Model-Format-LICENSE.txt"};
    // The static table lives for the whole program, so the span returned below never dangles.
    static const auto table = [] {
        std::array<NativeLicense, 8> rows;
        for (std::size_t i = 0; i < rows.size(); ++i)
            rows[i] = {names[i], settings::NATIVE_LICENSE_SOURCES[i].url, settings::NATIVE_LICENSE_SOURCES[i].sha256};
        return rows;
    }();
    return table;
}

Status write_crate_licenses(Host& host, const std::string& root, const std::string& build_directory) {
    // The build directory is checked against the root before any directory is created.
    TRY_VOID(outside_checkout(build_directory, root));
    TRY_VOID(create_directories(build_directory));
    const std::string output = join(build_directory, "Rust-Crates.txt");
    // The list is made under a temporary name and renamed into place whole: a killed run leaves the
    // previous list, and a link planted at the list is replaced, not written through.
    Partial partial = TRY(Partial::create(output + ".partial"));
    Invocation about;
    about.program = "cargo-about";
    about.arguments = {"--color", "never", "generate", "--fail", "--locked", "--config", join(root, "about.toml"),
                       "--manifest-path", join(root, "Cargo.toml"), "--output-file", partial.path(),
                       join(root, "about.hbs")};
    about.capture_stderr = true;
    // The returned text is what cargo-about reported with stderr captured. Any non-blank text
    // fails the command, even if the run itself succeeded.
    const std::string reported = TRY(host.run(std::move(about)));
    if (const std::string_view said = trim(reported); !said.empty())
        return invalid(fmt::format("cargo-about reported: {}", said));
    const std::string text = TRY(whole_text(partial.path()));
    // Output that is empty or only whitespace is refused before the trailer is appended.
    if (trim(text).empty()) return invalid("cargo-about wrote no crate license text");
    const std::string lock = TRY(lock_digest(root));
    // With text "T" and lock digest "L", the partial becomes "T\nGenerated from Cargo.lock sha256
    // L\n". Any blank line this adds before the trailer does not affect recorded_lock_digest.
    TRY_VOID(write_whole(partial.path(), fmt::format("{}\n{}{}\n", text, TRAILER, lock)));
    TRY_VOID(partial.rename_onto(output));
    return print_line(output);
}

Result<std::string> native_license_texts(Host& host, const std::string& cache, NativeLicenseTable table) {
    TRY_VOID(create_directories(cache));
    for (const NativeLicense& row : table) {
        const std::string path = join(cache, row.file_name);
        // A cached copy whose digest differs from its pin is downloaded again and replaced.
        if (TRY(cached(path, row.sha256))) continue;
        const std::string download = TRY(pinned_download(host, row.url, path, NATIVE_LICENSE_LIMIT));
        // The download lands at its own path and is then renamed over the cache path, so the cache
        // path only ever receives a finished download.
        TRY_VOID(rename_onto(download, path));
    }
    return cache;
}

Status write_product_licenses(const std::string& bundle, const Licenses& licenses) {
    const std::string folder = join(bundle, "Contents/Resources/Licenses");
    TRY_VOID(create_directories(folder));
    TRY_VOID(write_whole(join(folder, "THIRD_PARTY_NOTICES.txt"), app_inputs::notices()));
    // copy_native re-hashes each cached text, so a stale or altered cache fails here.
    for (const NativeLicense& row : licenses.table) TRY_VOID(copy_native(row, licenses.native_directory, folder));
    const std::string& root = licenses.root;
    TRY_VOID(copy_text(fmt::format("{}/{}/LICENSE", root, SENTENCEPIECE), join(folder, "SentencePiece-LICENSE.txt")));
    const std::string notices = TRY(sentencepiece_notices(root));
    TRY_VOID(write_whole(join(folder, "SentencePiece-ThirdPartyNotices.txt"), notices));
    TRY_VOID(copy_text(fmt::format("{}/{}/LICENSE", root, POSTHOG), join(folder, "posthog-js-LICENSE.txt")));
    TRY_VOID(copy_text(fmt::format("{}/{}/BUNDLED-LICENSES", root, POSTHOG),
                       join(folder, "posthog-js-bundled-LICENSES.txt")));
    // The crate list is written last. It fails if Cargo.lock changed since `package --notices`
    // ran.
    return crate_licenses(licenses, join(folder, "Rust-Crates.txt"));
}

Status crate_licenses(const Licenses& licenses, const std::string& destination) {
    auto text = whole_text(licenses.crate_list);
    // Only a missing file gets the hint to run the notices task. Any other read failure is
    // returned unchanged below.
    if (!text && text.error().kind() == PackageError::Kind::Io && text.error().io_error().code == ENOENT)
        return invalid(fmt::format("{} holds no crate license text; run `mise run notices:mac`", licenses.crate_list));
    if (!text) return std::unexpected(std::move(text.error()));
    const std::optional<std::string_view> recorded = recorded_lock_digest(*text);
    const std::string current = TRY(lock_digest(licenses.root));
    // A list with no trailer and a list whose trailer names another digest are both refused.
    if (!recorded || *recorded != current)
        return invalid(fmt::format("{} was written from a different Cargo.lock; run `mise run notices:mac`",
                                   licenses.crate_list));
    // The whole list is copied, trailer included.
    return write_whole(destination, *text);
}

}  // namespace package::macos
