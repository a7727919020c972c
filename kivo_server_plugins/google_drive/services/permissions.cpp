/*
 * Sends permission operations to Drive through the service object held by the base class. Each
 * method takes the same path: filter_none_params drops the null entries, execute runs the matching
 * method descriptor, and the JSON answer is returned unchanged.
 */
#include "kivo_server_plugins/google_drive/services/permissions.h"

namespace kivo::google_drive::services {

namespace methods = google_api::methods;

GoogleDrivePermissionsService::GoogleDrivePermissionsService(
    const kivo::auth::AuthenticationScheme& credentials)
    : GoogleDriveServiceBase(credentials) {}

boost::json::object GoogleDrivePermissionsService::get_permission(
    const boost::json::object& params) {
  // Filtering first lets a caller pass an optional parameter as null to mean that it is not set.
  // Exceptions from execute are not caught here and reach the caller.
  return service->execute(methods::drive_permissions_get, filter_none_params(params));
}

boost::json::object GoogleDrivePermissionsService::list_permissions(
    const boost::json::object& params) {
  return service->execute(methods::drive_permissions_list, filter_none_params(params));
}

boost::json::object GoogleDrivePermissionsService::create_permission(
    const boost::json::object& params) {
  return service->execute(methods::drive_permissions_create, filter_none_params(params));
}

boost::json::object GoogleDrivePermissionsService::update_permission(
    const boost::json::object& params) {
  return service->execute(methods::drive_permissions_update, filter_none_params(params));
}

boost::json::object GoogleDrivePermissionsService::delete_permission(
    const boost::json::object& params) {
  return service->execute(methods::drive_permissions_delete, filter_none_params(params));
}

}  // namespace kivo::google_drive::services
