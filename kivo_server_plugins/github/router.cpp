/*
 * Wires the GitHub route groups to the context's router and decides which credentials each call
 * uses. The constructor stores its collaborators and then registers the groups, handing most of
 * them a callback into _get_auth_scheme. That callback runs with the headers of the call at hand,
 * so credentials are chosen per request and not at registration.
 */
#include "kivo_server_plugins/github/router.h"

#include "kivo_server_plugins/auth/bearer.h"
#include "kivo_server_plugins/github/routes/admin.h"
#include "kivo_server_plugins/github/routes/issues.h"
#include "kivo_server_plugins/github/routes/metrics.h"
#include "kivo_server_plugins/github/routes/projects.h"
#include "kivo_server_plugins/github/routes/pull_requests.h"
#include "kivo_server_plugins/github/routes/repositories.h"
#include "platform/kivo_core/integration.h"

namespace kivo::github {

GithubApiRoutes::GithubApiRoutes(const kivo::common::PluginContext& context,
                                 GetDefaultAuthScheme get_default_auth_scheme)
    : context(context), get_default_auth_scheme_(std::move(get_default_auth_scheme)) {
  // Runs in the constructor body, after both members are initialized, since registration reads
  // context and the callback later needs get_default_auth_scheme_.
  _init_routes();
}

std::shared_ptr<kivo::auth::AuthenticationScheme> GithubApiRoutes::_get_auth_scheme(
    const kivo::handler::ExposedDefaultHeaders& headers) const {
  const auto integration = context.stored_credential(std::string(INTEGRATION_NAME), headers);
  // An empty result is the master-key case, not a failed lookup: a caller without an integration
  // gets an exception instead.
  if (!integration) return get_default_auth_scheme_();
  // The stored text is the access token itself.
  return std::make_shared<kivo::auth::BearerTokenAuthentication>(integration->auth_string);
}

void GithubApiRoutes::_init_routes() {
  auto& router = *context.router;
  // The lambda captures this, so the object must outlive the routes that hold the callback. The
  // deleted copy operations keep it from being duplicated by accident.
  const routes::GetAuthScheme get_auth_scheme = [this](const auto& headers) {
    return _get_auth_scheme(headers);
  };
  kivo::handler::make_route_group<routes::GithubIssuesRoutes>(router, get_auth_scheme,
                                                              context.cache);
  kivo::handler::make_route_group<routes::GithubRepositoriesRoutes>(router, get_auth_scheme,
                                                                    context.cache);
  kivo::handler::make_route_group<routes::GithubPullRequestsRoutes>(router, get_auth_scheme,
                                                                    context.cache);
  kivo::handler::make_route_group<routes::GithubMetricsRoutes>(router, get_auth_scheme,
                                                               context.cache);
  kivo::handler::make_route_group<routes::GithubProjectsRoutes>(router, get_auth_scheme,
                                                                context.cache);
  // Takes the integration service and settings instead of the callback, because it works on the
  // stored integrations of all users rather than on the caller's credentials.
  kivo::handler::make_route_group<routes::GithubAdminRoutes>(
      router, context.third_party_integration_service, context.config);
}

}  // namespace kivo::github
