/*
 * Reads an issue's number and project links by handing the node to
 * GQLProjectDetails::numbered_mapping, whose result is validated against the two fields described
 * here.
 */
#include "kivo_server_plugins/github/gql/fragments/issue_project_details.h"

#include "kivo_server_plugins/github/gql/fragments/base_impl.h"

namespace kivo::github {

namespace json = boost::json;

void GQLIssueProjectDetails::describe(kivo::record::Binder<GQLIssueProjectDetails>& b) {
  b.name("GQLIssueProjectDetails");
  b.field("number", &GQLIssueProjectDetails::number)
      .required()
      .description("The number of the issue");
  b.field("project_details", &GQLIssueProjectDetails::project_details)
      .description("The project details of the issue");
}

json::object GQLIssueProjectDetails::mapping(const json::object& data, json::storage_ptr sp) {
  return GQLProjectDetails::numbered_mapping(data, sp);
}

// Lets sources that include just base.h link against from_dict for this record.
template std::optional<GQLIssueProjectDetails> from_dict<GQLIssueProjectDetails>(
    const json::value&);

}  // namespace kivo::github
