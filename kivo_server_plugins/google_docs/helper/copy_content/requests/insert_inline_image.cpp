/*
 * Places an image, which Docs fetches by URI, at one position of a segment.
 */
#include "kivo_server_plugins/google_docs/helper/copy_content/requests/insert_inline_image.h"

namespace kivo::google_docs::copy_content {

boost::json::object InsertInlineImage::paste(std::int64_t index,
                                             const SegmentId& segment_id) const {
  boost::json::object body;
  body["uri"] = image_uri;
  body["location"] = location(index, segment_id);
  // Copied whole, so the record stays valid without this builder.
  body["objectSize"] = size;
  return {{"insertInlineImage", std::move(body)}};
}

}  // namespace kivo::google_docs::copy_content
