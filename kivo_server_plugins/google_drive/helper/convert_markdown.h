#pragma once
// A Drive file's content as Markdown: {"filename", "markdown"}.
#include <string>

#include <boost/json/object.hpp>

#include "kivo_server_plugins/google_drive/services/download.h"
#include "kivo_server_plugins/google_drive/services/files.h"
#include "kivo_server_plugins/google_drive/services/markdown_converters/markdown_converter.h"

namespace kivo::google_drive::helper {

// The converter is chosen by the downloaded media type, else the metadata's mimeType.
// NotFoundException "File {id} not found on Google Drive" for Drive's 404; std::invalid_argument
// for an unsupported type, a failed conversion or a download that timed out.
boost::json::object get_markdown_content(services::GoogleDriveFileService& file_service,
                                         services::GoogleDriveDownloadService& download_service,
                                         const services::MarkdownConverterService& convert_service,
                                         const std::string& file_id);

}  // namespace kivo::google_drive::helper
