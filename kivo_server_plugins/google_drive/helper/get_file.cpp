#include "kivo_server_plugins/google_drive/helper/get_file.h"

#include "kivo_server_plugins/google_drive/helper/params.h"

namespace kivo::google_drive::helper {

boost::json::object get_file(const requests::GetFileRequest& request,
                             services::GoogleDriveFileService& service) {
  return service.get_file({
      {"fileId", request.id},
      {"supportsAllDrives", or_null(request.supports_all_drives)},
      {"includePermissionsForView", or_null(request.include_permissions_for_view)},
      {"includeLabels", or_null(request.include_labels)},
      {"fields", "*"},
  });
}

}  // namespace kivo::google_drive::helper
