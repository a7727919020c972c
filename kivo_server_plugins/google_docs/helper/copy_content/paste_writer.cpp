/*
 * Writes structural elements into a document at a given index, then fills the footnotes that this
 * write created. The paste location is first classified against the destination's content, which
 * decides whether the first and last pasted paragraphs keep their own style and bullets. The
 * elements are then laid out one after another into a single batchUpdate. Its replies carry the
 * new footnote ids, which are matched by position with the contents gathered during layout. Each
 * matched footnote goes through the same layout step, addressed to its own segment.
 */
#include "kivo_server_plugins/google_docs/helper/copy_content/paste_writer.h"

#include <stdexcept>

#include "kivo_server_plugins/google_docs/helper/copy_content/document_json.h"
#include "kivo_server_plugins/google_docs/helper/copy_content/requests/insert_text.h"
#include "kivo_server_plugins/google_docs/helper/copy_content/requests/structural_element/bullet_group_paragraph.h"
#include "kivo_server_plugins/google_docs/helper/copy_content/requests/structural_element/paragraph.h"
#include "kivo_server_plugins/google_docs/helper/copy_content/requests/structural_element/table.h"
#include "kivo_server_plugins/google_docs/services/documents.h"
#include "platform/kivo_core/exceptions.h"

namespace kivo::google_docs::copy_content {

namespace json = boost::json;

namespace {

// A paragraph that does not end with a newline joins the text after the paste location.
bool is_open(const Paragraph& paragraph) {
  // A paragraph with no elements, or whose last element is not inserted text, also counts as open,
  // since no newline of its own closes it.
  if (paragraph.elements.empty()) return true;
  const auto* text = dynamic_cast<const InsertText*>(&paragraph.elements.back().get_element());
  return text == nullptr || !text->text.ends_with('\n');
}

}  // namespace

std::string_view to_string(PasteLocationCategory category) {
  switch (category) {
    case PasteLocationCategory::INSIDE_PARAGRAPH:
      return "inside_paragraph";
    case PasteLocationCategory::APPEND_PARAGRAPH:
      return "append_paragraph";
    case PasteLocationCategory::NEW_PARAGRAPH:
      return "outside_paragraph";
  }
  return "";
}

std::pair<std::int64_t, std::int64_t> DocumentPasteWriter::execute(
    const std::string& document_id, const json::object& paste_document_body,
    std::int64_t paste_location, StructuralElements& batch_update_requests) {
  const PasteLocationCategory category =
      _get_paste_location_category(paste_document_body, paste_location);
  ProcessResult result =
      _process_requests(document_id, batch_update_requests, paste_location, category);
  // A response without a replies array reads as one with no replies; if the pasted content has
  // footnotes, the count check in _post_process_footnote then fails the call.
  static const json::array no_replies;
  const json::array* replies = &no_replies;
  if (const auto* value = result.response.if_contains("replies"); value && value->is_array())
    replies = &value->get_array();
  _post_process_footnote(document_id, _get_footnote_id_replies(*replies),
                         result.footnotes_post_requests);
  return {result.start, result.end};
}

DocumentPasteWriter::ProcessResult DocumentPasteWriter::_process_requests(
    const std::string& document_id, StructuralElements& batch_update_requests,
    std::int64_t paste_location, PasteLocationCategory paste_location_category,
    const SegmentId& segment_id) {
  // Both steps may move a paragraph out of a bullet group and so change the list, so they run
  // before any index is assigned. A group of one paragraph that the first step unwraps reaches the
  // second as a plain paragraph.
  _prevent_first_paragraph_style_and_numbering(batch_update_requests, paste_location_category);
  _prevent_last_ignored_paragraph_style_and_numbering(batch_update_requests,
                                                      paste_location_category);
  ProcessResult result;
  result.start = paste_location;
  json::array requests;
  std::int64_t cursor = paste_location;
  // Each element starts where the one before it ended: from 10, lengths 5 and 7 give starts 10 and
  // 15 and an end of 22. Footnote contents are gathered in this same order, which the pairing with
  // the replies relies on.
  for (const auto& element : batch_update_requests) {
    element->paste_into(cursor, segment_id, requests);
    cursor += element->length();
    for (auto* footnote : element->get_footnotes_post_requests())
      result.footnotes_post_requests.push_back(footnote);
  }
  result.end = cursor;
  json::object params;
  params["documentId"] = document_id;
  params["body"] = json::object{{"requests", std::move(requests)}};
  result.response = service.batch_update_document(params);
  return result;
}

std::pair<std::int64_t, std::int64_t> DocumentPasteWriter::_get_start_and_end_index(
    const json::object& item) {
  return {integer_or(item, "startIndex", 0, "body content"),
          integer_or(item, "endIndex", 0, "body content")};
}

PasteLocationCategory DocumentPasteWriter::_get_paste_location_category(
    const json::object& paste_destination_body, std::int64_t paste_location) {
  if (const auto* content = paste_destination_body.if_contains("content");
      content && content->is_array()) {
    for (const auto& item : content->get_array()) {
      const auto [start, end] = _get_start_and_end_index(as_object(item, "body content"));
      // With items [0, 1) and [1, 10), location 5 is inside, 9 appends and 10 is a new paragraph.
      // Location 1 is a new paragraph too, because the first item ends there and is tried before
      // the item that starts there.
      if (paste_location == end - 1) return PasteLocationCategory::APPEND_PARAGRAPH;
      if (start <= paste_location && paste_location < end - 1)
        return PasteLocationCategory::INSIDE_PARAGRAPH;
      if (paste_location == end) return PasteLocationCategory::NEW_PARAGRAPH;
    }
  }
  throw std::invalid_argument("Invalid paste location: " + std::to_string(paste_location) +
                              ". Document index out of range.");
}

StructuralElements& DocumentPasteWriter::_prevent_first_paragraph_style_and_numbering(
    StructuralElements& batch_update_requests, PasteLocationCategory paste_location_category) {
  // At a new paragraph the first pasted paragraph does not join existing text, so its style can
  // stay. In the other two cases it joins a paragraph that is already there, and its style would
  // reach that text.
  if (batch_update_requests.empty() ||
      paste_location_category == PasteLocationCategory::NEW_PARAGRAPH)
    return batch_update_requests;
  StructuralElement* first = batch_update_requests.front().get();
  if (auto* group = dynamic_cast<BulletGroupParagraph*>(first)) {
    if (group->elements.empty()) return batch_update_requests;
    // Outside the group, this paragraph no longer falls in the range the group bullets, while the
    // remaining ones do.
    std::unique_ptr<Paragraph> paragraph = group->remove_first_paragraph();
    // An emptied group would bullet an empty range; it goes before layout.
    if (group->elements.empty()) {
      // This assignment destroys the group, so `group` must not be used after it.
      batch_update_requests.front() = std::move(paragraph);
    } else {
      batch_update_requests.insert(batch_update_requests.begin(), std::move(paragraph));
    }
  } else if (auto* paragraph = dynamic_cast<Paragraph*>(first)) {
    paragraph->prevent_update_paragraph_style();
  }
  return batch_update_requests;
}

StructuralElements& DocumentPasteWriter::_prevent_last_ignored_paragraph_style_and_numbering(
    StructuralElements& batch_update_requests, PasteLocationCategory paste_location_category) {
  // When appending, only the existing newline follows the paste, so there is no later text in that
  // paragraph for the last style to reach.
  if (batch_update_requests.empty() ||
      paste_location_category == PasteLocationCategory::APPEND_PARAGRAPH)
    return batch_update_requests;
  StructuralElement* last = batch_update_requests.back().get();
  if (auto* group = dynamic_cast<BulletGroupParagraph*>(last)) {
    // A last paragraph with its own newline ends before the destination text and can keep its
    // style and bullet.
    if (group->elements.empty() || !is_open(*group->elements.back().first))
      return batch_update_requests;
    std::unique_ptr<Paragraph> paragraph = group->remove_last_paragraph();
    paragraph->prevent_update_paragraph_style();
    if (group->elements.empty()) {
      batch_update_requests.back() = std::move(paragraph);
    } else {
      batch_update_requests.push_back(std::move(paragraph));
    }
  } else if (auto* paragraph = dynamic_cast<Paragraph*>(last)) {
    if (is_open(*paragraph)) paragraph->prevent_update_paragraph_style();
  }
  return batch_update_requests;
}

void DocumentPasteWriter::_post_process_footnote(
    const std::string& document_id, const std::vector<std::string>& footnote_ids,
    const std::vector<StructuralElements*>& footnotes_post_requests) {
  const std::size_t paired = std::min(footnote_ids.size(), footnotes_post_requests.size());
  for (std::size_t i = 0; i < paired; ++i) {
    // Indices count within the footnote's own segment, so the start is the same whatever was
    // inserted elsewhere. The new-paragraph category leaves the first paragraph as it is unless it
    // is also an open last one. Each footnote is a separate batchUpdate, so a failure here leaves
    // the body and earlier footnotes written.
    _process_requests(document_id, *footnotes_post_requests[i], PASTE_LOCATION_START_DOCUMENT_INDEX,
                      PasteLocationCategory::NEW_PARAGRAPH, footnote_ids[i]);
  }
  if (footnote_ids.size() != footnotes_post_requests.size()) {
    throw kivo_core::KivoException(
        "Footnote count mismatch: Docs created " + std::to_string(footnote_ids.size()) +
            ", the pasted content references " + std::to_string(footnotes_post_requests.size()),
        502);
  }
}

std::vector<std::string> DocumentPasteWriter::_get_footnote_id_replies(const json::array& replies) {
  std::vector<std::string> footnote_ids;
  for (const auto& reply : replies) {
    const auto* object = reply.if_object();
    if (object == nullptr) continue;
    const auto* create_footnote = object->if_contains("createFootnote");
    if (create_footnote == nullptr) continue;
    // Google's reply, read after the content batch was applied: not the caller's input.
    const auto* reply_object = create_footnote->if_object();
    const auto* id = reply_object ? reply_object->if_contains("footnoteId") : nullptr;
    // Skipping such a reply would shift the later ids by one and, as pairing goes by position, put
    // contents into the wrong footnotes.
    if (id == nullptr || !id->is_string())
      throw kivo_core::KivoException(
          "Docs answered a createFootnote reply without a footnoteId: the content was pasted, "
          "its footnotes were not filled",
          502);
    footnote_ids.emplace_back(id->get_string());
  }
  return footnote_ids;
}

}  // namespace kivo::google_docs::copy_content
