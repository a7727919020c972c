#pragma once
// Paragraph style over a pasted paragraph.
#include <memory>

#include <boost/json/object.hpp>

#include "kivo_server_plugins/google_docs/helper/copy_content/requests/base.h"

namespace kivo::google_docs::copy_content {

class UpdateParagraphStyle : public BatchUpdateRequest {
 public:
  // The map is shared, not copied: a member removed from it later is neither sent nor masked.
  explicit UpdateParagraphStyle(std::shared_ptr<boost::json::object> style,
                                std::int64_t style_length = 1)
      : style(std::move(style)), style_length(style_length) {}
  explicit UpdateParagraphStyle(boost::json::object style, std::int64_t style_length = 1)
      : UpdateParagraphStyle(std::make_shared<boost::json::object>(std::move(style)),
                             style_length) {}

  std::int64_t length() const override { return style_length; }
  using BatchUpdateRequest::paste;
  // {"updateParagraphStyle": {"paragraphStyle", "range", "fields"}}
  boost::json::object paste(std::int64_t index, const SegmentId& segment_id) const override;

  std::shared_ptr<boost::json::object> style;  // a Docs ParagraphStyle
  std::int64_t style_length;
};

}  // namespace kivo::google_docs::copy_content
