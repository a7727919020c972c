// Router for GitHub Copilot Analytics API: resolves each request's stored token and
// organization and registers the seat routes.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "kivo_server_plugins/auth/bearer.h"
#include "kivo_server_plugins/common/helper/header.h"
#include "kivo_server_plugins/github_copilot_analytics/constants.h"
#include "kivo_server_plugins/handler/header.h"
#include "kivo_server_plugins/handler/router.h"
#include "platform/kivo_core/integration.h"
#include "platform/kivo_core/users.h"

namespace kivo::github_copilot_analytics {

class GithubCopilotAnalyticsRouter {
 public:
  static constexpr const char* INTEGRATION_NAME = "github_copilot_analytics";

  // Registers the seat routes on `router` before it returns; they call GitHub at `base_url`.
  GithubCopilotAnalyticsRouter(std::shared_ptr<kivo::handler::Router> router,
                               std::shared_ptr<kivo_core::ClientAwareService> client_aware_service,
                               std::shared_ptr<kivo_core::VerifyTokenService> token_service,
                               std::shared_ptr<kivo_core::ThirdPartyIntegrationService> third_party_integration_service,
                               std::string base_url = BASE_API_GITHUB_URL);
  GithubCopilotAnalyticsRouter(const GithubCopilotAnalyticsRouter&) = delete;
  GithubCopilotAnalyticsRouter& operator=(const GithubCopilotAnalyticsRouter&) = delete;

  // Bearer credentials from the stored token and the stored organization, of the
  // integration that x-kivo-integration names, else the caller's default one. A master key
  // is refused before any host service is asked; no such integration (and a master key) is
  // IntegrationDoesNotExistException.
  std::pair<std::shared_ptr<const kivo::auth::BearerTokenAuthentication>, std::string> _get_auth_and_organization(
      const kivo::handler::ExposedDefaultHeaders& headers) const;

  const std::shared_ptr<kivo::handler::Router> router;
  const kivo::common::helper::HeaderHelper header_helper;
  const std::shared_ptr<kivo_core::ThirdPartyIntegrationService> third_party_integration_service;

 private:
  void _init_routes(std::string base_url);
};

}  // namespace kivo::github_copilot_analytics
