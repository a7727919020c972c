#pragma once
// One source paragraph, or the copied part of one.
#include <memory>
#include <vector>

#include <boost/json/object.hpp>

#include "kivo_server_plugins/google_docs/helper/copy_content/requests/paragraph_element/paragraph_element.h"
#include "kivo_server_plugins/google_docs/helper/copy_content/requests/structural_element/base.h"
#include "kivo_server_plugins/google_docs/helper/copy_content/requests/update_paragraph_style.h"

namespace kivo::google_docs::copy_content {

class Paragraph : public StructuralElement {
 public:
  // `style` is copied one level deep without its "headingId"; the caller's map is not changed.
  Paragraph(std::vector<ParagraphElement> elements, const boost::json::object& style);

  // Sum of the elements' lengths; the closing newline is part of the last text.
  std::int64_t length() const override;
  // The elements' inserts, then the paragraph style (from `index`), then the elements' text
  // styles. A style whose map is empty at this point is left out: Docs refuses an empty field
  // mask and with it the whole batch.
  void paste_into(std::int64_t index, const SegmentId& segment_id,
                  boost::json::array& out) const override;
  std::vector<StructuralElements*> get_footnotes_post_requests() const override;

  // No paragraph-style request from now on.
  void prevent_update_paragraph_style() { style.reset(); }

  // Appends the text-style requests of the elements laid out from `index`.
  void paste_text_styles(std::int64_t index, const SegmentId& segment_id,
                         boost::json::array& out) const;
  // Appends the inserts of the elements laid out from `index`; returns the index after them.
  std::int64_t paste_elements(std::int64_t index, const SegmentId& segment_id,
                              boost::json::array& out) const;

  std::vector<ParagraphElement> elements;
  std::unique_ptr<UpdateParagraphStyle> style;  // null once prevented
};

}  // namespace kivo::google_docs::copy_content
