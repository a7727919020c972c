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
#include "platform/office/docx_document.h"

namespace kivo::google_drive::services {
class GoogleDriveFileService;
}

namespace kivo::google_docs::helper {

inline constexpr const char* DOCX_MIME_TYPE =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
inline constexpr const char* UPLOAD_FILE_NAME = "temp_file.docx";

// Markdown updates take memory a multiple of the text: its size and the conversions running
// at once are capped (413 and 503 beyond), from these settings when the plugin starts.
inline constexpr const char* GOOGLE_DOCS_MAX_MARKDOWN_BYTES_SETTING =
    "GOOGLE_DOCS_MAX_MARKDOWN_BYTES";
inline constexpr const char* GOOGLE_DOCS_MAX_MARKDOWN_CONVERSIONS_SETTING =
    "GOOGLE_DOCS_MAX_MARKDOWN_CONVERSIONS";
inline constexpr std::size_t DEFAULT_MAX_MARKDOWN_BYTES = std::size_t{2} << 20;
inline constexpr std::size_t DEFAULT_MAX_MARKDOWN_CONVERSIONS = 2;
void set_markdown_limits(std::size_t max_bytes, std::size_t max_conversions);

// One of the conversions allowed at once, held while it runs; 503 when none is free.
class MarkdownConversionSlot {
 public:
  MarkdownConversionSlot();
  ~MarkdownConversionSlot();
  MarkdownConversionSlot(const MarkdownConversionSlot&) = delete;
  MarkdownConversionSlot& operator=(const MarkdownConversionSlot&) = delete;
};

// The Drive file resource of the updated Doc, as files.update answers it.
boost::json::object update_document_markdown(
    const requests::UpdateDocumentMarkdownRequest& request,
    google_drive::services::GoogleDriveFileService& drive_service);

// The finished .docx of `markdown_content`.
std::string _convert_markdown_to_docx(std::string_view markdown_content);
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
