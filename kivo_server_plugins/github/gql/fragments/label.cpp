/*
 * Turns a GraphQL label node into the plain form of a label record. The mapping step reads the
 * response's own key names and writes the field names that the describe step binds, so a renamed
 * field must change in both. The explicit instantiation at the end gives other translation units
 * the conversion for this type.
 */
#include "kivo_server_plugins/github/gql/fragments/label.h"

#include "kivo_server_plugins/github/gql/fragments/base_impl.h"

namespace kivo::github {

namespace json = boost::json;
using namespace gql_mapping;

void GQLLabel::describe(kivo::record::Binder<GQLLabel>& b) {
  b.name("GQLLabel").description("Label model.");
  b.field("id", &GQLLabel::id).required().description("The ID of the label");
  b.field("name", &GQLLabel::name).required().description("The name of the label");
  b.field("color", &GQLLabel::color).required().description("The color of the label");
  b.field("description", &GQLLabel::description).description("The description of the label");
  b.field("is_default", &GQLLabel::is_default)
      .default_value(false)
      .description("Whether the label is the default label");
}

json::object GQLLabel::mapping(const json::object& data, json::storage_ptr sp) {
  Members m(data);
  json::object out(sp);
  out.reserve(5);
  out.emplace("id", copy_or_null(m["id"], sp));
  out.emplace("name", copy_or_null(m["name"], sp));
  out.emplace("color", copy_or_null(m["color"], sp));
  out.emplace("description", copy_or_null(m["description"], sp));
  // A lookup that yields no value becomes false, the same default that describe declares; a value
  // that is found is copied unchanged.
  const json::value* is_default = m["isDefault"];
  out.emplace("is_default", is_default ? json::value(*is_default, sp) : json::value(false));
  return out;
}

template std::optional<GQLLabel> from_dict<GQLLabel>(const json::value&);

}  // namespace kivo::github
