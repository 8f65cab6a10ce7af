#pragma once
#include <string_view>

// The values a real release and the simulated Mac fill differently. One place per value; the
// build chooses the flavour, the code that reads a value is the same in both.
namespace package::settings {

// Bundle identifiers of the app.
extern const std::string_view STORE_APP_IDENTIFIER;
extern const std::string_view DIRECT_APP_IDENTIFIER;
extern const std::string_view DEBUG_APP_IDENTIFIER;
extern const std::string_view INSTALLER_IDENTIFIER;

// The maker's 10-character Apple team identifier.
extern const std::string_view TEAM_IDENTIFIER;

// The update public key (Base64 of an Ed25519 key).
extern const std::string_view UPDATE_PUBLIC_KEY;

// Which flavour this build carries: "simulated" or "production".
extern const std::string_view FLAVOUR;

// The public host of the release blob store; update feeds live below it.
extern const std::string_view RELEASE_HOST;

// The first 32 bytes of a read-write token of the release store: the hosting company's token
// form, the store's identifier and an underscore.
extern const std::string_view RELEASE_STORE_TOKEN_PREFIX;

// The user-activity type of the app's "new chat" action, declared in its Info.plist.
extern const std::string_view NEW_CHAT_ACTIVITY_TYPE;

}  // namespace package::settings
