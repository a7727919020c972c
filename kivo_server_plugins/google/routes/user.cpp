#include "kivo_server_plugins/google/routes/user.h"

#include "kivo_server_plugins/google/router.h"
#include "kivo_server_plugins/google/services/user_info.h"

namespace kivo::google::routes {

// What MCP clients see as the tool's description.
constexpr const char* USERINFO_DOC =
    "Get user information from Google OAuth2 API.\n\n"
    "            Args:\n"
    "                http_headers: The HTTP headers object.\n"
    "            ";

void GoogleUserRoutes::declare_routes(kivo::handler::RouteTable<GoogleUserRoutes>& routes) {
  routes.post("/userinfo", "userinfo", USERINFO_DOC, &GoogleUserRoutes::userinfo, {"http_headers"});
}

boost::json::object GoogleUserRoutes::userinfo(
    const kivo::handler::ExposedDefaultHeaders& http_headers) const {
  const auto credentials = router_._get_auth_scheme(http_headers);
  services::GoogleUserInfoService service(*credentials);
  return service.get_user_info();
}

}  // namespace kivo::google::routes
