/*
 * Builds pieces of Markdown as strings and guards their size. Table cells pass through the
 * whitespace folding, so a line break inside a cell cannot split its row, and the size check runs
 * while a table grows, throwing as soon as the limit is passed. Nothing is kept between calls.
 */
#include "platform/office/markdown_text.h"

#include <algorithm>

#include "platform/office/office.h"
#include "platform/office/zip_package.h"

namespace kivo::office {

std::string fold_whitespace(std::string_view text) {
  std::string out;
  bool blank = false;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // Whitespace is only noted here and written before the next other character, so a run at
      // either end vanishes: "  a \n b " gives "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

void check_markdown_size(std::size_t size, std::size_t limit) {
  if (size > limit)
    throw ContentTooLargeError("the Markdown of the document exceeds " + byte_size_text(limit));
}

std::string pipe_table(const std::vector<std::vector<std::string>>& rows, std::size_t limit) {
  if (rows.empty()) return {};
  std::size_t columns = 1;
  for (const auto& row : rows) columns = std::max(columns, row.size());
  const auto cell = [](const std::string& text) {
    std::string out;
    for (const char c : fold_whitespace(text)) {
      if (c == '|') out += '\\';
      out += c;
    }
    return out;
  };
  std::string out;
  const auto line = [&](const std::vector<std::string>& row) {
    out += '|';
    for (std::size_t i = 0; i < columns; ++i) {
      out += ' ';
      if (i < row.size()) out += cell(row[i]);
      out += " |";
      // Padding can make the table far larger than its text: one row of 1000 cells widens every
      // row to 1000, hence a check per cell.
      check_markdown_size(out.size(), limit);
    }
    out += '\n';
  };
  line(rows.front());
  out += '|';
  for (std::size_t i = 0; i < columns; ++i) {
    out += " --- |";
    check_markdown_size(out.size(), limit);
  }
  out += '\n';
  for (std::size_t r = 1; r < rows.size(); ++r) line(rows[r]);
  out.pop_back();
  return out;
}

std::string emphasize(std::string_view text, std::string_view marker) {
  const auto first = text.find_first_not_of(" \t");
  // Blank text comes back unchanged, without a bare pair of markers.
  if (first == std::string_view::npos) return std::string(text);
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(0, first)) + std::string(marker) +
         std::string(text.substr(first, last - first + 1)) + std::string(marker) +
         std::string(text.substr(last + 1));
}

}  // namespace kivo::office
