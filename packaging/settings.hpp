#pragma once
#include <cstdint>
#include <optional>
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

// The update public key (Base64 of an Ed25519 key); absent in a production build configured without
// one, which then trusts no update.
extern const std::optional<std::string_view> UPDATE_PUBLIC_KEY;

// Which flavour this build carries: "simulated" or "production".
extern const std::string_view FLAVOUR;

// The variable of the installation's step seam for tests; empty where the seam is off.
extern const std::string_view INSTALL_STEP_VARIABLE;

// Where the running applications are read from on a machine without the Mac's workspace; empty
// where the workspace answers.
extern const std::string_view RUNNING_APPLICATIONS_STATE;

// The Applications folder every account of the Mac shares.
extern const std::string_view SHARED_APPLICATIONS;

// The folder of window records a window server without CoreGraphics keeps (one file per owning
// process, valid while that process holds its lock); empty where CoreGraphics answers.
extern const std::string_view WINDOW_SERVER_STATE;

// The public host of the release blob store; update feeds live below it.
extern const std::string_view RELEASE_HOST;

// The first 32 bytes of a read-write token of the release store: the hosting company's token
// form, the store's identifier and an underscore.
extern const std::string_view RELEASE_STORE_TOKEN_PREFIX;

// The product's website, the appcast channel's link.
extern const std::string_view PRODUCT_WEBSITE_URL;

// The release store's upload API (base URL, no trailing slash).
extern const std::string_view BLOB_UPLOAD_ENDPOINT;

// The hosting command-line tool's folder under "Library/Application Support".
extern const std::string_view HOSTING_CLI_FOLDER;

// The hosting API resource that holds the store's read-write token as a project variable:
// "/v1/projects/{project}/env/{variable}?teamId={team}" on the API host.
extern const std::string_view HOSTING_TOKEN_ENDPOINT;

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

// The app's public store page and its device-link rendezvous (scheme and host only), both written
// into the replacement app's Info.plist.
extern const std::string_view STORE_PAGE_URL;
// The app's App Store Connect identifier, which a replacement release's baseline must name.
extern const std::string_view STORE_APP_ID;
extern const std::string_view LINK_RENDEZVOUS_URL;

// The platform's article on customising the notarization workflow, named in the notarization
// record of a direct candidate.
extern const std::string_view NOTARIZATION_WORKFLOW_URL;

// The pinned Intel ONNX Runtime static input: the descriptor file, the archive beside it, and
// the origin the descriptor must name.
struct OrtIntelInput {
    std::string_view descriptor_sha256;
    std::string_view archive_sha256;
    std::uint64_t archive_bytes;  // also the archive's read limit
    std::string_view source_commit;
    std::string_view patch_sha256;
    std::string_view recipe_commit;
};
extern const OrtIntelInput ORT_INTEL_INPUT;

// Cargo source identifiers of the packages a qualified Intel build resolves: the registry of
// ort and ort-sys, and the pinned git source of speakrs.
extern const std::string_view ORT_REGISTRY_SOURCE;
extern const std::string_view SPEAKRS_SOURCE;

// The external producer of the Zadar helper payload, as its inventory must name it: the helper
// and native source checkouts (commit and tree, 40 lowercase hex digits) and the SHA-256 (64
// lowercase hex digits) of the helper checkout's Package.resolved, the supervisor's source, the
// helper entitlements and the helper build script. A pin of all zeros is a placeholder that
// nothing matches.
struct ZadarProducer {
    std::string_view helper_commit;
    std::string_view helper_tree;
    std::string_view helper_lock_sha256;
    std::string_view native_commit;
    std::string_view native_tree;
    std::string_view supervisor_source_sha256;
    std::string_view helper_entitlements_sha256;
    std::string_view native_recipe_sha256;
};
extern const ZadarProducer ZADAR_PRODUCER;

// The model the Zadar payload serves: the SHA-256 of its index and its 40-hex revision.
extern const std::string_view ZADAR_MODEL_INDEX_SHA256;
extern const std::string_view ZADAR_MODEL_REVISION;

// The SHA-256 of each file of the Zadar content catalog, in the catalog's order: the 23 notice
// files, then the 18 resource files. The Package.resolved digest is the helper_lock_sha256 pin.
extern const std::string_view ZADAR_CATALOG_SHA256[41];

// The SHA-256 of the Zadar helper checkout's Package.swift.
extern const std::string_view ZADAR_HELPER_PACKAGE_SHA256;

// The pinned producer of the App Intents probe, one row per stage (in stage order): its source
// commit and tree (40 hex), and the SHA-256 of its static archive, of its Apple static metadata
// file, of its en and es-419 Localizable.strings and of its normalised declaration.
struct ProbeProducerPins {
    std::string_view source_commit;
    std::string_view source_tree;
    std::string_view archive_sha256;
    std::string_view static_metadata_sha256;
    std::string_view en_localizable_sha256;
    std::string_view es_localizable_sha256;
    std::string_view declaration_sha256;
};
extern const ProbeProducerPins PROBE_PRODUCERS[5];

// The probe's ABI header and its en and es-419 AppShortcuts.strings, shared by every stage.
extern const std::string_view PROBE_ABI_HEADER_SHA256;
extern const std::string_view PROBE_EN_APP_SHORTCUTS_SHA256;
extern const std::string_view PROBE_ES_APP_SHORTCUTS_SHA256;

// The repository the probe producer's production receipt must name.
extern const std::string_view PRODUCER_SOURCE_REPOSITORY;

}  // namespace package::settings
