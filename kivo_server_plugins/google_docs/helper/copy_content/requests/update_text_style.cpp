/*
 * Turns a stored character style into one updateTextStyle request, deriving the field mask from
 * the style's own members so the two agree at the time of the call.
 */
#include "kivo_server_plugins/google_docs/helper/copy_content/requests/update_text_style.h"

namespace kivo::google_docs::copy_content {

std::string field_mask(const boost::json::object& style) {
  std::string mask;
  for (const auto& member : style) {
    if (!mask.empty()) mask += ',';
    mask.append(member.key().data(), member.key().size());
  }
  return mask;
}

boost::json::object UpdateTextStyle::paste(std::int64_t index, const SegmentId& segment_id) const {
  boost::json::object body;
  body["textStyle"] = *style;
  // With the default length of 1, index 5 gives range(5, 6).
  body["range"] = range(index, index + length(), segment_id);
  body["fields"] = field_mask(*style);
  return {{"updateTextStyle", std::move(body)}};
}

}  // namespace kivo::google_docs::copy_content
