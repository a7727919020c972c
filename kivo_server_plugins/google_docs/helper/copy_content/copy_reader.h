#pragma once
// Turns an index range of a source document, as documents.get returns it, into the structural
// elements that recreate it: paragraphs, bullet groups and tables made of request builders.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "kivo_server_plugins/google_docs/helper/copy_content/requests/paragraph_element/paragraph_element.h"
#include "kivo_server_plugins/google_docs/helper/copy_content/requests/structural_element/base.h"
#include "kivo_server_plugins/google_docs/helper/document_resource.h"

namespace kivo::google_docs::copy_content {

// The half-open range to copy, in UTF-16 units of one segment.
class CopyIndex {
 public:
  // An absent start is 1, the first index after the section break that opens a body; an
  // absent end runs to the end of the content. std::invalid_argument "start_index must be less
  // than end_index" when both are given out of order, and for a negative index.
  explicit CopyIndex(std::optional<std::int64_t> start_index = std::nullopt,
                     std::optional<std::int64_t> end_index = std::nullopt);

  // A range the reader derives itself (a table cell's), taken as it is.
  static CopyIndex unchecked(std::int64_t start_index, std::optional<std::int64_t> end_index);

  // The walks test the end for truth: 0 counts as absent there.
  bool has_end() const noexcept { return end_index.has_value() && *end_index != 0; }

  std::int64_t start_index = 1;
  std::optional<std::int64_t> end_index;

 private:
  struct Unchecked {};
  CopyIndex(Unchecked, std::int64_t start_index, std::optional<std::int64_t> end_index)
      : start_index(start_index), end_index(end_index) {}
};

using helper::DocumentResources;

// What one content item of a body gives: the element (null when nothing) and its list, when it
// is a list paragraph, with its nesting level.
struct ProcessedContent {
  std::unique_ptr<StructuralElement> element;
  std::optional<std::string> list_id;
  std::int64_t nesting_level = 0;
};

// Stateless apart from the depth of the walk in progress; one reader per copy.
class DocumentCopyReader {
 public:
  // The elements of the range in document order, and the document's resources. A member the
  // copy needs that the document lacks fails the whole read with DocumentFormatError.
  std::pair<StructuralElements, DocumentResources> read(const boost::json::object& document_data,
                                                        const CopyIndex& copy_index) const;

  StructuralElements _process_body(const boost::json::object& body, const CopyIndex& copy_index,
                                   const DocumentResources& document_resources) const;
  ProcessedContent _process_content(const boost::json::object& content,
                                    const CopyIndex& copy_request,
                                    const DocumentResources& document_resources) const;
  ProcessedContent _process_paragraph(const boost::json::object& paragraph,
                                      const CopyIndex& copy_request,
                                      const DocumentResources& document_resources) const;
  std::unique_ptr<StructuralElement> _process_table(
      const boost::json::object& table, const CopyIndex& copy_request,
      const DocumentResources& document_resources) const;
  std::vector<ParagraphElement> _process_paragraph_elements(
      const boost::json::array& elements, const boost::json::object& template_text_style,
      const CopyIndex& copy_request, const DocumentResources& document_resources) const;
  std::optional<ParagraphElement> _process_element(
      const boost::json::object& element, const boost::json::object& template_text_style,
      std::int64_t offset_start_index, std::int64_t content_length,
      const DocumentResources& document_resources) const;
  ParagraphElement _create_footnote_requests(const boost::json::object& footnote_reference,
                                             const DocumentResources& document_resources,
                                             const boost::json::object& template_text_style) const;
  StructuralElements _get_footnote_contents(const boost::json::object& footnote_body,
                                            const DocumentResources& document_resources) const;

  static ParagraphElement _create_text_run_requests(const boost::json::object& text_run,
                                                    std::int64_t offset_start_index,
                                                    std::int64_t content_length,
                                                    const boost::json::object& template_text_style);
  static ParagraphElement _create_rich_link_requests(
      const boost::json::object& rich_link, const boost::json::object& template_text_style);
  static ParagraphElement _create_person_requests(const boost::json::object& person,
                                                  const boost::json::object& template_text_style);
  static ParagraphElement _create_page_break_requests(
      const boost::json::object& page_break, const boost::json::object& template_text_style);
  static ParagraphElement _create_inline_object_requests(
      const boost::json::object& inline_object_element, const boost::json::object& inline_objects,
      const boost::json::object& template_text_style);
  static ParagraphElement _create_linked_text_requests(
      const std::string& title, const std::string& url,
      const boost::json::object& template_text_style);

  // ("startIndex", "endIndex"), 0 for a missing one.
  static std::pair<std::int64_t, std::int64_t> _get_start_and_end_index(
      const boost::json::object& item);
  // The offset of the first copied unit from the element's start, and the copied length.
  static std::pair<std::int64_t, std::int64_t> _calculate_offset_start_index_and_length(
      std::int64_t element_start_index, std::int64_t element_end_index,
      std::optional<std::int64_t> copy_start_index, std::optional<std::int64_t> copy_end_index);
  // Takes "pageBreakBefore" out of every paragraph style, in groups and in tables at any depth.
  static StructuralElements& _remove_page_break_befores_from_update_paragraph_style(
      StructuralElements& structural_elements);

 private:
  mutable int depth_ = 0;  // nested bodies (cells, footnotes) of the read in progress
};

}  // namespace kivo::google_docs::copy_content
