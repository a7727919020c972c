#pragma once
// The parameter schema extractor of the two serving handlers.
#include "kivo_server_plugins/handler/schema.h"

namespace kivo::handler {

class FastApiSchemaExtractor : public BaseSchemaExtractor {
 public:
  // Typed records by their export with typed references; a plain data record as a typed
  // record whose fields are all required; anything else as the base describes it.
  boost::json::object get_type_schema(const TypeRef& type_) const override;
  // Handlers declare no query or path markers: always empty.
  boost::json::object get_param_constraints(const ParamInfo& param) const override;
};

}  // namespace kivo::handler
