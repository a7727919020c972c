#pragma once
// The registry of Markdown converters by MIME type; one per request.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo_server_plugins/google_drive/services/markdown_converters/converters/base.h"

namespace kivo::google_drive::services {

class MarkdownConverterService {
 public:
  // Registers PdfConverter, DocxConverter and PptConverter, in that order.
  MarkdownConverterService();

  // The converter of exactly that text; std::invalid_argument "No converter registered for
  // MIME type: {mime_type}" when none.
  const MarkdownConverter& get_converter(std::string_view mime_type) const;
  std::vector<std::string> get_supported_mime_types() const;  // registration order

  // Stores under the converter's MIME type, replacing one already there (its place kept).
  void register_converter(std::unique_ptr<MarkdownConverter> converter);

 private:
  std::vector<std::pair<std::string, std::unique_ptr<MarkdownConverter>>> converters_;
};

}  // namespace kivo::google_drive::services
