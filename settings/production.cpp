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
const std::string_view RELEASE_HOST = "veskreleasest0r3.public.blob.vercel-storage.com";
const std::string_view RELEASE_STORE_TOKEN_PREFIX = "vercel_blob_rw_vEskReleaseSt0r3_";

const std::string_view NEW_CHAT_ACTIVITY_TYPE = "app.vesk.mac.new-chat";

}  // namespace package::settings
