#include "kivo_server_plugins/google_docs/helper/update_document_markdown.h"

#include <utility>

#include "kivo_server_plugins/google_drive/helper/update_file.h"
#include "kivo_server_plugins/google_drive/requests/files.h"
#include "kivo_server_plugins/google_drive/services/files.h"
#include "platform/web/request.h"

namespace kivo::google_docs::helper {

boost::json::object update_document_markdown(
    const requests::UpdateDocumentMarkdownRequest& request,
    google_drive::services::GoogleDriveFileService& drive_service) {
  std::string bytes = _convert_markdown_to_docx(request.markdown_content);
  web::Headers headers{{"content-type", DOCX_MIME_TYPE}};
  google_drive::requests::UpdateFileRequest drive_request;
  drive_request.id = request.document_id;
  drive_request.file = kivo::handler::InputFile(web::UploadedFile::from_memory(
      "file", UPLOAD_FILE_NAME, std::move(bytes), std::move(headers)));
  return google_drive::helper::update_file(drive_request, drive_service);
}

}  // namespace kivo::google_docs::helper
