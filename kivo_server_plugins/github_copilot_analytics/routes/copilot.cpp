#include "kivo_server_plugins/github_copilot_analytics/routes/copilot.h"

#include "kivo_server_plugins/github_copilot_analytics/responses.h"
#include "kivo_server_plugins/github_copilot_analytics/router.h"
#include "kivo_server_plugins/github_copilot_analytics/services/github_copilot_api.h"

namespace kivo::github_copilot_analytics {

// Documentation texts are what MCP clients see as the tools' descriptions.
constexpr const char* ADD_USER_DOC =
    "Add users to GitHub Copilot subscription.\n"
    "\n"
    "Args:\n"
    "    request: The add user request\n"
    "    headers: HTTP headers\n"
    "\n"
    "Returns:\n"
    "    Result containing seats_added count";

constexpr const char* REMOVE_USER_DOC =
    "Remove users from GitHub Copilot subscription.\n"
    "\n"
    "Args:\n"
    "    request: The remove user request\n"
    "    headers: HTTP headers\n"
    "\n"
    "Returns:\n"
    "    Result containing seats_cancelled count";

constexpr const char* GET_SEAT_INFO_DOC =
    "Get Copilot seat assignments for an organization.\n"
    "\n"
    "Args:\n"
    "    request: The seat info request (with optional pagination)\n"
    "    headers: HTTP headers\n"
    "\n"
    "Returns:\n"
    "    Dictionary containing seat assignments";

void GithubCopilotAnalyticsRoutes::declare_routes(
    kivo::handler::RouteTable<GithubCopilotAnalyticsRoutes>& routes) {
  using Self = GithubCopilotAnalyticsRoutes;
  using kivo::handler::type_of;
  routes.post("/add_user", "add_user", ADD_USER_DOC, &Self::add_user, {"request", "headers"})
      .result_type(type_of<responses::SeatsCreated>());
  routes
      .post("/remove_user", "remove_user", REMOVE_USER_DOC, &Self::remove_user,
            {"request", "headers"})
      .result_type(type_of<responses::SeatsCancelled>());
  routes
      .post("/get_seat_info", "get_seat_info", GET_SEAT_INFO_DOC, &Self::get_seat_info,
            {"request", "headers"})
      .result_type(type_of<responses::CopilotSeats>());
}

boost::json::value GithubCopilotAnalyticsRoutes::add_user(
    const AddUserRequest& request, const ExposedDefaultHeaders& headers) const {
  const auto [auth_scheme, organization] = router_._get_auth_and_organization(headers);
  return GithubCopilotApiService(auth_scheme, router_.base_url)
      .add_users_to_copilot(organization, request.selected_usernames);
}

boost::json::value GithubCopilotAnalyticsRoutes::remove_user(
    const RemoveUserRequest& request, const ExposedDefaultHeaders& headers) const {
  const auto [auth_scheme, organization] = router_._get_auth_and_organization(headers);
  return GithubCopilotApiService(auth_scheme, router_.base_url)
      .remove_users_from_copilot(organization, request.selected_usernames);
}

boost::json::value GithubCopilotAnalyticsRoutes::get_seat_info(
    const SeatInfoRequest& request, const ExposedDefaultHeaders& headers) const {
  const auto [auth_scheme, organization] = router_._get_auth_and_organization(headers);
  return GithubCopilotApiService(auth_scheme, router_.base_url)
      .get_copilot_seats(organization, request.page, request.per_page);
}

}  // namespace kivo::github_copilot_analytics
