#include "kivo_server_plugins/google/routes/user.h"

#include <boost/json/object.hpp>

#include "kivo_server_plugins/google/services/user_info.h"

namespace kivo::google::routes {

namespace {
constexpr const char* kUserinfoDoc =
    "Get user information from Google OAuth2 API.\n\n"
    "            Args:\n"
    "                http_headers: The HTTP headers object.\n"
    "            ";
}  // namespace

GoogleUserRoutes::GoogleUserRoutes(kivo::handler::Router& router, GetAuthScheme get_auth_scheme,
                                   std::shared_ptr<kivo_core::CacheService> cache)
    : cache(std::move(cache)) {
  router.post("/userinfo")(kivo::handler::make_route_handler(
      "userinfo",
      [get_auth_scheme = std::move(get_auth_scheme)](
          const kivo::handler::ExposedDefaultHeaders& http_headers) -> boost::json::object {
        const auto credentials = get_auth_scheme(http_headers);
        services::GoogleUserInfoService service(*credentials);
        return service.get_user_info();
      },
      {"http_headers"}, kUserinfoDoc));
}

}  // namespace kivo::google::routes
