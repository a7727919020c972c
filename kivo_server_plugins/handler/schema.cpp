/*
 * Turns type descriptors into JSON Schema fragments and assembles them into the parameter, body
 * and response descriptions of a route handler. The handler-level methods all go through
 * get_type_schema, which recurses through lists, optional types and plain record fields. Typed
 * records bring their own exported schema, whose references are then given types in a second walk.
 * A per-thread stack of the plain records being expanded stops endless recursion.
 */
#include "kivo_server_plugins/handler/schema.h"

#include <stdexcept>
#include <vector>

namespace kivo::handler {

namespace json = boost::json;

namespace {

// Plain data records being expanded on this thread: a record met again contains itself.
thread_local std::vector<const TypeDesc*> expanding;

// Records are compared by descriptor address and popped on scope exit, so two sibling fields may
// share a record type; only nesting is refused. A throw from the constructor comes before the
// push, and as no destructor runs then, the stack stays balanced.
struct ExpansionGuard {
  explicit ExpansionGuard(const TypeDesc* t) {
    for (const TypeDesc* e : expanding)
      if (e == t) throw std::invalid_argument("Plain data record " + t->name + " contains itself");
    expanding.push_back(t);
  }
  ~ExpansionGuard() { expanding.pop_back(); }
  ExpansionGuard(const ExpansionGuard&) = delete;
  ExpansionGuard& operator=(const ExpansionGuard&) = delete;
};

json::object type_entry(const char* name) { return json::object{{"type", name}}; }

}  // namespace

json::object BaseSchemaExtractor::get_type_schema(const TypeRef& type_) const {
  if (!type_) return type_entry("any");
  const TypeDesc& t = *type_;
  switch (t.kind) {
    case TypeKind::TypedRecord: {
      // Without an export function the schema is an empty object, as it is for an export that
      // isn't a JSON object.
      json::value schema = t.export_schema ? t.export_schema() : json::value(json::object());
      _add_types_to_refs(schema);
      return schema.is_object() ? std::move(schema.get_object()) : json::object();
    }
    case TypeKind::PlainRecord: {
      ExpansionGuard guard(&t);
      json::object properties;
      if (t.plain_fields)
        for (const auto& f : t.plain_fields()) properties[f.name] = get_type_schema(f.type);
      json::object out;
      out["type"] = "object";
      out["properties"] = std::move(properties);
      return out;
    }
    case TypeKind::List: {
      json::object out;
      out["type"] = "array";
      out["items"] = get_type_schema(t.args.empty() ? nullptr : t.args[0]);
      return out;
    }
    case TypeKind::Union:
      // The null alternative is dropped: an optional integer gives {"type": "integer"}, the same
      // as a plain one. Other unions aren't broken down.
      if (t.is_optional()) return get_type_schema(t.args[0]);
      return type_entry("any");
    case TypeKind::String:
      return type_entry("string");
    case TypeKind::Integer:
      return type_entry("integer");
    case TypeKind::Number:
      return type_entry("number");
    case TypeKind::Boolean:
      return type_entry("boolean");
    case TypeKind::UntypedList:
      return json::object{{"type", "array"}, {"items", type_entry("any")}};
    case TypeKind::UntypedMap:
      return type_entry("object");
    default:
      return type_entry("any");
  }
}

void BaseSchemaExtractor::_add_types_to_refs(json::value& schema,
                                             const json::object* root_schema) const {
  if (!schema.is_object()) return;
  json::object& obj = schema.get_object();
  // References are resolved from the document's top, so the recursive calls pass the root along
  // instead of letting each nested object become its own.
  const json::object& root = root_schema ? *root_schema : obj;
  auto ref = obj.find("$ref");
  if (ref != obj.end() && !obj.contains("type")) {
    // Decided before the emplace, because inserting into the object may invalidate the ref
    // iterator.
    bool is_enum = ref->value().is_string() && _is_enum_ref(root, ref->value().get_string());
    obj.emplace("type", is_enum ? "string" : "object");
  }
  for (auto& member : obj) {
    json::value& v = member.value();
    if (v.is_object()) {
      _add_types_to_refs(v, &root);
    } else if (v.is_array()) {
      for (json::value& e : v.get_array())
        if (e.is_object()) _add_types_to_refs(e, &root);
    }
  }
}

bool BaseSchemaExtractor::_is_enum_ref(const json::object& schema,
                                       std::string_view ref_path) const {
  if (ref_path.substr(0, 2) != "#/") return false;
  // Skips the leading marker: "#/$defs/Color" leaves "$defs/Color", which the loop looks up as
  // "$defs" in the root and then "Color" inside it. A missing name, or a non-object with names
  // still to follow, ends the walk with false.
  std::size_t start = ref_path.find_first_not_of("#/");
  std::string_view rest =
      start == std::string_view::npos ? std::string_view() : ref_path.substr(start);
  const json::value* current = nullptr;
  const json::object* obj = &schema;
  std::size_t pos = 0;
  while (true) {
    std::size_t slash = rest.find('/', pos);
    std::string_view name =
        rest.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (!obj) return false;
    auto it = obj->find(name);
    if (it == obj->end()) return false;
    current = &it->value();
    obj = current->is_object() ? &current->get_object() : nullptr;
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return obj && obj->contains("enum");
}

// The base class adds no constraints; an override's members are merged into the parameter's entry
// by get_route_parameters.
json::object BaseSchemaExtractor::get_param_constraints(const ParamInfo&) const { return {}; }

json::object BaseSchemaExtractor::get_route_parameters(const RouteHandler& handler) const {
  json::object result;
  for (const ParamInfo& p : handler->params()) {
    if (p.name == "self") continue;
    json::object entry;
    entry["name"] = p.name;
    entry["required"] = !p.has_default;
    entry["schema"] = get_type_schema(p.type ? p.type : any_type());
    json::object constraints = get_param_constraints(p);
    // A constraint with the key "name", "required" or "schema" replaces the value set above.
    for (auto& c : constraints) entry.insert_or_assign(c.key(), std::move(c.value()));
    result[p.name] = std::move(entry);
  }
  return result;
}

// Only a parameter named "request" whose type is a typed record counts as the body; a plain record
// under that name gives nothing. That parameter still appears in get_route_parameters as well.
std::optional<json::object> BaseSchemaExtractor::get_request_body(
    const RouteHandler& handler) const {
  for (const ParamInfo& p : handler->params()) {
    if (p.name == "self") continue;
    if (p.name == "request" && p.type && p.type->kind == TypeKind::TypedRecord)
      return get_type_schema(p.type);
  }
  return std::nullopt;
}

json::object BaseSchemaExtractor::get_response_schema(const RouteHandler& handler) const {
  TypeRef t = handler->result_type() ? handler->result_type() : any_type();
  // A two-member tuple is read as data followed by meta and becomes an object with those two
  // properties. A tuple of any other size falls through to get_type_schema and yields {"type":
  // "any"}.
  if (t->kind == TypeKind::Tuple && t->args.size() == 2) {
    json::object properties;
    properties["data"] = get_type_schema(t->args[0]);
    properties["meta"] = get_type_schema(t->args[1]);
    json::object out;
    out["type"] = "object";
    out["properties"] = std::move(properties);
    return out;
  }
  return get_type_schema(t);
}

}  // namespace kivo::handler
