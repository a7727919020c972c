#include "kivo_server_plugins/github_copilot_analytics/routes/copilot.h"

#include "kivo_server_plugins/github_copilot_analytics/services/github_copilot_api.h"

namespace kivo::github_copilot_analytics {

const char* const ADD_USER_DOC =
    "Add users to GitHub Copilot subscription.\n"
    "\n"
    "Args:\n"
    "    request: The add user request\n"
    "    headers: HTTP headers\n"
    "\n"
    "Returns:\n"
    "    Result containing seats_added count";

const char* const REMOVE_USER_DOC =
    "Remove users from GitHub Copilot subscription.\n"
    "\n"
    "Args:\n"
    "    request: The remove user request\n"
    "    headers: HTTP headers\n"
    "\n"
    "Returns:\n"
    "    Result containing seats_cancelled count";

const char* const GET_SEAT_INFO_DOC =
    "Get Copilot seat assignments for an organization.\n"
    "\n"
    "Args:\n"
    "    request: The seat info request (with optional pagination)\n"
    "    headers: HTTP headers\n"
    "\n"
    "Returns:\n"
    "    Dictionary containing seat assignments";

GithubCopilotAnalyticsRoutes::GithubCopilotAnalyticsRoutes(kivo::handler::Router& router,
                                                           AuthAndOrganization get_auth_and_organization,
                                                           std::string base_url)
    : router(&router), get_auth_and_organization(std::move(get_auth_and_organization)), base_url(std::move(base_url)) {}

std::shared_ptr<GithubCopilotAnalyticsRoutes> GithubCopilotAnalyticsRoutes::create(
    kivo::handler::Router& router, AuthAndOrganization get_auth_and_organization, std::string base_url) {
  std::shared_ptr<GithubCopilotAnalyticsRoutes> group(
      new GithubCopilotAnalyticsRoutes(router, std::move(get_auth_and_organization), std::move(base_url)));
  _init_routes(group);
  return group;
}

void GithubCopilotAnalyticsRoutes::_init_routes(const std::shared_ptr<GithubCopilotAnalyticsRoutes>& group) {
  using kivo::handler::make_route_handler;
  group->router->post("/add_user")(make_route_handler(
      "add_user",
      [group](const AddUserRequest& request, const ExposedDefaultHeaders& headers) {
        return group->add_user(request, headers);
      },
      {"request", "headers"}, ADD_USER_DOC));
  group->router->post("/remove_user")(make_route_handler(
      "remove_user",
      [group](const RemoveUserRequest& request, const ExposedDefaultHeaders& headers) {
        return group->remove_user(request, headers);
      },
      {"request", "headers"}, REMOVE_USER_DOC));
  group->router->post("/get_seat_info")(make_route_handler(
      "get_seat_info",
      [group](const SeatInfoRequest& request, const ExposedDefaultHeaders& headers) {
        return group->get_seat_info(request, headers);
      },
      {"request", "headers"}, GET_SEAT_INFO_DOC));
}

boost::json::value GithubCopilotAnalyticsRoutes::add_user(const AddUserRequest& request,
                                                          const ExposedDefaultHeaders& headers) const {
  const auto [auth_scheme, organization] = get_auth_and_organization(headers);
  return GithubCopilotApiService(auth_scheme, base_url).add_users_to_copilot(organization, request.selected_usernames);
}

boost::json::value GithubCopilotAnalyticsRoutes::remove_user(const RemoveUserRequest& request,
                                                             const ExposedDefaultHeaders& headers) const {
  const auto [auth_scheme, organization] = get_auth_and_organization(headers);
  return GithubCopilotApiService(auth_scheme, base_url)
      .remove_users_from_copilot(organization, request.selected_usernames);
}

boost::json::value GithubCopilotAnalyticsRoutes::get_seat_info(const SeatInfoRequest& request,
                                                               const ExposedDefaultHeaders& headers) const {
  const auto [auth_scheme, organization] = get_auth_and_organization(headers);
  return GithubCopilotApiService(auth_scheme, base_url).get_copilot_seats(organization, request.page, request.per_page);
}

}  // namespace kivo::github_copilot_analytics
