#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "packaging/macos/error.hpp"
#include "packaging/macos/host.hpp"

// The signed store installer package of a "store" release: made in a signing directory of its
// own, proved down to the leaf certificate's SHA-256, and only then linked to its output.
namespace package::macos::store_package {

// Builds `output` (a new "*.pkg") from the signed app with the installer identity whose
// certificate has `installer_sha1`; the signing directory is made in `scratch`.
Status build(Host& host, const std::string& app, const std::string& output, std::string_view installer_sha1,
             const std::string& scratch);

// Runs the program with a clean environment and returns its standard output.
Result<std::string> command(Host& host, std::string program, std::vector<std::string> arguments);

// The quoted name of the one `find-identity` line whose SHA-1 is `sha1`.
Result<std::string> identity_name(std::string_view identities, std::string_view sha1);

// Whether the name is a Mac installer identity of the team.
bool installer_name(std::string_view name);

// The SHA-256 (upper-case hex) of the one searched certificate whose SHA-1 is `sha1`.
Result<std::string> certificate_sha256(Host& host, const std::string& identity, std::string_view sha1,
                                       const std::string& signing_directory);

// The subject lines of `openssl x509 -subject -nameopt sep_multiline` name the identity and team.
Status certificate_subject(std::string_view subject, std::string_view identity);

// The value of an `openssl x509 -fingerprint` answer, upper-case, checked for label and length.
Result<std::string> fingerprint(std::string_view output, std::string_view label, std::size_t digits);

// Proves a `pkgutil --check-signature` report: trusted, leaf named `identity` with `sha256`.
Status package_signature(std::string_view report, std::string_view identity, std::string_view sha256);

// Owns the signing directory and removes it, with everything in it, when dropped.
class Scratch {
public:
    explicit Scratch(std::string path) : path_(std::move(path)) {}
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace package::macos::store_package
