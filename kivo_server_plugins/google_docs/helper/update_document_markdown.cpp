#include "kivo_server_plugins/google_docs/helper/update_document_markdown.h"

#include <atomic>
#include <string>
#include <utility>

#include "kivo_server_plugins/google_drive/helper/update_file.h"
#include "kivo_server_plugins/google_drive/requests/files.h"
#include "kivo_server_plugins/google_drive/services/files.h"
#include "platform/kivo_core/exceptions.h"
#include "platform/web/request.h"

namespace kivo::google_docs::helper {

namespace {

std::atomic<std::size_t> max_markdown_bytes{DEFAULT_MAX_MARKDOWN_BYTES};
std::atomic<std::size_t> max_markdown_conversions{DEFAULT_MAX_MARKDOWN_CONVERSIONS};
std::atomic<std::size_t> markdown_conversions{0};  // running now, over all callers

}  // namespace

MarkdownConversionSlot::MarkdownConversionSlot() {
  const std::size_t most = max_markdown_conversions.load();
  if (markdown_conversions.fetch_add(1) >= most) {
    markdown_conversions.fetch_sub(1);
    throw kivo_core::KivoException("Server busy: " + std::to_string(most) +
                                       " Markdown conversions are in progress, the most it runs "
                                       "at once; retry later",
                                   503);
  }
}

MarkdownConversionSlot::~MarkdownConversionSlot() { markdown_conversions.fetch_sub(1); }

void set_markdown_limits(std::size_t max_bytes, std::size_t max_conversions) {
  max_markdown_bytes = max_bytes;
  max_markdown_conversions = max_conversions;
}

boost::json::object update_document_markdown(
    const requests::UpdateDocumentMarkdownRequest& request,
    google_drive::services::GoogleDriveFileService& drive_service) {
  const std::size_t most = max_markdown_bytes.load();
  if (request.markdown_content.size() > most) {
    throw kivo_core::KivoException("The Markdown content is larger than " + std::to_string(most) +
                                       " bytes, the most " +
                                       GOOGLE_DOCS_MAX_MARKDOWN_BYTES_SETTING + " allows",
                                   413);
  }
  std::string bytes;
  {
    MarkdownConversionSlot slot;
    bytes = _convert_markdown_to_docx(request.markdown_content);
  }
  web::Headers headers{{"content-type", DOCX_MIME_TYPE}};
  google_drive::requests::UpdateFileRequest drive_request;
  drive_request.id = request.document_id;
  drive_request.file = kivo::handler::InputFile(web::UploadedFile::from_memory(
      "file", UPLOAD_FILE_NAME, std::move(bytes), std::move(headers)));
  return google_drive::helper::update_file(drive_request, drive_service);
}

}  // namespace kivo::google_docs::helper
