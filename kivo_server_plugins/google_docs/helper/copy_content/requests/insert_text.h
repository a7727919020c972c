#pragma once
// A piece of text, newlines included.
#include <cstdint>
#include <string>

#include "kivo_server_plugins/google_docs/helper/copy_content/requests/base.h"

namespace kivo::google_docs::copy_content {

// The largest code point that takes one UTF-16 unit.
inline constexpr std::uint32_t MAXIMUM_NON_SURROGATE_VALUE = 0xFFFF;

class InsertText : public BatchUpdateRequest {
 public:
  explicit InsertText(std::string text);

  // Code points plus surrogate pairs: the UTF-16 length of `text`.
  std::int64_t length() const override;
  std::int64_t get_utf16_surrogate_pairs() const;
  using BatchUpdateRequest::paste;
  // {"insertText": {"text", "location": {"index", "segmentId"}}}
  boost::json::object paste(std::int64_t index, const SegmentId& segment_id) const override;

  const std::string text;  // UTF-8

 private:
  std::int64_t length_;  // the text does not change: measured once
};

}  // namespace kivo::google_docs::copy_content
