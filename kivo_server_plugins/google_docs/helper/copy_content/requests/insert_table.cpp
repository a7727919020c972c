/*
 * Requests an empty grid of cells at a position; its shape is all it sends, with no cell text or
 * column widths.
 */
#include "kivo_server_plugins/google_docs/helper/copy_content/requests/insert_table.h"

namespace kivo::google_docs::copy_content {

boost::json::object InsertTable::paste(std::int64_t index, const SegmentId& segment_id) const {
  boost::json::object body;
  body["rows"] = rows;
  body["columns"] = columns;
  body["location"] = location(index, segment_id);
  return {{"insertTable", std::move(body)}};
}

}  // namespace kivo::google_docs::copy_content
