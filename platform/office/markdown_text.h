#pragma once
// Pieces of Markdown shared by the DOCX and PPTX readers (internal to the office library).
#include <string>
#include <string_view>
#include <vector>

namespace kivo::office {

// A GFM pipe table: the first row is the header; short rows are padded; "|" escaped.
std::string pipe_table(const std::vector<std::vector<std::string>>& rows);

// Text with runs of whitespace (line breaks included) folded to one blank, trimmed.
std::string fold_whitespace(std::string_view text);

// `text` wrapped in `marker` ("**", "*"), blanks at either end kept outside the markers.
std::string emphasize(std::string_view text, std::string_view marker);

}  // namespace kivo::office
