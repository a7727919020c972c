#include "kivo_server_plugins/google_docs/plugin.h"

#include "kivo_server_plugins/google_docs/router.h"

namespace kivo::google_docs {

GoogleDocsApiPlugin::GoogleDocsApiPlugin(const kivo_core::ServiceBundle& services)
    : GoogleApiPlugin(services) {
  name = "google_docs";
  version = "0.1.0";
  description = "Google Docs API plugin";
  icon = "//gdocs.png";
  scope = {"openid",
           std::string(google_api::USERINFO_EMAIL_SCOPE),
           std::string(google_api::USERINFO_PROFILE_SCOPE),
           "https://www.googleapis.com/auth/documents",
           "https://www.googleapis.com/auth/drive",
           "https://www.googleapis.com/auth/drive.file"};
}

void GoogleDocsApiPlugin::_set_routes() {
  adopt_routes(kivo::google::GoogleApiRoutes::create<GoogleDocsApiRoutes>(
      context, default_auth_scheme_getter()));
}

}  // namespace kivo::google_docs
