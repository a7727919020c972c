#include "kivo_server_plugins/google_docs/helper/update_document_markdown.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "kivo_server_plugins/google_drive/helper/update_file.h"
#include "kivo_server_plugins/google_drive/requests/files.h"
#include "kivo_server_plugins/google_drive/services/files.h"
#include "platform/kivo_core/exceptions.h"
#include "platform/web/request.h"

namespace kivo::google_docs::helper {

namespace {

// From measured peaks, with a margin: the parser takes up to about 200 bytes per byte of text
// (a paragraph's inline elements are parsed whole before any is written), a node up to a
// kilobyte once written (a list item's paragraph, the parse tree beside it, the saved XML); plus
// the fixed parts of a package and the copies of the text.
constexpr std::size_t PARSER_BYTES_PER_BYTE = 224;
constexpr std::size_t BYTES_PER_NODE = 1024;
constexpr std::size_t FIXED_BYTES = std::size_t{16} << 20;

std::mutex limits_mutex;
MarkdownLimits limits;         // guarded by limits_mutex
std::size_t conversions = 0;   // running now, over all callers; guarded by limits_mutex
std::size_t memory_bytes = 0;  // their estimated memory; guarded by limits_mutex

}  // namespace

std::size_t markdown_conversion_memory(std::size_t markdown_bytes, const MarkdownLimits& limits) {
  // Each node comes from at least one byte.
  return FIXED_BYTES + std::max(PARSER_BYTES_PER_BYTE * markdown_bytes,
                                BYTES_PER_NODE * std::min(markdown_bytes, limits.max_nodes));
}

MarkdownConversionSlot::MarkdownConversionSlot(std::size_t markdown_bytes) {
  const std::lock_guard lock(limits_mutex);
  if (conversions >= limits.max_conversions) {
    throw MarkdownBusyError("Server busy: " + std::to_string(limits.max_conversions) +
                            " Markdown conversions are in progress, the most it runs at once; "
                            "retry later");
  }
  const std::size_t needed = markdown_conversion_memory(markdown_bytes, limits);
  if (memory_bytes + needed > limits.max_memory_bytes) {
    throw MarkdownBusyError(
        "Server busy: the Markdown conversions in progress take the memory that " +
        std::string(GOOGLE_DOCS_MAX_MARKDOWN_MEMORY_BYTES_SETTING) + " allows; retry later");
  }
  ++conversions;
  memory_bytes += needed;
  memory_bytes_ = needed;
}

MarkdownConversionSlot::~MarkdownConversionSlot() {
  const std::lock_guard lock(limits_mutex);
  --conversions;
  memory_bytes -= memory_bytes_;
}

void set_markdown_limits(const MarkdownLimits& new_limits) {
  const std::size_t largest = markdown_conversion_memory(new_limits.max_bytes, new_limits);
  if (new_limits.max_memory_bytes < largest) {
    throw std::invalid_argument(std::string(GOOGLE_DOCS_MAX_MARKDOWN_MEMORY_BYTES_SETTING) +
                                " must be at least " + std::to_string(largest) +
                                ", the memory of one conversion of " +
                                GOOGLE_DOCS_MAX_MARKDOWN_BYTES_SETTING + " bytes");
  }
  const std::lock_guard lock(limits_mutex);
  limits = new_limits;
}

MarkdownLimits markdown_limits() {
  const std::lock_guard lock(limits_mutex);
  return limits;
}

boost::json::object update_document_markdown(
    const requests::UpdateDocumentMarkdownRequest& request,
    google_drive::services::GoogleDriveFileService& drive_service) {
  const std::size_t most = markdown_limits().max_bytes;
  if (request.markdown_content.size() > most) {
    throw kivo_core::KivoException("The Markdown content is larger than " + std::to_string(most) +
                                       " bytes, the most " +
                                       GOOGLE_DOCS_MAX_MARKDOWN_BYTES_SETTING + " allows",
                                   413);
  }
  std::string bytes;
  {
    MarkdownConversionSlot slot(request.markdown_content.size());
    bytes = _convert_markdown_to_docx(request.markdown_content, markdown_limits().max_nodes);
  }
  web::Headers headers{{"content-type", DOCX_MIME_TYPE}};
  google_drive::requests::UpdateFileRequest drive_request;
  drive_request.id = request.document_id;
  drive_request.file = kivo::handler::InputFile(web::UploadedFile::from_memory(
      "file", UPLOAD_FILE_NAME, std::move(bytes), std::move(headers)));
  return google_drive::helper::update_file(drive_request, drive_service);
}

}  // namespace kivo::google_docs::helper
