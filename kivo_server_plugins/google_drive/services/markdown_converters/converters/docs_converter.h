/*
 * Ties the DOCX MIME type to the shared conversion; the class adds only the type it is registered
 * under and the prefix its failure messages carry.
 */
#pragma once
#include "kivo_server_plugins/google_drive/services/markdown_converters/converters/base.h"

namespace kivo::google_drive::services {

class DocxConverter final : public MarkdownConverterOf<DocxConverter> {
 public:
  static constexpr std::string_view MIME_TYPE =
      "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  std::string convert(std::string_view file_content) const override {
    return convert_with_prefix(file_content, "Failed to convert DOCX to markdown: ");
  }
};

}  // namespace kivo::google_drive::services
