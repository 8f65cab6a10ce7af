#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "packaging/macos/environment_lookup.hpp"
#include "packaging/macos/error.hpp"
#include "packaging/macos/host.hpp"

namespace package::macos::update_release {

// The credentials handed to notarytool.
struct Notary {
    // A keychain profile saved by `notarytool store-credentials`.
    struct Profile {
        std::string name;
        bool operator==(const Profile&) const = default;
    };
    // An App Store Connect API key file with its key and issuer identifiers.
    struct Key {
        std::string key;
        std::string key_id;
        std::string issuer;
        bool operator==(const Key&) const = default;
    };

    std::variant<Profile, Key> form;

    // "--keychain-profile NAME", or "--key PATH --key-id ID --issuer ISSUER".
    std::vector<std::string> arguments() const;
    bool operator==(const Notary&) const = default;
};

// What cutting and publishing an update needs beyond the build itself.
struct Inputs {
    std::string account;
    std::optional<std::string> public_key;  // absent when the tool was built without one
    std::optional<std::string> notes;
    std::optional<std::string> token;
    std::optional<std::string> home;  // raw, not validated
    std::optional<Notary> notary;

    // The account "vesk-rust-mac-updates", the built-in public key, nothing else.
    static Inputs default_inputs();
    bool operator==(const Inputs&) const = default;
};

// The update public key to embed or check; a build without one refuses before any work.
Result<std::string> trusted_key(std::optional<std::string_view> public_key);

// Reads and validates the publishing variables; the first malformed one fails.
Result<Inputs> inputs(const EnvironmentLookup& lookup);

// The value when it is non-empty printable ASCII without spaces.
Result<std::string> text(std::string_view name, const std::string& value);

// The token when it belongs to the release store.
Result<std::string> store_token(const std::string& token);

// Submits a file to the notary service and waits for its verdict; only "Accepted" passes.
Status submit(Host& host, const std::string& path, const Notary& notary);

// Notarizes the app through `notarization.zip` in `work`, staples it and has Gatekeeper assess it.
// A refused submission leaves the archive behind.
Status notarize(Host& host, const std::string& app, const std::string& work, const Notary& notary);

// Notarizes, staples and assesses a signed disk image.
Status notarize_image(Host& host, const std::string& image, const Notary& notary);

}  // namespace package::macos::update_release
