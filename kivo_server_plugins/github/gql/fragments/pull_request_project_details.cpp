/*
 * Reduces a pull request node to its number and its project links. The mapping is delegated whole
 * to GQLProjectDetails, so the keys it produces must match the two names bound here.
 */
#include "kivo_server_plugins/github/gql/fragments/pull_request_project_details.h"

#include "kivo_server_plugins/github/gql/fragments/base_impl.h"

namespace kivo::github {

namespace json = boost::json;

void GQLPullRequestProjectDetails::describe(kivo::record::Binder<GQLPullRequestProjectDetails>& b) {
  b.name("GQLPullRequestProjectDetails");
  // Only the number is required; a pull request without project details is still a valid record.
  b.field("number", &GQLPullRequestProjectDetails::number)
      .required()
      .description("The number of the pull request");
  b.field("project_details", &GQLPullRequestProjectDetails::project_details)
      .description("The project details of the pull request");
}

json::object GQLPullRequestProjectDetails::mapping(const json::object& data, json::storage_ptr sp) {
  return GQLProjectDetails::numbered_mapping(data, sp);
}

template std::optional<GQLPullRequestProjectDetails> from_dict<GQLPullRequestProjectDetails>(
    const json::value&);

}  // namespace kivo::github
