#pragma once
// Pieces of tool input schemas: request models as shared definitions, in standard JSON Schema.
#include <string>

#include <boost/json/object.hpp>

#include "platform/record/types.h"

namespace kivo::handler::mcp {

// Puts the schema of `model` and its nested definitions into `defs`; the reference to it.
std::string add_model_definition(boost::json::object& defs, const kivo::record::RecordType& model);

// Removes the OpenAPI "discriminator" annotation, which JSON Schema does not know (strict
// validators refuse it); the tagged alternatives still decide through oneOf.
void strip_non_standard_keywords(boost::json::object& schema);

}  // namespace kivo::handler::mcp
