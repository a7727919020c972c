/*
 * Writes one paragraph as inserts, then a style over the whole of it, then a text style for each
 * element that has a non-empty one. The passes start from the same index and step by the elements'
 * lengths, so text and styles line up. Footnote contents are handed out separately, as pointers
 * into the builders this paragraph owns.
 */
#include "kivo_server_plugins/google_docs/helper/copy_content/requests/structural_element/paragraph.h"

#include "kivo_server_plugins/google_docs/helper/copy_content/requests/create_footnote.h"

namespace kivo::google_docs::copy_content {

Paragraph::Paragraph(std::vector<ParagraphElement> elements, const boost::json::object& style)
    : elements(std::move(elements)) {
  auto copy = std::make_shared<boost::json::object>(style);
  copy->stable_erase("headingId");
  // Measured once, from the member and not the moved-from parameter; elements changed later do not
  // alter the style's extent.
  this->style = std::make_unique<UpdateParagraphStyle>(std::move(copy), length());
}

std::int64_t Paragraph::length() const {
  std::int64_t total = 0;
  for (const auto& element : elements) total += element.get_element().length();
  return total;
}

std::int64_t Paragraph::paste_elements(std::int64_t index, const SegmentId& segment_id,
                                       boost::json::array& out) const {
  // Each insert lands behind the previous one, so requests must be applied in this order.
  for (const auto& element : elements) {
    out.push_back(element.get_element().paste(index, segment_id));
    index += element.get_element().length();
  }
  return index;
}

void Paragraph::paste_text_styles(std::int64_t index, const SegmentId& segment_id,
                                  boost::json::array& out) const {
  for (const auto& element : elements) {
    const UpdateTextStyle& text_style = element.get_style();
    if (!text_style.style->empty()) out.push_back(text_style.paste(index, segment_id));
    index += element.get_element().length();
  }
}

// Elements of length 3 and 2 at index 7 are inserted at 7 and 10; the paragraph style covers 7 to
// 12 and the text styles start again at 7 and 10.
void Paragraph::paste_into(std::int64_t index, const SegmentId& segment_id,
                           boost::json::array& out) const {
  for (const auto& element : elements) (void)element.get_style();  // fail before writing
  paste_elements(index, segment_id, out);
  if (style && !style->style->empty()) out.push_back(style->paste(index, segment_id));
  paste_text_styles(index, segment_id, out);
}

// The pointers stay valid while the paragraph keeps its footnote elements.
std::vector<StructuralElements*> Paragraph::get_footnotes_post_requests() const {
  std::vector<StructuralElements*> footnotes;
  for (const auto& element : elements) {
    if (auto* footnote = dynamic_cast<CreateFootnote*>(&element.get_element()))
      footnotes.push_back(&footnote->contents);
  }
  return footnotes;
}

}  // namespace kivo::google_docs::copy_content
