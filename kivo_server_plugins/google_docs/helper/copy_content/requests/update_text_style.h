#pragma once
// Character style over a stretch of pasted content.
#include <memory>
#include <string>

#include <boost/json/object.hpp>

#include "kivo_server_plugins/google_docs/helper/copy_content/requests/base.h"

namespace kivo::google_docs::copy_content {

// The top-level member names of `style`, in their order, joined with ",".
std::string field_mask(const boost::json::object& style);

class UpdateTextStyle : public BatchUpdateRequest {
 public:
  // The map is shared, not copied: a member removed from it later is neither sent nor masked.
  explicit UpdateTextStyle(std::shared_ptr<boost::json::object> style,
                           std::int64_t style_length = 1)
      : style(std::move(style)), style_length(style_length) {}
  explicit UpdateTextStyle(boost::json::object style, std::int64_t style_length = 1)
      : UpdateTextStyle(std::make_shared<boost::json::object>(std::move(style)), style_length) {}

  std::int64_t length() const override { return style_length; }
  using BatchUpdateRequest::paste;
  // {"updateTextStyle": {"textStyle", "range", "fields"}}
  boost::json::object paste(std::int64_t index, const SegmentId& segment_id) const override;

  std::shared_ptr<boost::json::object> style;  // a Docs TextStyle
  std::int64_t style_length;
};

}  // namespace kivo::google_docs::copy_content
