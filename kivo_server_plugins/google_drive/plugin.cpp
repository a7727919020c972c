/*
 * Sets up the Drive plugin's identity and OAuth scopes on the Google base class, then builds the
 * Drive routes from the plugin's context and default credentials getter.
 */
#include "kivo_server_plugins/google_drive/plugin.h"

#include "kivo_server_plugins/google_drive/router.h"

namespace kivo::google_drive {

GoogleDriveApiPlugin::GoogleDriveApiPlugin(const kivo_core::ServiceBundle& services)
    : GoogleApiPlugin(services) {
  name = "google_drive";
  version = "0.1.0";
  description = "Google Drive API plugin";
  icon = "//gdrive.png";
  // The file summaries are keyed by account e-mail, which Google's user information leaves out
  // without the e-mail scope.
  scope = {"openid",
           std::string(google_api::USERINFO_EMAIL_SCOPE),
           std::string(google_api::USERINFO_PROFILE_SCOPE),
           "https://www.googleapis.com/auth/drive",
           "https://www.googleapis.com/auth/drive.file",
           "https://www.googleapis.com/auth/drive.metadata.readonly"};
}

void GoogleDriveApiPlugin::_set_routes() {
  adopt_routes(kivo::google::GoogleApiRoutes::create<GoogleDriveApiRoutes>(
      context, default_auth_scheme_getter()));
}

}  // namespace kivo::google_drive
