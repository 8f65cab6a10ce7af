// Values of a real release of Vesk.
#include "packaging/settings.hpp"

namespace package::settings {

const std::string_view STORE_APP_IDENTIFIER = "app.vesk.mac";
const std::string_view DIRECT_APP_IDENTIFIER = "app.vesk.mac.direct";
const std::string_view DEBUG_APP_IDENTIFIER = "app.vesk.mac.debug";
const std::string_view INSTALLER_IDENTIFIER = "app.vesk.mac.installer";
const std::string_view TEAM_IDENTIFIER = "VESKTEAM01";
const std::string_view UPDATE_PUBLIC_KEY = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
const std::string_view FLAVOUR = "production";
const std::string_view INSTALL_STEP_VARIABLE = "";
const std::string_view RUNNING_APPLICATIONS_STATE = "";
const std::string_view RELEASE_HOST = "veskreleasest0r3.public.blob.vercel-storage.com";
const std::string_view RELEASE_STORE_TOKEN_PREFIX = "vercel_blob_rw_vEskReleaseSt0r3_";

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

}  // namespace package::settings
