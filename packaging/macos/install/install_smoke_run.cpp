/*
 * Runs the install smoke test on a release directory while posing as a Mac without developer
 * tools. run checks the release record, makes a workspace and a per-run log folder, and calls
 * scenario. scenario writes a sandbox profile that denies developer folders and tools and proves
 * the denial on two tools. It then checks the disk image's signature, copies it, verifies and
 * quarantines the copy, and hands it to exercise, which attaches it around the injected Checks.
 * The proof file is removed at the start and written atomically only after the scenario and the
 * workspace removal both succeed, so its presence marks a fully passed run.
 */
#include "packaging/macos/install/install_smoke_run.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "formats/utf8.hpp"
#include "packaging/macos/files.hpp"
#include "packaging/macos/plist_text.hpp"
#include "platform/quarantine.hpp"

namespace package::macos::install_smoke {

namespace json = formats::json;
using formats::utf8::lossy;

namespace {

// Exact executable paths the profile refuses to exec. Each is matched as a literal, so a tool at
// any other path is not covered by this list.
constexpr std::string_view EXEC_DENIED[] = {
    "/usr/bin/lipo", "/usr/bin/otool", "/usr/bin/xcrun", "/usr/bin/xcodebuild", "/usr/bin/xcode-select",
    "/usr/bin/clang", "/usr/bin/clang++", "/usr/bin/swift", "/usr/bin/git", "/usr/bin/make",
    "/usr/bin/nm", "/usr/bin/ld", "/usr/bin/ar", "/usr/bin/install_name_tool",
};

// The developer directory xcode-select reports, if any; a Mac without developer tools has none.
std::optional<std::string> developer_directory(Host& host, const Workspace& workspace) {
    // Any failure to run xcode-select is read as "no developer tools", not as an error.
    auto answer = host.run(workspace.invocation("/usr/bin/xcode-select", {"-p"}));
    if (!answer) return std::nullopt;
    const std::string_view path = trim(*answer);
    // Output that is not an absolute path is ignored, so the profile adds no denial for it.
    if (!path.starts_with('/')) return std::nullopt;
    return std::string(path);
}

// The sandbox must refuse the tool with sandbox-exec's own sentence.
Status proves_denial(Host& host, const Workspace& workspace, const std::string& program) {
    // The tool is expected to fail. Success, or a failure without sandbox-exec's exact refusal for
    // this program, means the profile did not block it for the expected reason.
    auto answer = host.run(workspace.sandbox(program, {"-version"}));
    const std::string refusal = fmt::format("sandbox-exec: execvp() of '{}' failed: Operation not permitted", program);
    if (answer || answer.error().text().find(refusal) == std::string::npos)
        return invalid(fmt::format("Install smoke did not prove sandbox denial of {}", lossy(program)));
    return {};
}

Status copy_image(const std::string& source, const std::string& destination) {
    std::error_code error;
    // overwrite_existing lets a rerun replace a leftover copy in the workspace.
    std::filesystem::copy_file(source, destination, std::filesystem::copy_options::overwrite_existing, error);
    if (error) return io_error(destination, error.value());
    return {};
}

Status remove_proof(const std::string& path) {
    // A missing proof is already the wanted state.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return io_error(path, errno);
    return {};
}

Status write_proof(const std::string& release, const json::Value& proof_value, Nanoseconds nanoseconds,
                   const std::string& final_path) {
    auto bytes = json::pretty(proof_value);
    if (!bytes) return invalid(bytes.error());
    // The partial name carries the run's nanoseconds and sits in the release folder itself, so the
    // rename stays on one filesystem and replaces the final file atomically.
    const std::string partial = fmt::format("{}/.install-validation.json-{}", release, nanoseconds);
    TRY_VOID(write_whole(partial, *bytes));
    // If the rename fails, the partial file stays behind under its hidden name and the final path
    // stays absent.
    if (std::rename(partial.c_str(), final_path.c_str()) != 0) return io_error(final_path, errno);
    return {};
}

}  // namespace

Result<std::string> profile(std::string_view path) {
    // Control characters and invalid UTF-8 are refused outright rather than escaped.
    if (!formats::utf8::valid(path) || formats::utf8::has_control(path))
        return invalid("Invalid developer path for install smoke sandbox");
    std::string quoted = "\"";
    for (char c : path) {
        // Only the quote and the backslash need escaping in the profile's string syntax. For
        // example, a"b\c becomes "a\"b\\c".
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

Result<std::string> profile_text(const std::optional<std::string>& developer, const std::string& home) {
    // Reads under the home folder are denied for user-level toolchain folders. The home path is
    // joined as given, so it must be absolute, which scenario enforces.
    std::vector<std::string> denied_reads = {"/Applications/Xcode.app", "/Library/Developer", "/opt/homebrew",
                                             "/usr/local",              home + "/.cargo",     home + "/.rustup",
                                             home + "/.local/share/mise"};
    if (developer) denied_reads.push_back(*developer);
    std::string reads = "(deny file-read*";
    // Each path becomes a (subpath ...) term, which denies the folder and everything below it.
    for (const std::string& path : denied_reads) reads += " (subpath " + TRY(profile(path)) + ")";
    std::string execs = "(deny process-exec";
    for (std::string_view program : EXEC_DENIED) execs += " (literal " + TRY(profile(program)) + ")";
    // Each {}) closes the open deny form. /bin/ps is the one exec allowed to run outside the
    // sandbox.
    return fmt::format("(version 1)\n(allow default)\n{})\n{})\n(allow process-exec (with no-sandbox) (literal {}))\n",
                       reads, execs, TRY(profile("/bin/ps")));
}

Result<bool> translocates(Host& host, const Workspace& workspace, const std::string& path) {
    // The verdict is read only from the trimmed output. Any other wording, including a changed
    // tool message, fails rather than guessing.
    const std::string answer = TRY(host.run(workspace.invocation("/usr/bin/security", {"translocate-policy-check", path})));
    const std::string_view verdict = trim(answer);
    if (verdict == "Would translocate") return true;
    if (verdict == "Would not translocate") return false;
    return invalid("Install smoke could not read the translocation policy");
}

Status signature(Host& host, const Workspace& workspace, const std::string& path, bool disk_image) {
    std::vector<std::string> verify = {"--verify", "--strict"};
    // The deep and all-architectures checks are added only for app bundles. A disk image gets just
    // a strict verify.
    if (!disk_image) verify.insert(verify.end(), {"--deep", "--all-architectures"});
    verify.push_back(path);
    TRY(host.run(workspace.invocation("/usr/bin/codesign", std::move(verify))));
    // Disk images are assessed as "open" in the primary-signature context, while apps are assessed
    // as "execute".
    std::vector<std::string> assess = {"--assess", "--type", disk_image ? "open" : "execute", "--verbose=2"};
    if (disk_image) assess.insert(assess.end(), {"--context", "context:primary-signature"});
    assess.push_back(path);
    const std::string output = TRY(host.run(workspace.invocation("/usr/sbin/spctl", std::move(assess))));
    // The accepted line appears either alone or suffixed to the path, as in "/x/Vesk.app:
    // accepted". Both forms count.
    const bool accepted = any_line(output, [](std::string_view line) { return line == "accepted" || line.ends_with(": accepted"); });
    // Both conditions are required, so an accepted image signed but not notarized still fails.
    const bool notarized = any_line(output, [](std::string_view line) { return line == "source=Notarized Developer ID"; });
    if (!accepted || !notarized) return invalid("Install smoke requires Gatekeeper acceptance as Notarized Developer ID");
    return {};
}

Status exercise(Host& host, const Workspace& workspace, const std::string& logs, const json::Value& record,
                const Checks& checks) {
    // The image is mounted read-only at the workspace's own mount point, hidden from Finder and
    // not auto-opened.
    auto attached = host.run(workspace.invocation("/usr/bin/hdiutil", {"attach", workspace.image, "-readonly", "-nobrowse",
                                                                        "-noautoopen", "-mountpoint", workspace.volume}));
    // A failed attach skips the checks and carries its own error forward, but detach is still
    // attempted below.
    Status checked = attached ? checks(host, record, workspace, logs) : Status(std::unexpected(attached.error()));
    auto detached = host.run(workspace.invocation("/usr/bin/hdiutil", {"detach", workspace.volume, "-quiet"}));
    // A detach failure is reported in every case, wrapping either the checks' error or a note that
    // they passed.
    if (!detached)
        return invalid(fmt::format("{}; install smoke could not detach {}: {}",
                                   checked ? std::string("Installation checks passed") : checked.error().text(),
                                   lossy(workspace.volume), detached.error().text()));
    return checked;
}

Status scenario(Host& host, const Workspace& workspace, const std::string& logs, const json::Value& record,
                const std::optional<std::string>& home, const Checks& checks) {
    // Looked up before the HOME test, while the sandbox profile does not exist yet, so
    // xcode-select runs unrestricted.
    const std::optional<std::string> developer = developer_directory(host, workspace);
    if (!home || !home->starts_with('/')) return invalid("Install smoke needs an absolute HOME");
    const std::string text = TRY(profile_text(developer, *home));
    TRY_VOID(write_whole(workspace.profile_path, text));
    // A copy of the profile goes into the logs, so a failed run shows which rules were in force.
    TRY_VOID(write_whole(logs + "/no-developer-tools.sb", text));
    // Two tools are probed as proof that the profile took effect. The other denied tools are
    // trusted to follow from the same rule.
    for (const char* program : {"/usr/bin/lipo", "/usr/bin/otool"}) TRY_VOID(proves_denial(host, workspace, program));
    const std::string disk_image = TRY(install_smoke::text(record, "disk_image"));
    // The true argument selects the disk-image form of the check. The original image is checked
    // before it is copied.
    TRY_VOID(signature(host, workspace, disk_image, true));
    TRY_VOID(copy_image(disk_image, workspace.image));
    // The hash is taken on the copy, so what gets attached is proved to be the released bytes.
    TRY_VOID(exact_file(workspace.image, TRY(install_smoke::text(record, "disk_image_sha256"))));
    // The quarantine is set after hashing, since it is an extended attribute and does not change
    // the file's contents.
    if (auto marked = platform::set_quarantine(workspace.image, std::string(DOWNLOAD_QUARANTINE)); !marked)
        return std::unexpected(PackageError::io(workspace.image, marked.error()));
    return exercise(host, workspace, logs, record, checks);
}

Result<std::string> run(const std::string& release_path, const Checks& checks) {
    struct stat info {};
    // stat follows links, so a symlink to a directory passes here and is then resolved by
    // canonical.
    if (!release_path.starts_with('/') || stat(release_path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return invalid("Install smoke requires an absolute release output directory");
    const std::string release = TRY(canonical(release_path));
    const std::string proof_path = release + "/install-validation.json";
    // A stale proof from an earlier run is deleted before anything else can fail.
    TRY_VOID(remove_proof(proof_path));
    const std::string record_path = release + "/release.json";
    TRY_VOID(regular(record_path));
    // The record is read with a 1 MiB cap, matching the helper plist limit.
    auto record = json::parse(TRY(limited_file(record_path, 1048576)));
    if (!record) return invalid("Install smoke release receipt is invalid");
    // The artifacts are checked before the run and again after it, so the proof is written only
    // against a release that passed both checks.
    TRY_VOID(artifacts(*record));
    const Nanoseconds nanoseconds = TRY(clock_nanoseconds());
    // One timestamp names both the log folder and the workspace, and it later names the partial
    // proof file.
    const std::string name = run_name(nanoseconds);
    const std::string temporary = TRY(temporary_directory());
    const std::string logs = release + "/install-smoke-logs/" + name;
    std::error_code error;
    std::filesystem::create_directories(logs, error);
    if (error) return io_error(logs, error.value());
    const Workspace workspace = TRY(Workspace::create(temporary + "/" + name));
    SmokeHost host(logs);
    const char* home = std::getenv("HOME");
    // An unset HOME becomes nullopt, which scenario rejects.
    Status played = scenario(host, workspace, logs, *record, home ? std::optional<std::string>(home) : std::nullopt, checks);
    // The workspace is removed whether or not the scenario passed. The scenario's error, when
    // there is one, is the one returned.
    Status removed = workspace.remove();
    if (!played) return invalid(fmt::format("{}; install smoke logs: {}", played.error().text(), lossy(logs)));
    if (!removed) return invalid(fmt::format("{}; install smoke logs: {}", removed.error().text(), lossy(logs)));
    TRY_VOID(artifacts(*record));
    TRY_VOID(write_proof(release, TRY(proof(*record)), nanoseconds, proof_path));
    return proof_path;
}

}  // namespace package::macos::install_smoke
