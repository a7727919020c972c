/*
 * Wraps a position in the one-member record that makes Docs put a page break there.
 */
#include "kivo_server_plugins/google_docs/helper/copy_content/requests/insert_page_break.h"

namespace kivo::google_docs::copy_content {

boost::json::object InsertPageBreak::paste(std::int64_t index, const SegmentId& segment_id) const {
  return {{"insertPageBreak", {{"location", location(index, segment_id)}}}};
}

}  // namespace kivo::google_docs::copy_content
