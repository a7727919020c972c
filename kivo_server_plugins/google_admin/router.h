#pragma once
// Router of the Google Admin plugin: every admitted caller runs on the service account.
#include <memory>
#include <string>
#include <vector>

#include "kivo_server_plugins/common/helper/header.h"
#include "kivo_server_plugins/handler/header.h"
#include "kivo_server_plugins/handler/router.h"

namespace kivo_core {
class ClientAwareService;
class ConfigService;
class VerifyTokenService;
}  // namespace kivo_core

namespace kivo::google::auth {
class GoogleCredentials;
}

namespace kivo::google_admin {

// Members are set by the constructor and only read afterwards.
class GoogleAdminApiRoutes {
 public:
  // Builds the router and registers POST "/list_groups" on `router`; the route's handler
  // keeps the router alive.
  static std::shared_ptr<GoogleAdminApiRoutes> create(std::vector<std::string> scopes,
                                                      std::shared_ptr<kivo::handler::Router> router,
                                                      std::shared_ptr<const kivo_core::ConfigService> config,
                                                      std::shared_ptr<kivo_core::ClientAwareService> client_aware_service,
                                                      std::shared_ptr<kivo_core::VerifyTokenService> verify_token_service);

  GoogleAdminApiRoutes(std::vector<std::string> scopes, std::shared_ptr<const kivo_core::ConfigService> config,
                       std::shared_ptr<kivo_core::ClientAwareService> client_aware_service,
                       std::shared_ptr<kivo_core::VerifyTokenService> verify_token_service);
  GoogleAdminApiRoutes(const GoogleAdminApiRoutes&) = delete;
  GoogleAdminApiRoutes& operator=(const GoogleAdminApiRoutes&) = delete;

  // A master key (KIVO_WHITELISTED_KEYS) gets the service account at once; any other caller
  // only once HeaderHelper has identified it (its failures end the request). The identity
  // is not used further.
  std::shared_ptr<kivo::google::auth::GoogleCredentials> _get_auth_scheme(
      const kivo::handler::ExposedDefaultHeaders& headers) const;
  // New service-account credentials; the settings are read when tokens are first asked for.
  std::shared_ptr<kivo::google::auth::GoogleCredentials> _get_google_credentials() const;

  const std::vector<std::string> scopes;
  const std::shared_ptr<const kivo_core::ConfigService> config;
  const kivo::common::helper::HeaderHelper header_helper;
};

}  // namespace kivo::google_admin
