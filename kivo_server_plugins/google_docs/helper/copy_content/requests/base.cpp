/*
 * Builds the shared JSON parts, a position or a span tied to a segment, that the request builders
 * place in their batchUpdate records.
 */
#include "kivo_server_plugins/google_docs/helper/copy_content/requests/base.h"

namespace kivo::google_docs::copy_content {

boost::json::value segment_value(const SegmentId& segment_id) {
  // Sent as an explicit null, so "segmentId" stays in the record for the body too.
  if (!segment_id) return nullptr;
  return boost::json::value(*segment_id);
}

boost::json::object location(std::int64_t index, const SegmentId& segment_id) {
  return {{"index", index}, {"segmentId", segment_value(segment_id)}};
}

boost::json::object range(std::int64_t start, std::int64_t end, const SegmentId& segment_id) {
  return {{"startIndex", start}, {"endIndex", end}, {"segmentId", segment_value(segment_id)}};
}

}  // namespace kivo::google_docs::copy_content
