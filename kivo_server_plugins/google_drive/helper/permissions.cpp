#include "kivo_server_plugins/google_drive/helper/permissions.h"

#include <stdexcept>

#include "kivo_server_plugins/common/email.h"
#include "kivo_server_plugins/google_drive/helper/params.h"

namespace kivo::google_drive::helper {

using requests::TypeEnum;

namespace {

boost::json::value role_or_null(const std::optional<requests::RoleEnum>& role) {
  if (!role) return nullptr;
  return boost::json::value(requests::to_string(*role));
}

}  // namespace

std::string get_file_owner_email(services::GoogleDriveFileService& file_service,
                                 const std::string& file_id) {
  const auto file = file_service.get_file({{"fileId", file_id}, {"fields", "owners"}});
  const auto* owners = file.if_contains("owners");
  if (owners != nullptr && owners->is_array() && !owners->get_array().empty()) {
    const auto& first = owners->get_array().front();
    if (first.is_object()) {
      const auto* email = first.get_object().if_contains("emailAddress");
      if (email != nullptr && email->is_string()) return std::string(email->get_string());
    }
  }
  throw std::invalid_argument("File " + file_id +
                              " has no owner with an email address (files on shared drives have "
                              "no owner)");
}

std::optional<bool> get_send_notification_email(const requests::CreatePermissionRequest& request,
                                                const std::string& file_owner_email) {
  if (request.type == TypeEnum::DOMAIN || request.type == TypeEnum::ANYONE) return false;
  const auto owner_domain = kivo::common::extract_domain_from_an_email_address(file_owner_email);
  const auto target_domain =
      kivo::common::extract_domain_from_an_email_address(request.email_address.value_or(""));
  if (owner_domain != target_domain) return true;
  return request.send_notification_email;
}

boost::json::object create_permission(const requests::CreatePermissionRequest& request,
                                      services::GoogleDrivePermissionsService& permission_service,
                                      services::GoogleDriveFileService& file_service) {
  if (request.type != TypeEnum::ANYONE && !non_empty(request.email_address))
    throw std::invalid_argument("Field email_address is required when type is not 'anyone'");

  boost::json::object body;
  body["role"] = requests::to_string(request.role);
  body["type"] = requests::to_string(request.type);
  if (request.type == TypeEnum::USER || request.type == TypeEnum::GROUP)
    body["emailAddress"] = *request.email_address;
  else if (request.type == TypeEnum::DOMAIN)
    body["domain"] = *request.email_address;
  if (request.allow_file_discovery) body["allowFileDiscovery"] = *request.allow_file_discovery;
  if (non_empty(request.view)) body["view"] = *request.view;
  if (non_empty(request.expiration_time)) body["expirationTime"] = *request.expiration_time;

  const std::string owner = get_file_owner_email(file_service, request.file_id);
  const auto notify = get_send_notification_email(request, owner);

  return permission_service.create_permission({
      {"fileId", request.file_id},
      {"body", std::move(body)},
      {"emailMessage", or_null(request.email_message)},
      {"moveToNewOwnersRoot", or_null(request.move_to_new_owners_root)},
      {"sendNotificationEmail", or_null(notify)},
      {"supportsAllDrives", or_null(request.supports_all_drives)},
      {"transferOwnership", or_null(request.transfer_ownership)},
      {"useDomainAdminAccess", or_null(request.use_domain_admin_access)},
      {"fields", "*"},
  });
}

boost::json::object list_permissions(const requests::ListPermissionRequest& request,
                                     services::GoogleDrivePermissionsService& service) {
  return service.list_permissions({
      {"fileId", request.file_id},
      {"includePermissionsForView", or_null(request.include_permissions_for_view)},
      {"pageSize", or_null(request.page_size)},
      {"pageToken", or_null(request.page_token)},
      {"supportsAllDrives", or_null(request.supports_all_drives)},
      {"useDomainAdminAccess", or_null(request.use_domain_admin_access)},
      {"fields", "*"},
  });
}

boost::json::object get_permission(const requests::GetPermissionRequest& request,
                                   services::GoogleDrivePermissionsService& service) {
  return service.get_permission({
      {"fileId", request.file_id},
      {"permissionId", request.permission_id},
      {"supportsAllDrives", or_null(request.supports_all_drives)},
      {"useDomainAdminAccess", or_null(request.use_domain_admin_access)},
      {"fields", "*"},
  });
}

boost::json::object update_permission(const requests::UpdatePermissionRequest& request,
                                      services::GoogleDrivePermissionsService& service) {
  boost::json::object body;
  if (request.role) body["role"] = role_or_null(request.role);
  if (non_empty(request.expiration_time)) body["expirationTime"] = *request.expiration_time;
  return service.update_permission({
      {"fileId", request.file_id},
      {"permissionId", request.permission_id},
      {"body", std::move(body)},
      {"removeExpiration", or_null(request.remove_expiration)},
      {"supportsAllDrives", or_null(request.supports_all_drives)},
      {"transferOwnership", or_null(request.transfer_ownership)},
      {"useDomainAdminAccess", or_null(request.use_domain_admin_access)},
      // Drive's name of the flag.
      {"enforceExpansiveAccess", or_null(request.enforce_expensive_access)},
      {"fields", "*"},
  });
}

boost::json::object delete_permission(const requests::DeletePermissionRequest& request,
                                      services::GoogleDrivePermissionsService& service) {
  return service.delete_permission({
      {"fileId", request.file_id},
      {"permissionId", request.permission_id},
      {"supportsAllDrives", or_null(request.supports_all_drives)},
      {"useDomainAdminAccess", or_null(request.use_domain_admin_access)},
      {"enforceExpansiveAccess", or_null(request.enforce_expensive_access)},
  });
}

}  // namespace kivo::google_drive::helper
