#pragma once
// Pieces of Markdown shared by the DOCX and PPTX readers (internal to the office library).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::office {

// ContentTooLargeError once Markdown of `size` bytes passes `limit`.
void check_markdown_size(std::size_t size, std::size_t limit);

// A GFM pipe table: the first row is the header; short rows are padded; "|" escaped. Its size is
// checked against `limit` as it grows.
std::string pipe_table(const std::vector<std::vector<std::string>>& rows, std::size_t limit);

// Text with runs of whitespace (line breaks included) folded to one blank, trimmed.
std::string fold_whitespace(std::string_view text);

// `text` wrapped in `marker` ("**", "*"), blanks at either end kept outside the markers.
std::string emphasize(std::string_view text, std::string_view marker);

}  // namespace kivo::office
