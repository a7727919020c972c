#pragma once
// POST "/userinfo": the user information of the Google account the request's credentials name.
#include <boost/json/object.hpp>

#include "kivo_server_plugins/handler/header.h"
#include "kivo_server_plugins/handler/router.h"

namespace kivo::google {
class GoogleApiRoutes;
}

namespace kivo::google::routes {

class GoogleUserRoutes {
 public:
  explicit GoogleUserRoutes(const GoogleApiRoutes& router) : router_(router) {}
  // "userinfo" for POST "/userinfo" (replacing an earlier handler).
  static void declare_routes(kivo::handler::RouteTable<GoogleUserRoutes>& routes);

  boost::json::object userinfo(const kivo::handler::ExposedDefaultHeaders& http_headers) const;

 private:
  const GoogleApiRoutes& router_;  // the plugin's, which outlives its routes
};

}  // namespace kivo::google::routes
