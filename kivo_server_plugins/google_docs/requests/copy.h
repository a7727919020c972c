#pragma once
// Body of POST "/copy_content".
#include <cstdint>
#include <optional>
#include <string>

#include "platform/record/record.h"

namespace kivo::google_docs::requests {

// A plain record: no response_fields or response_filters.
struct CopyRequest {
  std::string source_document_id;
  std::optional<std::int64_t> start_index;
  std::optional<std::int64_t> end_index;
  std::string destination_document_id;
  std::int64_t destination_index = 0;
  std::optional<bool> add_ending_page_break = false;

  static void describe(kivo::record::Binder<CopyRequest>& b);
};

}  // namespace kivo::google_docs::requests
