#include "kivo_server_plugins/cursor_analytics/router.h"

#include "kivo_server_plugins/cursor_analytics/routes/analytics.h"

namespace kivo::cursor_analytics {

using kivo::handler::ExposedDefaultHeaders;

CursorAnalyticsRouter::CursorAnalyticsRouter(const kivo::common::PluginContext& context,
                                             std::string api_url)
    : context(context), api_url(std::move(api_url)) {
  kivo::handler::make_route_group<CursorAnalyticsRoutes>(*context.router, *this);
}

kivo::auth::BasicAuthAuthentication CursorAnalyticsRouter::_get_auth_scheme(
    const ExposedDefaultHeaders& headers) const {
  const auto integration = context.stored_credential(
      INTEGRATION_NAME, headers, kivo::common::refuse_master_key(INTEGRATION_NAME));
  return kivo::auth::BasicAuthAuthentication(integration->auth_string);
}

std::string CursorAnalyticsRouter::_get_api_url(const ExposedDefaultHeaders&) const {
  return api_url;
}

}  // namespace kivo::cursor_analytics
