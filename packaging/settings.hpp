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

// The variable of the installation's step seam for tests; empty where the seam is off.
extern const std::string_view INSTALL_STEP_VARIABLE;

// Where the running applications are read from on a machine without the Mac's workspace; empty
// where the workspace answers.
extern const std::string_view RUNNING_APPLICATIONS_STATE;

// The public host of the release blob store; update feeds live below it.
extern const std::string_view RELEASE_HOST;

// The first 32 bytes of a read-write token of the release store: the hosting company's token
// form, the store's identifier and an underscore.
extern const std::string_view RELEASE_STORE_TOKEN_PREFIX;

// A file fetched from a pinned address and proved by its SHA-256 (64 lowercase hex digits).
struct PinnedDownload {
    std::string_view url;
    std::string_view sha256;
};

// The upstream licence texts of the native components, each at a pinned commit, in the order of
// the native licence table: ONNX Runtime's LICENSE and ThirdPartyNotices.txt (one commit), the
// llama.cpp fork's LICENSE, the ONNX Runtime build artifacts' LICENSE, FP16's LICENSE, and Core
// ML Tools' LICENSE.txt, NOTICE.txt and mlmodel/format/LICENSE.txt (one commit).
extern const PinnedDownload NATIVE_LICENSE_SOURCES[8];

// The update framework's release archive Sparkle-2.10.0.tar.xz.
extern const PinnedDownload SPARKLE_ARCHIVE;

// The user-activity type of the app's "new chat" action, declared in its Info.plist.
extern const std::string_view NEW_CHAT_ACTIVITY_TYPE;

}  // namespace package::settings
