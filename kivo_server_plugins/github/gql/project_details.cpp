/*
 * Gathers the project items and projects of one GitHub entity from its projectItems and projectsV2
 * connections. The three mappings build on each other: mapping gives both lists, record_mapping
 * turns two empty lists into nothing, and numbered_mapping puts that result beside the entity's
 * number.
 */
#include "kivo_server_plugins/github/gql/project_details.h"

#include "kivo_server_plugins/github/gql/fragments/base_impl.h"

namespace kivo::github {

namespace json = boost::json;
using namespace gql_mapping;

void GQLProjectDetails::describe(kivo::record::Binder<GQLProjectDetails>& b) {
  b.name("GQLProjectDetails")
      .description("Container for project-related data that can be used by GitHub entities.");
  // Both lists may be left out of the input; the factory makes a new empty array for each use.
  b.field("project_items", &GQLProjectDetails::project_items)
      .default_factory([] { return json::array(); })
      .description("The project items of the project");
  b.field("projects", &GQLProjectDetails::projects)
      .default_factory([] { return json::array(); })
      .description("The projects of the project");
}

json::object GQLProjectDetails::mapping(const json::object& data, json::storage_ptr sp) {
  json::array project_items = nested_nodes<GQLProjectItemBasic>(member(data, "projectItems"), sp);
  json::array projects = nested_nodes<GQLProjectBasic>(member(data, "projectsV2"), sp);
  json::object out(sp);
  out.reserve(2);
  out.emplace("project_items", std::move(project_items));
  out.emplace("projects", std::move(projects));
  return out;
}

std::optional<json::object> GQLProjectDetails::record_mapping(const json::object& data,
                                                              const json::storage_ptr& sp) {
  json::object mapped = mapping(data, sp);
  // mapping enters both keys as arrays in every case, so at does not throw and get_array is valid.
  // One entry in either list is enough to keep the record.
  if (mapped.at("project_items").get_array().empty() && mapped.at("projects").get_array().empty())
    return std::nullopt;
  return mapped;
}

json::object GQLProjectDetails::numbered_mapping(const json::object& data,
                                                 const json::storage_ptr& sp) {
  auto project_details = record_mapping(data, sp);
  json::object out(sp);
  out.reserve(2);
  out.emplace("number", take(data, "number", sp));
  // Both branches are made json::value so that the conditional has one type. Number 7 without
  // projects gives {"number": 7, "project_details": null}: the key stays.
  out.emplace("project_details",
              project_details ? json::value(std::move(*project_details)) : json::value());
  return out;
}

std::optional<GQLProjectDetails> GQLProjectDetails::from_dict(const json::value& data) {
  return kivo::github::from_dict<GQLProjectDetails>(data);
}

template std::optional<GQLProjectDetails> from_dict<GQLProjectDetails>(const json::value&);

}  // namespace kivo::github
