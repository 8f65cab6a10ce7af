/*
 * Builds, caches and hands out release builds and signing kits for tests that run against a
 * simulated Mac. build_release keys a shared folder by a digest of the tool, the test binary and
 * the fixture trees. Under a file lock, the first caller builds there through build_fresh_release
 * and records the bundle and Info.plist values in release.txt. Every caller then copies the whole
 * work folder into its own directory and installs the kit into its root. signing_kit follows the
 * same lock-and-make-once pattern, keyed by the kit script's bytes and the UTC day, while run_here
 * and environment_here let in-process tests run commands with an exact environment.
 */
#include "tests/support/release_build.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>

#include "formats/digest.hpp"

#include "formats/plist.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/upstream_fixtures.hpp"
#include "tests/support/vesk_checkout.hpp"

namespace package::testing {

namespace {

// Strips only trailing newlines and spaces, so command output such as "path \n" becomes "path".
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Gives an empty string when the plist is not a dictionary, the key is absent or the value is not
// a string; callers cannot tell these cases apart.
std::string plist_string(const formats::plist::Value& info, std::string_view key) {
    const formats::plist::Dictionary* top = info.as_dictionary();
    const formats::plist::Value* value = top ? top->find(key) : nullptr;
    return value && value->as_string() ? *value->as_string() : std::string();
}

// The lambda captures `mac` by reference, so the runner must not outlive the SimulatedMac it was
// made from.
Runner runner_of(const SimulatedMac& mac) {
    return [&mac](const std::vector<std::string>& command, const Environment& environment,
                  const std::string& directory) { return mac.run(command, environment, directory); };
}

}  // namespace

RunResult run_here(const std::vector<std::string>& command, const Environment& environment,
                   const std::string& directory) {
    // env -i starts from an empty environment and -C changes into `directory`; after "--" env
    // still takes the leading NAME=value words as assignments, so the child sees exactly
    // `environment` before `command` runs.
    std::vector<std::string> arguments = {"-i", "-C", directory, "--"};
    for (const auto& [name, value] : environment) arguments.push_back(name + "=" + value);
    arguments.insert(arguments.end(), command.begin(), command.end());
    macos::PreparedCommand prepared{"/usr/bin/env", std::move(arguments), {}};
    auto captured = macos::capture(prepared);
    // A failure to launch becomes status -1 with the error text as standard error, so callers see
    // an ordinary failed run.
    if (!captured) return RunResult{-1, "", captured.error().text()};
    // Follows the shell convention: the exit code on a normal exit, otherwise 128 plus the signal
    // number, so a process killed by signal 9 reports 137.
    const int status = WIFEXITED(captured->status) ? WEXITSTATUS(captured->status) : 128 + WTERMSIG(captured->status);
    return RunResult{status, std::move(captured->standard_output), std::move(captured->standard_error)};
}

Environment environment_here() {
    // Starts from the fixed clean PATH and passes on only these three variables, and only when
    // they are set; everything else in this process's environment is dropped.
    Environment environment{{"PATH", std::string(macos::CLEAN_PATH)}};
    for (const char* name : {"HOME", "TMPDIR", "VESK_SIMULATED_ROOT"})
        if (const char* value = std::getenv(name)) environment.emplace_back(name, value);
    return environment;
}

std::string developer_id(const std::string& root, const std::string& kit) {
    // The expectation records a failure without stopping, so the identity file is still read from
    // whatever the kit directory holds.
    EXPECT_TRUE(signing_kit(kit, root));
    return trimmed(read_file(kit + "/identities/developer-id.sha1"));
}

std::string developer_id(const SimulatedMac& mac, const std::string& kit) { return developer_id(mac.root(), kit); }

namespace {

namespace fs = std::filesystem;

// What a release depends on: the tool, this test binary (the support code that drives the build),
// the stand-ins and fixtures, and the app's inputs, each named by size and modification time.
std::string release_key(bool direct_distribution) {
    // The first line keeps direct and plain releases under different keys even when every input
    // file is the same.
    std::string facts = direct_distribution ? "direct\n" : "plain\n";
    const auto describe = [&facts](const fs::path& path) {
        std::error_code error;
        // Errors go into `error` instead of throwing: a missing or non-regular path counts as size
        // 0, and a failed time lookup yields the minimum time, so a vanished file changes the key
        // rather than aborting it.
        const auto size = fs::is_regular_file(path, error) ? fs::file_size(path, error) : 0;
        const auto changed = fs::last_write_time(path, error).time_since_epoch().count();
        facts += fmt::format("{} {} {}\n", path.string(), size, changed);
    };
    describe(VESK_PACKAGE_BINARY);
    // /proc/self/exe resolves to this test binary, so rebuilding the tests also gives a new key
    // and a new cached release.
    describe(fs::read_symlink("/proc/self/exe"));
    for (const char* tree : {"simulated-mac", "app-inputs"}) {
        std::vector<fs::path> files;
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(fs::path(VESK_SOURCE_DIR) / tree, error);
             it != fs::recursive_directory_iterator(); it.increment(error)) {
            // A __pycache__ directory is neither recorded nor descended into, so interpreter
            // caches do not affect the key.
            if (it->path().filename() == "__pycache__") it.disable_recursion_pending();
            else files.push_back(it->path());
        }
        // Sorting makes the digest independent of the order in which directories are iterated.
        std::sort(files.begin(), files.end());
        for (const fs::path& file : files) describe(file);
    }
    // The first 16 hex digits (64 bits) of the digest of all these facts name the shared release
    // folder.
    return formats::digest::sha256_hex(facts).substr(0, 16);
}

// The built release's record beside its work folder: the bundle (relative to the folder) and the
// values of its Info.plist, one a line.
const std::array<std::string Release::*, 5> RECORDED = {&Release::bundle, &Release::version, &Release::build,
                                                         &Release::commit, &Release::tree};

// Holds an exclusive lock on a file until it ends; other processes of the suite wait for it.
class FileLock {
public:
    // O_CLOEXEC keeps the descriptor out of the children started by std::system, so a build
    // subprocess cannot go on holding the lock after this object ends.
    explicit FileLock(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        EXPECT_GE(fd_, 0) << path << ": " << std::strerror(errno);
        // flock is retried only when a signal interrupts it; any other error ends the loop.
        while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~FileLock() {
        // Closing the descriptor releases the lock; the lock file itself stays for later
        // processes.
        if (fd_ >= 0) ::close(fd_);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_;
};

// Copying "from/." puts the contents of `from`, dotfiles included, directly into `to` rather than
// nesting a folder; -a keeps modes, links and times.
bool copy_tree(const std::string& from, const std::string& to) {
    const std::string command = "cp -a '" + from + "/.' '" + to + "'";
    return std::system(command.c_str()) == 0;
}

const std::string SIGNING_KIT_SCRIPT = std::string(VESK_SOURCE_DIR) + "/simulated-mac/fixtures/signing/make-signing-kit";

// Puts a kit's keychain and anchors into a simulated Mac's ROOT.
bool install_signing_kit(const std::string& kit, const std::string& root) {
    // Success is judged only by the exit status of the script's --install mode.
    const std::string install = "/bin/bash '" + SIGNING_KIT_SCRIPT + "' --install '" + kit + "' '" + root + "'";
    return std::system(install.c_str()) == 0;
}

}  // namespace

std::string shared_fixtures() {
    // The folder sits beside the tool binary, so each build directory keeps its own fixtures; it
    // is created on every call.
    const std::string directory = (fs::path(VESK_PACKAGE_BINARY).parent_path() / "test-fixtures").string();
    fs::create_directories(directory);
    return directory;
}

bool signing_kit(const std::string& out, const std::string& root) {
    // The kit's identities are valid from a day before it is made (its expired ones expired long
    // ago), so one kit of this script made today serves the whole day's suite.
    const std::time_t now = std::time(nullptr);
    // gmtime_r gives the UTC date, so every process of a suite run agrees on the day whatever its
    // local time zone.
    std::tm day{};
    gmtime_r(&now, &day);
    const std::string made_on = fmt::format("{:04}-{:02}-{:02}", day.tm_year + 1900, day.tm_mon + 1, day.tm_mday);
    // Editing the script or crossing UTC midnight changes the digest of the script bytes plus the
    // yyyy-mm-dd day, and with it the kit folder.
    const std::string shared =
        shared_fixtures() + "/signing-kit-" + formats::digest::sha256_hex(read_file(SIGNING_KIT_SCRIPT) + made_on).substr(0, 16);
    {
        FileLock lock(shared + ".lock");
        // The "made" marker is written only after the script succeeds, so a kit left half-made by
        // a failed or killed process is removed and rebuilt by the next holder of the lock.
        if (!fs::exists(shared + "/made")) {
            fs::remove_all(shared);
            fs::create_directories(shared);
            const std::string make = "/bin/bash '" + SIGNING_KIT_SCRIPT + "' '" + shared + "/kit' >/dev/null";
            // The marker is still absent here, so the next caller starts the kit over.
            if (std::system(make.c_str()) != 0) return false;
            write_file(shared + "/made", "");
        }
    }
    fs::create_directories(out);
    // The copy runs after the lock is released; a folder marked made is never rewritten, so
    // concurrent readers see the same kit.
    if (!copy_tree(shared + "/kit", out)) return false;
    // An empty root means the kit is only copied, not installed.
    return root.empty() || install_signing_kit(out, root);
}

Release build_release(const Runner& run, const std::string& root, const Environment& base, const std::string& work,
                      bool direct_distribution) {
    const std::string key = release_key(direct_distribution);
    const std::string name = std::string(direct_distribution ? "direct-release-" : "release-") + key;
    const std::string shared = shared_fixtures() + "/" + name;
    {
        FileLock lock(shared_fixtures() + "/" + name + ".lock");
        // release.txt is the completion marker, written last, so its presence means the shared
        // work folder is whole.
        if (!fs::exists(shared + "/release.txt")) {
            fs::remove_all(shared);
            fs::create_directories(shared + "/work");
            const Release built = build_fresh_release(run, root, base, shared + "/work", direct_distribution);
            // No marker is written on failure, so the next test removes the partial folder and
            // builds again.
            if (built.bundle.empty()) return {};
            std::string record;
            // Writes each of the five fields on its own line in RECORDED's order; the bundle is
            // stored relative to the work folder so every copy can rebase it.
            for (auto field : RECORDED)
                record += (field == &Release::bundle ? fs::relative(built.bundle, shared + "/work").string()
                                                     : built.*field) + "\n";
            write_file(shared + "/release.txt.new", record);
            // The rename makes release.txt appear whole at once, never partly written.
            fs::rename(shared + "/release.txt.new", shared + "/release.txt");
        }
    }
    // Each test gets its own copy, and the keychain that signed it.
    Release release;
    std::istringstream record(read_file(shared + "/release.txt"));
    // Reads the lines back in the same RECORDED order, so this loop and the writing loop must
    // agree.
    for (auto field : RECORDED) std::getline(record, release.*field);
    // Rebases the recorded relative bundle path onto this caller's work folder.
    release.bundle = work + "/" + release.bundle;
    fs::create_directories(work);
    // The copy brings the checkout, target and kit, so each test changes only its own files; a
    // failed copy is recorded but the release is still returned.
    EXPECT_TRUE(copy_tree(shared + "/work", work)) << "could not copy the shared release " << shared;
    EXPECT_TRUE(install_signing_kit(work + "/kit", root));
    // The test that built it has published them already.
    if (!fs::exists(root + "/upstream")) publish_upstream(root);
    return release;
}

Release build_fresh_release(const Runner& run, const std::string& root, const Environment& base,
                            const std::string& work, bool direct_distribution) {
    // Publishes the upstream fixtures into `root` first; build_release depends on this having
    // happened for the test that built.
    publish_upstream(root);
    const std::string checkout = vesk_checkout(work + "/vesk");
    Environment environment = base;
    environment.emplace_back("CARGO_TARGET_DIR", work + "/target");
    // Makes the kit under work/kit and installs it, so the kit travels with the cached work folder
    // that later callers copy.
    const std::string identity = developer_id(root, work + "/kit");
    environment.emplace_back("VESK_MAC_DEVELOPER_ID", identity);
    if (direct_distribution) {
        environment.emplace_back("VESK_MAC_SIGNING_IDENTITY", identity);
        environment.emplace_back("VESK_MAC_PROVISIONING_PROFILE", work + "/kit/profiles/distribution.provisionprofile");
        environment.emplace_back("VESK_MAC_ENTITLEMENTS", work + "/kit/entitlements/app.entitlements");
    }
    const std::string package = VESK_PACKAGE_BINARY;
    // --notices runs before the build; its failure is recorded, but the build is still attempted.
    RunResult notices = run({package, "--notices"}, environment, checkout);
    EXPECT_EQ(notices.status, 0) << notices.describe();
    RunResult built = run({package, "--build", "--release"}, environment, checkout);
    EXPECT_EQ(built.status, 0) << built.describe();
    if (built.status != 0) return {};
    Release release;
    // The build prints the bundle path on standard output; the trailing newline is removed.
    release.bundle = trimmed(built.standard_output);
    auto info = formats::plist::parse(read_file(release.bundle + "/Contents/Info.plist"));
    EXPECT_TRUE(info) << info.error();
    if (!info) return {};
    // Any key that is missing comes back as an empty string.
    release.version = plist_string(*info, "CFBundleShortVersionString");
    release.build = plist_string(*info, "CFBundleVersion");
    release.commit = plist_string(*info, "VeskSourceCommit");
    release.tree = plist_string(*info, "VeskSourceTree");
    return release;
}

// A plain release in the Mac's own work folder, run through that Mac.
Release build_release(const SimulatedMac& mac) { return build_release(runner_of(mac), mac.root(), mac.environment(), mac.work()); }

}  // namespace package::testing
