// The conversion step of the Markdown update: Markdown to a finished .docx, in memory.
#include <malloc.h>

#include <map>
#include <string>

#include "kivo_server_plugins/google_docs/helper/markdown_scanners.h"
#include "kivo_server_plugins/google_docs/helper/update_document_markdown.h"
#include "platform/office/markdown_docx.h"

namespace kivo::google_docs::helper {

namespace docx = office::docx;

namespace {

// A conversion takes a few hundred times its text at its peak; past this size the heap it freed
// goes back to the system instead of staying with the process.
constexpr std::size_t TRIM_AFTER_BYTES = std::size_t{64} << 10;

}  // namespace

std::string _convert_markdown_to_docx(std::string_view markdown_content, std::size_t max_nodes) {
  // Refused or not, a large conversion gives its heap back.
  struct Trim {
    bool large;
    ~Trim() {
      if (large) malloc_trim(0);
    }
  } trim{markdown_content.size() >= TRIM_AFTER_BYTES};
  // Everything happens in memory: no working files.
  docx::Document docx_doc = [&] {
    try {
      return office::markdown_to_docx(_normalize_whitespace(markdown_content), max_nodes);
    } catch (const office::TooManyNodesError&) {
      throw kivo_core::KivoException("The Markdown content makes more than " +
                                         std::to_string(max_nodes) +
                                         " blocks, list items and inline elements, the most " +
                                         GOOGLE_DOCS_MAX_MARKDOWN_NODES_SETTING + " allows",
                                     422);
    }
  }();
  _adjust_document_margins(docx_doc);
  _fix_table_borders(docx_doc);
  const LinkPatterns link_patterns = _extract_link_patterns(markdown_content);
  _process_paragraphs(docx_doc, link_patterns, markdown_content);
  _remove_all_bookmarks(docx_doc);
  return docx_doc.save();
}

std::string _normalize_whitespace(std::string_view content) {
  std::string joined;
  joined.reserve(content.size() + 8);
  std::size_t start = 0;
  bool first = true;
  const auto append = [&](std::string_view element) {
    if (!first) joined += '\n';
    joined.append(element);
    first = false;
  };
  while (true) {
    const std::size_t end = content.find("\\n", start);
    const std::string_view segment =
        scan::strip(content.substr(start, end == std::string_view::npos ? end : end - start));
    append(segment);
    if (!(segment.starts_with('|') && segment.ends_with('|'))) append("\n");
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  return scan::separate_nested_bullets(joined);
}

void _adjust_document_margins(docx::Document& docx_doc) {
  constexpr int INCH = docx::TWIPS_PER_INCH;
  for (auto section : docx_doc.sections()) docx::set_page_margins(section, INCH, INCH, INCH, INCH);
}

void _fix_table_borders(docx::Document& docx_doc) {
  for (auto table : docx_doc.tables()) {
    pugi::xml_node properties = table.child("w:tblPr");
    if (!properties) properties = table.prepend_child("w:tblPr");
    // Built in place (no scratch document and copy per table): the same nodes, last in w:tblPr.
    if (auto old = properties.child("w:tblBorders")) properties.remove_child(old);
    pugi::xml_node borders = properties.append_child("w:tblBorders");
    for (const char* side : {"w:top", "w:left", "w:bottom", "w:right", "w:insideH", "w:insideV"}) {
      pugi::xml_node border = borders.append_child(side);
      border.append_attribute("w:val") = "single";
      border.append_attribute("w:sz") = "4";
      border.append_attribute("w:space") = "0";
      border.append_attribute("w:color") = "auto";
    }
  }
}

void _remove_all_bookmarks(docx::Document& document) {
  // One pass over the ends instead of one query per start; the ids never become query text.
  std::multimap<std::string, pugi::xml_node> ends;
  for (const auto& found : document.select("//w:bookmarkEnd"))
    if (auto id = found.node().attribute("w:id")) ends.emplace(id.value(), found.node());
  for (const auto& found : document.select("//w:bookmarkStart")) {
    pugi::xml_node start = found.node();
    const pugi::xml_attribute id_attribute = start.attribute("w:id");
    const bool has_id = static_cast<bool>(id_attribute);
    const std::string id = id_attribute.value();
    if (auto parent = start.parent()) parent.remove_child(start);
    if (!has_id) continue;
    const auto [first, last] = ends.equal_range(id);
    for (auto it = first; it != last; ++it)
      if (auto parent = it->second.parent()) parent.remove_child(it->second);
    ends.erase(first, last);
  }
}

}  // namespace kivo::google_docs::helper
