#pragma once
#include <boost/json/object.hpp>

#include "kivo_server_plugins/google_drive/requests/files.h"
#include "kivo_server_plugins/google_drive/services/files.h"

namespace kivo::google_drive::helper {

// Drive's empty answer, {}.
boost::json::object delete_file(const requests::DeleteFileRequest& request,
                                services::GoogleDriveFileService& service);

}  // namespace kivo::google_drive::helper
