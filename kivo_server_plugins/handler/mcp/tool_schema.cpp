#include "kivo_server_plugins/handler/mcp/tool_schema.h"

#include <string_view>

#include "platform/record/schema.h"

namespace kivo::handler::mcp {

namespace json = boost::json;

namespace {

// Keywords whose value is a map of names to subschemas, one subschema, or a list of them.
bool is_schema_map(std::string_view k) {
  return k == "properties" || k == "$defs" || k == "definitions" || k == "patternProperties" ||
         k == "dependentSchemas";
}
bool is_schema(std::string_view k) {
  return k == "items" || k == "additionalProperties" || k == "unevaluatedProperties" ||
         k == "not" || k == "if" || k == "then" || k == "else" || k == "contains" ||
         k == "propertyNames" || k == "unevaluatedItems";
}
bool is_schema_list(std::string_view k) {
  return k == "anyOf" || k == "oneOf" || k == "allOf" || k == "prefixItems";
}

}  // namespace

std::string add_model_definition(json::object& defs, const kivo::record::RecordType& model) {
  json::object schema = kivo::record::json_schema(model);
  if (auto nested = schema.find("$defs"); nested != schema.end()) {
    if (nested->value().is_object())
      for (auto& d : nested->value().get_object()) defs[d.key()] = std::move(d.value());
    schema.erase(nested);
  }
  defs[model.name] = std::move(schema);
  return "#/$defs/" + model.name;
}

void strip_non_standard_keywords(json::object& schema) {
  if (auto d = schema.find("discriminator"); d != schema.end() && d->value().is_object())
    schema.erase(d);
  for (auto& member : schema) {
    std::string_view key = member.key();
    json::value& v = member.value();
    if (is_schema_map(key) && v.is_object()) {
      for (auto& sub : v.get_object())
        if (sub.value().is_object()) strip_non_standard_keywords(sub.value().get_object());
    } else if (is_schema(key) && v.is_object()) {
      strip_non_standard_keywords(v.get_object());
    } else if (is_schema_list(key) && v.is_array()) {
      for (json::value& e : v.get_array())
        if (e.is_object()) strip_non_standard_keywords(e.get_object());
    }
  }
}

}  // namespace kivo::handler::mcp
