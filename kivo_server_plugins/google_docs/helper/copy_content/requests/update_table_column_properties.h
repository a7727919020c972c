#pragma once
// The properties (width and kind) of one column of a pasted table.
#include <boost/json/object.hpp>

#include "kivo_server_plugins/google_docs/helper/copy_content/requests/base.h"

namespace kivo::google_docs::copy_content {

class UpdateTableColumnProperties : public BatchUpdateRequest {
 public:
  UpdateTableColumnProperties(std::int64_t column, boost::json::object properties)
      : column(column), properties(std::move(properties)) {}

  std::int64_t length() const override { return NO_CONTENT_LENGTH; }
  using BatchUpdateRequest::paste;
  // {"updateTableColumnProperties": {"tableStartLocation", "columnIndices",
  // "tableColumnProperties", "fields": "*"}}; `index` is the table's start.
  boost::json::object paste(std::int64_t index, const SegmentId& segment_id) const override;

  std::int64_t column;
  boost::json::object properties;  // a Docs TableColumnProperties
};

}  // namespace kivo::google_docs::copy_content
