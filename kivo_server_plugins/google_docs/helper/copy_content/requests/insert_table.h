#pragma once
// An empty table of the source's shape; the table element fills its cells afterwards.
#include "kivo_server_plugins/google_docs/helper/copy_content/requests/base.h"

namespace kivo::google_docs::copy_content {

class InsertTable : public BatchUpdateRequest {
 public:
  InsertTable(std::int64_t rows, std::int64_t columns) : rows(rows), columns(columns) {}

  // What Docs inserts for an empty table: the newline before it, its start, one unit per row,
  // two per cell and its end. The copier moves by Table::length() instead.
  std::int64_t length() const override { return 3 + rows + 2 * rows * columns; }
  using BatchUpdateRequest::paste;
  // {"insertTable": {"rows", "columns", "location": {"index", "segmentId"}}}
  boost::json::object paste(std::int64_t index, const SegmentId& segment_id) const override;

  const std::int64_t rows;
  const std::int64_t columns;
};

}  // namespace kivo::google_docs::copy_content
