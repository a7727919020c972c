#include "kivo_server_plugins/github/gql/fragments/issue_project_details.h"

#include "kivo_server_plugins/github/gql/fragments/base_impl.h"

namespace kivo::github {

namespace json = boost::json;
using namespace gql_mapping;

void GQLIssueProjectDetails::describe(kivo::record::Binder<GQLIssueProjectDetails>& b) {
  b.name("GQLIssueProjectDetails");
  b.field("number", &GQLIssueProjectDetails::number)
      .required()
      .description("The number of the issue");
  b.field("project_details", &GQLIssueProjectDetails::project_details)
      .description("The project details of the issue");
}

json::object GQLIssueProjectDetails::mapping(const json::object& data, json::storage_ptr sp) {
  auto project_details = GQLProjectDetails::record_mapping(data, sp);
  json::object out(sp);
  out.reserve(2);
  out.emplace("number", take(data, "number", sp));
  out.emplace("project_details",
              project_details ? json::value(std::move(*project_details)) : json::value());
  return out;
}

template std::optional<GQLIssueProjectDetails> from_dict<GQLIssueProjectDetails>(
    const json::value&);

}  // namespace kivo::github
