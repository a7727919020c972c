#include "kivo_server_plugins/cursor_analytics/router.h"

#include "kivo_server_plugins/common/exception.h"
#include "kivo_server_plugins/cursor_analytics/routes/analytics.h"
#include "kivo_server_plugins/handler/auth/api_key.h"

namespace kivo::cursor_analytics {

using kivo::handler::ExposedDefaultHeaders;

CursorAnalyticsRouter::CursorAnalyticsRouter(
    std::shared_ptr<kivo::handler::Router> router, std::shared_ptr<kivo_core::ClientAwareService> client_aware_service,
    std::shared_ptr<kivo_core::VerifyTokenService> token_service,
    std::shared_ptr<kivo_core::ThirdPartyIntegrationService> third_party_integration_service, std::string api_url)
    : router(std::move(router)),
      header_helper(std::move(client_aware_service), std::move(token_service)),
      third_party_integration_service(std::move(third_party_integration_service)),
      api_url(std::move(api_url)) {
  _init_routes();
}

kivo::auth::BasicAuthAuthentication CursorAnalyticsRouter::_get_auth_scheme(const ExposedDefaultHeaders& headers) const {
  if (kivo::handler::auth::ApiKeyAuthenticationSchema().is_whitelisted(headers.x_api_key)) {
    throw kivo::common::IntegrationDoesNotExistException(INTEGRATION_NAME, "Master key not supported");
  }
  const auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
  const auto integration = third_party_integration_service->get_specific_or_default_integration(
      client.id, user_id, INTEGRATION_NAME, headers.x_kivo_integration);
  if (!integration) {
    throw kivo::common::IntegrationDoesNotExistException(INTEGRATION_NAME,
                                                         headers.x_kivo_integration.value_or("None"));
  }
  return kivo::auth::BasicAuthAuthentication(integration->auth_string);
}

std::string CursorAnalyticsRouter::_get_api_url(const ExposedDefaultHeaders&) const { return api_url; }

void CursorAnalyticsRouter::_init_routes() {
  CursorAnalyticsRoutes::create(
      *router, [this](const ExposedDefaultHeaders& headers) { return _get_auth_scheme(headers); },
      [this](const ExposedDefaultHeaders& headers) { return _get_api_url(headers); });
}

}  // namespace kivo::cursor_analytics
