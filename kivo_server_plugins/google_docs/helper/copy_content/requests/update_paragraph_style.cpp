/*
 * Applies a paragraph style to a span, with a field mask naming what to change.
 */
#include "kivo_server_plugins/google_docs/helper/copy_content/requests/update_paragraph_style.h"

#include "kivo_server_plugins/google_docs/helper/copy_content/requests/update_text_style.h"

namespace kivo::google_docs::copy_content {

boost::json::object UpdateParagraphStyle::paste(std::int64_t index,
                                                const SegmentId& segment_id) const {
  boost::json::object body;
  body["paragraphStyle"] = *style;
  body["range"] = range(index, index + length(), segment_id);
  // Built from the same map at paste time, so members removed since construction are missing from
  // both; `style` must not be null.
  body["fields"] = field_mask(*style);
  return {{"updateParagraphStyle", std::move(body)}};
}

}  // namespace kivo::google_docs::copy_content
