#pragma once
// The explicit arm64 and universal app builds with their slice receipts, the proofs that run a
// built executable for its own account of its source, and the universal installer executable.
#include <atomic>
#include <atomic>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "packaging/macos/build/build_settings.hpp"
#include "packaging/macos/error.hpp"
#include "packaging/macos/host.hpp"

namespace package::macos::app_intents_payload::probe {
struct Prepared;
}  // namespace package::macos::app_intents_payload::probe

namespace package::macos::universal {

// The compiler target triple of an architecture, also the name of its slice build directory.
std::string_view triple(Architecture architecture);

// The record of one slice build, derived from the caller's record.
BuildSettings slice_settings(const BuildSettings& settings, Architecture architecture);

// The tree of HEAD: 40 hex digits as git printed them.
Result<std::string> source_tree(Host& host, const std::string& root);

// Runs a built executable under one architecture with one argument; the JSON it printed.
Result<nlohmann::json> executable_proof(Host& host, const std::string& executable, Architecture architecture,
                                        const std::string& argument);

// The provenance names exactly this clean source, profile and architecture.
Status proof(const nlohmann::json& value, const std::string& commit, const std::string& tree,
             Architecture architecture, bool release);

// The app's executable, under each architecture of its scope, names this source and loads only
// its own runtime library.
Status verify_application(Host& host, const std::string& bundle, bool universal, const std::string& commit,
                          const std::string& tree, bool release);

// The receipt of one built slice: its architecture, executable digest and provenance.
Result<nlohmann::json> slice_receipt(Host& host, const BuildSettings& slice, const std::string& commit,
                                     const std::string& tree);

// Removes a bundle once it is idle; nothing there is nothing to do.
Status retire_bundle(const std::string& bundle);
// Retires every slice's bundle, all of them even after a failure.
Status retire_slices(const std::vector<BuildSettings>& slices);
// Retires a failed bundle and returns the failure, with the clean-up's failure when it has one.
PackageError cleanup_failed_bundle(PackageError error, const std::string& bundle);

// An arm64 build ({"scope": "arm64_candidate", ...}) with the caller's record, or a universal
// one built slice by slice and assembled ({"scope": "universal_replacement", ...}).
Result<nlohmann::json> build_application_with_probe(Host& host, const std::string& root,
                                                    const BuildSettings& settings, bool universal,
                                                    const app_intents_payload::probe::Prepared* probe);

// The installer executable's slices, each of them and the result: executable slices of the
// expected architectures, macOS 14.0 at most, only system libraries.
Status verify_installer_dependencies(const std::string& executable, const std::vector<Architecture>& expected);

// An assembly directory of one build, named by this process's id: removed, and free for the next
// build of this process, when the last owner lets go.
class AssemblyDirectory {
public:
    // Makes `path` new. One of that name that no build of this process holds was left by an earlier
    // process with the same id (pids repeat): it goes first. One this process holds fails.
    static Result<AssemblyDirectory> claim(std::string path, std::atomic<bool>& held);
    ~AssemblyDirectory();
    AssemblyDirectory(AssemblyDirectory&& other) noexcept;
    AssemblyDirectory& operator=(AssemblyDirectory&&) = delete;
    AssemblyDirectory(const AssemblyDirectory&) = delete;
    AssemblyDirectory& operator=(const AssemblyDirectory&) = delete;
    const std::string& path() const { return path_; }

private:
    AssemblyDirectory(std::string path, std::atomic<bool>& held) : path_(std::move(path)), held_(&held) {}
    std::string path_;
    std::atomic<bool>* held_;
};

// The built installer executable and its receipt. The executable lives in the assembly
// directory, which goes when this value does: copy the executable out before.
struct InstallerBuild {
    std::string executable;
    nlohmann::json receipt;
    AssemblyDirectory assembly;
};

// Compiles the tool itself from the exact clean checkout for each architecture of the scope,
// proves each slice and the joined VeskInstaller.
Result<InstallerBuild> build_installer(Host& host, const std::string& root, const std::string& build_directory,
                                       Scope scope);

}  // namespace package::macos::universal
