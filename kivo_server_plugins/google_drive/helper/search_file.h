#pragma once
#include <boost/json/object.hpp>

#include "kivo_server_plugins/google_drive/requests/files.h"
#include "kivo_server_plugins/google_drive/services/files.h"

namespace kivo::google_drive::helper {

// One files.list page as Drive answers it (nextPageToken included).
boost::json::object search_files(const requests::SearchFileRequest& request,
                                 services::GoogleDriveFileService& service);

}  // namespace kivo::google_drive::helper
