// Pull-request query documents and the pull-request queries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo_server_plugins/github/gql/fragments/pull_request.h"
#include "kivo_server_plugins/github/gql/fragments/pull_request_project_details.h"
#include "kivo_server_plugins/github/http/cursor_meta.h"

namespace kivo::auth {
class AuthenticationScheme;
}

namespace kivo::github {

// Pull request state model.
enum class GQLPullRequestState { OPEN, CLOSED, MERGED };
std::string_view to_string(GQLPullRequestState value);

// Documents, assembled once: the fragments they need and the operation, joined by "\n\n".
const std::string& GQL_GET_PULL_REQUEST_QUERY();
const std::string& GQL_LIST_PULL_REQUESTS_QUERY();                           // holds {page_query}
const std::string& GQL_GET_REPOSITORY_PULL_REQUEST_PROJECT_DETAILS_QUERY();  // holds {page_query}

// One pull request by number; none when GitHub answers a null pull request.
std::optional<GQLPullRequest> gql_get_pull_request(
    const kivo::auth::AuthenticationScheme& auth_scheme, const std::string& owner,
    const std::string& repo, std::int64_t pull_request_id);

struct GqlListPullRequestsOptions {
  std::optional<std::vector<GQLPullRequestState>> states;
  std::optional<std::vector<std::string>> labels;
  std::optional<std::string> head;  // headRefName
  std::optional<std::string> base;  // baseRefName
  std::optional<long long> per_page;
  std::optional<std::string> cursor;
  std::optional<bool> from_last = false;
  std::optional<std::string> order_by;   // none or "": UPDATED_AT; sent unchanged
  std::optional<std::string> direction;  // none or "": DESC; sent unchanged
};

// "first: N[, after: \"cursor\"]" or "last: N[, before: \"cursor\"]", no leading comma.
std::string pull_request_page_query(bool from_last, long long per_page,
                                    const std::optional<std::string>& cursor);

// One cursor page of a repository's pull requests (a null node stays a null entry) and its
// metadata.
std::pair<std::vector<std::optional<GQLPullRequest>>, GithubApiCursorMeta> gql_list_pull_requests(
    const kivo::auth::AuthenticationScheme& auth_scheme, const std::string& owner,
    const std::string& repo, const GqlListPullRequestsOptions& options = {});

// The project details of every pull request of the repository, pages of 100 in GitHub's order.
// The walk also ends, with a warning, when GitHub reports a next page without a new cursor.
std::vector<std::optional<GQLPullRequestProjectDetails>> gql_get_all_pull_request_project_details(
    const kivo::auth::AuthenticationScheme& auth_scheme, const std::string& owner,
    const std::string& repo);

}  // namespace kivo::github
