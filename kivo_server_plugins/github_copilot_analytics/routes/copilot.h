// POST "/add_user", "/remove_user" and "/get_seat_info": the Copilot seat routes.
#pragma once

#include <boost/json/value.hpp>

#include "kivo_server_plugins/github_copilot_analytics/requests/add_user.h"
#include "kivo_server_plugins/github_copilot_analytics/requests/remove_user.h"
#include "kivo_server_plugins/github_copilot_analytics/requests/seat_info.h"
#include "kivo_server_plugins/handler/header.h"
#include "kivo_server_plugins/handler/router.h"

namespace kivo::github_copilot_analytics {

using kivo::handler::ExposedDefaultHeaders;
class GithubCopilotAnalyticsRouter;

// Routes for GitHub Copilot Analytics endpoints.
class GithubCopilotAnalyticsRoutes {
 public:
  explicit GithubCopilotAnalyticsRoutes(const GithubCopilotAnalyticsRouter& router)
      : router_(router) {}
  static void declare_routes(kivo::handler::RouteTable<GithubCopilotAnalyticsRoutes>& routes);

  boost::json::value add_user(const AddUserRequest& request,
                              const ExposedDefaultHeaders& headers) const;
  boost::json::value remove_user(const RemoveUserRequest& request,
                                 const ExposedDefaultHeaders& headers) const;
  boost::json::value get_seat_info(const SeatInfoRequest& request,
                                   const ExposedDefaultHeaders& headers) const;

 private:
  const GithubCopilotAnalyticsRouter& router_;  // the plugin's, which outlives its routes
};

}  // namespace kivo::github_copilot_analytics
