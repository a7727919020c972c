#pragma once
// POST "/list_groups": one page of a user's directory groups.
#include "kivo_server_plugins/google_admin/requests/groups.h"
#include "kivo_server_plugins/handler/header.h"
#include "kivo_server_plugins/handler/result.h"
#include "kivo_server_plugins/handler/router.h"

namespace kivo::google_admin {
class GoogleAdminApiRoutes;
}

namespace kivo::google_admin::routes {

class GoogleAdminGroupsRoutes {
 public:
  explicit GoogleAdminGroupsRoutes(const GoogleAdminApiRoutes& router) : router_(router) {}
  static void declare_routes(kivo::handler::RouteTable<GoogleAdminGroupsRoutes>& routes);

  // Google's items as they came, with the page's metadata; the response wrapper turns their
  // keys to snake_case.
  kivo::handler::HandlerResult list_groups(
      const requests::ListGroupsRequest& request,
      const kivo::handler::ExposedDefaultHeaders& http_headers) const;

 private:
  const GoogleAdminApiRoutes& router_;  // the plugin's, which outlives its routes
};

}  // namespace kivo::google_admin::routes
