// Values that match the simulated Mac's fixtures, so pinned inputs and identities verify there.
#include "packaging/settings.hpp"

namespace package::settings {

const std::string_view STORE_APP_IDENTIFIER = "app.vesk.mac";
const std::string_view DIRECT_APP_IDENTIFIER = "app.vesk.mac.direct";
const std::string_view DEBUG_APP_IDENTIFIER = "app.vesk.mac.debug";
const std::string_view INSTALLER_IDENTIFIER = "app.vesk.mac.installer";
const std::string_view TEAM_IDENTIFIER = "SIMTEAM001";
const std::string_view UPDATE_PUBLIC_KEY = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
const std::string_view FLAVOUR = "simulated";
const std::string_view INSTALL_STEP_VARIABLE = "VESK_INSTALL_STEP";
const std::string_view RUNNING_APPLICATIONS_STATE = "/var/lib/vesk-simulated/root/workspace/running-applications.json";
const std::string_view RELEASE_HOST = "simveskstore0001.public.blob.vercel-storage.com";
const std::string_view RELEASE_STORE_TOKEN_PREFIX = "vercel_blob_rw_SimVeskStore0001_";

// The simulated Mac serves upstream files from its state root (tests copy
// simulated-mac/fixtures/upstream there); each digest is that of the fixture file.
#define VESK_UPSTREAM "file:///var/lib/vesk-simulated/root/upstream/"
const PinnedDownload NATIVE_LICENSE_SOURCES[8] = {
    {VESK_UPSTREAM "onnxruntime/7e3a4785aaec23d91ff0a9c3cba66e8d88b9154a/LICENSE",
     "4a5a24b9029863dd0d6404cd0483b9aa67e9bca37523549275117b991614cc8c"},
    {VESK_UPSTREAM "onnxruntime/7e3a4785aaec23d91ff0a9c3cba66e8d88b9154a/ThirdPartyNotices.txt",
     "1c38710eb58e7fa8815bfba9687dbe517217b7cc9344f9ab42ff30c22948a381"},
    {VESK_UPSTREAM "llama.cpp/6187fe5a715e142e9a8f7e214a16df3e2aeb337e/LICENSE",
     "46cf3dc08aefa0d96a9511ead2e89b8415a2c798f25df0271eba5bc0f878b5f3"},
    {VESK_UPSTREAM "ort-artifacts/3aa4b0b403404147aec5c441ecb03d45ac1738c2/LICENSE",
     "1fb1577d111de778b511966cf4d7d14dcb89a64c4d83efba059e5a621936ebe5"},
    {VESK_UPSTREAM "FP16/0058d1088197836fc66a91f140d35ccec74fd6c9/LICENSE",
     "4695c08d87d2179bfcb5baf5ddd38c4c28e577958e541382fd401006e3dd892c"},
    {VESK_UPSTREAM "coremltools/0e5ec1e9d3ee0764a250252166bd883bfd2486cc/LICENSE.txt",
     "ecc08505c712f92a0f7a9312a7a141a317a82a94d3f92d0dcd32427b04325f8f"},
    {VESK_UPSTREAM "coremltools/0e5ec1e9d3ee0764a250252166bd883bfd2486cc/NOTICE.txt",
     "901b7f9f76e0f0ceb97c6eb1fab32f0f9ad10ee5efecb1c69bc79a00fa375e89"},
    {VESK_UPSTREAM "coremltools/0e5ec1e9d3ee0764a250252166bd883bfd2486cc/mlmodel/format/LICENSE.txt",
     "74a9614d5981a7409f884d587980c9ae8057d846a954ba52eabab7065dc9e87d"},
};
// Made by simulated-mac/fixtures/make-sparkle-archive.
const PinnedDownload SPARKLE_ARCHIVE = {VESK_UPSTREAM "sparkle/2.10.0/Sparkle-2.10.0.tar.xz",
                                        "6effaa40c7cc43e7e308eb2373e5dcbebe47123517299aa239924949c5b6fb3c"};
#undef VESK_UPSTREAM

const std::string_view NEW_CHAT_ACTIVITY_TYPE = "app.vesk.mac.new-chat";

}  // namespace package::settings
