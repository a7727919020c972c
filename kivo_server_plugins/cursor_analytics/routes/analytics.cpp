#include "kivo_server_plugins/cursor_analytics/routes/analytics.h"

#include "kivo_server_plugins/cursor_analytics/helper/dates.h"
#include "kivo_server_plugins/cursor_analytics/responses.h"
#include "kivo_server_plugins/cursor_analytics/router.h"
#include "kivo_server_plugins/cursor_analytics/services/cursor_api.h"

namespace kivo::cursor_analytics {

// Documentation texts are what MCP clients see as the tools' descriptions.
constexpr const char* GET_DAILY_USAGE_DOC =
    "Get daily usage data from Cursor API.\n"
    "\n"
    "Args:\n"
    "    request: The daily usage request\n"
    "    headers: HTTP headers\n"
    "\n"
    "Returns:\n"
    "    Daily usage data";

constexpr const char* GET_TEAM_SPEND_DOC =
    "Get team spending data from Cursor API.\n"
    "\n"
    "Args:\n"
    "    request: The team spend request\n"
    "    headers: HTTP headers\n"
    "\n"
    "Returns:\n"
    "    Team spending data";

void CursorAnalyticsRoutes::declare_routes(
    kivo::handler::RouteTable<CursorAnalyticsRoutes>& routes) {
  routes
      .post("/get_daily_usage", "get_daily_usage", GET_DAILY_USAGE_DOC,
            &CursorAnalyticsRoutes::get_daily_usage, {"request", "headers"})
      .result_type(kivo::handler::type_of<responses::DailyUsageData>());
  routes
      .post("/get_team_spend", "get_team_spend", GET_TEAM_SPEND_DOC,
            &CursorAnalyticsRoutes::get_team_spend, {"request", "headers"})
      .result_type(kivo::handler::type_of<responses::TeamSpend>());
}

boost::json::value CursorAnalyticsRoutes::get_daily_usage(
    const DailyUsageRequest& request, const ExposedDefaultHeaders& headers) const {
  const std::int64_t start = iso_to_epoch_milliseconds(request.start_date);
  const std::int64_t end = iso_to_epoch_milliseconds(request.end_date);
  const CursorApiService service(router_._get_auth_scheme(headers), router_._get_api_url(headers));
  return service.get_daily_usage_data(start, end);
}

boost::json::value CursorAnalyticsRoutes::get_team_spend(
    const TeamSpendRequest& request, const ExposedDefaultHeaders& headers) const {
  const CursorApiService service(router_._get_auth_scheme(headers), router_._get_api_url(headers));
  return service.get_team_spend(request.search_term, request.sort_by, request.sort_direction,
                                request.page, request.page_size);
}

}  // namespace kivo::cursor_analytics
