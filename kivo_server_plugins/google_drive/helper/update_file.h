#pragma once
#include <boost/json/object.hpp>

#include "kivo_server_plugins/google_drive/requests/files.h"
#include "kivo_server_plugins/google_drive/services/files.h"

namespace kivo::google_drive::helper {

// Metadata (name, description) when given, new content when a file comes.
boost::json::object update_file(const requests::UpdateFileRequest& request,
                                services::GoogleDriveFileService& service);
boost::json::object update_folder(const requests::UpdateFolderRequest& request,
                                  services::GoogleDriveFileService& service);

}  // namespace kivo::google_drive::helper
