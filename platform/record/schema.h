// JSON Schema export (draft 2020-12) in the shape callers of typed-record APIs know.
#pragma once

#include "platform/record/types.h"

namespace kivo::record {

// Schema of a record: {"$defs"?, "description"?, "properties", "required"?,
// "title", "type": "object"}; nested records and enumerations are placed in
// "$defs" and referred to with {"$ref": "#/$defs/Name"}. Self-referencing
// records give a "$ref" to the root's own definition.
json::object json_schema(const RecordType& r);
// Schema of any type (a record type gives the same as above).
json::object json_schema(const Type& t);

// Of an object schema, the schema its member `name` has when given and not null: the
// alternatives of the member's optional other than null. For a schema hook that writes a rule
// about members (one of several given), so that each branch of the rule states their types.
// {"not": {"type": "null"}} for a member the schema does not list.
json::value given_member_schema(const json::object& object_schema, std::string_view name);

}  // namespace kivo::record
