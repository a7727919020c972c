#include "kivo_server_plugins/github_copilot_analytics/router.h"

#include "kivo_server_plugins/github_copilot_analytics/routes/copilot.h"

namespace kivo::github_copilot_analytics {

GithubCopilotAnalyticsRouter::GithubCopilotAnalyticsRouter(
    const kivo::common::PluginContext& context, std::string base_url)
    : context(context), base_url(std::move(base_url)) {
  kivo::handler::make_route_group<GithubCopilotAnalyticsRoutes>(*context.router, *this);
}

std::pair<std::shared_ptr<const kivo::auth::BearerTokenAuthentication>, std::string>
GithubCopilotAnalyticsRouter::_get_auth_and_organization(
    const kivo::handler::ExposedDefaultHeaders& headers) const {
  const auto integration = context.stored_credential(
      INTEGRATION_NAME, headers, kivo::common::refuse_master_key(INTEGRATION_NAME));
  return {std::make_shared<const kivo::auth::BearerTokenAuthentication>(integration->auth_string),
          integration->user_identifier};
}

}  // namespace kivo::github_copilot_analytics
