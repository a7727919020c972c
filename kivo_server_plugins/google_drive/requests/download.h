#pragma once
// Download and Markdown conversion bodies of the Drive plugin (plain records: no response
// shaping).
#include <optional>
#include <string>

#include "platform/record/record.h"

namespace kivo::google_drive::requests {

struct DownloadFileRequest : kivo::record::Model {
  std::string id;
  std::optional<std::string> export_format;
  std::optional<std::string> revision_id;
  std::optional<bool> acknowledge_abuse;
  std::optional<bool> supports_all_drives;
  static void describe(kivo::record::Binder<DownloadFileRequest>& b);
};

struct ConvertMarkdownRequest : kivo::record::Model {
  std::string id;
  static void describe(kivo::record::Binder<ConvertMarkdownRequest>& b);
};

}  // namespace kivo::google_drive::requests
