// POST "/add_user", "/remove_user" and "/get_seat_info": the Copilot seat routes.
#pragma once

#include <boost/json/value.hpp>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "kivo_server_plugins/auth/bearer.h"
#include "kivo_server_plugins/github_copilot_analytics/requests/add_user.h"
#include "kivo_server_plugins/github_copilot_analytics/requests/remove_user.h"
#include "kivo_server_plugins/github_copilot_analytics/requests/seat_info.h"
#include "kivo_server_plugins/handler/header.h"
#include "kivo_server_plugins/handler/router.h"

namespace kivo::github_copilot_analytics {

using kivo::handler::ExposedDefaultHeaders;

// Documentation texts of the handlers, which MCP clients see as the tools' descriptions.
extern const char* const ADD_USER_DOC;
extern const char* const REMOVE_USER_DOC;
extern const char* const GET_SEAT_INFO_DOC;

// Routes for GitHub Copilot Analytics endpoints.
class GithubCopilotAnalyticsRoutes {
 public:
  // The caller's bearer credentials and the organization stored with them.
  using AuthAndOrganization =
      std::function<std::pair<std::shared_ptr<const kivo::auth::BearerTokenAuthentication>, std::string>(
          const ExposedDefaultHeaders&)>;

  // Registers the three handlers on `router`; they keep the group alive, and the route
  // table keeps them. `base_url` is the root of GitHub's REST API.
  static std::shared_ptr<GithubCopilotAnalyticsRoutes> create(kivo::handler::Router& router,
                                                              AuthAndOrganization get_auth_and_organization,
                                                              std::string base_url);

  boost::json::value add_user(const AddUserRequest& request, const ExposedDefaultHeaders& headers) const;
  boost::json::value remove_user(const RemoveUserRequest& request, const ExposedDefaultHeaders& headers) const;
  boost::json::value get_seat_info(const SeatInfoRequest& request, const ExposedDefaultHeaders& headers) const;

  kivo::handler::Router* const router;  // owns the handlers, so outlives the group's use
  const AuthAndOrganization get_auth_and_organization;
  const std::string base_url;

 private:
  GithubCopilotAnalyticsRoutes(kivo::handler::Router& router, AuthAndOrganization get_auth_and_organization,
                               std::string base_url);
  static void _init_routes(const std::shared_ptr<GithubCopilotAnalyticsRoutes>& group);
};

}  // namespace kivo::github_copilot_analytics
