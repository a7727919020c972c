#include "kivo_server_plugins/google_admin/routes/groups.h"

#include <utility>
#include <vector>

#include <boost/json/array.hpp>

#include "kivo_server_plugins/google/response/pagination.h"
#include "kivo_server_plugins/google_admin/helper/list_groups.h"
#include "kivo_server_plugins/google_admin/requests/groups.h"
#include "kivo_server_plugins/google_admin/response/groups.h"
#include "kivo_server_plugins/google_admin/services/groups.h"

namespace kivo::google_admin::routes {

namespace json = boost::json;

const char* const LIST_GROUPS_DOC =
    "List groups in a Google Admin SDK.\n"
    "\n"
    "            Args:\n"
    "                request: The request object.\n"
    "                http_headers: The HTTP headers.\n"
    "\n"
    "            Returns:\n"
    "                The list of groups.\n"
    "            ";

GoogleAdminGroupsRoutes::GoogleAdminGroupsRoutes(kivo::handler::Router& router, GetAuthScheme get_auth_scheme) {
  auto handler = kivo::handler::make_route_handler(
      "list_groups",
      [get_auth_scheme = std::move(get_auth_scheme)](
          const requests::ListGroupsRequest& request,
          const kivo::handler::ExposedDefaultHeaders& http_headers) -> kivo::handler::HandlerResult {
        const auto auth_scheme = get_auth_scheme(http_headers);
        services::GoogleAdminGroupsService service(*auth_scheme);
        json::object data = helper::list_groups(request, service);
        json::value meta = kivo::google::response::page_meta(data);
        json::value groups = json::array();
        if (auto* found = data.if_contains("groups")) groups = std::move(*found);
        // Google's items as they came; the response wrapper turns their keys to snake_case.
        return kivo::handler::HandlerResult::pair(std::move(groups), std::move(meta));
      },
      {"request", "http_headers"}, LIST_GROUPS_DOC);
  handler->set_result_type(
      kivo::handler::type_of<std::pair<std::vector<response::Group>, kivo::google::response::PaginationMeta>>());
  router.post("/list_groups")(handler);
}

}  // namespace kivo::google_admin::routes
