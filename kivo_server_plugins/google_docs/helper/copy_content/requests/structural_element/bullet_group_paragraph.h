#pragma once
// A run of paragraphs of one source list, pasted as one list: nested paragraphs get one tab
// per level, one createParagraphBullets covers everything, and the styles follow.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kivo_server_plugins/google_docs/helper/copy_content/requests/structural_element/paragraph.h"

namespace kivo::google_docs::copy_content {

class BulletGroupParagraph : public StructuralElement {
 public:
  using Entry = std::pair<std::unique_ptr<Paragraph>, std::int64_t>;  // paragraph, nesting level

  // An absent or empty preset becomes DEFAULT_BULLET_PRESET.
  explicit BulletGroupParagraph(std::vector<Entry> elements,
                                std::optional<std::string> bullet_preset = std::nullopt);

  // Sum of the paragraphs' lengths; the tabs go again within the same batch.
  std::int64_t length() const override;
  // Tabs and inserts of every paragraph, one createParagraphBullets over all of it, then the
  // paragraph and text styles (empty style maps left out, as in Paragraph).
  void paste_into(std::int64_t index, const SegmentId& segment_id,
                  boost::json::array& out) const override;
  std::vector<StructuralElements*> get_footnotes_post_requests() const override;

  // "Remove the first paragraph from the group." std::out_of_range on an empty group.
  std::unique_ptr<Paragraph> remove_first_paragraph();
  // "Remove the last paragraph from the group." std::out_of_range on an empty group.
  std::unique_ptr<Paragraph> remove_last_paragraph();

  // An InsertText of `nesting_level` tabs pasted at `elements_index`, with its length.
  static std::pair<boost::json::object, std::int64_t> _create_nesting_tab_request(
      std::int64_t nesting_level, std::int64_t elements_index, const SegmentId& segment_id);

  std::vector<Entry> elements;
  std::string bullet_preset;
};

}  // namespace kivo::google_docs::copy_content
