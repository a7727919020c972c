#pragma once
// POST "/get_daily_usage" and POST "/get_team_spend": the caller's Cursor credentials, one
// call of the Cursor API, its JSON answer unchanged.
#include <functional>
#include <memory>
#include <string>

#include <boost/json/value.hpp>

#include "kivo_server_plugins/auth/basic.h"
#include "kivo_server_plugins/cursor_analytics/requests/daily_usage.h"
#include "kivo_server_plugins/cursor_analytics/requests/team_spend.h"
#include "kivo_server_plugins/handler/header.h"
#include "kivo_server_plugins/handler/router.h"

namespace kivo::cursor_analytics {

using kivo::handler::ExposedDefaultHeaders;

// Documentation texts of the two handlers, which MCP clients see as tool descriptions.
extern const char* const GET_DAILY_USAGE_DOC;
extern const char* const GET_TEAM_SPEND_DOC;

class CursorAnalyticsRoutes {
 public:
  using GetAuthScheme = std::function<kivo::auth::BasicAuthAuthentication(const ExposedDefaultHeaders&)>;
  using GetApiUrl = std::function<std::string(const ExposedDefaultHeaders&)>;

  // Registers both handlers on `router`; the handlers keep the group alive.
  static std::shared_ptr<CursorAnalyticsRoutes> create(kivo::handler::Router& router, GetAuthScheme get_auth_scheme,
                                                       GetApiUrl get_api_url);

  // The dates go out as epoch milliseconds, converted before any credential is looked at.
  boost::json::value get_daily_usage(const DailyUsageRequest& request, const ExposedDefaultHeaders& headers) const;
  boost::json::value get_team_spend(const TeamSpendRequest& request, const ExposedDefaultHeaders& headers) const;

  kivo::handler::Router* const router;  // owns the handlers, so outlives the group's use
  const GetAuthScheme get_auth_scheme;
  const GetApiUrl get_api_url;

 private:
  CursorAnalyticsRoutes(kivo::handler::Router& router, GetAuthScheme get_auth_scheme, GetApiUrl get_api_url);
};

}  // namespace kivo::cursor_analytics
