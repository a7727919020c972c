#pragma once
// A footnote reference with its new footnote; the footnote's content is written by a later
// batch, once Docs has given the footnote its id.
#include <memory>
#include <vector>

#include "kivo_server_plugins/google_docs/helper/copy_content/requests/base.h"
#include "kivo_server_plugins/google_docs/helper/copy_content/requests/structural_element/base.h"

namespace kivo::google_docs::copy_content {

class CreateFootnote : public BatchUpdateRequest {
 public:
  explicit CreateFootnote(StructuralElements contents) : contents(std::move(contents)) {}

  std::int64_t length() const override { return DEFAULT_ELEMENT_LENGTH; }
  using BatchUpdateRequest::paste;
  // {"createFootnote": {"location": {"index", "segmentId"}}}; the contents are not part of it.
  boost::json::object paste(std::int64_t index, const SegmentId& segment_id) const override;

  // The footnote's body, read by the structural elements for the footnote pass.
  StructuralElements contents;
};

}  // namespace kivo::google_docs::copy_content
