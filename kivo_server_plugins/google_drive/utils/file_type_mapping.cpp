/*
 * Sorts MIME types into five categories with one hash table that the first lookup builds and later
 * lookups share. A missing type and an unlisted type both end in the "others" category, so callers
 * need no branch for unknown files.
 */
#include "kivo_server_plugins/google_drive/utils/file_type_mapping.h"

#include "kivo_server_plugins/common/mimetypes.h"

namespace kivo::google_drive::utils {

namespace {
using kivo::common::MimeTypes;
// The table and the lookup hand out views of these literals, which live as long as the program, so
// callers may keep a returned category without copying it.
constexpr std::string_view DOCUMENTS = "documents";
constexpr std::string_view SPREADSHEETS = "spreadsheets";
constexpr std::string_view PRESENTATIONS = "presentations";
constexpr std::string_view FORMS_AND_TEMPLATES = "forms_and_templates";
constexpr std::string_view OTHERS = "others";
}  // namespace

const std::unordered_map<std::string_view, std::string_view>& MIMETYPE_TO_FILE_TYPE() {
  // Built once, on first use, and thread-safe as a function-local static. The keys are views too
  // and own no text, so the MimeTypes constants must outlive the table.
  static const std::unordered_map<std::string_view, std::string_view> table = {
      {MimeTypes::GOOGLE_DOCS.value, DOCUMENTS},
      {MimeTypes::DOC.value, DOCUMENTS},
      {MimeTypes::DOCX.value, DOCUMENTS},
      {MimeTypes::ODT.value, DOCUMENTS},
      {MimeTypes::TXT.value, DOCUMENTS},
      {MimeTypes::RTF.value, DOCUMENTS},
      {MimeTypes::PDF.value, DOCUMENTS},
      {MimeTypes::MARKDOWN.value, DOCUMENTS},
      {MimeTypes::GOOGLE_SPREADSHEET.value, SPREADSHEETS},
      {MimeTypes::XLS.value, SPREADSHEETS},
      {MimeTypes::XLSX.value, SPREADSHEETS},
      {MimeTypes::ODS.value, SPREADSHEETS},
      {MimeTypes::CSV.value, SPREADSHEETS},
      {MimeTypes::GOOGLE_SLIDE.value, PRESENTATIONS},
      {MimeTypes::PPT.value, PRESENTATIONS},
      {MimeTypes::PPTX.value, PRESENTATIONS},
      {MimeTypes::ODP.value, PRESENTATIONS},
      {MimeTypes::GOOGLE_FORM.value, FORMS_AND_TEMPLATES},
      {MimeTypes::DOTX.value, FORMS_AND_TEMPLATES},
      {MimeTypes::XLTX.value, FORMS_AND_TEMPLATES},
  };
  return table;
}

std::string_view get_file_type_category(std::optional<std::string_view> mime_type) {
  if (!mime_type) return OTHERS;
  const auto& table = MIMETYPE_TO_FILE_TYPE();
  const auto found = table.find(*mime_type);
  return found == table.end() ? OTHERS : found->second;
}

}  // namespace kivo::google_drive::utils
