/*
 * Turns a footnote reference into a request that carries a location and leaves `contents` to its
 * reader.
 */
#include "kivo_server_plugins/google_docs/helper/copy_content/requests/create_footnote.h"

namespace kivo::google_docs::copy_content {

boost::json::object CreateFootnote::paste(std::int64_t index, const SegmentId& segment_id) const {
  return {{"createFootnote", {{"location", location(index, segment_id)}}}};
}

}  // namespace kivo::google_docs::copy_content
