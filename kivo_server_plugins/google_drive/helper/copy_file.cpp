#include "kivo_server_plugins/google_drive/helper/copy_file.h"

#include "kivo_server_plugins/google_drive/helper/params.h"

namespace kivo::google_drive::helper {

boost::json::object copy_file(const requests::CopyFileRequest& request,
                              services::GoogleDriveFileService& service) {
  boost::json::object metadata;
  if (non_empty(request.name)) metadata["name"] = *request.name;
  if (non_empty(request.description)) metadata["description"] = *request.description;
  if (non_empty(request.parent_folder_id))
    metadata["parents"] = boost::json::array{boost::json::value(*request.parent_folder_id)};
  boost::json::value body = nullptr;
  if (!metadata.empty()) body = std::move(metadata);
  return service.copy_file({
      {"fileId", request.id},
      {"body", body},
      {"keepRevisionForever", or_null(request.keep_revision_forever)},
      {"ignoreDefaultVisibility", or_null(request.ignore_default_visibility)},
      {"ocrLanguage", or_null(request.ocr_language)},
      {"supportsAllDrives", or_null(request.supports_all_drives)},
      {"includePermissionsForView", or_null(request.include_permissions_for_view)},
      {"includeLabels", or_null(request.include_labels)},
      {"fields", "*"},
  });
}

}  // namespace kivo::google_drive::helper
