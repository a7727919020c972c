#pragma once
#include <boost/json/object.hpp>

#include "kivo_server_plugins/google_drive/requests/files.h"
#include "kivo_server_plugins/google_drive/services/files.h"

namespace kivo::google_drive::helper {

// The File resource of the new copy; no body when no name, description or parent is given.
boost::json::object copy_file(const requests::CopyFileRequest& request,
                              services::GoogleDriveFileService& service);

}  // namespace kivo::google_drive::helper
