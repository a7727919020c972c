// Router for GitHub Copilot Analytics API: resolves each request's stored token and
// organization and registers the seat routes.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "kivo_server_plugins/auth/bearer.h"
#include "kivo_server_plugins/common/context.h"
#include "kivo_server_plugins/handler/header.h"

namespace kivo::github_copilot_analytics {

class GithubCopilotAnalyticsRouter {
 public:
  static constexpr const char* INTEGRATION_NAME = "github_copilot_analytics";

  // Registers the seat routes on the context's router; they call GitHub at `base_url`.
  GithubCopilotAnalyticsRouter(const kivo::common::PluginContext& context, std::string base_url);
  GithubCopilotAnalyticsRouter(const GithubCopilotAnalyticsRouter&) = delete;
  GithubCopilotAnalyticsRouter& operator=(const GithubCopilotAnalyticsRouter&) = delete;

  // Bearer credentials from the stored token and the stored organization, of the
  // integration that x-kivo-integration names, else the caller's default one. A master key
  // is refused before any host service is asked; no such integration (and a master key) is
  // IntegrationDoesNotExistException.
  std::pair<std::shared_ptr<const kivo::auth::BearerTokenAuthentication>, std::string>
  _get_auth_and_organization(const kivo::handler::ExposedDefaultHeaders& headers) const;

  const kivo::common::PluginContext& context;
  const std::string base_url;  // root of GitHub's REST API
};

}  // namespace kivo::github_copilot_analytics
