// Request models of remote tools, built from their input JSON Schemas.
#include <cctype>
#include <stdexcept>

#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/common/remote/plugin.h"

namespace kivo::common::remote {

namespace json = boost::json;
namespace rec = kivo::record;

namespace {

const json::object& object_of(const json::value& v, const char* what) {
  if (!v.is_object()) throw std::invalid_argument(std::string(what) + " is not a JSON object");
  return v.get_object();
}

void check_depth(std::size_t depth) {
  if (depth > MAX_SCHEMA_DEPTH)
    throw std::invalid_argument("schema nested deeper than " + std::to_string(MAX_SCHEMA_DEPTH) +
                                " levels");
}

bool cased(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The value counts as false in the source's sense: null, false, zero, "" or an empty list/map.
bool falsy(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return true;
    case json::kind::bool_:
      return !v.get_bool();
    case json::kind::int64:
      return v.get_int64() == 0;
    case json::kind::uint64:
      return v.get_uint64() == 0;
    case json::kind::double_:
      return v.get_double() == 0.0;
    case json::kind::string:
      return v.get_string().empty();
    case json::kind::array:
      return v.get_array().empty();
    case json::kind::object:
      return v.get_object().empty();
  }
  return false;
}

// "type" is absent, null or exactly "object".
bool object_typed(const json::object& s) {
  const json::value* t = s.if_contains("type");
  return !t || t->is_null() || *t == "object";
}

}  // namespace

std::string title_case(std::string_view text) {
  std::string out(text);
  bool previous_cased = false;
  for (char& c : out) {
    if (cased(c)) {
      c = previous_cased ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
                         : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      previous_cased = true;
    } else {
      previous_cased = false;
    }
  }
  return out;
}

rec::RecordTypePtr RemoteServerPlugin::_create_basemodel_from_schema(const std::string& schema_name,
                                                                     const json::value& json_schema,
                                                                     bool is_top_level,
                                                                     std::size_t depth) const {
  check_depth(depth);
  const json::object& schema = object_of(json_schema, "input schema");
  static const json::object no_properties;
  const json::object* properties = &no_properties;
  if (const json::value* p = schema.if_contains("properties"))
    properties = &object_of(*p, "\"properties\"");
  std::vector<std::string> required;
  if (const json::value* r = schema.if_contains("required")) {
    if (!r->is_array()) throw std::invalid_argument("\"required\" is not a list");
    for (const auto& name : r->get_array())
      if (name.is_string()) required.emplace_back(name.get_string());
  }

  rec::RecordType model;
  model.name = schema_name;
  if (is_top_level) {
    const auto& base = rec::record_type<kivo::handler::BaseRequestModel>();
    model.fields = base->fields;
    model.bases.push_back(base->name);
    model.bases.insert(model.bases.end(), base->bases.begin(), base->bases.end());
    model.before = base->before;
    model.after = base->after;
  }
  for (const auto& [name_view, prop_schema] : *properties) {
    const std::string prop_name(name_view);
    auto [type, definition] =
        _create_field_definition(prop_name, prop_schema, required, schema_name, depth + 1);
    rec::FieldDesc field;
    field.name = prop_name;
    field.type = std::move(type);
    if (!definition.required) field.default_value = definition.default_value;
    if (definition.description) field.description = *definition.description;
    bool replaced = false;
    for (auto& existing : model.fields) {
      if (existing.name == prop_name) {
        existing = field;
        replaced = true;
      }
    }
    if (!replaced) model.fields.push_back(std::move(field));
  }
  return std::make_shared<const rec::RecordType>(std::move(model));
}

std::pair<rec::Type, FieldDefinition> RemoteServerPlugin::_create_field_definition(
    const std::string& prop_name, const json::value& prop_schema,
    const std::vector<std::string>& required_fields, const std::string& schema_name,
    std::size_t depth) const {
  const json::object& schema = object_of(prop_schema, "property schema");
  FieldDefinition definition;
  for (const auto& r : required_fields)
    if (r == prop_name) definition.required = true;
  rec::Type t = _get_field_type(prop_schema, prop_name, schema_name, depth);
  if (const json::value* d = schema.if_contains("description"))
    definition.description = d->is_string() ? std::string(d->get_string()) : json::serialize(*d);
  if (definition.required) return {t, definition};
  if (const json::value* d = schema.if_contains("default")) definition.default_value = *d;
  return {rec::type::optional(t), definition};
}

rec::Type RemoteServerPlugin::_get_field_type(const json::value& prop_schema,
                                              const std::string& prop_name,
                                              const std::string& schema_name,
                                              std::size_t depth) const {
  check_depth(depth);
  const json::object& schema = object_of(prop_schema, "property schema");
  if (schema.contains("properties") && object_typed(schema))
    return rec::type::record(_create_basemodel_from_schema(
        schema_name + "_" + title_case(prop_name), prop_schema, false, depth));
  if (const json::value* t = schema.if_contains("type"); t && *t == "array") {
    static const json::value empty_items = json::object();
    const json::value* items = schema.if_contains("items");
    if (!items) items = &empty_items;
    const json::object& item_schema = object_of(*items, "\"items\"");
    const json::value* item_type = item_schema.if_contains("type");
    if (item_type && *item_type == "object" && item_schema.contains("properties"))
      return rec::type::list(rec::type::record(_create_basemodel_from_schema(
          schema_name + "_" + title_case(prop_name) + "Item", *items, false, depth + 1)));
    return rec::type::list(_json_schema_to_field_type(*items, depth + 1));
  }
  return _json_schema_to_field_type(prop_schema, depth);
}

rec::Type RemoteServerPlugin::_json_schema_to_field_type(const json::value& prop_schema,
                                                         std::size_t depth) const {
  check_depth(depth);
  const json::object& schema = object_of(prop_schema, "schema");
  if (const json::value* one = schema.if_contains("oneOf"))
    return _create_union_from_schemas(*one, depth);
  if (const json::value* any = schema.if_contains("anyOf"))
    return _create_union_from_schemas(*any, depth);
  const auto name = _normalize_schema_type(prop_schema);
  if (name == "array") return _handle_array_type(prop_schema, depth);
  if (name == "string") return rec::type::text();
  if (name == "integer") return rec::type::integer();
  if (name == "number") return rec::type::number();
  if (name == "boolean") return rec::type::boolean();
  if (name == "object") return rec::type::mapping();
  if (name == "null") return rec::type::null();
  return rec::type::text();
}

std::optional<std::string> RemoteServerPlugin::_normalize_schema_type(
    const json::value& prop_schema) const {
  const json::object& schema = object_of(prop_schema, "schema");
  const json::value* t = schema.if_contains("type");
  if (!t || falsy(*t)) return std::nullopt;
  if (t->is_array()) {
    for (const auto& member : t->get_array())
      if (!(member == "null"))
        return member.is_string() ? std::string(member.get_string()) : json::serialize(member);
    return std::nullopt;
  }
  return t->is_string() ? std::string(t->get_string()) : json::serialize(*t);
}

rec::Type RemoteServerPlugin::_handle_array_type(const json::value& prop_schema,
                                                 std::size_t depth) const {
  check_depth(depth);
  const json::object& schema = object_of(prop_schema, "schema");
  const json::value* items = schema.if_contains("items");
  if (!items || falsy(*items)) return rec::type::list(rec::type::text());
  return rec::type::list(_json_schema_to_field_type(*items, depth + 1));
}

rec::Type RemoteServerPlugin::_create_union_from_schemas(const json::value& schemas,
                                                         std::size_t depth) const {
  check_depth(depth);
  if (!schemas.is_array()) throw std::invalid_argument("\"oneOf\"/\"anyOf\" is not a list");
  std::vector<rec::Type> kept;
  for (const auto& alternative : schemas.get_array()) {
    rec::Type t = _json_schema_to_field_type(alternative, depth + 1);
    bool seen = false;
    for (const auto& k : kept)
      if (rec::equivalent(k, t)) seen = true;
    if (!seen) kept.push_back(std::move(t));
  }
  if (kept.empty()) throw std::invalid_argument("a union of no types");
  if (kept.size() == 1) return kept.front();
  return rec::type::union_of(std::move(kept));
}

}  // namespace kivo::common::remote
