#pragma once
// POST "/userinfo": the Larmo profile of the account the request's credentials name.
#include "kivo_server_plugins/handler/header.h"
#include "kivo_server_plugins/handler/router.h"
#include "kivo_server_plugins/larmo/response/user.h"

namespace kivo::larmo {
class LarmoApiRoutes;
}

namespace kivo::larmo::routes {

class LarmoUserRoutes {
 public:
  explicit LarmoUserRoutes(const LarmoApiRoutes& router) : router_(router) {}
  static void declare_routes(kivo::handler::RouteTable<LarmoUserRoutes>& routes);

  response::UserInfo userinfo(const kivo::handler::ExposedDefaultHeaders& http_headers) const;

 private:
  const LarmoApiRoutes& router_;  // the plugin's, which outlives its routes
};

}  // namespace kivo::larmo::routes
