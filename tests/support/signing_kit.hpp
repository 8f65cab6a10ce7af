#pragma once
#include <string>

#include "tests/support/temp_dir.hpp"

namespace package::testing {

// The signing fixtures of simulated-mac/fixtures/signing/make-signing-kit, made with real openssl
// (a copy of the suite's kit of the day); the keychain goes into the simulated root of the running
// test (VESK_SIMULATED_ROOT).
class SigningKit {
public:
    SigningKit();
    // Installs the keychain into simulated root `root` instead.
    explicit SigningKit(const std::string& root);
    bool made() const { return made_; }

    // Identities: developer-id, development, expired-developer-id, other-team, mail-only (no code-signing
    // usage), distribution (store app signing), installer (the store installer), expired-installer (its
    // expired twin of the same name), developer-id-installer.
    std::string sha1(const std::string& identity) const;
    // Profiles: distribution, development, expired, wrong-team, wrong-platform, test-apps (the debug app and
    // the test apps), debug-only.
    std::string profile(const std::string& name) const;
    // Entitlements: app, other-team, added-key.
    std::string entitlements(const std::string& name) const;
    const std::string& directory() const { return directory_.path(); }

private:
    TempDir directory_;
    bool made_ = false;
};

// How many "signing-input-" directories the build directory holds.
int signing_scratch_directories(const std::string& target);

}  // namespace package::testing
