#pragma once
// Download of one Drive file: Google Workspace files exported (default format per type), a
// named revision or the file's own media otherwise.
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "kivo_server_plugins/google_drive/requests/download.h"
#include "kivo_server_plugins/google_drive/services/download.h"
#include "kivo_server_plugins/google_drive/services/files.h"

namespace kivo::google_drive::helper {

// Default export format of a Workspace type ("pdf" for the others).
extern const std::map<std::string, std::string, std::less<>>
    GOOGLE_WORKSPACE_FILE_MIMETYPE_EXTENSION;
// MIME type of an export format ("application/pdf" for the others).
extern const std::map<std::string, std::string, std::less<>> EXPORT_EXTENSION_MIMETYPE;

struct DownloadedFile {
  std::string filename;
  std::string mimetype;
  std::string content;
  std::size_t size = 0;  // bytes of content
};

DownloadedFile download_file(const requests::DownloadFileRequest& request,
                             services::GoogleDriveFileService& file_service,
                             services::GoogleDriveDownloadService& download_service);

// The text after the last "." replaced by `extension` (added when there is no ".").
std::string change_filename_extension(std::string_view filename, std::string_view extension);

}  // namespace kivo::google_drive::helper
