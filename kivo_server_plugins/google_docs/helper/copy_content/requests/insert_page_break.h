#pragma once
// A page break: one index unit.
#include "kivo_server_plugins/google_docs/helper/copy_content/requests/base.h"

namespace kivo::google_docs::copy_content {

class InsertPageBreak : public BatchUpdateRequest {
 public:
  std::int64_t length() const override { return DEFAULT_ELEMENT_LENGTH; }
  using BatchUpdateRequest::paste;
  // {"insertPageBreak": {"location": {"index", "segmentId"}}}
  boost::json::object paste(std::int64_t index, const SegmentId& segment_id) const override;
};

}  // namespace kivo::google_docs::copy_content
