/*
 * Asks Docs to turn a stretch of inserted paragraphs into one list with a chosen preset.
 */
#include "kivo_server_plugins/google_docs/helper/copy_content/requests/create_paragraph_bullet.h"

namespace kivo::google_docs::copy_content {

boost::json::object CreateParagraphBullet::paste(std::int64_t index,
                                                 const SegmentId& segment_id) const {
  boost::json::object body;
  body["bulletPreset"] = bullet_preset;
  // The end is exclusive: index 10 with length 11 covers 10 to 21.
  body["range"] = range(index, index + length(), segment_id);
  return {{"createParagraphBullets", std::move(body)}};
}

}  // namespace kivo::google_docs::copy_content
