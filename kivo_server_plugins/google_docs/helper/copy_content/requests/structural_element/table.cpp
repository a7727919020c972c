/*
 * Checks a table's shape, then writes it as an empty grid followed by column properties and cell
 * contents. Contents are inserted from first cell to last, so each position already includes the
 * growth of the cells before it. The length and the running index count the same structural units,
 * which keeps whatever follows the table in place.
 */
#include "kivo_server_plugins/google_docs/helper/copy_content/requests/structural_element/table.h"

#include <string>

#include "kivo_server_plugins/google_docs/helper/copy_content/document_json.h"
#include "kivo_server_plugins/google_docs/helper/copy_content/requests/insert_table.h"

namespace kivo::google_docs::copy_content {

namespace {

// Far beyond any table Docs holds; keeps the index arithmetic inside 64 bits.
constexpr std::int64_t MAX_TABLE_SIDE = 1 << 20;

}  // namespace

Table::Table(std::int64_t rows, std::int64_t columns, const boost::json::array& column_properties,
             TableContents contents)
    : rows(rows), columns(columns), contents(std::move(contents)) {
  // Checked before any product is formed: at the limit, 2 * rows * columns is 2^41, well inside 64
  // bits.
  if (rows < 0 || columns < 0 || rows > MAX_TABLE_SIDE || columns > MAX_TABLE_SIDE) {
    throw DocumentFormatError("Invalid table shape: " + std::to_string(rows) + " rows, " +
                              std::to_string(columns) + " columns");
  }
  if (static_cast<std::int64_t>(this->contents.size()) > rows) {
    throw DocumentFormatError("Table holds " + std::to_string(this->contents.size()) +
                              " rows, more than its " + std::to_string(rows));
  }
  // Short rows pass; a longer one would push the running index beyond the cells that insertTable
  // creates.
  for (std::size_t i = 0; i < this->contents.size(); ++i) {
    if (static_cast<std::int64_t>(this->contents[i].size()) > columns) {
      throw DocumentFormatError(
          "Table row " + std::to_string(i) + " holds " + std::to_string(this->contents[i].size()) +
          " cells, more than the table's " + std::to_string(columns) + " columns");
    }
  }
  this->column_properties.reserve(column_properties.size());
  for (std::size_t i = 0; i < column_properties.size(); ++i) {
    // The position in the array becomes the column index sent to Docs.
    this->column_properties.emplace_back(static_cast<std::int64_t>(i),
                                         as_object(column_properties[i], "tableColumnProperties"));
  }
}

std::int64_t Table::length() const {
  // An empty table of 2 rows and 3 columns takes 2 + 2 + 12 + 1 = 17 units.
  std::int64_t total = TABLE_START_OFFSET_FROM_TRUE_LOCATION + rows + 2 * rows * columns + 1;
  for (const auto& row : contents) {
    for (const auto& cell : row) {
      for (const auto& element : cell) total += element->length();
    }
  }
  return total;
}

// For a 2 x 2 table at index 10, the newline is at 10, the table start at 11, the first row at 12
// and its first cell at 13, so content begins at 14. If that content has length 4, its cell
// newline is at 18, the next cell starts at 19 and its content goes to 20.
void Table::paste_into(std::int64_t index, const SegmentId& segment_id,
                       boost::json::array& out) const {
  out.push_back(InsertTable(rows, columns).paste(index, segment_id));
  for (const auto& properties : column_properties) {
    // One past the paste index, because the newline that insertTable adds comes before the table
    // start.
    out.push_back(properties.paste(index + DEFAULT_STRUCTURAL_ELEMENT_LENGTH, segment_id));
  }
  std::int64_t table_content_index = index + TABLE_START_OFFSET_FROM_TRUE_LOCATION;
  // Rows absent at the end need no step here, as no content is placed after them.
  for (const auto& row : contents) {
    table_content_index += DEFAULT_STRUCTURAL_ELEMENT_LENGTH;
    for (const auto& cell : row) {
      table_content_index += DEFAULT_STRUCTURAL_ELEMENT_LENGTH;
      for (const auto& element : cell) {
        element->paste_into(table_content_index, segment_id, out);
        table_content_index += element->length();
      }
      table_content_index += DEFAULT_STRUCTURAL_ELEMENT_LENGTH;
    }
    // Cells the row lacks are pasted empty: their start and newline.
    table_content_index += 2 * (columns - static_cast<std::int64_t>(row.size()));
  }
}

// Walks rows, cells and elements in the order of paste_into, so the list matches the
// createFootnote requests.
std::vector<StructuralElements*> Table::get_footnotes_post_requests() const {
  std::vector<StructuralElements*> footnotes;
  for (const auto& row : contents) {
    for (const auto& cell : row) {
      for (const auto& element : cell) {
        for (auto* footnote : element->get_footnotes_post_requests()) footnotes.push_back(footnote);
      }
    }
  }
  return footnotes;
}

}  // namespace kivo::google_docs::copy_content
