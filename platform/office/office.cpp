/*
 * Tells the kind of a document from its bytes and hands it to the matching converter. Detection
 * uses the ZIP archive just to look up entry names and drops it before conversion starts.
 */
#include "platform/office/office.h"

#include "platform/office/zip_package.h"

namespace kivo::office {

ContentKind detect(std::string_view content) {
  if (content.substr(0, 1024).find("%PDF-") != std::string_view::npos) return ContentKind::pdf;
  if (!content.starts_with("PK")) return ContentKind::unknown;
  try {
    const ZipPackage package(content);
    // Tested first, so a package holding both entries counts as DOCX.
    if (package.contains("word/document.xml")) return ContentKind::docx;
    if (package.contains("ppt/presentation.xml")) return ContentKind::pptx;
  } catch (const ConversionError&) {
  }
  // A damaged archive ends here too, its own error swallowed, and convert_to_markdown then reports
  // unrecognised content.
  return ContentKind::unknown;
}

std::string convert_to_markdown(std::string_view content, const Limits& limits) {
  switch (detect(content)) {
    case ContentKind::pdf:
      return pdf_to_markdown(content, limits);
    case ContentKind::docx:
      return docx_to_markdown(content, limits);
    case ContentKind::pptx:
      return pptx_to_markdown(content, limits);
    case ContentKind::unknown:
      break;
  }
  if (content.empty()) throw ConversionError("the content is empty");
  throw ConversionError("the content is not a PDF, DOCX or PPTX document");
}

}  // namespace kivo::office
