#pragma once
// An image by its content URI, at the source image's size: one index unit.
#include <string>

#include <boost/json/object.hpp>

#include "kivo_server_plugins/google_docs/helper/copy_content/requests/base.h"

namespace kivo::google_docs::copy_content {

class InsertInlineImage : public BatchUpdateRequest {
 public:
  InsertInlineImage(std::string image_uri, boost::json::value size)
      : image_uri(std::move(image_uri)), size(std::move(size)) {}

  std::int64_t length() const override { return DEFAULT_ELEMENT_LENGTH; }
  using BatchUpdateRequest::paste;
  // {"insertInlineImage": {"uri", "location": {"index", "segmentId"}, "objectSize"}}
  boost::json::object paste(std::int64_t index, const SegmentId& segment_id) const override;

  const std::string image_uri;
  const boost::json::value size;  // the embedded object's size record, as read
};

}  // namespace kivo::google_docs::copy_content
