// JSON Schema export (draft 2020-12) in the shape callers of typed-record APIs know.
#pragma once

#include "platform/record/types.h"

namespace kivo::record {

struct SchemaOptions {
  bool by_alias = true;  // property names are wire names
  // Reference prefix; definitions always go under "$defs" of the root.
  std::string ref_prefix = "#/$defs/";
};

// Schema of a record: {"$defs"?, "description"?, "properties", "required"?,
// "title", "type": "object"}; nested records and enumerations are placed in
// "$defs" and referred to with {"$ref": "#/$defs/Name"}. Self-referencing
// records give a "$ref" to the root's own definition.
json::object json_schema(const RecordType& r, const SchemaOptions& options = {});
// Schema of any type (a record type gives the same as above).
json::object json_schema(const Type& t, const SchemaOptions& options = {});

}  // namespace kivo::record
