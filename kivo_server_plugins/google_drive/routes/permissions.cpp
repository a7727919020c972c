/*
 * Serves the endpoints that manage who may access a Drive file or folder. declare_routes registers
 * them; a handler then resolves the caller's credentials through router_, builds a
 * GoogleDrivePermissionsService for that call and leaves the Drive work to the helper of the same
 * name. Services are made afresh for every request, so no credentials carry over from one caller
 * to the next. Exceptions are not caught here and reach the caller.
 */
#include "kivo_server_plugins/google_drive/routes/permissions.h"

#include <utility>

#include "kivo_server_plugins/google/response/pagination.h"
#include "kivo_server_plugins/google_drive/helper/permissions.h"
#include "kivo_server_plugins/google_drive/responses.h"
#include "kivo_server_plugins/google_drive/routes/common.h"

namespace kivo::google_drive::routes {

namespace json = boost::json;
using PermissionsSelf = GoogleDrivePermissionsRoutes;

// The strings "request" and "http_headers" follow the order of the handlers' parameters and must
// change with them. Creating, getting and updating share permission_result, whereas listing
// declares the paged form because its handler returns items together with metadata.
void GoogleDrivePermissionsRoutes::declare_routes(
    kivo::handler::RouteTable<PermissionsSelf>& routes) {
  routes
      .post("/create_permission", "create_permission",
            route_doc("Create a permission for a file or folder in Google Drive."),
            &PermissionsSelf::create_permission, {"request", "http_headers"})
      .result_type(responses::permission_result());
  routes
      .post("/list_permissions", "list_permissions",
            route_doc("List permissions for a file or folder in Google Drive."),
            &PermissionsSelf::list_permissions, {"request", "http_headers"})
      .result_type(responses::permission_page_result());
  routes
      .post("/get_permission", "get_permission",
            route_doc("Get a specific permission for a file or folder in Google Drive."),
            &PermissionsSelf::get_permission, {"request", "http_headers"})
      .result_type(responses::permission_result());
  routes
      .post("/update_permission", "update_permission",
            route_doc("Update a permission for a file or folder in Google Drive."),
            &PermissionsSelf::update_permission, {"request", "http_headers"})
      .result_type(responses::permission_result());
  routes
      .post("/delete_permission", "delete_permission",
            route_doc("Delete a permission from a file or folder in Google Drive."),
            &PermissionsSelf::delete_permission, {"request", "http_headers"})
      .result_type(responses::nothing_result());
}

HandlerResult PermissionsSelf::create_permission(const requests::CreatePermissionRequest& request,
                                                 const ExposedDefaultHeaders& http_headers) const {
  const auto credentials = router_._get_auth_scheme(http_headers);
  services::GoogleDrivePermissionsService permissions(*credentials);
  // The only handler here that needs a second service: the helper also works with the file itself,
  // not just its permissions. Both services are built from the same scheme, so both act for the
  // same caller.
  services::GoogleDriveFileService files(*credentials);
  return json::value(helper::create_permission(request, permissions, files));
}

HandlerResult PermissionsSelf::list_permissions(const requests::ListPermissionRequest& request,
                                                const ExposedDefaultHeaders& http_headers) const {
  const auto credentials = router_._get_auth_scheme(http_headers);
  services::GoogleDrivePermissionsService service(*credentials);
  // One page only, not the whole list; a caller wanting more has to ask again using the metadata
  // returned beside the items.
  json::object answer = helper::list_permissions(request, service);
  json::value meta = kivo::google::response::page_meta(answer);
  json::value items = kivo::google::response::page_items(answer, "permissions");
  // Items come first and metadata second, the same order as in the file search. The key
  // "permissions" above is the name Drive gives the array in its list answer.
  return HandlerResult(std::make_pair(std::move(items), std::move(meta)));
}

HandlerResult PermissionsSelf::get_permission(const requests::GetPermissionRequest& request,
                                              const ExposedDefaultHeaders& http_headers) const {
  const auto credentials = router_._get_auth_scheme(http_headers);
  services::GoogleDrivePermissionsService service(*credentials);
  return json::value(helper::get_permission(request, service));
}

HandlerResult PermissionsSelf::update_permission(const requests::UpdatePermissionRequest& request,
                                                 const ExposedDefaultHeaders& http_headers) const {
  const auto credentials = router_._get_auth_scheme(http_headers);
  services::GoogleDrivePermissionsService service(*credentials);
  return json::value(helper::update_permission(request, service));
}

HandlerResult PermissionsSelf::delete_permission(const requests::DeletePermissionRequest& request,
                                                 const ExposedDefaultHeaders& http_headers) const {
  // Credentials are resolved before anything is sent, so a failure here leaves the permission
  // untouched.
  const auto credentials = router_._get_auth_scheme(http_headers);
  services::GoogleDrivePermissionsService service(*credentials);
  return json::value(helper::delete_permission(request, service));
}

}  // namespace kivo::google_drive::routes
