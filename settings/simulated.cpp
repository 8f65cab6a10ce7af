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
const std::string_view RELEASE_HOST = "simveskstore0001.public.blob.vercel-storage.com";
const std::string_view RELEASE_STORE_TOKEN_PREFIX = "vercel_blob_rw_SimVeskStore0001_";

const std::string_view NEW_CHAT_ACTIVITY_TYPE = "app.vesk.mac.new-chat";

}  // namespace package::settings
