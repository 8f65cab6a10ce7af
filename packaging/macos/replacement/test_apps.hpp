#pragma once
#include <string>
#include <string_view>

#include "formats/json.hpp"
#include "formats/plist.hpp"
#include "packaging/macos/error.hpp"
#include "packaging/macos/host.hpp"
#include "packaging/macos/signing/release_manifest.hpp"

// The two development-signed test apps: the credential app (sandbox and one keychain group) and
// the permission app (the replacement's Info.plist with its usage texts). Both are judged by the
// replacement's release checks through a development-channel manifest of their own.
namespace package::macos::test_app {

// The fixture manifest as read.
struct Input {
    replacement::Manifest manifest;
    std::string source_tree;
    std::string output_directory;
    std::string build_directory;
};

// What tells the two apps apart.
enum class Kind { credential, permission };

Status build(Kind kind, Host& host, const std::string& root, const std::string& manifest_path);
Result<std::string> assemble(Kind kind, Host& host, const Input& input, const std::string& binary,
                             const std::string& profile);
Status verify(Kind kind, Host& host, const std::string& bundle, const Input& input, const std::string& scratch);
// The source a binary (or the checkout) reports is the manifest's exact clean commit and tree.
Status provenance(const formats::json::Value& observed, const Input& input);
formats::plist::Dictionary entitlements(Kind kind);
// The profile authorizes the app's application identifier and its keychain group.
Status profile_identity(Kind kind, const formats::plist::Dictionary& profile);

// STORE_APP_IDENTIFIER and the app's suffix.
std::string identifier(Kind kind);
// The app's Info.plist, in its key order.
formats::plist::Dictionary info(Kind kind, const Input& input);

}  // namespace package::macos::test_app

namespace package::macos::credential_fixture {
using test_app::Input;
inline Status build(Host& host, const std::string& root, const std::string& path) {
    return test_app::build(test_app::Kind::credential, host, root, path);
}
inline Result<std::string> assemble(Host& host, const Input& input, const std::string& binary, const std::string& profile) {
    return test_app::assemble(test_app::Kind::credential, host, input, binary, profile);
}
inline Status verify(Host& host, const std::string& bundle, const Input& input, const std::string& scratch) {
    return test_app::verify(test_app::Kind::credential, host, bundle, input, scratch);
}
inline Status provenance(const formats::json::Value& observed, const Input& input) {
    return test_app::provenance(observed, input);
}
inline formats::plist::Dictionary entitlements() { return test_app::entitlements(test_app::Kind::credential); }
inline Status profile_identity(const formats::plist::Dictionary& profile) {
    return test_app::profile_identity(test_app::Kind::credential, profile);
}
}  // namespace package::macos::credential_fixture

namespace package::macos::permission_fixture {
using test_app::Input;
inline Status build(Host& host, const std::string& root, const std::string& path) {
    return test_app::build(test_app::Kind::permission, host, root, path);
}
inline Result<std::string> assemble(Host& host, const Input& input, const std::string& binary, const std::string& profile) {
    return test_app::assemble(test_app::Kind::permission, host, input, binary, profile);
}
inline Status verify(Host& host, const std::string& bundle, const Input& input, const std::string& scratch) {
    return test_app::verify(test_app::Kind::permission, host, bundle, input, scratch);
}
inline Status provenance(const formats::json::Value& observed, const Input& input) {
    return test_app::provenance(observed, input);
}
inline formats::plist::Dictionary entitlements() { return test_app::entitlements(test_app::Kind::permission); }
inline Status profile_identity(const formats::plist::Dictionary& profile) {
    return test_app::profile_identity(test_app::Kind::permission, profile);
}
}  // namespace package::macos::permission_fixture
