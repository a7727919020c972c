/*
 * Declares the handler class for the permission endpoints. declare_routes is static and only
 * describes them; the handlers run on an object bound to a router, which supplies credentials from
 * each request's headers. That reference is the sole state, and the handlers are const.
 */
#pragma once
// Permission routes: create, list, get, update and delete a file's or folder's permissions.
#include "kivo_server_plugins/google/router.h"
#include "kivo_server_plugins/google_drive/requests/permissions.h"
#include "kivo_server_plugins/handler/header.h"
#include "kivo_server_plugins/handler/result.h"
#include "kivo_server_plugins/handler/router.h"

namespace kivo::google_drive::routes {

using kivo::handler::ExposedDefaultHeaders;
using kivo::handler::HandlerResult;

class GoogleDrivePermissionsRoutes {
 public:
  // Keeps a reference, so the router must outlive this object.
  explicit GoogleDrivePermissionsRoutes(const kivo::google::GoogleApiRoutes& router)
      : router_(router) {}
  static void declare_routes(kivo::handler::RouteTable<GoogleDrivePermissionsRoutes>& routes);

  HandlerResult create_permission(const requests::CreatePermissionRequest& request,
                                  const ExposedDefaultHeaders& http_headers) const;
  // Returns one page as a pair of permissions and paging metadata; the other handlers return a
  // single JSON value.
  HandlerResult list_permissions(const requests::ListPermissionRequest& request,
                                 const ExposedDefaultHeaders& http_headers) const;
  HandlerResult get_permission(const requests::GetPermissionRequest& request,
                               const ExposedDefaultHeaders& http_headers) const;
  HandlerResult update_permission(const requests::UpdatePermissionRequest& request,
                                  const ExposedDefaultHeaders& http_headers) const;
  HandlerResult delete_permission(const requests::DeletePermissionRequest& request,
                                  const ExposedDefaultHeaders& http_headers) const;

 private:
  // Not owned. Being a reference, it is bound once at construction and rules out assigning one
  // object to another.
  const kivo::google::GoogleApiRoutes& router_;
};

}  // namespace kivo::google_drive::routes
