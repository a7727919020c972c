/*
 * Turns GitHub GraphQL answers about projects and project items into records. For each record,
 * describe registers the fields, mapping renames the answer's keys to the record's keys, and
 * from_dict hands the JSON to the shared template instantiated at the end. An item's field-value
 * nodes go through field_value first, which tags each one with a field_type, and the discriminator
 * on field_values works on that tag. Keys and tag texts therefore have to agree between mapping,
 * describe and the FIELD_TYPE constants in the header.
 */
#include "kivo_server_plugins/github/gql/project.h"

#include "kivo_server_plugins/github/gql/fragments/base_impl.h"

namespace kivo::github {
namespace {

namespace json = boost::json;
using namespace gql_mapping;

// Registers the fields the four typed value records have in common, so T needs name, value,
// field_type and a FIELD_TYPE constant. The value is not marked required, which suits its optional
// type. A record with a further field adds it after this call, as the single-select one does with
// option_id.
template <class T>
void describe_value(kivo::record::Binder<T>& b, const char* record_name,
                    const char* record_description, const char* field_type_description,
                    json::object value_schema = {}) {
  b.name(record_name).description(record_description);
  b.field("name", &T::name).required().description("The name of the field");
  b.field("value", &T::value)
      .schema_extra(std::move(value_schema))
      .description("The value of the field");
  // Literal and default come from the same constant, so a record built without a tag still carries
  // the one text its schema accepts.
  b.field("field_type", &T::field_type)
      .literal(T::FIELD_TYPE)
      .default_value(T::FIELD_TYPE)
      .description(field_type_description);
}

// One typed value for a field-value node, or nothing for a node of no known kind.
std::optional<json::object> field_value(const json::object& node, const json::value& field_name,
                                        const json::storage_ptr& sp) {
  json::object out(sp);
  out.reserve(4);
  out.emplace("name", field_name);
  // The kind is told by which key the node holds, since each inline fragment of the query selects
  // a different one. A node {"name": "Done", "optionId": "a1", "field": {"name": "Status"}} gives
  // name "Status", value "Done", field_type "single_select" and option_id "a1": the node's own
  // name is the option's, and the field's name comes in as field_name. The tests look for the key
  // alone, so a key holding null still settles the kind.
  if (node.contains("optionId")) {
    out.emplace("value", take(node, "name", sp));
    out.emplace("field_type", GQLProjectItemFieldSingleSelectValue::FIELD_TYPE);
    out.emplace("option_id", take(node, "optionId", sp));
    return out;
  }
  if (node.contains("text")) {
    out.emplace("value", take(node, "text", sp));
    out.emplace("field_type", "text");
    return out;
  }
  if (node.contains("date")) {
    // The key is entered as null ahead of field_type, and put_datetime then gets the same key
    // along with the node's date.
    out.emplace("value", nullptr);
    out.emplace("field_type", "date");
    put_datetime(out, "value", member(node, "date"));
    return out;
  }
  if (node.contains("number")) {
    out.emplace("value", take(node, "number", sp));
    out.emplace("field_type", "number");
    return out;
  }
  // A named node with none of the four keys gives nothing, and the loop in mapping leaves it out
  // instead of adding a null entry.
  return std::nullopt;
}

}  // namespace

void GQLProjectItemFieldValue::describe(kivo::record::Binder<GQLProjectItemFieldValue>& b) {
  b.name("GQLProjectItemFieldValue").description("Project item field value model.");
  b.field("name", &GQLProjectItemFieldValue::name).required().description("The name of the field");
  b.field("value", &GQLProjectItemFieldValue::value)
      .default_value(nullptr)
      .description("The value of the field");
  // No default here, unlike the typed records: a value of any kind cannot imply its own tag. A
  // further kind needs its FIELD_TYPE in this list as well as a branch in field_value and a place
  // in the variant.
  b.field("field_type", &GQLProjectItemFieldValue::field_type)
      .required()
      .type(kivo::record::type::literals(json::array{
          GQLProjectItemFieldSingleSelectValue::FIELD_TYPE,
          GQLProjectItemFieldTextValue::FIELD_TYPE, GQLProjectItemFieldDateValue::FIELD_TYPE,
          GQLProjectItemFieldNumberValue::FIELD_TYPE}))
      .description("Type of field value");
}

void GQLProjectItemFieldSingleSelectValue::describe(
    kivo::record::Binder<GQLProjectItemFieldSingleSelectValue>& b) {
  describe_value(b, "GQLProjectItemFieldSingleSelectValue", "Single select field value.",
                 "Single select field value");
  b.field("option_id", &GQLProjectItemFieldSingleSelectValue::option_id)
      .required()
      .description("The ID of the option");
}

void GQLProjectItemFieldTextValue::describe(kivo::record::Binder<GQLProjectItemFieldTextValue>& b) {
  describe_value(b, "GQLProjectItemFieldTextValue", "Text field value.", "Text field value");
}

// The schema takes a full date-time, a midnight text without offset, or null. For example
// 2024-05-01T00:00:00 passes by the pattern, while 2024-05-01T09:30:00 fits neither text form.
void GQLProjectItemFieldDateValue::describe(kivo::record::Binder<GQLProjectItemFieldDateValue>& b) {
  // A bare date comes as midnight without an offset, which is no RFC 3339 date-time.
  describe_value(
      b, "GQLProjectItemFieldDateValue", "Date field value.", "Date field value",
      {{"anyOf", json::array{json::object{{"type", "string"}, {"format", "date-time"}},
                             json::object{{"type", "string"},
                                          {"pattern", "^\\d{4}-\\d{2}-\\d{2}T00:00:00$"}},
                             json::object{{"type", "null"}}}}});
}

void GQLProjectItemFieldNumberValue::describe(
    kivo::record::Binder<GQLProjectItemFieldNumberValue>& b) {
  describe_value(b, "GQLProjectItemFieldNumberValue", "Number field value.", "Number field value");
}

void GQLProjectBasic::describe(kivo::record::Binder<GQLProjectBasic>& b) {
  b.name("GQLProjectBasic").description("Basic project model.");
  b.field("id", &GQLProjectBasic::id).required().description("The ID of the project");
  b.field("number", &GQLProjectBasic::number).required().description("The number of the project");
  b.field("title", &GQLProjectBasic::title).required().description("The title of the project");
  b.field("url", &GQLProjectBasic::url).required().description("The URL of the project");
}

// Each emplace runs unconditionally, so the result has these four keys whatever the input holds;
// other keys of the node are dropped.
json::object GQLProjectBasic::mapping(const json::object& data, json::storage_ptr sp) {
  Members m(data);
  json::object out(sp);
  out.reserve(4);
  out.emplace("id", copy_or_null(m["id"], sp));
  out.emplace("number", copy_or_null(m["number"], sp));
  out.emplace("title", copy_or_null(m["title"], sp));
  out.emplace("url", copy_or_null(m["url"], sp));
  return out;
}

std::optional<GQLProjectBasic> GQLProjectBasic::from_dict(const json::value& data) {
  // The namespace has to be spelled out: inside the class the plain name from_dict finds this
  // static member, which hides the template.
  return kivo::github::from_dict<GQLProjectBasic>(data);
}

void GQLProjectItemBasic::describe(kivo::record::Binder<GQLProjectItemBasic>& b) {
  b.name("GQLProjectItemBasic").description("Basic project item model.");
  b.field("id", &GQLProjectItemBasic::id).required().description("The ID of the project item");
  b.field("type", &GQLProjectItemBasic::type)
      .required()
      .description("The type of the project item");
  b.field("created_at", &GQLProjectItemBasic::created_at)
      .required()
      .description("The date and time the project item was created");
  b.field("updated_at", &GQLProjectItemBasic::updated_at)
      .required()
      .description("The date and time the project item was updated");
  // The tag picks the variant's alternative, so an entry with field_type "number" is read as
  // GQLProjectItemFieldNumberValue.
  b.field("field_values", &GQLProjectItemBasic::field_values)
      .required()
      .discriminator("field_type")
      .description("The field values of the project item");
}

json::object GQLProjectItemBasic::mapping(const json::object& data, json::storage_ptr sp) {
  // The list, each value in it and the item object all use sp, so the moves below hand memory
  // over. Boost.JSON copies instead when the two storages differ.
  json::array values(sp);
  const json::value* nodes = object_or_empty(member(data, "fieldValues")).if_contains("nodes");
  // is_empty has to come first, because if_contains gives a null pointer when the key is absent
  // and the second test dereferences it.
  if (!is_empty(nodes) && nodes->is_array()) {
    for (const json::value& node : nodes->get_array()) {
      if (is_empty(&node) || !node.is_object()) continue;
      const json::value* field_name =
          object_or_empty(node.get_object().if_contains("field")).if_contains("name");
      // A value without a field name is skipped, since name is required in the typed records.
      // GraphQL answers {} for a node that no inline fragment matches, and such nodes end here.
      if (is_empty(field_name)) continue;
      if (auto value = field_value(node.get_object(), *field_name, sp))
        values.emplace_back(std::move(*value));
    }
  }
  json::object out(sp);
  out.reserve(5);
  out.emplace("id", take(data, "id", sp));
  out.emplace("type", take(data, "type", sp));
  out.emplace("created_at", take(data, "createdAt", sp));
  out.emplace("updated_at", take(data, "updatedAt", sp));
  // Entered even when no node was usable, so the required key is there with an empty list.
  out.emplace("field_values", std::move(values));
  return out;
}

std::optional<GQLProjectItemBasic> GQLProjectItemBasic::from_dict(const json::value& data) {
  return kivo::github::from_dict<GQLProjectItemBasic>(data);
}

// Emits both instantiations in this file, so that code seeing just the template's declaration can
// link against them.
template std::optional<GQLProjectBasic> from_dict<GQLProjectBasic>(const json::value&);
template std::optional<GQLProjectItemBasic> from_dict<GQLProjectItemBasic>(const json::value&);

}  // namespace kivo::github
