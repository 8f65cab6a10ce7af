// Where a Zadar producer input came from, and what its helpers are.
#include <string_view>

#include "packaging/macos/files.hpp"
#include "packaging/macos/macho.hpp"
#include "packaging/macos/native/turbo_payload/input.hpp"
#include "packaging/macos/payload_io.hpp"
#include "packaging/macos/signing/runtime_closure.hpp"
#include "packaging/settings.hpp"

namespace package::macos::turbo_payload {

namespace json = formats::json;

namespace {

// Evidence paths are read as text of at most 4096 bytes.
constexpr std::size_t PATH_TEXT = 4096;
// The build log is read whole, so it is capped at 16 MiB; a larger log fails instead of being
// hashed.
constexpr std::uint64_t BUILD_LOG_LIMIT = 16'777'216;
// Each pinned source file may hold at most 2 MiB.
constexpr std::uint64_t SOURCE_FILE_LIMIT = 2'097'152;

// Three JSON keys: the evidence key giving the checkout's path, and the producer keys holding the
// commit and tree that checkout must sit at.
struct Checkout {
    std::string_view evidence;
    std::string_view commit;
    std::string_view tree;
};
constexpr Checkout CHECKOUTS[2] = {
    {"helper_source", "helper_commit", "helper_tree"},
    {"native_source", "native_commit", "native_tree"},
};

// The evidence key naming the checkout, the file's path inside it, and a pointer to the digest it
// must have.
struct PinnedSource {
    std::string_view evidence;
    std::string_view path;
    const std::string_view* pin;
};
// verify_inputs checks each of the five pins: it must itself be a well-formed digest, and it must
// equal the SHA-256 of the file's bytes.
const PinnedSource PINNED_SOURCES[5] = {
    {"helper_source", "Package.swift", &settings::ZADAR_HELPER_PACKAGE_SHA256},
    {"helper_source", "Package.resolved", &settings::ZADAR_PRODUCER.helper_lock_sha256},
    {"native_source", "QuorvainApp/Helpers/TurboBrackwingProcessSupervisor/main.c",
     &settings::ZADAR_PRODUCER.supervisor_source_sha256},
    {"native_source", "QuorvainApp/Entitlements/TurboBrackwingHelper.entitlements",
     &settings::ZADAR_PRODUCER.helper_entitlements_sha256},
    {"native_source", "QuorvainApp/Scripts/build_turbo_brackwing_helpers.sh",
     &settings::ZADAR_PRODUCER.native_recipe_sha256},
};

// Git output ends in a newline, so it is compared only after trimming both ends, e.g. "abc\n"
// gives "abc". Text that is empty or all whitespace gives an empty view.
std::string_view trimmed(std::string_view text) {
    constexpr std::string_view SPACE = " \t\n\r\f\v";
    const std::size_t first = text.find_first_not_of(SPACE);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(SPACE) - first + 1);
}

// Prepends "-C checkout", so {"rev-parse", "--verify", "HEAD"} runs as `git -C <checkout>
// rev-parse --verify HEAD`, and the working directory does not matter. The command runs through
// the host.
Result<std::string> git(Host& host, const std::string& checkout, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"-C", checkout});
    return run(host, "git", std::move(arguments));
}

// HEAD and its tree must each equal the producer's 40-character value. The status listing leaves
// out untracked files, so only a changed tracked file counts as dirty.
Status verify_checkout(Host& host, const json::Value& evidence, const json::Value& producer, const Checkout& row) {
    const std::string path = TRY(text(evidence, row.evidence, PATH_TEXT));
    const std::string head = TRY(git(host, path, {"rev-parse", "--verify", "HEAD"}));
    if (trimmed(head) != TRY(text(producer, row.commit, 40)))
        return invalid("Zadar producer source revision differs from exact input");
    const std::string tree = TRY(git(host, path, {"rev-parse", "--verify", "HEAD^{tree}"}));
    if (trimmed(tree) != TRY(text(producer, row.tree, 40)))
        return invalid("Zadar producer source revision differs from exact input");
    const std::string status = TRY(git(host, path, {"status", "--porcelain=v1", "--untracked-files=no"}));
    if (!trimmed(status).empty()) return invalid("Zadar producer tracked source is dirty");
    return {};
}

}  // namespace

// The files are proved first, so the later checks work against the proven producer output. The
// toolchain and producer members are dereferenced unchecked, so the inventory value must carry
// both.
Status Input::verify_inputs(Host& host) const {
    TRY(inventory.verify_files(source_root));
    const json::Value& toolchain = *json::member(inventory.value, "toolchain");
    const json::Value& producer = *json::member(inventory.value, "producer");
    // The log is named by an absolute path in the evidence. Its digest must match build_log_sha256
    // in the producer's toolchain record.
    const std::string log = TRY(read_absolute(TRY(text(evidence, "build_log", PATH_TEXT)), BUILD_LOG_LIMIT));
    if (bytes_digest(log) != TRY(text(toolchain, "build_log_sha256", 64)))
        return invalid("Zadar build log differs from producer receipt");
    for (const Checkout& row : CHECKOUTS) TRY_VOID(verify_checkout(host, evidence, producer, row));
    for (const PinnedSource& source : PINNED_SOURCES) {
        // Each pinned file is read below its canonical checkout through payload_io, so no link
        // inside the relative path is followed.
        const std::string checkout = TRY(canonical(TRY(text(evidence, source.evidence, PATH_TEXT))));
        const std::string bytes = TRY(payload_io::read(checkout, source.path, SOURCE_FILE_LIMIT));
        if (!digest(*source.pin) || bytes_digest(bytes) != *source.pin)
            return invalid("Zadar producer source input bytes differ from pinned contract");
    }
    // The helpers are checked last, below the same source root.
    return verify_binaries(host, source_root);
}

// Each helper must be a contained regular file with only an arm64 slice and must be executable. It
// must declare exactly one minimum, equal to its row, e.g. 14.0 for
// TurboBrackwingProcessSupervisor. Its runtime closure must be the set holding only its own
// canonical path. The first helper that fails ends the check.
Status verify_binaries(Host& host, const std::string& root) {
    for (const Helper& row : HELPERS) {
        const std::string path = TRY(regular(root, row.path()));
        TRY_VOID(host.verify_architectures(path, {Architecture::arm64}));
        TRY_VOID(host.verify_executable(path));
        const std::vector<MacVersion> minima = TRY(host.deployment_minima(path));
        if (minima.size() != 1 || minima.front() != TRY(mac_version(row.minimum)))
            return invalid("Zadar helper deployment platform or minimum mismatch");
        const PathSet loaded = TRY(verify_runtime_root(host, path, root, std::nullopt));
        if (loaded != PathSet{TRY(canonical(path))}) return invalid("Zadar helper loads undeclared non-system runtime code");
    }
    return {};
}

}  // namespace package::macos::turbo_payload
