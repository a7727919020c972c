/*
 * Extends the short pull request record with closing issues, the repository and a comment count.
 * Binding and mapping both start from the short record's version and then add these three, so a
 * change there carries over to the full record.
 */
#include "kivo_server_plugins/github/gql/fragments/pull_request.h"

#include "kivo_server_plugins/github/gql/fragments/base_impl.h"

namespace kivo::github {

namespace json = boost::json;
using namespace gql_mapping;

void GQLPullRequest::describe(kivo::record::Binder<GQLPullRequest>& b) {
  using T = GQLPullRequest;
  b.inherit<GQLPullRequestSimple>()
      .name("GQLPullRequest")
      .description("Pull request complete model.");
  b.field("closing_issues_references", &T::closing_issues_references)
      .default_factory([] { return json::array(); })
      .description("The issues that are closed by the pull request");
  b.field("repository", &T::repository).description("The repository of the pull request");
  b.field("comments", &T::comments)
      .required()
      .description("The number of comments on the pull request");
}

json::object GQLPullRequest::mapping(const json::object& data, json::storage_ptr sp) {
  json::object out = GQLPullRequestSimple::mapping(data, sp);
  const json::object& closing = object_or_empty(member(data, "closingIssuesReferences"));
  // With no nodes the key is left out, and the default factory in `describe` supplies the empty
  // list.
  if (!is_empty(closing.if_contains("nodes")))
    out["closing_issues_references"] =
        nested_nodes<GQLIssueSimple>(member(data, "closingIssuesReferences"), sp);
  if (auto repository = nested<GQLRepository>(member(data, "repository"), sp))
    out["repository"] = std::move(*repository);
  // Flattens the connection to its count: `{"totalCount": 4}` becomes `comments` 4.
  out["comments"] = take(object_or_empty(member(data, "comments")), "totalCount", sp);
  return out;
}

template std::optional<GQLPullRequest> from_dict<GQLPullRequest>(const json::value&);

}  // namespace kivo::github
