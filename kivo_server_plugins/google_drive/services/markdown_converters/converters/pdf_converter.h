/*
 * Handles application/pdf through the shared conversion; only the MIME type and the prefix on
 * failure messages are its own.
 */
#pragma once
#include "kivo_server_plugins/google_drive/services/markdown_converters/converters/base.h"

namespace kivo::google_drive::services {

class PdfConverter final : public MarkdownConverterOf<PdfConverter> {
 public:
  static constexpr std::string_view MIME_TYPE = "application/pdf";
  std::string convert(std::string_view file_content) const override {
    return convert_with_prefix(file_content, "Failed to convert PDF to markdown: ");
  }
};

}  // namespace kivo::google_drive::services
