#include "kivo_server_plugins/cursor_analytics/router.h"

#include "kivo_server_plugins/cursor_analytics/routes/analytics.h"

namespace kivo::cursor_analytics {

using kivo::handler::ExposedDefaultHeaders;

CursorAnalyticsRouter::CursorAnalyticsRouter(const kivo::common::PluginContext& context,
                                             std::string api_url)
    : context(context),
      api_url(std::move(api_url)),
      on_master_key_(kivo::common::refuse_master_key(INTEGRATION_NAME)) {
  kivo::handler::make_route_group<CursorAnalyticsRoutes>(*context.router, *this);
}

kivo::auth::BasicAuthAuthentication CursorAnalyticsRouter::_get_auth_scheme(
    const ExposedDefaultHeaders& headers) const {
  auto auth_string = context.stored_auth_string(INTEGRATION_NAME, headers, on_master_key_);
  return kivo::auth::BasicAuthAuthentication(std::move(*auth_string));
}

std::string CursorAnalyticsRouter::_get_api_url(const ExposedDefaultHeaders&) const {
  return api_url;
}

}  // namespace kivo::cursor_analytics
