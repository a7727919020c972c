/*
 * Holds a text with its UTF-16 length, the unit in which Docs counts indices, and requests its
 * insertion.
 */
#include "kivo_server_plugins/google_docs/helper/copy_content/requests/insert_text.h"

#include "kivo_server_plugins/google_docs/helper/copy_content/utf16.h"

namespace kivo::google_docs::copy_content {

// The parameter is already moved from, so the member is measured; `text` must stay declared before
// `length_`.
InsertText::InsertText(std::string text)
    : text(std::move(text)), length_(utf16_length(this->text)) {}

std::int64_t InsertText::length() const { return length_; }

std::int64_t InsertText::get_utf16_surrogate_pairs() const { return utf16_surrogate_pairs(text); }

boost::json::object InsertText::paste(std::int64_t index, const SegmentId& segment_id) const {
  boost::json::object body;
  body["text"] = text;
  body["location"] = location(index, segment_id);
  return {{"insertText", std::move(body)}};
}

}  // namespace kivo::google_docs::copy_content
