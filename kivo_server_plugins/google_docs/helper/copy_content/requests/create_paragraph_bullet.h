#pragma once
// Bullets over the paragraphs just inserted for one source list. Docs sets each paragraph's
// nesting level from its leading tabs and removes them.
#include <string>

#include "kivo_server_plugins/google_docs/helper/copy_content/requests/base.h"

namespace kivo::google_docs::copy_content {

class CreateParagraphBullet : public BatchUpdateRequest {
 public:
  explicit CreateParagraphBullet(std::int64_t length,
                                 std::string bullet_preset = "BULLET_DISC_CIRCLE_SQUARE")
      : content_length(length), bullet_preset(std::move(bullet_preset)) {}

  std::int64_t length() const override { return content_length; }
  using BatchUpdateRequest::paste;
  // {"createParagraphBullets": {"bulletPreset", "range": {"startIndex", "endIndex", "segmentId"}}}
  boost::json::object paste(std::int64_t index, const SegmentId& segment_id) const override;

  const std::int64_t content_length;
  const std::string bullet_preset;
};

}  // namespace kivo::google_docs::copy_content
