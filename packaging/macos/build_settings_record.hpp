#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "packaging/macos/error.hpp"
#include "packaging/macos/host.hpp"

// BuildSettings, the record of one build's settings: build/build_settings fills it, the command
// owns it and lends it to the steps of every folder, so it stays here in the ground together
// with the types it carries.
namespace package::macos {

// Carried by BuildSettings; signing/signing_input reads and checks it.
// Provisioned signing settings: the certificate SHA-1 (40 upper-case hex digits) and the two
// configured file paths. Nothing here has been read from disk.
struct SigningInput {
    std::string identity;
    std::string profile;
    std::string entitlements;
    bool operator==(const SigningInput&) const = default;
};

}  // namespace package::macos

namespace package::macos::sparkle {

// Carried by BuildSettings; signing/sparkle parses it.
// The validated address of the app's update feed on the release store.
class UpdateFeed {
public:
    // Accepts exactly https://RELEASE_HOST/mac-rust/updates/{channel}/appcast.xml, where the
    // channel is "stable" or "qa-" and 1 to 40 of [0-9a-z-].
    static Result<UpdateFeed> parse(std::string_view text);

    const std::string& url() const { return url_; }
    const std::string& channel() const { return channel_; }
    bool operator==(const UpdateFeed&) const = default;

private:
    UpdateFeed(std::string url, std::string channel) : url_(std::move(url)), channel_(std::move(channel)) {}
    std::string url_;
    std::string channel_;
};

}  // namespace package::macos::sparkle

namespace package::macos {
using sparkle::UpdateFeed;
}  // namespace package::macos

namespace package::macos::update_release {

// Carried by BuildSettings with the update inputs; build/update_inputs reads them.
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

}  // namespace package::macos::update_release

namespace package::macos {

// One app build's settings, made once by the command and lent unchanged to the build steps.
struct BuildSettings {
    std::string target;                     // the build directory
    std::optional<std::string> ort_input;   // qualified Intel descriptor path
    std::optional<SigningInput> signing;    // provisioned signing
    std::optional<std::string> developer_id;  // Developer ID SHA-1, upper case
    std::optional<UpdateFeed> update_feed;  // present exactly with a Developer ID
    update_release::Inputs update_inputs;
    bool release = false;
    bool launch = false;
    bool announce = true;  // prints the bundle's path once it is built
    std::optional<Architecture> architecture;  // absent in every record made here

    // target/macos/{release|debug}/Vesk.app
    std::string destination() const;
    // target/macos/{release|debug}
    std::string bundle_directory() const;
    // macos/{release|debug}, the bundle directory below target
    std::string bundle_folder() const;
};

}  // namespace package::macos
