/*
 * Reads release settings from environment lookups into Inputs, starting from default_inputs and
 * overriding a field only when its variable is set. Each text value must be non-empty printable
 * ASCII without spaces, and notary credentials come either as a key with its id and issuer or as
 * one profile name.
 */
#include "packaging/macos/build/update_inputs.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "packaging/macos/files.hpp"
#include "packaging/settings.hpp"

namespace package::macos::update_release {

namespace {

constexpr std::string_view DEFAULT_ACCOUNT = "vesk-rust-mac-updates";

Result<std::optional<Notary>> notary(const EnvironmentLookup& lookup) {
    const auto key = lookup("VESK_NOTARY_KEY");
    const auto key_id = lookup("VESK_NOTARY_KEY_ID");
    const auto issuer = lookup("VESK_NOTARY_ISSUER");
    const auto profile = lookup("VESK_NOTARY_PROFILE");
    // Two shapes are accepted: all three key variables without a profile, or a profile alone; none
    // at all means no notary, and any other mix, such as a key without an issuer, fails.
    if (key && key_id && issuer && !profile) {
        Notary::Key credentials;
        credentials.key = TRY(configured_path("VESK_NOTARY_KEY", key));
        credentials.key_id = TRY(text("VESK_NOTARY_KEY_ID", *key_id));
        credentials.issuer = TRY(text("VESK_NOTARY_ISSUER", *issuer));
        return Notary{std::move(credentials)};
    }
    if (!key && !key_id && !issuer && profile) return Notary{Notary::Profile{TRY(text("VESK_NOTARY_PROFILE", *profile))}};
    if (!key && !key_id && !issuer && !profile) return std::nullopt;
    return invalid("Set VESK_NOTARY_KEY, VESK_NOTARY_KEY_ID and VESK_NOTARY_ISSUER together, or VESK_NOTARY_PROFILE alone");
}

}  // namespace

std::vector<std::string> Notary::arguments() const {
    // A profile passes only its name; otherwise the variant must hold a Key, given as three flag
    // pairs.
    if (const auto* profile = std::get_if<Profile>(&form)) return {"--keychain-profile", profile->name};
    const auto& credentials = std::get<Key>(form);
    return {"--key", credentials.key, "--key-id", credentials.key_id, "--issuer", credentials.issuer};
}

Inputs Inputs::default_inputs() {
    Inputs defaults;
    defaults.account = std::string(DEFAULT_ACCOUNT);
    // The public key is copied only when the build defines one; otherwise it stays unset.
    if (settings::UPDATE_PUBLIC_KEY) defaults.public_key = std::string(*settings::UPDATE_PUBLIC_KEY);
    return defaults;
}

Result<std::string> trusted_key(std::optional<std::string_view> public_key) {
    if (!public_key)
        return invalid("This release build of package has no update public key; configure it with "
                       "-DVESK_UPDATE_PUBLIC_KEY=<the release's Base64 Ed25519 public key> and build it again");
    return std::string(*public_key);
}

Result<std::string> text(std::string_view name, const std::string& value) {
    // Printable ASCII is UTF-8 already, so the byte range decides both rules.
    const bool printable = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
        // 0x21 to 0x7e excludes space (0x20), control bytes, DEL and every byte of a multibyte
        // UTF-8 sequence, which is at least 0x80.
        return static_cast<unsigned char>(c) >= 0x21 && static_cast<unsigned char>(c) <= 0x7e;
    });
    if (!printable) return invalid(fmt::format("{} must be printable ASCII without spaces", name));
    return value;
}

Result<std::string> store_token(const std::string& token) {
    const std::string_view prefix = settings::RELEASE_STORE_TOKEN_PREFIX;
    // Length must lie in 32 to 200 and the first 32 characters must equal the prefix's first 32;
    // e.g. a 31-character token fails on length alone.
    if (token.size() < 32 || token.size() > 200 || std::string_view(token).substr(0, 32) != prefix.substr(0, 32))
        return invalid("The Blob token does not belong to the release store");
    return token;
}

Result<Inputs> inputs(const EnvironmentLookup& lookup) {
    Inputs result = Inputs::default_inputs();
    result.notary = TRY(notary(lookup));
    if (auto account = lookup("VESK_SPARKLE_ACCOUNT")) result.account = TRY(text("VESK_SPARKLE_ACCOUNT", *account));
    if (auto notes = lookup("VESK_MAC_UPDATE_NOTES"); notes)
        result.notes = TRY(configured_path("VESK_MAC_UPDATE_NOTES", notes));
    if (auto token = lookup("BLOB_READ_WRITE_TOKEN"))
        result.token = TRY(store_token(TRY(text("BLOB_READ_WRITE_TOKEN", *token))));
    // HOME is taken as given, without the printable check.
    result.home = lookup("HOME");
    return result;
}

}  // namespace package::macos::update_release
