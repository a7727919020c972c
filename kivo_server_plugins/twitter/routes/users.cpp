#include "kivo_server_plugins/twitter/routes/users.h"

#include "kivo_server_plugins/twitter/helpers/connect.h"
#include "kivo_server_plugins/twitter/responses.h"

namespace kivo::twitter {

constexpr const char* GET_USERS_DOC =
    "This endpoint returns information about users. Specify users by ID(s) / username(s).\n"
    "\n"
    "Args:\n"
    "    request: The request object.\n"
    "    http_headers (ExposedDefaultHeaders): The HTTP headers.\n"
    "\n"
    "Note:\n"
    "    - Only one of the four fields must be provided to successfully make a request.\n"
    "    - If multiple fields are provided, the request will throw an error.";

void UserRoutes::declare_routes(kivo::handler::RouteTable<UserRoutes>& routes) {
  routes
      .post("/get-users", "get_users", GET_USERS_DOC, &UserRoutes::get_users,
            {"request", "http_headers"})
      .result_type(responses::users_result());
}

boost::json::value UserRoutes::get_users(const GetUsersRequest& request,
                                         const ExposedDefaultHeaders& http_headers) const {
  return kivo::twitter::get_users(get_auth_scheme(http_headers), request);
}

}  // namespace kivo::twitter
