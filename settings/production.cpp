// Values of a real release of Vesk.
#include "packaging/settings.hpp"

namespace package::settings {

const std::string_view STORE_APP_IDENTIFIER = "app.vesk.mac";
const std::string_view DIRECT_APP_IDENTIFIER = "app.vesk.mac.direct";
const std::string_view DEBUG_APP_IDENTIFIER = "app.vesk.mac.debug";
const std::string_view INSTALLER_IDENTIFIER = "app.vesk.mac.installer";
const std::string_view TEAM_IDENTIFIER = "VESKTEAM01";
// The release's own key comes from the build (-DVESK_UPDATE_PUBLIC_KEY, checked when configuring);
// without it the build trusts no key at all rather than a stand-in some signature could satisfy.
#ifdef VESK_UPDATE_PUBLIC_KEY
const std::optional<std::string_view> UPDATE_PUBLIC_KEY = VESK_UPDATE_PUBLIC_KEY;
#else
const std::optional<std::string_view> UPDATE_PUBLIC_KEY = std::nullopt;
#endif
const std::string_view FLAVOUR = "production";
const std::string_view INSTALL_STEP_VARIABLE = "";
const std::string_view RUNNING_APPLICATIONS_STATE = "";
const std::string_view SHARED_APPLICATIONS = "/Applications";
const std::string_view WINDOW_SERVER_STATE = "";
const std::string_view RELEASE_HOST = "veskreleasest0r3.public.blob.vercel-storage.com";
const std::string_view RELEASE_STORE_TOKEN_PREFIX = "vercel_blob_rw_vEskReleaseSt0r3_";
const std::string_view PRODUCT_WEBSITE_URL = "https://vesk.app";
const std::string_view BLOB_UPLOAD_ENDPOINT = "https://blob.vercel-storage.com";
const std::string_view HOSTING_CLI_FOLDER = "com.vercel.cli";
const std::string_view HOSTING_TOKEN_ENDPOINT =
    "https://api.vercel.com/v1/projects/prj_VeskRelease01/env/env_VeskBlobToken1?teamId=team_VeskRelease01";

// Placeholders until a release pins them: the commits (all zeros) and digests (all zeros, which
// no file matches) must be replaced by the reviewed upstream values before a release build.
const PinnedDownload NATIVE_LICENSE_SOURCES[8] = {
    {"https://raw.githubusercontent.com/microsoft/onnxruntime/0000000000000000000000000000000000000000/LICENSE",
     "0000000000000000000000000000000000000000000000000000000000000000"},
    {"https://raw.githubusercontent.com/microsoft/onnxruntime/0000000000000000000000000000000000000000/ThirdPartyNotices.txt",
     "0000000000000000000000000000000000000000000000000000000000000000"},
    {"https://raw.githubusercontent.com/ggml-org/llama.cpp/0000000000000000000000000000000000000000/LICENSE",
     "0000000000000000000000000000000000000000000000000000000000000000"},
    {"https://raw.githubusercontent.com/pykeio/ort-artifacts/0000000000000000000000000000000000000000/LICENSE",
     "0000000000000000000000000000000000000000000000000000000000000000"},
    {"https://raw.githubusercontent.com/Maratyszcza/FP16/0000000000000000000000000000000000000000/LICENSE",
     "0000000000000000000000000000000000000000000000000000000000000000"},
    {"https://raw.githubusercontent.com/apple/coremltools/0000000000000000000000000000000000000000/LICENSE.txt",
     "0000000000000000000000000000000000000000000000000000000000000000"},
    {"https://raw.githubusercontent.com/apple/coremltools/0000000000000000000000000000000000000000/NOTICE.txt",
     "0000000000000000000000000000000000000000000000000000000000000000"},
    {"https://raw.githubusercontent.com/apple/coremltools/0000000000000000000000000000000000000000/mlmodel/format/LICENSE.txt",
     "0000000000000000000000000000000000000000000000000000000000000000"},
};
// The project's public release download; the digest is a placeholder until the archive is pinned.
const PinnedDownload SPARKLE_ARCHIVE = {
    "https://github.com/sparkle-project/Sparkle/releases/download/2.10.0/Sparkle-2.10.0.tar.xz",
    "0000000000000000000000000000000000000000000000000000000000000000"};

const std::string_view NEW_CHAT_ACTIVITY_TYPE = "app.vesk.mac.new-chat";

const std::string_view STORE_PAGE_URL = "https://apps.apple.com/us/app/vesk-private-ai-on-your-mac/id6740000000";
const std::string_view STORE_APP_ID = "6740000000";
const std::string_view LINK_RENDEZVOUS_URL = "https://rendez.vesk.app";
const std::string_view NOTARIZATION_WORKFLOW_URL =
    "https://developer.apple.com/documentation/security/customizing-the-notarization-workflow";

// Placeholders until a release pins the reviewed descriptor and archive: no file has an all-zero
// digest and no archive is empty, so a qualified Intel build refuses until then.
const OrtIntelInput ORT_INTEL_INPUT = {
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0000000000000000000000000000000000000000000000000000000000000000",
    0,
    "0000000000000000000000000000000000000000",
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0000000000000000000000000000000000000000",
};
const std::string_view ORT_REGISTRY_SOURCE = "registry+https://github.com/rust-lang/crates.io-index";
// Placeholder revision until a release pins the reviewed speakrs commit.
const std::string_view SPEAKRS_SOURCE =
    "git+https://git.vesk.invalid/speakrs?rev=0000000000000000000000000000000000000000"
    "#0000000000000000000000000000000000000000";

// Placeholders until the producer is pinned: zeros, which no inventory, file or model matches.
const ZadarProducer ZADAR_PRODUCER = {
    .helper_commit = "0000000000000000000000000000000000000000",
    .helper_tree = "0000000000000000000000000000000000000000",
    .helper_lock_sha256 = "0000000000000000000000000000000000000000000000000000000000000000",
    .native_commit = "0000000000000000000000000000000000000000",
    .native_tree = "0000000000000000000000000000000000000000",
    .supervisor_source_sha256 = "0000000000000000000000000000000000000000000000000000000000000000",
    .helper_entitlements_sha256 = "0000000000000000000000000000000000000000000000000000000000000000",
    .native_recipe_sha256 = "0000000000000000000000000000000000000000000000000000000000000000",
};
const std::string_view ZADAR_MODEL_INDEX_SHA256 = "0000000000000000000000000000000000000000000000000000000000000000";
const std::string_view ZADAR_MODEL_REVISION = "0000000000000000000000000000000000000000";
#define VESK_UNPINNED "0000000000000000000000000000000000000000000000000000000000000000"
const std::string_view ZADAR_CATALOG_SHA256[41] = {
    VESK_UNPINNED, VESK_UNPINNED, VESK_UNPINNED, VESK_UNPINNED, VESK_UNPINNED, VESK_UNPINNED, VESK_UNPINNED, VESK_UNPINNED,
    VESK_UNPINNED, VESK_UNPINNED, VESK_UNPINNED, VESK_UNPINNED, VESK_UNPINNED, VESK_UNPINNED, VESK_UNPINNED, VESK_UNPINNED,
    VESK_UNPINNED, VESK_UNPINNED, VESK_UNPINNED, VESK_UNPINNED, VESK_UNPINNED, VESK_UNPINNED, VESK_UNPINNED, VESK_UNPINNED,
    VESK_UNPINNED, VESK_UNPINNED, VESK_UNPINNED, VESK_UNPINNED, VESK_UNPINNED, VESK_UNPINNED, VESK_UNPINNED, VESK_UNPINNED,
    VESK_UNPINNED, VESK_UNPINNED, VESK_UNPINNED, VESK_UNPINNED, VESK_UNPINNED, VESK_UNPINNED, VESK_UNPINNED, VESK_UNPINNED,
    VESK_UNPINNED,
};
#undef VESK_UNPINNED
const std::string_view ZADAR_HELPER_PACKAGE_SHA256 = "0000000000000000000000000000000000000000000000000000000000000000";

// The probe producer is not pinned for release yet: an all-zero pin never matches (recorded and
// pinned digests of all zeros are refused), so a release cannot carry the probe until it is.
#define VESK_UNPINNED_COMMIT "0000000000000000000000000000000000000000"
#define VESK_UNPINNED_DIGEST "0000000000000000000000000000000000000000000000000000000000000000"
#define VESK_UNPINNED_STAGE                                                                        \
    {VESK_UNPINNED_COMMIT, VESK_UNPINNED_COMMIT, VESK_UNPINNED_DIGEST, VESK_UNPINNED_DIGEST,        \
     VESK_UNPINNED_DIGEST,  VESK_UNPINNED_DIGEST, VESK_UNPINNED_DIGEST}
const ProbeProducerPins PROBE_PRODUCERS[5] = {VESK_UNPINNED_STAGE, VESK_UNPINNED_STAGE, VESK_UNPINNED_STAGE,
                                              VESK_UNPINNED_STAGE, VESK_UNPINNED_STAGE};
const std::string_view PROBE_ABI_HEADER_SHA256 = VESK_UNPINNED_DIGEST;
const std::string_view PROBE_EN_APP_SHORTCUTS_SHA256 = VESK_UNPINNED_DIGEST;
const std::string_view PROBE_ES_APP_SHORTCUTS_SHA256 = VESK_UNPINNED_DIGEST;
#undef VESK_UNPINNED_STAGE
#undef VESK_UNPINNED_DIGEST
#undef VESK_UNPINNED_COMMIT
const std::string_view PRODUCER_SOURCE_REPOSITORY = "unpinned:vesk-intents-bridge";

}  // namespace package::settings
