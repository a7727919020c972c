#pragma once
#include <boost/json/object.hpp>

#include "kivo_server_plugins/google_drive/requests/files.h"
#include "kivo_server_plugins/google_drive/services/files.h"

namespace kivo::google_drive::helper {

// The File resource, every member.
boost::json::object get_file(const requests::GetFileRequest& request,
                             services::GoogleDriveFileService& service);

}  // namespace kivo::google_drive::helper
