/*
 * Sets the properties of one column in a table that an earlier request has inserted.
 */
#include "kivo_server_plugins/google_docs/helper/copy_content/requests/update_table_column_properties.h"

#include <boost/json/array.hpp>

namespace kivo::google_docs::copy_content {

boost::json::object UpdateTableColumnProperties::paste(std::int64_t index,
                                                       const SegmentId& segment_id) const {
  boost::json::object body;
  body["tableStartLocation"] = location(index, segment_id);
  // Docs takes a list of zero-based columns; this builder sends one.
  body["columnIndices"] = boost::json::array{column};
  body["tableColumnProperties"] = properties;
  // The wildcard covers all properties, so one absent from the record is reset, not kept.
  body["fields"] = "*";
  return {{"updateTableColumnProperties", std::move(body)}};
}

}  // namespace kivo::google_docs::copy_content
