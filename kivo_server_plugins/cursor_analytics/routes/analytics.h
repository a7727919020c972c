#pragma once
// POST "/get_daily_usage" and POST "/get_team_spend": the caller's Cursor credentials, one
// call of the Cursor API, its JSON answer unchanged.
#include <boost/json/value.hpp>

#include "kivo_server_plugins/cursor_analytics/requests/daily_usage.h"
#include "kivo_server_plugins/cursor_analytics/requests/team_spend.h"
#include "kivo_server_plugins/handler/header.h"
#include "kivo_server_plugins/handler/router.h"

namespace kivo::cursor_analytics {

using kivo::handler::ExposedDefaultHeaders;
class CursorAnalyticsRouter;

class CursorAnalyticsRoutes {
 public:
  explicit CursorAnalyticsRoutes(const CursorAnalyticsRouter& router) : router_(router) {}
  static void declare_routes(kivo::handler::RouteTable<CursorAnalyticsRoutes>& routes);

  // The dates go out as epoch milliseconds, converted before any credential is looked at.
  boost::json::value get_daily_usage(const DailyUsageRequest& request,
                                     const ExposedDefaultHeaders& headers) const;
  boost::json::value get_team_spend(const TeamSpendRequest& request,
                                    const ExposedDefaultHeaders& headers) const;

 private:
  const CursorAnalyticsRouter& router_;  // the plugin's, which outlives its routes
};

}  // namespace kivo::cursor_analytics
