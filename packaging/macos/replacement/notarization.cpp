/*
 * Prepares the notarization payload for the direct arm64 candidate. It checks the app's Info.plist
 * contract, seals the app, proves its signature, zips it with ditto, extracts the zip into a
 * private readback folder and proves the copy, then returns the archive with a JSON record that
 * pins its size and SHA-256. Every child process in prepare runs through LocalHost, which cleans
 * the environment and requires a secure timestamp in any codesign display. Prepared::publish later
 * hard-links the archive out and re-proves it, and verify_published checks the seal and archive
 * once more before a receipt is published.
 */
#include "packaging/macos/replacement/notarization.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include <fmt/format.h>


#include "formats/digest.hpp"
#include "packaging/macos/files.hpp"
#include "packaging/macos/plist_dictionary.hpp"
#include "packaging/macos/signing/release_signature.hpp"
#include "packaging/macos/signing/signing_input.hpp"
#include "packaging/macos/update/disk_image.hpp"
#include "packaging/settings.hpp"
#include "platform/descriptor.hpp"

namespace package::macos::replacement::notarization {

namespace {

using formats::json::Value;
using payload_manifest::BundleSeal;

// Byte caps: the first bounds the archive's size in archive_identity, the second bounds the
// Info.plist read in metadata.
constexpr std::uint64_t ARCHIVE_LIMIT = 9'663'676'416;
constexpr std::uint64_t INFO_PLIST_LIMIT = 262'144;

// True when at least one output line passes the disk-image module's secure-timestamp test.
bool secure_timestamp(std::string_view display) {
    return std::ranges::any_of(output_lines(display), disk_image::secure_timestamp);
}

// isxdigit accepts both upper and lower case, so this matches the stamping side's
// hexadecimal_commit check.
bool hex40(std::string_view text) {
    return text.size() == 40 &&
           std::ranges::all_of(text, [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// A missing key, a non-string value and a differing string all produce the same error, which names
// only the key.
Status expect_string(const formats::plist::Dictionary& info, std::string_view key, std::string_view expected) {
    const formats::plist::Value* value = info.find(key);
    if (!value || !value->as_string() || *value->as_string() != expected)
        return invalid(fmt::format("Notarization payload has unexpected {}", key));
    return {};
}

// Mode 0700. mkdir fails when the path already exists, so a leftover folder stops prepare instead
// of being reused.
Status make_private_directory(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0) return io_error(path, errno);
    return {};
}

// The signature proof uses the payload folder as its scratch space and takes the universal flag
// from the scope; the seal check then compares the app against the digests taken earlier.
Status prove_copy(Host& local, const std::string& app, const Manifest& manifest, const Candidate& candidate,
                  const std::string& payload, const BundleSeal& sealed) {
    const LeafOptions options{payload, candidate.scope == Scope::universal};
    TRY_VOID(verify_signature(local, app, manifest, true, options));
    return sealed.verify(app);
}

// Every status flag starts false and state is payload_submission_prepared, while pending lists the
// remaining steps in order. The scope string is fixed because metadata admits only the arm64
// scope.
Value record(const Manifest& manifest, const Candidate& candidate, const Value& identity, const BundleSeal& sealed) {
    Value pending = Value::array({"authorized_payload_submission", "accepted_ticket_and_payload_stapling",
                                  "fresh_installer_embedding_stapled_payload",
                                  "authorized_installer_submission_and_stapling"});
    Value target = Value::object();
    target["archive_can_be_stapled"] = false;
    target["archive_relative_path"] = "Vesk.app";
    Value architectures = Value::array();
    for (const std::string& architecture : names(candidate.scope)) architectures.push_back(architecture);
    Value result = Value::object();
    result["apple_workflow"] = std::string(settings::NOTARIZATION_WORKFLOW_URL);
    result["architectures"] = std::move(architectures);
    result["archive"] = identity;
    result["build"] = manifest.build;
    result["bundle_id"] = std::string(settings::STORE_APP_IDENTIFIER);
    result["certificate_sha1"] = manifest.certificate_sha1;
    result["installer_submission_prepared"] = false;
    result["notarized"] = false;
    result["payload_stapled"] = false;
    result["pending"] = std::move(pending);
    result["production_ready"] = false;
    result["schema_version"] = 1;
    result["scope"] = "arm64_candidate";
    result["signed_payload_seal"] = sealed.value();
    result["source_commit"] = manifest.source_commit;
    result["source_tree"] = candidate.source_tree;
    result["stapling_target"] = std::move(target);
    result["state"] = "payload_submission_prepared";
    result["team"] = std::string(settings::TEAM_IDENTIFIER);
    result["version"] = manifest.version;
    return result;
}

}  // namespace

Result<std::string> LocalHost::run(Invocation invocation) {
    // Replaces the caller's environment completely, so child output is parsed in the C locale
    // regardless of the user's settings.
    invocation.clean_environment = true;
    invocation.environment = {{"LANG", "C"}};
    // Only a codesign run whose arguments contain exactly "-dvvv" counts as a display; other
    // codesign runs pass through unchecked.
    const bool display = invocation.program == "/usr/bin/codesign" &&
                         std::ranges::find(invocation.arguments, "-dvvv") != invocation.arguments.end();
    std::string output = TRY(inner_.run(std::move(invocation)));
    // Checked only after the child succeeds, so a failing child reports its own error first.
    if (display && !secure_timestamp(output)) return invalid("Notarization payload needs a secure signature timestamp");
    return output;
}

Status metadata(const std::string& app, const Manifest& manifest, const std::string& source_tree, Scope scope) {
    // Refuses anything other than the direct channel with arm64 scope before touching the
    // filesystem.
    if (manifest.channel != DistributionChannel::direct || scope != Scope::arm64)
        return invalid(
            "Native notarization preparation currently accepts only the qualified direct candidate; production needs "
            "the native updater contract");
    // Both source identities must be 40 hex digits, and the path's last component must be exactly
    // Vesk.app.
    if (!hex40(source_tree) || !hex40(manifest.source_commit) || std::filesystem::path(app).filename() != "Vesk.app")
        return invalid("Notarization payload needs exact source identity and Vesk.app name");
    struct stat status {};
    // A relative path is refused without any stat. lstat reports a symlink as a link, so it fails
    // S_ISDIR and is refused.
    const bool absolute = !app.empty() && app.front() == '/';
    if (absolute && ::lstat(app.c_str(), &status) != 0) return io_error(app, errno);
    if (!absolute || !S_ISDIR(status.st_mode))
        return invalid("Notarization payload must be an absolute directory, not a symlink");

    // The read is capped, so an oversized Info.plist fails before it is parsed.
    const std::string bytes = TRY(limited_file(app + "/Contents/Info.plist", INFO_PLIST_LIMIT));
    const formats::plist::Dictionary info = TRY(dictionary(bytes));
    // Each value must match exactly. VeskGitCommit must equal the source commit, which stamping
    // writes only when VeskSourceCommit holds 40 hex digits.
    const std::pair<std::string_view, std::string_view> expected[] = {
        {"CFBundleIdentifier", settings::STORE_APP_IDENTIFIER},
        {"CFBundleShortVersionString", manifest.version},
        {"CFBundleVersion", manifest.build},
        {"VeskSourceCommit", manifest.source_commit},
        {"VeskGitCommit", manifest.source_commit},
        {"VeskSourceTree", source_tree},
        {"VeskDistributionChannel", "direct"},
        {"VeskTelemetryChannel", name(manifest.telemetry_channel)},
        {"VeskUpdaterPolicy", "disabled_candidate"},
    };
    for (const auto& [key, value] : expected) TRY_VOID(expect_string(info, key, value));

    const formats::plist::Value* priority = info.find("LSArchitecturePriority");
    const formats::plist::Value* login = info.find("VeskLoginItemRegistrationAllowed");
    // Must equal the single-element array ["arm64"]; a universal ["arm64", "x86_64"] priority
    // fails.
    const bool arm64_only = priority && *priority == formats::plist::Value(formats::plist::Array{"arm64"});
    // The key must be present and hold the boolean false; a missing key, a non-boolean or true all
    // refuse.
    const bool login_refused = login && login->as_boolean() && !*login->as_boolean();
    if (!arm64_only || !login_refused) return invalid("Notarization preparation cannot promote candidate scope");
    return {};
}

Result<Value> archive_identity(const std::string& path) {
    // O_NOFOLLOW makes opening a symlink fail. O_NONBLOCK keeps a FIFO from blocking the open, and
    // S_ISREG then rejects it.
    const platform::Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) return io_error(path, errno);
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return io_error(path, errno);
    const auto size = static_cast<std::uint64_t>(status.st_size);
    // An empty file fails just as an oversized one does.
    if (!S_ISREG(status.st_mode) || size < 1 || size > ARCHIVE_LIMIT)
        return invalid("Notarization archive must be a bounded regular file");

    formats::digest::Sha256 digest;
    std::vector<char> chunk(65'536);
    std::uint64_t count = 0;
    // Reads in 65,536-byte chunks and counts bytes against the fstat size, failing as soon as the
    // count passes that size.
    while (true) {
        const ssize_t got = ::read(file.get(), chunk.data(), chunk.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return io_error(path, errno);
        }
        if (got == 0) break;
        count += static_cast<std::uint64_t>(got);
        if (count > size) return invalid("Notarization archive grew during readback");
        digest.update(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
    }
    // Catches shrinking: if fstat said 100 bytes but only 60 were read, the archive is refused.
    if (count != size) return invalid("Notarization archive changed size during readback");
    Value identity = Value::object();
    identity["bytes"] = size;
    identity["file"] = std::string(ARCHIVE_NAME);
    identity["sha256"] = formats::digest::hex(digest.finish());
    return identity;
}

// Compares the whole identity object, so the file name, byte count and digest must all match the
// record.
Status Prepared::verify(const std::string& path) const {
    const Value identity = TRY(archive_identity(path));
    const Value* recorded = formats::json::member(record_, "archive");
    if (!recorded || !formats::json::identical(identity, *recorded)) return invalid("Prepared notarization archive changed");
    return {};
}

Result<Value> Prepared::publish(const std::string& directory) const {
    const std::string target = (std::filesystem::path(directory) / ARCHIVE_NAME).string();
    TRY_VOID(verify(archive_));
    // link fails if the target already exists. The hard link shares the same file, so the second
    // verify reads the bytes that were just proved.
    if (::link(archive_.c_str(), target.c_str()) != 0) return io_error(target, errno);
    TRY_VOID(verify(target));
    return record_;
}

Result<Prepared> prepare(Host& host, const std::string& app, const Manifest& manifest, const Candidate& candidate,
                         const std::string& scratch) {
    // The precondition check runs before anything is written into scratch.
    TRY_VOID(metadata(app, manifest, candidate.source_tree, candidate.scope));
    // Taken once before any signing proof or zipping, then reused to prove the original app, the
    // extracted copy and the original again.
    const BundleSeal sealed = TRY(payload_manifest::seal(app));
    const std::string payload = (std::filesystem::path(scratch) / "notarization-payload").string();
    TRY_VOID(make_private_directory(payload));

    LocalHost local(host);
    TRY_VOID(prove_copy(local, app, manifest, candidate, payload, sealed));
    const std::string archive = payload + "/" + std::string(ARCHIVE_NAME);
    // --keepParent makes Vesk.app the archive's single top-level folder, which the readback check
    // below relies on.
    TRY(run(local, "/usr/bin/ditto", {"-c", "-k", "--sequesterRsrc", "--keepParent", app, archive}));
    // This first identity is the one pinned in the record.
    const Value first = TRY(archive_identity(archive));

    const std::string readback = payload + "/readback";
    TRY_VOID(make_private_directory(readback));
    TRY(run(local, "/usr/bin/ditto", {"-x", "-k", archive, readback}));
    // Exactly one root entry is allowed. Checking the copy's metadata below then requires that
    // entry to be Vesk.app.
    if (TRY(directory_entries(readback)).size() != 1) return invalid("Notarization archive contains unexpected root entries");

    const std::string copy = readback + "/Vesk.app";
    TRY_VOID(metadata(copy, manifest, candidate.source_tree, candidate.scope));
    TRY_VOID(sealed.verify(copy));
    TRY_VOID(prove_copy(local, copy, manifest, candidate, payload, sealed));
    // The original is re-proved after extraction, so a change during the steps above is caught.
    TRY_VOID(sealed.verify(app));

    // Re-reads the archive; any difference from the first identity, whether size or digest,
    // refuses the payload.
    if (!formats::json::identical(TRY(archive_identity(archive)), first))
        return invalid("Notarization archive changed during extraction");
    return Prepared(archive, record(manifest, candidate, first, sealed));
}

Status verify_published(const std::string& directory, const Value& record, const Value& seal) {
    // A missing seal member is compared as a JSON null against the given seal.
    const Value* recorded_seal = formats::json::member(record, "signed_payload_seal");
    if (!formats::json::identical(recorded_seal ? *recorded_seal : Value(nullptr), seal))
        return invalid("Notarization archive differs from the verified replacement payload");
    // After the seal, the published file is re-read and compared with the recorded archive
    // identity.
    const Value identity = TRY(archive_identity((std::filesystem::path(directory) / ARCHIVE_NAME).string()));
    const Value* archive = formats::json::member(record, "archive");
    if (!archive || !formats::json::identical(identity, *archive))
        return invalid("Published notarization archive changed before receipt publication");
    return {};
}

}  // namespace package::macos::replacement::notarization
