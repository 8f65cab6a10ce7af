/*
 * Decides whether a release may proceed on the evidence of its packaged-app installation
 * validation. It reads install-validation.json from the release directory with a size cap and
 * file-type checks, then parses it. verify_proof then checks in order that the proof passed, is at
 * most a day old, names the record's version, build and commit, and carries the record's artifact
 * digests, which are rehashed on disk. Finally every smoke check must be true. verify reads the
 * clock; verify_at and verify_proof accept a supplied time or an already parsed proof.
 */
#include "packaging/macos/install/install_gate.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>

#include <fmt/format.h>

#include "formats/digest.hpp"
#include "packaging/macos/files.hpp"
#include "packaging/macos/host.hpp"
#include "packaging/macos/install/install_smoke.hpp"
#include "platform/descriptor.hpp"

namespace package::macos::install_gate {

namespace json = formats::json;

namespace {

// The receipt may hold at most 65536 bytes; MAX_AGE below is 86400 seconds, one day.
constexpr std::uint64_t PROOF_LIMIT = 65536;
constexpr std::uint64_t MAX_AGE = 86400;

std::unexpected<PackageError> not_regular() { return invalid("Installation validation requires a regular receipt file"); }

// Opened without following a link and without blocking on a FIFO, and proved regular on the open
// descriptor, so that what is read is what was checked.
Result<std::string> read_proof(const std::string& path) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer. O_NOFOLLOW makes a symbolic
    // link in the last component fail with ELOOP.
    platform::Descriptor fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        const int error = errno;
        struct stat own {};
        // ELOOP from a path that is itself a link is reported as "not a regular file" rather than
        // as an I/O error.
        if (error == ELOOP && lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode)) return not_regular();
        return io_error(path, error);
    }
    struct stat info {};
    if (fstat(fd.get(), &info) != 0) return io_error(path, errno);
    if (!S_ISREG(info.st_mode)) return not_regular();
    // One byte beyond the limit is read so that a file of exactly 65536 bytes passes and one of
    // 65537 fails.
    std::string bytes = TRY(io_at(path, read_up_to(fd.get(), PROOF_LIMIT + 1)));
    if (bytes.size() > PROOF_LIMIT) return invalid("Installation validation exceeds its size limit");
    return bytes;
}

// Only a JSON integer counts, so 1.0 or "1" do not match 1.
bool integer_equal(const json::Value* value, std::int64_t expected) {
    return value && value->is_number_integer() && json::as_signed(*value) == expected;
}

Status passed(const json::Value& proof) {
    const bool ok = integer_equal(json::member(proof, "schema"), 1) &&
                    json::string_member(proof, "scenario") == install_smoke::SCENARIO &&
                    json::string_member(proof, "result") == "passed";
    if (!ok) return invalid("Packaged-app installation validation has not passed");
    return {};
}

// The completion time must be an integer in [1, now], so future times are refused. Example with
// now = 100000: at = 13600 is 86400 seconds old and passes, while at = 13599 is stale.
Status fresh(const json::Value& proof, std::uint64_t now) {
    const json::Value* completed = json::member(proof, "completed_at_unix_seconds");
    const std::optional<std::uint64_t> at =
        completed && completed->is_number_integer() ? json::as_unsigned(*completed) : std::nullopt;
    if (!at || *at < 1 || *at > now) return invalid("Installation validation has an invalid completion time");
    if (now - *at > MAX_AGE) return invalid("Installation validation is stale");
    return {};
}

// Each key must be a non-blank string in both documents and equal between them. The commit must
// also be exactly 40 lowercase hex characters, so an abbreviated or uppercase commit fails even
// when both sides agree.
Status same_release(const json::Value& record, const json::Value& proof) {
    for (const char* key : {"version", "build", "commit"}) {
        const std::string proved = TRY(text(proof, key));
        const std::string released = TRY(text(record, key));
        if (proved != released) return invalid(fmt::format("Installation validation does not match release {}", key));
    }
    if (!formats::digest::lowercase_hex(TRY(text(record, "commit")), 40))
        return invalid("Installation validation requires an exact source commit");
    return {};
}

// For the disk image and then the executable, the record and proof digests must be equal. The file
// at the record's path is then rehashed against that digest.
Status same_artifacts(const json::Value& record, const json::Value& proof) {
    for (auto [path_key, digest_key] : {std::pair{"disk_image", "disk_image_sha256"}, {"executable", "executable_sha256"}}) {
        const std::string released = TRY(text(record, digest_key));
        const std::string proved = TRY(text(proof, digest_key));
        if (released != proved) return invalid(fmt::format("Installation validation does not match the {}", path_key));
        TRY_VOID(verify_file(TRY(text(record, path_key)), released));
    }
    return {};
}

// A missing checks object fails at the first listed check. Each listed check must be the boolean
// true, and members not in the list are ignored.
Status checks_passed(const json::Value& proof) {
    const json::Value* checks = json::object_member(proof, "checks");
    for (std::string_view name : install_smoke::CHECKS) {
        if (!checks || json::bool_member(*checks, name) != true)
            return invalid(fmt::format("Installation check {} has not passed", name));
    }
    return {};
}

}  // namespace

// A clock before the epoch is refused; the time is truncated to whole seconds.
Status verify(const json::Value& record, const std::string& release_directory) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) return invalid("The installation validation clock is unavailable");
    const auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
    return verify_at(record, release_directory, now);
}

Status verify_at(const json::Value& record, const std::string& release_directory, std::uint64_t now) {
    const std::string bytes = TRY(read_proof(release_directory + "/install-validation.json"));
    auto proof = json::parse(bytes);
    if (!proof) return invalid("Installation validation is not a readable JSON receipt");
    return verify_proof(record, *proof, now);
}

// The checks that need only the proof run before same_artifacts, which hashes files on disk.
Status verify_proof(const json::Value& record, const json::Value& proof, std::uint64_t now) {
    TRY_VOID(passed(proof));
    TRY_VOID(fresh(proof, now));
    TRY_VOID(same_release(record, proof));
    TRY_VOID(same_artifacts(record, proof));
    return checks_passed(proof);
}

// Requires an absolute path and a 64-character lowercase hex digest. lstat means a symbolic link
// counts as changed, as does an empty file.
Status verify_file(const std::string& path, std::string_view expected) {
    if (!path.starts_with('/') || !formats::digest::lowercase_hex(expected, 64))
        return invalid("Installation validation has an invalid artifact path or digest");
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) return io_error(path, errno);
    auto changed = [] { return invalid("An artifact changed since its installation was validated"); };
    if (!S_ISREG(info.st_mode) || info.st_size < 1) return changed();
    if (TRY(sparkle::digest(path)) != expected) return changed();
    return {};
}

// An absent key, a non-string value, an empty string and a string of only white space all count as
// missing.
Result<std::string> text(const json::Value& object, std::string_view key) {
    const std::optional<std::string_view> value = json::string_member(object, key);
    if (!value || white_space_words(*value).empty())
        return invalid(fmt::format("Installation validation is missing {}", key));
    return std::string(*value);
}

}  // namespace package::macos::install_gate
