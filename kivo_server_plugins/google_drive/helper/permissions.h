#pragma once
// Drive permission operations: one permissions call each; creation first reads the file's
// owner to decide whether Drive sends the notification e-mail.
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "kivo_server_plugins/google_drive/requests/permissions.h"
#include "kivo_server_plugins/google_drive/services/files.h"
#include "kivo_server_plugins/google_drive/services/permissions.h"

namespace kivo::google_drive::helper {

// std::invalid_argument "Field email_address is required when type is not 'anyone'" before any
// Drive call; std::invalid_argument naming the file when it has no owner address (shared
// drives).
boost::json::object create_permission(const requests::CreatePermissionRequest& request,
                                      services::GoogleDrivePermissionsService& permission_service,
                                      services::GoogleDriveFileService& file_service);
boost::json::object list_permissions(const requests::ListPermissionRequest& request,
                                     services::GoogleDrivePermissionsService& service);
boost::json::object get_permission(const requests::GetPermissionRequest& request,
                                   services::GoogleDrivePermissionsService& service);
boost::json::object update_permission(const requests::UpdatePermissionRequest& request,
                                      services::GoogleDrivePermissionsService& service);
boost::json::object delete_permission(const requests::DeletePermissionRequest& request,
                                      services::GoogleDrivePermissionsService& service);

// The first owner's e-mail address (files.get with fields "owners").
std::string get_file_owner_email(services::GoogleDriveFileService& file_service,
                                 const std::string& file_id);
// false for domain and anyone; true when the owner's and the target's domains differ (exact
// text, an absent domain differs from a present one); else the caller's choice (nothing: not
// sent).
std::optional<bool> get_send_notification_email(const requests::CreatePermissionRequest& request,
                                                const std::string& file_owner_email);

}  // namespace kivo::google_drive::helper
