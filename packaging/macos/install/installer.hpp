#pragma once
// The release an app must be before it is installed, and the checks that prove a bundle on disk
// is that release: its tree, its signature, its Info.plist values, its architectures, its
// code-directory digest and a fingerprint that must not move while it is checked.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packaging/macos/host.hpp"
#include "packaging/macos/install/install_error.hpp"

namespace package::macos::installer {

// The release identity an app must carry.
struct Expected {
    std::string identifier;
    std::string version;  // CFBundleShortVersionString: 2 to 4 dot-separated digit runs
    std::string build;    // CFBundleVersion: 1 to 4 dot-separated digit runs
    std::string commit;   // VeskSourceCommit: 40 lowercase hex digits
    std::string tree;     // VeskSourceTree: 40 lowercase hex digits
    std::vector<std::string> architectures;  // ["arm64"] or ["arm64", "x86_64"]

    // Checks every field; the identifier is the store app's.
    static Result<Expected> create(std::string version, std::string build, std::string commit, std::string tree,
                                   std::vector<std::string> architectures);
    // The same release under the store or the direct app's identifier, and no other.
    static Result<Expected> with_identifier(Expected expected, std::string identifier);

    bool operator==(const Expected&) const = default;
};

// The one way the installation starts a tool: clean environment, LANG=C.
Installing<std::string> command(Host& host, std::string_view program, std::vector<std::string> arguments,
                                bool capture_stderr);

// Proves the app is the expected release and gives its bundle fingerprint.
Installing<std::string> verify_candidate(Host& host, const std::string& app, const Expected& expected);
// The same for callers that speak PackageError.
Result<std::string> verified_app(Host& host, const std::string& app, const Expected& expected);

// The maker's designated requirement, with the Developer ID marker when that is demanded.
std::string requirement(bool developer_id);
Step signature(Host& host, const std::string& app, bool developer_id);
Step verify_architectures(Host& host, const std::string& app, const std::vector<std::string>& expected);
// Every path of the bundle resolves inside it and is a directory or a regular file.
Step verify_tree(const std::string& path);
// The root and everything below it, breadth first, links listed but not followed.
Result<std::vector<std::string>> entries(const std::string& root);
// The one CDHash of a codesign display, in lower case.
Installing<std::string> digest_output(std::string_view text);
// A missing path or a real directory; a link or anything else is unsafe.
Step no_symlink(const std::string& path);
// The first path of the bundle that carries the download quarantine, links not followed.
Result<std::optional<std::string>> quarantined(const std::string& app);

}  // namespace package::macos::installer
