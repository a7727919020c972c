// The SQL plugin's router: resolves each request's stored connection and
// registers the query route.
#pragma once

#include <memory>
#include <string>

#include "kivo_server_plugins/common/helper/header.h"
#include "kivo_server_plugins/handler/header.h"
#include "kivo_server_plugins/handler/router.h"
#include "platform/kivo_core/integration.h"
#include "platform/kivo_core/users.h"

namespace kivo::sql {

class SqlApiRouter {
 public:
  static constexpr const char* INTEGRATION_NAME = "sql";

  // Registers POST "/query" on `router` before it returns.
  SqlApiRouter(std::shared_ptr<kivo::handler::Router> router,
               std::shared_ptr<kivo_core::ClientAwareService> client_aware_service,
               std::shared_ptr<kivo_core::ThirdPartyIntegrationService> third_party_integration_service,
               std::shared_ptr<kivo_core::VerifyTokenService> token_service);
  SqlApiRouter(const SqlApiRouter&) = delete;
  SqlApiRouter& operator=(const SqlApiRouter&) = delete;

  // The connection URL of the caller's stored connection: the one that
  // x-kivo-integration names, else the caller's default one. Master keys are
  // refused before the host is asked (UnauthorizedException); no such
  // connection is IntegrationDoesNotExistException.
  std::string _get_active_integration(const kivo::handler::ExposedDefaultHeaders& headers) const;

  const std::shared_ptr<kivo::handler::Router> router;
  const std::shared_ptr<kivo_core::ThirdPartyIntegrationService> third_party_integration_service;
  const kivo::common::helper::HeaderHelper header_helper;

 private:
  void _init_routes();
};

}  // namespace kivo::sql
