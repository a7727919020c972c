#include "kivo_server_plugins/google_admin/routes/groups.h"

#include <utility>
#include <vector>

#include <boost/json/array.hpp>

#include "kivo_server_plugins/google/auth/auth.h"
#include "kivo_server_plugins/google/response/pagination.h"
#include "kivo_server_plugins/google_admin/helper/list_groups.h"
#include "kivo_server_plugins/google_admin/response/groups.h"
#include "kivo_server_plugins/google_admin/router.h"
#include "kivo_server_plugins/google_admin/services/groups.h"

namespace kivo::google_admin::routes {

namespace json = boost::json;

// What MCP clients see as the tool's description.
constexpr const char* LIST_GROUPS_DOC =
    "List groups in a Google Admin SDK.\n"
    "\n"
    "            Args:\n"
    "                request: The request object.\n"
    "                http_headers: The HTTP headers.\n"
    "\n"
    "            Returns:\n"
    "                The list of groups.\n"
    "            ";

void GoogleAdminGroupsRoutes::declare_routes(
    kivo::handler::RouteTable<GoogleAdminGroupsRoutes>& routes) {
  routes
      .post("/list_groups", "list_groups", LIST_GROUPS_DOC, &GoogleAdminGroupsRoutes::list_groups,
            {"request", "http_headers"})
      .result_type(
          kivo::handler::type_of<
              std::pair<std::vector<response::Group>, kivo::google::response::PaginationMeta>>());
}

kivo::handler::HandlerResult GoogleAdminGroupsRoutes::list_groups(
    const requests::ListGroupsRequest& request,
    const kivo::handler::ExposedDefaultHeaders& http_headers) const {
  const auto auth_scheme = router_._get_auth_scheme(http_headers);
  services::GoogleAdminGroupsService service(*auth_scheme);
  json::object data = helper::list_groups(request, service);
  json::value meta = kivo::google::response::page_meta(data);
  json::value groups = kivo::google::response::page_items(data, "groups");
  return kivo::handler::HandlerResult::pair(std::move(groups), std::move(meta));
}

}  // namespace kivo::google_admin::routes
