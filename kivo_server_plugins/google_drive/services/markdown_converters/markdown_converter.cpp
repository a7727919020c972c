/*
 * Keeps converters in a vector of MIME type and owner pairs, searched from the front by exact
 * text. The constructor fills it through register_converter, the path later additions take too.
 */
#include "kivo_server_plugins/google_drive/services/markdown_converters/markdown_converter.h"

#include <stdexcept>

#include "kivo_server_plugins/google_drive/services/markdown_converters/converters/docs_converter.h"
#include "kivo_server_plugins/google_drive/services/markdown_converters/converters/pdf_converter.h"
#include "kivo_server_plugins/google_drive/services/markdown_converters/converters/ppt_converter.h"

namespace kivo::google_drive::services {

MarkdownConverterService::MarkdownConverterService() {
  register_converter(std::make_unique<PdfConverter>());
  register_converter(std::make_unique<DocxConverter>());
  register_converter(std::make_unique<PptConverter>());
}

void MarkdownConverterService::register_converter(std::unique_ptr<MarkdownConverter> converter) {
  // Copied before the converter is moved away, because the key must not depend on storage inside
  // it.
  std::string type(converter->mime_type());
  for (auto& [key, existing] : converters_) {
    if (key == type) {
      // Assignment destroys the old converter, so references to it from get_converter end here.
      existing = std::move(converter);
      return;
    }
  }
  converters_.emplace_back(std::move(type), std::move(converter));
}

const MarkdownConverter& MarkdownConverterService::get_converter(std::string_view mime_type) const {
  // Case and parameters count: "Application/PDF" does not find "application/pdf".
  for (const auto& [key, converter] : converters_)
    if (key == mime_type) return *converter;
  throw std::invalid_argument("No converter registered for MIME type: " + std::string(mime_type));
}

std::vector<std::string> MarkdownConverterService::get_supported_mime_types() const {
  std::vector<std::string> out;
  for (const auto& [key, converter] : converters_) out.push_back(key);
  return out;
}

}  // namespace kivo::google_drive::services
