#include "kivo_server_plugins/cursor_analytics/routes/analytics.h"

#include "kivo_server_plugins/cursor_analytics/helper/dates.h"
#include "kivo_server_plugins/cursor_analytics/services/cursor_api.h"

namespace kivo::cursor_analytics {

const char* const GET_DAILY_USAGE_DOC =
    "Get daily usage data from Cursor API.\n"
    "\n"
    "Args:\n"
    "    request: The daily usage request\n"
    "    headers: HTTP headers\n"
    "\n"
    "Returns:\n"
    "    Daily usage data";

const char* const GET_TEAM_SPEND_DOC =
    "Get team spending data from Cursor API.\n"
    "\n"
    "Args:\n"
    "    request: The team spend request\n"
    "    headers: HTTP headers\n"
    "\n"
    "Returns:\n"
    "    Team spending data";

CursorAnalyticsRoutes::CursorAnalyticsRoutes(kivo::handler::Router& router, GetAuthScheme get_auth_scheme,
                                             GetApiUrl get_api_url)
    : router(&router), get_auth_scheme(std::move(get_auth_scheme)), get_api_url(std::move(get_api_url)) {}

std::shared_ptr<CursorAnalyticsRoutes> CursorAnalyticsRoutes::create(kivo::handler::Router& router,
                                                                     GetAuthScheme get_auth_scheme,
                                                                     GetApiUrl get_api_url) {
  std::shared_ptr<CursorAnalyticsRoutes> group(
      new CursorAnalyticsRoutes(router, std::move(get_auth_scheme), std::move(get_api_url)));
  group->router->post("/get_daily_usage")(kivo::handler::make_route_handler(
      "get_daily_usage",
      [group](const DailyUsageRequest& request, const ExposedDefaultHeaders& headers) {
        return group->get_daily_usage(request, headers);
      },
      {"request", "headers"}, GET_DAILY_USAGE_DOC));
  group->router->post("/get_team_spend")(kivo::handler::make_route_handler(
      "get_team_spend",
      [group](const TeamSpendRequest& request, const ExposedDefaultHeaders& headers) {
        return group->get_team_spend(request, headers);
      },
      {"request", "headers"}, GET_TEAM_SPEND_DOC));
  return group;
}

boost::json::value CursorAnalyticsRoutes::get_daily_usage(const DailyUsageRequest& request,
                                                          const ExposedDefaultHeaders& headers) const {
  const std::int64_t start = iso_to_epoch_milliseconds(request.start_date);
  const std::int64_t end = iso_to_epoch_milliseconds(request.end_date);
  const CursorApiService service(get_auth_scheme(headers), get_api_url(headers));
  return service.get_daily_usage_data(start, end);
}

boost::json::value CursorAnalyticsRoutes::get_team_spend(const TeamSpendRequest& request,
                                                         const ExposedDefaultHeaders& headers) const {
  const CursorApiService service(get_auth_scheme(headers), get_api_url(headers));
  return service.get_team_spend(request.search_term, request.sort_by, request.sort_direction, request.page,
                                request.page_size);
}

}  // namespace kivo::cursor_analytics
