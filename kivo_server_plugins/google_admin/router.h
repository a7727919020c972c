#pragma once
// Router of the Google Admin plugin: every admitted caller runs on the service account.
#include <memory>
#include <string>
#include <vector>

#include "kivo_server_plugins/common/context.h"
#include "kivo_server_plugins/handler/header.h"

namespace kivo::google::auth {
class GoogleCredentials;
}

namespace kivo::google_admin {

// Members are set by the constructor and only read afterwards.
class GoogleAdminApiRoutes {
 public:
  // Registers POST "/list_groups" on the context's router.
  GoogleAdminApiRoutes(const kivo::common::PluginContext& context, std::vector<std::string> scopes);
  GoogleAdminApiRoutes(const GoogleAdminApiRoutes&) = delete;
  GoogleAdminApiRoutes& operator=(const GoogleAdminApiRoutes&) = delete;

  // A master key (KIVO_WHITELISTED_KEYS) gets the service account at once; any other caller
  // only once HeaderHelper has identified it (its failures end the request). The identity
  // is not used further.
  std::shared_ptr<kivo::google::auth::GoogleCredentials> _get_auth_scheme(
      const kivo::handler::ExposedDefaultHeaders& headers) const;
  // New service-account credentials; the settings are read when tokens are first asked for.
  std::shared_ptr<kivo::google::auth::GoogleCredentials> _get_google_credentials() const;

  const kivo::common::PluginContext& context;
  const std::vector<std::string> scopes;
};

}  // namespace kivo::google_admin
