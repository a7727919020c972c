#include "kivo_server_plugins/google_docs/helper/copy_content/copy_reader.h"

#include <algorithm>
#include <stdexcept>

#include "kivo_server_plugins/common/dict.h"
#include "kivo_server_plugins/google_docs/helper/copy_content/document_json.h"
#include "kivo_server_plugins/google_docs/helper/copy_content/requests/create_footnote.h"
#include "kivo_server_plugins/google_docs/helper/copy_content/requests/insert_inline_image.h"
#include "kivo_server_plugins/google_docs/helper/copy_content/requests/insert_page_break.h"
#include "kivo_server_plugins/google_docs/helper/copy_content/requests/insert_text.h"
#include "kivo_server_plugins/google_docs/helper/copy_content/requests/structural_element/bullet_group_paragraph.h"
#include "kivo_server_plugins/google_docs/helper/copy_content/requests/structural_element/paragraph.h"
#include "kivo_server_plugins/google_docs/helper/copy_content/requests/structural_element/table.h"
#include "kivo_server_plugins/google_docs/helper/copy_content/utf16.h"

namespace kivo::google_docs::copy_content {

namespace json = boost::json;
using common::combine_dict_recursive;

namespace {

// Docs nests lists up to level 8.
constexpr std::int64_t MAX_NESTING_LEVEL = 8;
// Cells in cells and footnotes: far deeper than any document.
constexpr int MAX_BODY_DEPTH = 64;

class DepthGuard {
 public:
  explicit DepthGuard(int& depth) : depth_(depth) {
    if (++depth_ > MAX_BODY_DEPTH) {
      --depth_;
      throw DocumentFormatError("The document nests its content too deeply");
    }
  }
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  int& depth_;
};

const json::object& empty_object() {
  static const json::object empty;
  return empty;
}

const json::object& member_object_or_empty(const json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  if (value == nullptr || !value->is_object()) return empty_object();
  return value->get_object();
}

ParagraphElement styled(std::unique_ptr<BatchUpdateRequest> element, json::object style) {
  const std::int64_t length = element->length();
  return ParagraphElement(std::move(element),
                          std::make_unique<UpdateTextStyle>(std::move(style), length));
}

void remove_page_break_before(const Paragraph& paragraph) {
  if (paragraph.style) paragraph.style->style->stable_erase("pageBreakBefore");
}

}  // namespace

CopyIndex::CopyIndex(std::optional<std::int64_t> start_index, std::optional<std::int64_t> end_index)
    : start_index(start_index.value_or(1)), end_index(end_index) {
  if (this->start_index < 0) throw std::invalid_argument("start_index must not be negative");
  if (end_index && *end_index < 0) throw std::invalid_argument("end_index must not be negative");
  if (end_index && this->start_index >= *end_index) {
    throw std::invalid_argument("start_index must be less than end_index");
  }
}

CopyIndex CopyIndex::unchecked(std::int64_t start_index, std::optional<std::int64_t> end_index) {
  return CopyIndex(Unchecked{}, start_index, end_index);
}

std::pair<StructuralElements, DocumentResources> DocumentCopyReader::read(
    const json::object& document_data, const CopyIndex& copy_index) const {
  DocumentResources resources = helper::get_document_resources(document_data);
  const json::object& body = object_ref_or_empty(document_data, "body", "document");
  StructuralElements elements = _process_body(body, copy_index, resources);
  return {std::move(elements), std::move(resources)};
}

StructuralElements DocumentCopyReader::_process_body(
    const json::object& body, const CopyIndex& copy_index,
    const DocumentResources& document_resources) const {
  StructuralElements body_structure;
  const auto* content_list = body.if_contains("content");
  if (content_list == nullptr) return body_structure;
  if (!content_list->is_array()) {
    throw DocumentFormatError("Member \"content\" of body must be an array");
  }
  const DepthGuard guard(depth_);

  std::vector<BulletGroupParagraph::Entry> pending;
  std::optional<std::string> current_bullet_id;
  const auto flush = [&] {
    std::optional<std::string> preset;
    if (current_bullet_id) {
      if (const auto* found =
              document_resources.list_bullet_formats.if_contains(*current_bullet_id);
          found && found->is_string())
        preset = std::string(found->get_string());
    }
    body_structure.push_back(
        std::make_unique<BulletGroupParagraph>(std::move(pending), std::move(preset)));
    pending.clear();
  };

  for (const auto& item : content_list->get_array()) {
    const json::object& content = as_object(item, "body content");
    const auto [start, end] = _get_start_and_end_index(content);
    if (end <= copy_index.start_index) continue;
    if (copy_index.has_end() && start >= *copy_index.end_index) break;
    ProcessedContent processed = _process_content(content, copy_index, document_resources);
    if (!processed.element) continue;
    if (processed.list_id != current_bullet_id && !pending.empty()) flush();
    if (!processed.list_id) {
      body_structure.push_back(std::move(processed.element));
    } else {
      std::unique_ptr<Paragraph> paragraph(static_cast<Paragraph*>(processed.element.release()));
      pending.emplace_back(std::move(paragraph), processed.nesting_level);
    }
    current_bullet_id = std::move(processed.list_id);
  }
  if (!pending.empty()) flush();
  return body_structure;
}

ProcessedContent DocumentCopyReader::_process_content(
    const json::object& content, const CopyIndex& copy_request,
    const DocumentResources& document_resources) const {
  if (const auto* paragraph = content.if_contains("paragraph")) {
    return _process_paragraph(as_object(*paragraph, "paragraph"), copy_request, document_resources);
  }
  if (const auto* table = content.if_contains("table")) {
    const auto [start, end] = _get_start_and_end_index(content);
    // A table the range only partly covers is left out whole.
    if (copy_request.start_index > start ||
        (copy_request.has_end() && *copy_request.end_index < end)) {
      return {};
    }
    return {_process_table(as_object(*table, "table"), copy_request, document_resources),
            std::nullopt, 0};
  }
  return {};
}

ProcessedContent DocumentCopyReader::_process_paragraph(
    const json::object& paragraph, const CopyIndex& copy_request,
    const DocumentResources& document_resources) const {
  const json::object& paragraph_style =
      object_ref_or_empty(paragraph, "paragraphStyle", "paragraph");
  const json::object* template_style = &empty_object();
  if (const auto* name = paragraph_style.if_contains("namedStyleType"); name && name->is_string()) {
    template_style = &member_object_or_empty(document_resources.styles, name->get_string());
  }
  const json::object& template_text_style = member_object_or_empty(*template_style, "text_style");
  const json::object& template_paragraph_style =
      member_object_or_empty(*template_style, "paragraph_style");

  std::vector<ParagraphElement> paragraph_elements =
      _process_paragraph_elements(require_array(paragraph, "elements", "paragraph"),
                                  template_text_style, copy_request, document_resources);
  if (paragraph_elements.empty()) return {};

  const json::object combined_paragraph_style =
      combine_dict_recursive(paragraph_style, template_paragraph_style);
  ProcessedContent result;
  if (const auto* bullet_value = paragraph.if_contains("bullet")) {
    const json::object& bullet = as_object(*bullet_value, "paragraph bullet");
    result.list_id = require_string(bullet, "listId", "bullet");
    result.nesting_level = integer_or(bullet, "nestingLevel", 0, "bullet");
    if (result.nesting_level < 0 || result.nesting_level > MAX_NESTING_LEVEL) {
      throw DocumentFormatError("Member \"nestingLevel\" of bullet must lie between 0 and 8");
    }
  }
  result.element =
      std::make_unique<Paragraph>(std::move(paragraph_elements), combined_paragraph_style);
  return result;
}

std::unique_ptr<StructuralElement> DocumentCopyReader::_process_table(
    const json::object& table, const CopyIndex& copy_request,
    const DocumentResources& document_resources) const {
  const json::object& table_style = object_ref_or_empty(table, "tableStyle", "table");
  json::array table_column_properties;
  if (const auto* properties = table_style.if_contains("tableColumnProperties");
      properties && !properties->is_null()) {
    if (!properties->is_array()) {
      throw DocumentFormatError("Member \"tableColumnProperties\" of tableStyle must be an array");
    }
    table_column_properties = properties->get_array();
  }
  const std::int64_t rows = integer_or(table, "rows", 0, "table");
  const std::int64_t columns = integer_or(table, "columns", 0, "table");

  TableContents table_rows;
  for (const auto& row_value : require_array(table, "tableRows", "table")) {
    const json::object& row = as_object(row_value, "tableRows");
    std::vector<StructuralElements> table_cells;
    for (const auto& cell_value : require_array(row, "tableCells", "table row")) {
      const json::object& cell = as_object(cell_value, "tableCells");
      const std::int64_t end_index = integer_or(cell, "endIndex", 0, "table cell");
      // One short of the cell's end: the new cell already ends with a newline.
      StructuralElements table_cell_data = _process_body(
          cell, CopyIndex::unchecked(copy_request.start_index, end_index - 1), document_resources);
      _remove_page_break_befores_from_update_paragraph_style(table_cell_data);
      table_cells.push_back(std::move(table_cell_data));
    }
    table_rows.push_back(std::move(table_cells));
  }
  return std::make_unique<Table>(rows, columns, table_column_properties, std::move(table_rows));
}

std::vector<ParagraphElement> DocumentCopyReader::_process_paragraph_elements(
    const json::array& elements, const json::object& template_text_style,
    const CopyIndex& copy_request, const DocumentResources& document_resources) const {
  std::vector<ParagraphElement> paragraph_elements;
  for (const auto& item : elements) {
    const json::object& element = as_object(item, "paragraph elements");
    const auto [start, end] = _get_start_and_end_index(element);
    if (end <= copy_request.start_index) continue;
    if (copy_request.has_end() && start >= *copy_request.end_index) break;
    const auto [offset, length] = _calculate_offset_start_index_and_length(
        start, end, copy_request.start_index, copy_request.end_index);
    if (auto result =
            _process_element(element, template_text_style, offset, length, document_resources))
      paragraph_elements.push_back(std::move(*result));
  }
  return paragraph_elements;
}

std::optional<ParagraphElement> DocumentCopyReader::_process_element(
    const json::object& element, const json::object& template_text_style,
    std::int64_t offset_start_index, std::int64_t content_length,
    const DocumentResources& document_resources) const {
  std::optional<ParagraphElement> result;
  if (element.contains("textRun")) {
    result = _create_text_run_requests(require_object(element, "textRun", "paragraph element"),
                                       offset_start_index, content_length, template_text_style);
  }
  if (element.contains("richLink")) {
    result = _create_rich_link_requests(require_object(element, "richLink", "paragraph element"),
                                        template_text_style);
  }
  if (element.contains("person")) {
    result = _create_person_requests(require_object(element, "person", "paragraph element"),
                                     template_text_style);
  }
  if (element.contains("pageBreak")) {
    result = _create_page_break_requests(require_object(element, "pageBreak", "paragraph element"),
                                         template_text_style);
  }
  if (element.contains("inlineObjectElement")) {
    result = _create_inline_object_requests(
        require_object(element, "inlineObjectElement", "paragraph element"),
        document_resources.inline_images, template_text_style);
  }
  if (element.contains("footnoteReference")) {
    result =
        _create_footnote_requests(require_object(element, "footnoteReference", "paragraph element"),
                                  document_resources, template_text_style);
  }
  return result;
}

ParagraphElement DocumentCopyReader::_create_text_run_requests(
    const json::object& text_run, std::int64_t offset_start_index, std::int64_t content_length,
    const json::object& template_text_style) {
  const std::string content = require_string(text_run, "content", "textRun");
  const json::object& text_style = require_object(text_run, "textStyle", "textRun");
  return styled(
      std::make_unique<InsertText>(utf16_substr(content, offset_start_index, content_length)),
      combine_dict_recursive(text_style, template_text_style));
}

ParagraphElement DocumentCopyReader::_create_rich_link_requests(
    const json::object& rich_link, const json::object& template_text_style) {
  const json::object& properties = require_object(rich_link, "richLinkProperties", "richLink");
  return _create_linked_text_requests(require_string(properties, "title", "richLinkProperties"),
                                      require_string(properties, "uri", "richLinkProperties"),
                                      template_text_style);
}

ParagraphElement DocumentCopyReader::_create_person_requests(
    const json::object& person, const json::object& template_text_style) {
  const json::object& properties = require_object(person, "personProperties", "person");
  const std::string name = require_string(properties, "name", "personProperties");
  const std::string email = require_string(properties, "email", "personProperties");
  return _create_linked_text_requests(name, "mailto:" + email, template_text_style);
}

ParagraphElement DocumentCopyReader::_create_linked_text_requests(
    const std::string& title, const std::string& url, const json::object& template_text_style) {
  const json::object linked_text_style{
      {"link", {{"url", url}}},
      {"underline", true},
      {"foregroundColor", {{"color", {{"rgbColor", {{"red", 0}, {"green", 0}, {"blue", 1}}}}}}},
  };
  return styled(std::make_unique<InsertText>(title),
                combine_dict_recursive(linked_text_style, template_text_style));
}

ParagraphElement DocumentCopyReader::_create_page_break_requests(
    const json::object& page_break, const json::object& template_text_style) {
  const json::object& text_style = require_object(page_break, "textStyle", "pageBreak");
  return styled(std::make_unique<InsertPageBreak>(),
                combine_dict_recursive(text_style, template_text_style));
}

ParagraphElement DocumentCopyReader::_create_inline_object_requests(
    const json::object& inline_object_element, const json::object& inline_objects,
    const json::object& template_text_style) {
  const std::string id =
      require_string(inline_object_element, "inlineObjectId", "inlineObjectElement");
  const json::object& text_style =
      require_object(inline_object_element, "textStyle", "inlineObjectElement");
  const auto* image = inline_objects.if_contains(id);
  if (image == nullptr) {
    throw DocumentFormatError("Missing member \"" + id +
                              "\" in inline images: only inline images can be copied, not "
                              "drawings or other embedded objects");
  }
  const json::object& entry = image->get_object();
  return styled(std::make_unique<InsertInlineImage>(std::string(entry.at("uri").get_string()),
                                                    entry.at("size")),
                combine_dict_recursive(text_style, template_text_style));
}

ParagraphElement DocumentCopyReader::_create_footnote_requests(
    const json::object& footnote_reference, const DocumentResources& document_resources,
    const json::object& template_text_style) const {
  const std::string id = require_string(footnote_reference, "footnoteId", "footnoteReference");
  const json::object& text_style =
      require_object(footnote_reference, "textStyle", "footnoteReference");
  const json::object& footnote = require_object(document_resources.footnotes, id, "footnotes");
  return styled(
      std::make_unique<CreateFootnote>(_get_footnote_contents(footnote, document_resources)),
      combine_dict_recursive(text_style, template_text_style));
}

StructuralElements DocumentCopyReader::_get_footnote_contents(
    const json::object& footnote_body, const DocumentResources& document_resources) const {
  StructuralElements contents = _process_body(footnote_body, CopyIndex(), document_resources);
  _remove_page_break_befores_from_update_paragraph_style(contents);
  return contents;
}

std::pair<std::int64_t, std::int64_t> DocumentCopyReader::_get_start_and_end_index(
    const json::object& item) {
  return {integer_or(item, "startIndex", 0, "document item"),
          integer_or(item, "endIndex", 0, "document item")};
}

std::pair<std::int64_t, std::int64_t> DocumentCopyReader::_calculate_offset_start_index_and_length(
    std::int64_t element_start_index, std::int64_t element_end_index,
    std::optional<std::int64_t> copy_start_index, std::optional<std::int64_t> copy_end_index) {
  const std::int64_t offset_start_index =
      copy_start_index ? std::max<std::int64_t>(*copy_start_index - element_start_index, 0) : 0;
  std::int64_t length = element_end_index - element_start_index;
  if (copy_end_index) length -= std::max<std::int64_t>(element_end_index - *copy_end_index, 0);
  return {offset_start_index, length - offset_start_index};
}

StructuralElements& DocumentCopyReader::_remove_page_break_befores_from_update_paragraph_style(
    StructuralElements& structural_elements) {
  for (auto& element : structural_elements) {
    if (const auto* paragraph = dynamic_cast<Paragraph*>(element.get())) {
      remove_page_break_before(*paragraph);
    } else if (const auto* group = dynamic_cast<BulletGroupParagraph*>(element.get())) {
      for (const auto& [member, level] : group->elements) remove_page_break_before(*member);
    } else if (auto* table = dynamic_cast<Table*>(element.get())) {
      for (auto& row : table->contents) {
        for (auto& cell : row) _remove_page_break_befores_from_update_paragraph_style(cell);
      }
    }
  }
  return structural_elements;
}

}  // namespace kivo::google_docs::copy_content
