#pragma once
// The contract of every request builder of the copier: how many index units its content takes
// once pasted, and the one Docs batchUpdate request that pastes it.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace kivo::google_docs::copy_content {

// A page break, inline image or footnote reference.
inline constexpr std::int64_t DEFAULT_ELEMENT_LENGTH = 1;
// A builder that inserts nothing at its paste index.
inline constexpr std::int64_t NO_CONTENT_LENGTH = 0;

// Absent for the document body, a footnote's id inside that footnote.
using SegmentId = std::optional<std::string>;

class BatchUpdateRequest {
 public:
  virtual ~BatchUpdateRequest() = default;
  // Index units (UTF-16 code units) the content takes; for a formatting builder, the extent of
  // the range it formats.
  virtual std::int64_t length() const = 0;
  // A new record {"<request kind>": {...}} placed at `index` of `segment_id`.
  virtual boost::json::object paste(std::int64_t index, const SegmentId& segment_id) const = 0;
  boost::json::object paste(std::int64_t index) const { return paste(index, std::nullopt); }
};

// "segmentId": the id, or null for the body.
boost::json::value segment_value(const SegmentId& segment_id);
// {"index": index, "segmentId": ...}
boost::json::object location(std::int64_t index, const SegmentId& segment_id);
// {"startIndex": start, "endIndex": end, "segmentId": ...}
boost::json::object range(std::int64_t start, std::int64_t end, const SegmentId& segment_id);

}  // namespace kivo::google_docs::copy_content
