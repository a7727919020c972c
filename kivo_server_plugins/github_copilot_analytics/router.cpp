#include "kivo_server_plugins/github_copilot_analytics/router.h"

#include "kivo_server_plugins/common/exception.h"
#include "kivo_server_plugins/github_copilot_analytics/routes/copilot.h"
#include "kivo_server_plugins/handler/auth/api_key.h"

namespace kivo::github_copilot_analytics {

GithubCopilotAnalyticsRouter::GithubCopilotAnalyticsRouter(
    std::shared_ptr<kivo::handler::Router> router, std::shared_ptr<kivo_core::ClientAwareService> client_aware_service,
    std::shared_ptr<kivo_core::VerifyTokenService> token_service,
    std::shared_ptr<kivo_core::ThirdPartyIntegrationService> third_party_integration_service, std::string base_url)
    : router(std::move(router)),
      header_helper(std::move(client_aware_service), std::move(token_service)),
      third_party_integration_service(std::move(third_party_integration_service)) {
  _init_routes(std::move(base_url));
}

std::pair<std::shared_ptr<const kivo::auth::BearerTokenAuthentication>, std::string>
GithubCopilotAnalyticsRouter::_get_auth_and_organization(const kivo::handler::ExposedDefaultHeaders& headers) const {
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
  return {std::make_shared<const kivo::auth::BearerTokenAuthentication>(integration->auth_string),
          integration->user_identifier};
}

void GithubCopilotAnalyticsRouter::_init_routes(std::string base_url) {
  GithubCopilotAnalyticsRoutes::create(
      *router,
      [this](const kivo::handler::ExposedDefaultHeaders& headers) { return _get_auth_and_organization(headers); },
      std::move(base_url));
}

}  // namespace kivo::github_copilot_analytics
