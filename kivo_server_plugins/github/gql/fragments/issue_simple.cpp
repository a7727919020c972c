/*
 * Builds the short issue record: mapping flattens the parent node into two keys and delegates the
 * project links, then from_dict validates the result against describe. Members are looked up by
 * name, so their order in the query does not matter.
 */
#include "kivo_server_plugins/github/gql/fragments/issue_simple.h"

#include "kivo_server_plugins/github/gql/fragments/base_impl.h"

namespace kivo::github {

namespace json = boost::json;
using namespace gql_mapping;

void GQLIssueSimple::describe(kivo::record::Binder<GQLIssueSimple>& b) {
  b.name("GQLIssueSimple");
  b.field("id", &GQLIssueSimple::id).required().description("The ID of the issue");
  b.field("title", &GQLIssueSimple::title).required().description("The title of the issue");
  b.field("parent_number", &GQLIssueSimple::parent_number)
      .description("The number of the parent issue if it exists");
  b.field("parent_url", &GQLIssueSimple::parent_url)
      .description("The URL of the parent issue if it exists");
  b.field("project_details", &GQLIssueSimple::project_details)
      .description("The project details of the issue");
}

json::object GQLIssueSimple::mapping(const json::object& data, json::storage_ptr sp) {
  const json::value* parent = member(data, "parent");
  // A parent of null or {} counts as none, so both parent keys below become null.
  const bool has_parent = !is_empty(parent) && parent->is_object();
  auto project_details = GQLProjectDetails::record_mapping(data, sp);
  json::object out(sp);
  // Exactly five keys are written whatever the node holds.
  out.reserve(5);
  out.emplace("id", take(data, "id", sp));
  out.emplace("title", take(data, "title", sp));
  out.emplace("parent_number",
              has_parent ? take(parent->get_object(), "number", sp) : json::value(nullptr));
  out.emplace("parent_url",
              has_parent ? take(parent->get_object(), "url", sp) : json::value(nullptr));
  // Missing project links are written as an explicit null, whereas GQLIssue::mapping leaves the
  // key out.
  out.emplace("project_details",
              project_details ? json::value(std::move(*project_details)) : json::value());
  return out;
}

// Needed for linking, since the body of from_dict is included in record sources alone.
template std::optional<GQLIssueSimple> from_dict<GQLIssueSimple>(const json::value&);

}  // namespace kivo::github
