#include "kivo_server_plugins/google_drive/helper/search_file.h"

#include "kivo_server_plugins/google_drive/helper/params.h"

namespace kivo::google_drive::helper {

boost::json::object search_files(const requests::SearchFileRequest& request,
                                 services::GoogleDriveFileService& service) {
  boost::json::value corpora = nullptr;
  if (request.corpora) corpora = requests::to_string(*request.corpora);
  return service.list_files({
      {"pageSize", or_null(request.page_size)},
      {"pageToken", or_null(request.page_token)},
      {"q", or_null(request.query)},
      {"orderBy", or_null(request.order_by)},
      {"corpora", corpora},
      {"driveId", or_null(request.drive_id)},
      {"includeItemsFromAllDrives", or_null(request.include_items_from_all_drives)},
      {"spaces", or_null(request.spaces)},
      {"includePermissionsForView", or_null(request.include_permissions_for_view)},
      {"supportsAllDrives", or_null(request.supports_all_drives)},
      {"includeLabels", or_null(request.include_labels)},
      {"fields", "*"},
  });
}

}  // namespace kivo::google_drive::helper
