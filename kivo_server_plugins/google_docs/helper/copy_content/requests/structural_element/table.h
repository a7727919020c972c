#pragma once
// A copied table: insertTable of the source's shape, its column properties, then every cell's
// content, row by row.
#include <cstdint>
#include <vector>

#include <boost/json/array.hpp>

#include "kivo_server_plugins/google_docs/helper/copy_content/requests/structural_element/base.h"
#include "kivo_server_plugins/google_docs/helper/copy_content/requests/update_table_column_properties.h"

namespace kivo::google_docs::copy_content {

// From the paste index to the first row: the newline insertTable puts first and the table start.
inline constexpr std::int64_t TABLE_START_OFFSET_FROM_TRUE_LOCATION = 2;

using TableContents = std::vector<std::vector<StructuralElements>>;  // rows of cells

class Table : public StructuralElement {
 public:
  // Both length() and paste() follow the inserted rows x columns; a missing row or cell is
  // pasted empty. DocumentFormatError for a negative or oversized shape, or for more rows or
  // cells than the shape holds, before anything is written.
  Table(std::int64_t rows, std::int64_t columns, const boost::json::array& column_properties,
        TableContents contents);

  // 3 + rows + 2 * rows * columns + the lengths of all cell contents.
  std::int64_t length() const override;
  void paste_into(std::int64_t index, const SegmentId& segment_id,
                  boost::json::array& out) const override;
  std::vector<StructuralElements*> get_footnotes_post_requests() const override;

  std::int64_t rows;
  std::int64_t columns;
  std::vector<UpdateTableColumnProperties> column_properties;
  TableContents contents;
};

}  // namespace kivo::google_docs::copy_content
