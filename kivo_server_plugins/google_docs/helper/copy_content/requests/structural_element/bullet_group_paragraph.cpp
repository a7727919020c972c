/*
 * Lays out a run of list paragraphs as one batch of requests and tracks two sets of positions for
 * it. Text and nesting tabs go in first, then the bullets, and the styles last, at positions that
 * no longer count the tabs. Paragraphs can also be taken off either end, with ownership passing to
 * the caller.
 */
#include "kivo_server_plugins/google_docs/helper/copy_content/requests/structural_element/bullet_group_paragraph.h"

#include <stdexcept>

#include "kivo_server_plugins/google_docs/helper/copy_content/requests/create_paragraph_bullet.h"
#include "kivo_server_plugins/google_docs/helper/copy_content/requests/insert_text.h"
#include "kivo_server_plugins/google_docs/helper/document_resource.h"

namespace kivo::google_docs::copy_content {

// Within the initializer `bullet_preset` means the parameter, which hides the member being set.
BulletGroupParagraph::BulletGroupParagraph(std::vector<Entry> elements,
                                           std::optional<std::string> bullet_preset)
    : elements(std::move(elements)),
      bullet_preset(bullet_preset && !bullet_preset->empty()
                        ? std::move(*bullet_preset)
                        : std::string(helper::DEFAULT_BULLET_PRESET)) {}

std::int64_t BulletGroupParagraph::length() const {
  std::int64_t total = 0;
  for (const auto& [paragraph, level] : elements) total += paragraph->length();
  return total;
}

// Needs a level of zero or more, since a negative one would become a huge count in the cast;
// paste_into calls it for levels above 0.
std::pair<boost::json::object, std::int64_t> BulletGroupParagraph::_create_nesting_tab_request(
    std::int64_t nesting_level, std::int64_t elements_index, const SegmentId& segment_id) {
  const InsertText tabs(std::string(static_cast<std::size_t>(nesting_level), '\t'));
  return {tabs.paste(elements_index, segment_id), tabs.length()};
}

// Two paragraphs at index 10, of length 5 at level 0 and length 4 at level 2: inserts go to 10 and
// 17, with two tabs at 15, and the bullets cover 10 to 21. Docs then drops the tabs, so the second
// paragraph's styles start at 15.
void BulletGroupParagraph::paste_into(std::int64_t index, const SegmentId& segment_id,
                                      boost::json::array& out) const {
  std::int64_t elements_index = index;
  for (const auto& [paragraph, level] : elements) {
    // A missing style throws here, before this paragraph adds a request.
    for (const auto& element : paragraph->elements) (void)element.get_style();
    if (level > 0) {
      auto [request, length] = _create_nesting_tab_request(level, elements_index, segment_id);
      out.push_back(std::move(request));
      elements_index += length;
    }
    elements_index = paragraph->paste_elements(elements_index, segment_id, out);
  }
  out.push_back(
      CreateParagraphBullet(elements_index - index, bullet_preset).paste(index, segment_id));
  // Starts over without the tabs, which holds only because the bullets request comes earlier in
  // the batch.
  std::int64_t style_index = index;
  for (const auto& [paragraph, level] : elements) {
    const auto& style = paragraph->style;
    if (style && !style->style->empty()) out.push_back(style->paste(style_index, segment_id));
    for (const auto& element : paragraph->elements) {
      const UpdateTextStyle& text_style = element.get_style();
      if (!text_style.style->empty()) out.push_back(text_style.paste(style_index, segment_id));
      // Moves by the style's extent, which must equal the element's length for later styles to
      // land correctly.
      style_index += text_style.length();
    }
  }
}

std::vector<StructuralElements*> BulletGroupParagraph::get_footnotes_post_requests() const {
  std::vector<StructuralElements*> footnotes;
  for (const auto& [paragraph, level] : elements) {
    for (auto* footnote : paragraph->get_footnotes_post_requests()) footnotes.push_back(footnote);
  }
  return footnotes;
}

// Drops the entry with its nesting level; later paragraphs move up by one.
std::unique_ptr<Paragraph> BulletGroupParagraph::remove_first_paragraph() {
  if (elements.empty()) throw std::out_of_range("The bullet group has no paragraph");
  auto paragraph = std::move(elements.front().first);
  elements.erase(elements.begin());
  return paragraph;
}

std::unique_ptr<Paragraph> BulletGroupParagraph::remove_last_paragraph() {
  if (elements.empty()) throw std::out_of_range("The bullet group has no paragraph");
  auto paragraph = std::move(elements.back().first);
  elements.pop_back();
  return paragraph;
}

}  // namespace kivo::google_docs::copy_content
