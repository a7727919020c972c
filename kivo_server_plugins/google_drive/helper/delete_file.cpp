#include "kivo_server_plugins/google_drive/helper/delete_file.h"

#include "kivo_server_plugins/google_drive/helper/params.h"

namespace kivo::google_drive::helper {

boost::json::object delete_file(const requests::DeleteFileRequest& request,
                                services::GoogleDriveFileService& service) {
  return service.delete_file({
      {"fileId", request.id},
      {"supportsAllDrives", or_null(request.supports_all_drives)},
  });
}

}  // namespace kivo::google_drive::helper
