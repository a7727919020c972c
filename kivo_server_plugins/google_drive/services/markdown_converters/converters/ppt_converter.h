#pragma once
#include "kivo_server_plugins/google_drive/services/markdown_converters/converters/base.h"

namespace kivo::google_drive::services {

// PPTX (Office Open XML), not the older PPT format.
class PptConverter final : public MarkdownConverterOf<PptConverter> {
 public:
  static constexpr std::string_view MIME_TYPE =
      "application/vnd.openxmlformats-officedocument.presentationml.presentation";
  std::string convert(std::string_view file_content) const override {
    return convert_with_prefix(file_content, "Failed to convert PPT to markdown: ");
  }
};

}  // namespace kivo::google_drive::services
