#include "kivo_server_plugins/github/gql/fragments/pull_request_project_details.h"

#include "kivo_server_plugins/github/gql/fragments/base_impl.h"

namespace kivo::github {

namespace json = boost::json;
using namespace gql_mapping;

void GQLPullRequestProjectDetails::describe(kivo::record::Binder<GQLPullRequestProjectDetails>& b) {
  b.name("GQLPullRequestProjectDetails");
  b.field("number", &GQLPullRequestProjectDetails::number)
      .required()
      .description("The number of the pull request");
  b.field("project_details", &GQLPullRequestProjectDetails::project_details)
      .description("The project details of the pull request");
}

json::object GQLPullRequestProjectDetails::mapping(const json::object& data, json::storage_ptr sp) {
  auto project_details = GQLProjectDetails::record_mapping(data, sp);
  json::object out(sp);
  out.reserve(2);
  out.emplace("number", take(data, "number", sp));
  out.emplace("project_details",
              project_details ? json::value(std::move(*project_details)) : json::value());
  return out;
}

template std::optional<GQLPullRequestProjectDetails> from_dict<GQLPullRequestProjectDetails>(
    const json::value&);

}  // namespace kivo::github
