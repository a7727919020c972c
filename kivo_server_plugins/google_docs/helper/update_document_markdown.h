#pragma once
// Replaces a Google Doc's whole content with Markdown: the text becomes a Word document
// (1-inch margins, thin borders on every table, the Markdown's links as blue underlined
// hyperlinks, no bookmarks) that Drive imports onto the existing Doc through files.update.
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
