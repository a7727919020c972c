#pragma once
// The five file-type categories of the summaries, by MIME type.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kivo::google_drive::utils {

// MIME type (exact text) -> "documents", "spreadsheets", "presentations" or
// "forms_and_templates"; every other type is "others".
const std::unordered_map<std::string_view, std::string_view>& MIMETYPE_TO_FILE_TYPE();

// Exact, case-sensitive lookup of the whole text; nothing or no row gives "others".
std::string_view get_file_type_category(std::optional<std::string_view> mime_type);

}  // namespace kivo::google_drive::utils
