#pragma once
// Router for Cursor Analytics API: each request's Cursor credentials come from the caller's
// stored integration; master keys are refused, since there is no server-wide Cursor key.
#include <memory>
#include <string>

#include "kivo_server_plugins/auth/basic.h"
#include "kivo_server_plugins/common/helper/header.h"
#include "kivo_server_plugins/handler/header.h"
#include "kivo_server_plugins/handler/router.h"
#include "platform/kivo_core/integration.h"
#include "platform/kivo_core/users.h"

namespace kivo::cursor_analytics {

class CursorAnalyticsRouter {
 public:
  static constexpr const char* INTEGRATION_NAME = "cursor_analytics";
  static constexpr const char* DEFAULT_API_URL = "https://api.cursor.com";

  // Registers POST "/get_daily_usage" and POST "/get_team_spend" on `router` before it returns.
  CursorAnalyticsRouter(std::shared_ptr<kivo::handler::Router> router,
                        std::shared_ptr<kivo_core::ClientAwareService> client_aware_service,
                        std::shared_ptr<kivo_core::VerifyTokenService> token_service,
                        std::shared_ptr<kivo_core::ThirdPartyIntegrationService> third_party_integration_service,
                        std::string api_url = DEFAULT_API_URL);
  CursorAnalyticsRouter(const CursorAnalyticsRouter&) = delete;
  CursorAnalyticsRouter& operator=(const CursorAnalyticsRouter&) = delete;

  // The caller's stored Cursor API key as Basic credentials: the integration x-kivo-integration
  // names, else the caller's default one. A master key is IntegrationDoesNotExistException
  // ("Master key not supported") before any host service is asked; no integration is
  // IntegrationDoesNotExistException naming the requested identifier.
  kivo::auth::BasicAuthAuthentication _get_auth_scheme(const kivo::handler::ExposedDefaultHeaders& headers) const;
  // The configured base URL, whatever the headers.
  std::string _get_api_url(const kivo::handler::ExposedDefaultHeaders& headers) const;

  const std::shared_ptr<kivo::handler::Router> router;
  const kivo::common::helper::HeaderHelper header_helper;
  const std::shared_ptr<kivo_core::ThirdPartyIntegrationService> third_party_integration_service;
  const std::string api_url;

 private:
  void _init_routes();
};

}  // namespace kivo::cursor_analytics
