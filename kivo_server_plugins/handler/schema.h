#pragma once
// Route-schema extraction: the parameters, request body and response of a route handler as
// JSON Schema fragments.
#include <optional>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "kivo_server_plugins/handler/route_handler.h"
#include "kivo_server_plugins/handler/types.h"

namespace kivo::handler {

class SchemaExtractor {
 public:
  virtual ~SchemaExtractor() = default;
  virtual boost::json::object get_type_schema(const TypeRef& type_) const = 0;
  virtual boost::json::object get_param_constraints(const ParamInfo& param) const = 0;
  virtual boost::json::object get_route_parameters(const RouteHandler& handler) const = 0;
  // Nothing when the handler has no request body.
  virtual std::optional<boost::json::object> get_request_body(
      const RouteHandler& handler) const = 0;
  virtual boost::json::object get_response_schema(const RouteHandler& handler) const = 0;
};

class BaseSchemaExtractor : public SchemaExtractor {
 public:
  // Typed records: their export with typed references; plain data records, lists and optional
  // types by their parts; basic types from the type table; anything else {"type": "any"}.
  // A plain data record that contains itself throws std::invalid_argument.
  boost::json::object get_type_schema(const TypeRef& type_) const override;
  // Gives every reference object without "type" the member "type": "string" when it leads to
  // an enumeration, "object" otherwise; in place. `root_schema` null: `schema` is the root.
  virtual void _add_types_to_refs(boost::json::value& schema,
                                  const boost::json::object* root_schema = nullptr) const;
  virtual bool _is_enum_ref(const boost::json::object& schema, std::string_view ref_path) const;
  boost::json::object get_param_constraints(const ParamInfo& param) const override;
  boost::json::object get_route_parameters(const RouteHandler& handler) const override;
  std::optional<boost::json::object> get_request_body(const RouteHandler& handler) const override;
  boost::json::object get_response_schema(const RouteHandler& handler) const override;
};

}  // namespace kivo::handler
