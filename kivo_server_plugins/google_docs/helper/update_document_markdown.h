#pragma once
// Replaces a Google Doc's whole content with Markdown: the text becomes a Word document
// (1-inch margins, thin borders on every table, the Markdown's links as blue underlined
// hyperlinks, no bookmarks) that Drive imports onto the existing Doc through files.update.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "kivo_server_plugins/google_docs/requests/documents.h"
#include "platform/kivo_core/exceptions.h"
#include "platform/office/docx_document.h"

namespace kivo::google_drive::services {
class GoogleDriveFileService;
}

namespace kivo::google_docs::helper {

inline constexpr const char* DOCX_MIME_TYPE =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
inline constexpr const char* UPLOAD_FILE_NAME = "temp_file.docx";

// Markdown updates take memory a multiple of the text: its size, the nodes it parses into
// (blocks, list items, inline elements: up to a kilobyte each) and the conversions running at
// once are capped (413, 422 and 503 beyond), and so is the memory that the conversions running
// at once are estimated to take together (503), from these settings when the plugin starts.
inline constexpr const char* GOOGLE_DOCS_MAX_MARKDOWN_BYTES_SETTING =
    "GOOGLE_DOCS_MAX_MARKDOWN_BYTES";
inline constexpr const char* GOOGLE_DOCS_MAX_MARKDOWN_NODES_SETTING =
    "GOOGLE_DOCS_MAX_MARKDOWN_NODES";
inline constexpr const char* GOOGLE_DOCS_MAX_MARKDOWN_CONVERSIONS_SETTING =
    "GOOGLE_DOCS_MAX_MARKDOWN_CONVERSIONS";
inline constexpr const char* GOOGLE_DOCS_MAX_MARKDOWN_MEMORY_BYTES_SETTING =
    "GOOGLE_DOCS_MAX_MARKDOWN_MEMORY_BYTES";

struct MarkdownLimits {
  std::size_t max_bytes = std::size_t{2} << 20;
  std::size_t max_nodes = 400'000;
  std::size_t max_conversions = 2;
  std::size_t max_memory_bytes = std::size_t{1} << 30;
};
// std::invalid_argument when the memory cannot hold one conversion of the largest text.
void set_markdown_limits(const MarkdownLimits& limits);
MarkdownLimits markdown_limits();

// The most memory that the conversion of `markdown_bytes` of Markdown takes under `limits`: the
// parser's peak, or a kilobyte per node.
std::size_t markdown_conversion_memory(std::size_t markdown_bytes, const MarkdownLimits& limits);

// A Markdown update that the server cannot take now: 503 with Retry-After.
// Answered 503 with Retry-After.
class MarkdownBusyError : public kivo_core::KivoException, public kivo_core::RetryLater {
 public:
  explicit MarkdownBusyError(std::string message) : KivoException(std::move(message), 503) {}
};

// One of the conversions allowed at once, with the memory that it may take, held while it runs;
// MarkdownBusyError when no conversion is free or the memory of those running leaves too little.
class MarkdownConversionSlot {
 public:
  explicit MarkdownConversionSlot(std::size_t markdown_bytes = 0);
  ~MarkdownConversionSlot();
  MarkdownConversionSlot(const MarkdownConversionSlot&) = delete;
  MarkdownConversionSlot& operator=(const MarkdownConversionSlot&) = delete;

 private:
  std::size_t memory_bytes_ = 0;
};

// The Drive file resource of the updated Doc, as files.update answers it.
boost::json::object update_document_markdown(
    const requests::UpdateDocumentMarkdownRequest& request,
    google_drive::services::GoogleDriveFileService& drive_service);

// The finished .docx of `markdown_content`; 422 past `max_nodes` (the route passes its setting).
std::string _convert_markdown_to_docx(std::string_view markdown_content,
                                      std::size_t max_nodes = MarkdownLimits{}.max_nodes);
// Escaped line breaks ("\" "n") split the text into trimmed lines; a bullet line followed by an
// indented one gets an empty line between them.
std::string _normalize_whitespace(std::string_view content);
void _adjust_document_margins(office::docx::Document& docx_doc);
void _fix_table_borders(office::docx::Document& docx_doc);
void _remove_all_bookmarks(office::docx::Document& document);

// One link written in the Markdown: its whole text (the key), display text and URL.
struct LinkPattern {
  std::string key;
  std::string display_text;
  std::string url;
};
// Markdown links first, then HTML anchors, each in order of first appearance; keys unique.
using LinkPatterns = std::vector<LinkPattern>;

LinkPatterns _extract_link_patterns(std::string_view markdown_content);
// Turns the body paragraphs that show those links into hyperlinks of one look (blue, single
// underline); `markdown_content` is the text the links came from.
void _process_paragraphs(office::docx::Document& docx_doc, const LinkPatterns& link_patterns,
                         std::string_view markdown_content);

}  // namespace kivo::google_docs::helper
