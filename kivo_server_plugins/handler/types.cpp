/*
 * Builds the descriptor trees that describe handler types and prints them in readable form,
 * recursing through the member types.
 */
#include "kivo_server_plugins/handler/types.h"

namespace kivo::handler {

std::string TypeDesc::printed_name() const {
  switch (kind) {
    case TypeKind::Any:
      return "Any";
    case TypeKind::None:
      return "None";
    case TypeKind::Union:
    case TypeKind::List:
    case TypeKind::Map:
    case TypeKind::Tuple:
    case TypeKind::Set: {
      std::string out = kind == TypeKind::Union ? (is_optional() ? "Optional" : "Union") : name;
      out += "[";
      // An optional type prints its first member only, since the prefix already implies the None:
      // an optional list of int gives "Optional[list[int]]", while a map gives "dict[str, int]".
      std::size_t n = is_optional() ? 1 : args.size();
      for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ", ";
        out += args[i] ? args[i]->printed_name() : "Any";
      }
      return out + "]";
    }
    default:
      return name;
  }
}

// Order matters: None must come second, so a union of None and int is not optional and prints as
// "Union[None, int]".
bool TypeDesc::is_optional() const {
  return kind == TypeKind::Union && args.size() == 2 && args[1] && args[1]->kind == TypeKind::None;
}

TypeRef make_type(TypeKind kind, std::string name, std::vector<TypeRef> args) {
  auto t = std::make_shared<TypeDesc>();
  t->kind = kind;
  t->name = std::move(name);
  t->args = std::move(args);
  return t;
}

// Each call makes a new descriptor, so test for this type by kind, not by pointer.
TypeRef any_type() { return make_type(TypeKind::Any, "Any"); }
TypeRef none_type() { return make_type(TypeKind::None, "None"); }
TypeRef optional_of(TypeRef t) {
  return make_type(TypeKind::Union, "Union", {std::move(t), none_type()});
}
TypeRef list_of(TypeRef t) { return make_type(TypeKind::List, "list", {std::move(t)}); }
TypeRef union_of(std::vector<TypeRef> members) {
  return make_type(TypeKind::Union, "Union", std::move(members));
}
TypeRef opaque_type(std::string name) { return make_type(TypeKind::Opaque, std::move(name)); }

// The fields function is stored without being called; the schema extractor calls it each time it
// expands the record.
TypeRef plain_record_type(std::string name, std::function<std::vector<PlainField>()> fields) {
  auto t = std::make_shared<TypeDesc>();
  t->kind = TypeKind::PlainRecord;
  t->name = std::move(name);
  t->plain_fields = std::move(fields);
  return t;
}

}  // namespace kivo::handler
