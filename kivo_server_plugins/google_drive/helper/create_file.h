#pragma once
#include <boost/json/object.hpp>

#include "kivo_server_plugins/google_drive/requests/files.h"
#include "kivo_server_plugins/google_drive/services/files.h"

namespace kivo::google_drive::helper {

// Uploads the form's file as a new file named after its client file name.
boost::json::object create_file(const requests::CreateFileRequest& request,
                                services::GoogleDriveFileService& service);
boost::json::object create_folder(const requests::CreateFolderRequest& request,
                                  services::GoogleDriveFileService& service);

// The upload of an InputFile: its stream, its content type as received, the resumable flag.
google_api::MediaUpload media_upload_of(const kivo::handler::InputFile& file, bool resumable);

}  // namespace kivo::google_drive::helper
