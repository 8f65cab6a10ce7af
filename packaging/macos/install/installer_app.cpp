/*
 * Drives the graphical installer from launch to a verified running app. `run` checks the
 * executable's bundle path, then `SystemInstallation::verify` proves the installer, reads the
 * release from its Info.plist and fingerprints the payload app, storing everything in `prepared_`.
 * `Flow` then asks for a folder, installs through `install`, and opens and re-proves the app with
 * `check` and `fingerprint`. The previous app is kept in `held_recovery_` until that proof passes,
 * and is then discarded or restored. Every later step reads `prepared_`, so `verify` must succeed
 * before any of them runs.
 */
#include "packaging/macos/install/installer_app.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "darwin/progress.hpp"
#include "formats/plist.hpp"
#include "formats/utf8.hpp"
#include "packaging/macos/files.hpp"
#include "vesk_package/launch.hpp"

namespace package::macos::installer_app {

namespace {

namespace plist = formats::plist;

// Size cap passed to limited_file when reading the installer's Info.plist, so an oversized file is
// refused before it is parsed.
constexpr std::uint64_t METADATA_LIMIT = 1048576;

// True only for exactly `size` characters, all of them lower-case hex digits; an upper-case digit
// fails.
bool lower_hex(std::string_view text, std::size_t size) {
    return text.size() == size && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// 1 to 9 decimal digits, no leading zero.
bool copy_number(std::string_view text) {
    // "7" and "123456789" pass; "0", "07" and the ten-digit "1234567890" all fail.
    return !text.empty() && text.size() <= 9 && text.front() != '0' &&
           text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Joined with std::filesystem semantics, so a `tail` that is itself absolute replaces `base`
// rather than being appended to it.
std::string joined(std::string_view base, std::string_view tail) {
    return (std::filesystem::path(base) / std::filesystem::path(tail)).string();
}

// Present, or not examinable for a reason other than absence; a final link is not followed.
bool not_absent(const std::string& path) {
    // Any lstat error other than ENOENT, such as a permission failure, counts as present, so an
    // unreadable trace is never mistaken for a missing one.
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

// What examining a path without following a final link found: whether it is there, and what.
Result<std::optional<struct stat>> examined(const std::string& path) {
    struct stat info {};
    // lstat does not follow a final link, so a link at the path is reported as a link and not as
    // its target.
    if (lstat(path.c_str(), &info) == 0) return info;
    if (errno == ENOENT) return std::nullopt;
    // Unlike not_absent, an error other than absence is a failure here instead of a guess.
    return invalid(fmt::format("Could not inspect {}: {}", path, IoError::from_errno(errno).text()));
}

// Returned by every step that needs `prepared_` when verify has not yet succeeded.
std::unexpected<PackageError> unverified() { return invalid("The installer has not been verified."); }

Result<std::string> required_string(const plist::Dictionary& dictionary, std::string_view key) {
    const plist::Value* value = dictionary.find(key);
    // A key that is present but holds something other than a string is reported the same way as a
    // missing key.
    const std::string* text = value ? value->as_string() : nullptr;
    if (!text) return invalid(fmt::format("The installer metadata is missing {}.", key));
    return *text;
}

}  // namespace

std::string helper_requirement() {
    // The OID clause and both identifiers are interpolated into one requirement string that
    // codesign parses after `-R`.
    return fmt::format(
        "=anchor apple generic and identifier \"{}\" and certificate leaf[subject.OU] = \"{}\" and certificate "
        "leaf[field.1.2.840.113635.100.6.1.13] exists",
        settings::INSTALLER_IDENTIFIER, settings::TEAM_IDENTIFIER);
}

Invocation helper_invocation(std::vector<std::string> arguments) {
    Invocation invocation;
    // An absolute tool path, so nothing found on PATH can stand in for codesign.
    invocation.program = "/usr/bin/codesign";
    invocation.arguments = std::move(arguments);
    invocation.clean_environment = true;
    invocation.capture_stderr = true;
    return invocation;
}

Result<std::string> helper_digest(std::string_view text) {
    std::vector<std::string_view> found;
    // Splits on '\n' and collects each "CDHash=" line. A '\r' is dropped only from a line that a
    // newline ends, so a final unterminated line keeps it.
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, end - start);
        if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
        // The seven characters of "CDHash=" are skipped, so "CDHash=ab…" yields "ab…".
        if (line.starts_with("CDHash=")) found.push_back(line.substr(7));
        start = end + 1;
    }
    // Zero matches and two or more matches are both refused, as is any value that is not 40
    // lower-case hex digits; codesign may print upper case, so that output would fail here.
    if (found.size() != 1 || !lower_hex(found.front(), 40))
        return invalid("The installer signature could not be verified.");
    return std::string(found.front());
}

Result<installer::Expected> expected_metadata(std::string_view bytes) {
    auto parsed = plist::parse(bytes);
    if (!parsed) return invalid("The installer metadata could not be read.");
    const plist::Dictionary* top = parsed->as_dictionary();
    if (!top) return invalid("The installer metadata is invalid.");
    // The bundle identifier and executable name must equal these exact values before any release
    // field is read.
    const std::pair<std::string_view, std::string_view> identity[] = {
        {"CFBundleIdentifier", settings::INSTALLER_IDENTIFIER},
        {"CFBundleExecutable", "VeskInstaller"},
    };
    for (const auto& [key, required] : identity)
        if (TRY(required_string(*top, key)) != required) return invalid("The installer identity is invalid.");
    const plist::Value* listed = top->find("VeskInstallerArchitectures");
    const plist::Array* array = listed ? listed->as_array() : nullptr;
    // One or two entries; each entry must be a string, and the exact names are left to
    // Expected::create to check.
    if (!array || array->empty() || array->size() > 2)
        return invalid("The installer architecture metadata is missing.");
    std::vector<std::string> architectures;
    for (const plist::Value& element : *array) {
        if (!element.as_string()) return invalid("The installer architecture metadata is invalid.");
        architectures.push_back(*element.as_string());
    }
    std::string version = TRY(required_string(*top, "VeskInstallerAppVersion"));
    std::string build = TRY(required_string(*top, "VeskInstallerBuildNumber"));
    std::string commit = TRY(required_string(*top, "VeskInstallerSourceCommit"));
    std::string tree = TRY(required_string(*top, "VeskInstallerSourceTree"));
    // create validates the version, build, commit, tree and architectures and sets the store
    // identifier; any malformed field ends the read here.
    installer::Expected expected = TRY(installer::Expected::create(std::move(version), std::move(build),
                                                                   std::move(commit), std::move(tree),
                                                                   std::move(architectures)));
    const plist::Value* identifier = top->find("VeskInstallerBundleIdentifier");
    // A missing or non-string bundle identifier falls back to the store identifier, while a
    // present one must pass with_identifier.
    std::string app = identifier && identifier->as_string() ? *identifier->as_string()
                                                             : std::string(settings::STORE_APP_IDENTIFIER);
    return installer::Expected::with_identifier(std::move(expected), std::move(app));
}

std::optional<std::string> image_claim(std::string_view image_path) {
    const std::size_t slash = image_path.rfind('/');
    // Only the final path component is examined, so the directories above it never affect the
    // claim.
    const std::string_view name = slash == std::string_view::npos ? image_path : image_path.substr(slash + 1);
    // The name needs the five-character prefix plus 64 characters before anything else is checked.
    if (!name.starts_with("Vesk-") || name.size() < 5 + 64) return std::nullopt;
    const std::string_view claim = name.substr(5, 64);
    if (!lower_hex(claim, 64)) return std::nullopt;
    // After the `.dmg` suffix is removed, what remains may be empty or one space followed by a
    // copy number, bare or in parentheses. For example, " (2)" becomes "(2)", then "2", which
    // passes copy_number.
    std::string_view rest = name.substr(5 + 64);
    if (!rest.ends_with(".dmg")) return std::nullopt;
    rest.remove_suffix(4);
    if (!rest.empty()) {
        if (!rest.starts_with(' ')) return std::nullopt;
        rest.remove_prefix(1);
        // The size test keeps a lone "(" from being stripped, so that name then fails copy_number.
        if (rest.starts_with('(') && rest.ends_with(')') && rest.size() >= 2) rest = rest.substr(1, rest.size() - 2);
        if (!copy_number(rest)) return std::nullopt;
    }
    return std::string(claim);
}

bool previous_installation(darwin::Platform& platform, const installer::origin::HelperOrigin& origin,
                           std::string_view applications) {
    const std::string home = platform.home_directory();
    const std::string store(settings::STORE_APP_IDENTIFIER);
    const std::string direct(settings::DIRECT_APP_IDENTIFIER);
    // Files and folders whose mere presence marks an earlier installation, whichever identifier is
    // being examined.
    const std::string traces[] = {
        joined(home, "Applications/Vesk.app"),
        joined(applications, "Vesk.app"),
        joined(home, "Library/Containers/" + store),
        joined(home, "Library/Preferences/" + store + ".plist"),
        joined(home, "Library/Application Support/Vesk"),
        joined(home, "Library/Application Support/VeskRust"),
        joined(home, "Library/Preferences/" + direct + ".plist"),
    };
    bool answer = false;
    // A trace, or a registered app outside the image and the installer, ends the search as soon as
    // either identifier shows one.
    for (const std::string& identifier : {store, direct}) {
        const std::optional<darwin::Url> url = platform.application_url(identifier);
        // A registered app whose place cannot be told counts; only a canonical path can be excused.
        std::optional<std::string> place;
        if (url && url->path) {
            if (auto resolved = canonical(*url->path)) place = *resolved;
        }
        answer = false;
        for (const std::string& trace : traces)
            if (not_absent(trace)) answer = true;
        // The registration is consulted only when no trace was found; an app registered inside the
        // mounted image or the installer's own location is excused.
        if (!answer && url)
            answer = !place || (!installer::origin::within(*place, origin.image.mount_point) &&
                                !installer::origin::within(*place, origin.location));
        if (answer) break;
    }
    return answer;
}

std::optional<ProtectedCopy> protected_copy(Host& host, std::string_view applications) {
    const std::string app = joined(applications, "Vesk.app");
    // Nothing at the shared Applications path means there is nothing to protect.
    if (!not_absent(app)) return std::nullopt;
    // A store receipt marks the store copy, which is protected without any signature check.
    if (not_absent(app + "/Contents/_MASReceipt")) return ProtectedCopy{app, true};
    // A copy that satisfies the Developer ID requirement may be replaced, so it is not protected;
    // any other copy is protected as unverifiable.
    if (installer::signature(host, app, true)) return std::nullopt;
    return ProtectedCopy{app, false};
}

Result<std::optional<ProtectedCopy>> SystemInstallation::verify() {
    // The installer is checked once at its canonical path and again at the location that
    // helper_origin reports, which may differ from where it was launched.
    const std::string bundle = TRY(canonical(bundle_));
    const std::string running = TRY(verify_helper(host_, bundle));
    auto verify = [this](const std::string& path) { return verify_helper(host_, path); };
    installer::origin::HelperOrigin origin = TRY(installer::origin::helper_origin(host_, bundle, running, verify));
    const std::string first = TRY(verify_helper(host_, origin.location));
    const std::string metadata = origin.location + "/Contents/Info.plist";
    struct stat info {};
    // lstat with a regular-file test refuses a link put in place of the Info.plist, so the bytes
    // read come from inside the bundle.
    if (lstat(metadata.c_str(), &info) != 0) return io_error(metadata, errno);
    if (!S_ISREG(info.st_mode)) return invalid("The installer metadata must be a regular file.");
    const std::string bytes = TRY(limited_file(metadata, METADATA_LIMIT));
    installer::Expected expected = TRY(expected_metadata(bytes));
    // A second signature digest taken after the metadata read must equal the first, so the
    // metadata belongs to the signed bundle just proven.
    const std::string second = TRY(verify_helper(host_, origin.location));
    if (second != first) return invalid("The installer changed while it was being verified.");
    // The payload app is proven against the release from the metadata, and its fingerprint is what
    // the installed and opened copies must later match.
    std::string fingerprint =
        TRY(installer::verified_app(host_, origin.location + "/Contents/Resources/Vesk.app", expected));
    std::optional<std::string> claim = image_claim(origin.image.image_path);
    const bool previous = previous_installation(platform_, origin, applications_);
    std::optional<ProtectedCopy> copy = protected_copy(host_, applications_);
    // `prepared_` is assigned only after every proof passes, so an earlier failure leaves any
    // previous state untouched.
    prepared_ = Prepared{std::move(origin), std::move(expected), std::move(fingerprint), std::move(claim), previous};
    return copy;
}

Result<installer::Receipt> SystemInstallation::install(const std::string& folder) {
    if (!prepared_) return unverified();
    const installer::origin::MountedImage& image = prepared_->origin.image;
    // The folder is checked before it is examined or created, and again afterwards.
    TRY_VOID(image.validate_destination(folder));
    const std::optional<struct stat> found = TRY(examined(folder));
    if (found && !S_ISDIR(found->st_mode)) return invalid("Choose a regular Applications folder.");
    // A missing folder is created; the process umask still trims the 0777 mode.
    if (!found && mkdir(folder.c_str(), 0777) != 0) return io_error(folder, errno);
    // The folder may have been swapped for a link onto the image meanwhile.
    TRY_VOID(image.validate_destination(folder));
    // The payload path comes from `prepared_`, not from the caller, so only the verified bundle is
    // installed.
    installer::Installed installed = TRY(installer::install(
        host_, prepared_->origin.location + "/Contents/Resources/Vesk.app", folder, prepared_->expected, platform_));
    // Held, not discarded: the previous app goes only once the opened app has been verified.
    held_recovery_ = std::move(installed.held);
    return std::move(installed.receipt);
}

Status SystemInstallation::check(const std::string& installed) {
    if (!prepared_) return unverified();
    // Any store app that has not terminated blocks opening, so macOS cannot hand back an instance
    // that is already running.
    for (const darwin::RunningApplication& application : TRY(platform_.running_applications(settings::STORE_APP_IDENTIFIER)))
        if (!application.terminated)
            return invalid("Vesk is already running. Close it before opening the installed copy.");
    // Both the payload and the installed copy must still produce the fingerprint recorded at
    // verify time.
    for (const std::string& app : {prepared_->origin.location + "/Contents/Resources/Vesk.app", installed})
        if (TRY(fingerprint(app)) != prepared_->fingerprint)
            return invalid("The installed Vesk app does not match its verified source.");
    return {};
}

Result<installer::Restored> SystemInstallation::restore() {
    if (!held_recovery_) return invalid("There is no previous version of Vesk to restore.");
    installer::Restored restored = TRY(installer::restore_recovery(host_, *held_recovery_, platform_));
    // Cleared only on success, so a failed restore can be tried again with the same held app.
    held_recovery_.reset();
    return restored;
}

Result<std::string> SystemInstallation::fingerprint(const std::string& app) {
    if (!prepared_) return unverified();
    // Each call re-proves the app at the path against the prepared release instead of only hashing
    // it.
    return installer::verified_app(host_, app, prepared_->expected);
}

std::pair<std::optional<installer::Recovery>, std::vector<installer::CleanupIssue>> SystemInstallation::discard_held() {
    if (!held_recovery_) return {};
    // The held value is taken out before discarding, so a second call returns nothing and discards
    // nothing twice.
    const installer::HeldRecovery held = std::move(*held_recovery_);
    held_recovery_.reset();
    return installer::discard_recovery(host_, held, platform_);
}

std::string installation_message(const installer::Receipt& receipt, const PackageError* error) {
    // With an error the text leads with that error and points to the installed app; without one it
    // reports where the app is open.
    std::string text = error ? fmt::format("{}\n\nThe installed app is at {}.", error->text(), receipt.installed)
                             : fmt::format("Vesk is open from {}.", receipt.installed);
    if (receipt.recovery) text += "\n\n" + receipt.recovery->message();
    for (const installer::CleanupIssue& issue : receipt.cleanup) text += "\n\n" + issue.text();
    return text;
}

std::string restored_message(const installer::Restored& restored) {
    std::string text = fmt::format("Your previous version of Vesk is back at {}.", restored.restored);
    for (const installer::CleanupIssue& issue : restored.cleanup) text += "\n\n" + issue.text();
    return text;
}

long NativeUi::alert(std::string_view title, std::string_view text, const std::vector<std::string>& buttons) {
    return platform_.alert(title, text, buttons);
}

bool NativeUi::failure(const PackageError& error, bool retry) {
    const std::vector<std::string> buttons = retry ? std::vector<std::string>{"Try Again", "Cancel"}
                                                   : std::vector<std::string>{"Close"};
    // A retry is reported only when it was offered and its button, the first one, was pressed;
    // Close or Cancel gives false.
    return alert("Vesk could not be installed", error.text(), buttons) == FIRST_BUTTON && retry;
}

namespace {

constexpr std::string_view PROGRESS_TITLE = "Install Vesk";

template <typename T>
Result<T> working(darwin::Platform& platform, std::string_view message, const std::function<Result<T>()>& step) {
    // Runs `step` behind a progress panel titled for the installer and hands back its result
    // unchanged.
    return darwin::progress::while_working<T>(platform, PROGRESS_TITLE, message, step);
}

// One pass through the flow before the install; `ended` when the user chose to stop.
struct Flow {
    darwin::Platform& platform;
    NativeUi ui;
    SystemInstallation& installation;
    std::string applications;
    // Set by verify; when present, the flow never offers the shared folder.
    std::optional<ProtectedCopy> copy;

    // The folder to install into; none when the user ended the installer.
    Result<std::optional<std::string>> folder() {
        const std::string separate = joined(platform.home_directory(), "Applications");
        // With a protected copy the only choices are the per-user Applications folder or ending
        // the installer; the existing copy is never the target.
        if (copy) {
            const std::string title = copy->app_store ? "Keep Vesk from the App Store?" : "Keep the existing copy of Vesk?";
            const std::string opening = copy->app_store ? "Vesk from the App Store is installed at"
                                                        : "A copy of Vesk that this installer cannot verify is at";
            const std::string text = fmt::format(
                "{} {}. This installer never changes that copy.\n\nInstalling a separate copy puts Vesk in {} as "
                "well. Both copies will exist, and macOS may open either one when you open Vesk.",
                opening, copy->path, separate);
            const std::string keep = copy->app_store ? "Keep the App Store Copy" : "Keep the Existing Copy";
            if (ui.alert(title, text, {"Install a Separate Copy", keep}) != FIRST_BUTTON) return std::nullopt;
            return separate;
        }
        // access with W_OK decides between proposing the shared folder and proposing the per-user
        // one.
        const bool shared = access(applications.c_str(), W_OK) == 0;
        const std::string proposed = shared ? applications : separate;
        const std::string text =
            shared ? std::string("Install Vesk in your Applications folder.")
                   : fmt::format("This Mac account can't add apps to the Applications folder, so Vesk will be "
                                 "installed in {}.",
                                 proposed);
        const long answer = ui.alert("Install Vesk", text, {"Continue", "Choose Folder\u2026", "Cancel"});
        if (answer == FIRST_BUTTON) return proposed;
        if (answer != SECOND_BUTTON) return std::nullopt;
        const darwin::PanelChoice choice = platform.folder_panel(
            {"Install Vesk", "Choose where to install Vesk.", "Choose Folder", formats::utf8::lossy(proposed)});
        if (!choice.confirmed) return std::nullopt;
        // The panel's answer must be a local file URL that has a path, or the attempt fails and
        // the user may try again.
        if (!choice.url || !choice.url->is_file) return invalid("Choose a local Applications folder.");
        if (!choice.url->path) return invalid("The selected folder has no path.");
        return *choice.url->path;
    }

    // Folder choice, destination checks, confirmation and install; none when the user ended it.
    Result<std::optional<installer::Receipt>> attempt() {
        const std::optional<std::string> chosen = TRY(folder());
        if (!chosen) return std::nullopt;
        // This dereference relies on verify having succeeded, which `run` ensures before building
        // a Flow.
        Prepared& prepared = *installation.prepared();
        // This check runs early so an unsafe folder is refused before any confirmation; install
        // repeats it.
        TRY_VOID(prepared.origin.image.validate_destination(*chosen));
        const std::string target = joined(*chosen, "Vesk.app");
        const bool replaces = TRY(examined(target)).has_value();
        // Replacing an existing app counts as a previous installation, which later withholds the
        // attribution claim.
        if (replaces) prepared.has_previous = true;
        const std::string action = replaces ? "Replace and Open" : "Install and Open";
        if (ui.alert(replaces ? "Replace Vesk?" : "Install Vesk?", fmt::format("{} Vesk at {}?", action, target),
                     {action, "Cancel"}) != FIRST_BUTTON)
            return std::nullopt;
        return working<installer::Receipt>(platform, "Installing Vesk\u2026",
                                           [&] { return installation.install(*chosen); });
    }

    Result<std::optional<installer::Receipt>> workflow() {
        while (true) {
            auto result = attempt();
            // Success, including the user ending the flow, returns at once; a failure repeats the
            // whole attempt only when Try Again is taken.
            if (result || !ui.failure(result.error(), true)) return result;
        }
    }

    // Opens the installed app and proves that macOS opened that very copy.
    Status opened(const std::string& installed) {
        // The running-app check and the fingerprint checks happen before launch, behind a progress
        // panel.
        TRY_VOID(working<void>(platform, "Opening Vesk\u2026", [&] { return installation.check(installed); }));
        const Prepared& prepared = *installation.prepared();
        // The attribution link belongs to a first installation only.
        const std::optional<std::string> claim = prepared.has_previous ? std::nullopt : prepared.claim;
        auto launched = vesk_package::launch(platform, installed, claim);
        if (!launched) return invalid(std::string(vesk_package::message(launched.error())));
        // Termination is tested both before and after the path and fingerprint checks, so an app
        // that quits at any point in between is refused.
        if (TRY(launched->terminated())) return invalid("The installed Vesk app did not stay open.");
        const std::optional<std::string> bundle = launched->bundle();
        if (!bundle || !bundle->starts_with('/')) return invalid("macOS returned no verifiable Vesk app.");
        const std::filesystem::path expected_executable = std::filesystem::path(installed) / "Contents/MacOS/vesk";
        const std::optional<std::string> executable = launched->executable();
        // The paths are compared lexically, so the bundle and executable that macOS reports must
        // spell the installed path exactly.
        if (std::filesystem::path(*bundle) != std::filesystem::path(installed) || !executable ||
            std::filesystem::path(*executable) != expected_executable)
            return invalid("macOS did not open Vesk from the installed executable path.");
        // The app that macOS says it opened is fingerprinted as well as the installed path, and
        // both must match the payload.
        for (const std::string& app : {installed, *bundle})
            if (TRY(installation.fingerprint(app)) != prepared.fingerprint)
                return invalid("The opened Vesk app does not match this installation.");
        if (TRY(launched->terminated())) return invalid("Vesk exited before opening could be verified.");
        return {};
    }

    Status restoring(const installer::Receipt& receipt) {
        while (true) {
            auto restored = working<installer::Restored>(platform, "Restoring your previous version of Vesk\u2026",
                                                         [&] { return installation.restore(); });
            if (restored) {
                ui.alert("Vesk was restored", restored_message(*restored), {"Done"});
                return {};
            }
            // A failed restore shows the install message with the restore error. Done ends with
            // success while leaving the held app in place.
            if (ui.alert("Vesk could not be restored", installation_message(receipt, &restored.error()),
                         {"Try Again", "Done"}) != FIRST_BUTTON)
                return {};
        }
    }

    Status launched(installer::Receipt receipt) {
        while (true) {
            const Status opening = opened(receipt.installed);
            if (opening) {
                // The previous app is discarded only after opening was proven. Its recovery note
                // and any cleanup issues are merged into the receipt shown next.
                auto [recovery, issues] = installation.discard_held();
                receipt.recovery = std::move(recovery);
                receipt.cleanup.insert(receipt.cleanup.end(), issues.begin(), issues.end());
                ui.alert("Vesk is installed", installation_message(receipt), {"Done"});
                return {};
            }
            // Restoring is offered only when the receipt carries a verified recovery.
            const bool restorable = receipt.recovery && receipt.recovery->verified;
            const std::vector<std::string> buttons =
                restorable ? std::vector<std::string>{"Try Again", "Restore Previous Version", "Done"}
                           : std::vector<std::string>{"Try Again", "Done"};
            const long answer = ui.alert("Vesk is installed", installation_message(receipt, &opening.error()), buttons);
            if (answer == FIRST_BUTTON) continue;
            // When restoring is not offered, the second button is Done, so it falls through to the
            // plain success return.
            if (restorable && answer == SECOND_BUTTON) return restoring(receipt);
            return {};
        }
    }
};

// The installer bundle of "<name>.app/Contents/MacOS/VeskInstaller"; none when it is not there.
std::optional<std::string> installer_bundle(const std::filesystem::path& executable) {
    // Three parent steps lead from the executable to the bundle. For example,
    // "/A/X.app/Contents/MacOS/VeskInstaller" yields "/A/X.app".
    const std::filesystem::path macos = executable.parent_path();
    const std::filesystem::path contents = macos.parent_path();
    const std::filesystem::path bundle = contents.parent_path();
    if (macos.filename() != "MacOS" || contents.filename() != "Contents" || bundle.extension() != ".app" ||
        bundle.stem().empty())
        return std::nullopt;
    return bundle.string();
}

}  // namespace

Status run(Host& host, const std::string& executable) {
    // Obtains the process platform and continues with the shared Applications folder by default.
    darwin::Platform* platform = TRY(darwin::platform());
    return run(host, *platform, executable);
}

Status run(Host& host, darwin::Platform& platform, const std::string& executable, std::string applications) {
    // UI calls need the main thread, and that check comes before the application starts.
    if (!platform.is_main_thread()) return invalid("The installer must run on the main thread.");
    platform.start_application();
    NativeUi ui(platform);
    // Shows a Close-only failure alert and returns the same error to the caller.
    auto refuse = [&](std::string_view message) -> Status {
        const PackageError error = PackageError::invalid(std::string(message));
        ui.failure(error, false);
        return std::unexpected(error);
    };
    const std::filesystem::path path(executable);
    if (!path.is_absolute() || path.filename() != "VeskInstaller")
        return refuse("Open Install Vesk from its downloaded disk image.");
    const std::optional<std::string> bundle = installer_bundle(path);
    if (!bundle) return refuse("The installer app structure is invalid.");

    // The installation takes its own copy of `applications` before the string is moved into the
    // Flow.
    SystemInstallation installation(host, platform, *bundle, applications);
    auto verified = working<std::optional<ProtectedCopy>>(platform, "Verifying Vesk\u2026",
                                                          [&] { return installation.verify(); });
    if (!verified) {
        ui.failure(verified.error(), false);
        return std::unexpected(verified.error());
    }
    Flow flow{platform, ui, installation, std::move(applications), std::move(*verified)};
    // A failure that the user declined to retry is returned as an error; ending through Cancel
    // returns success with no receipt.
    const std::optional<installer::Receipt> receipt = TRY(flow.workflow());
    if (!receipt) return {};
    return flow.launched(*receipt);
}

}  // namespace package::macos::installer_app
