/*
 * Builds the GraphQL documents for pull requests, sends them to GitHub and turns the answered
 * nodes into records with from_dict. A document is its fragments followed by one operation, joined
 * on first use and then kept. Fetching one pull request sends the document as it is, with its
 * arguments as variables. The two list documents hold the text {page_query}, which has to be
 * replaced first: gql_list_pull_requests does so for a single page, while the project-details
 * query leaves paging to gql_query::walk_pages.
 */
#include "kivo_server_plugins/github/gql/pull_request.h"

#include <initializer_list>

#include "kivo_server_plugins/github/gql/common.h"
#include "kivo_server_plugins/github/gql/fragments/base_impl.h"
#include "kivo_server_plugins/github/gql/fragments/issue_simple.h"
#include "kivo_server_plugins/github/gql/fragments/label.h"
#include "kivo_server_plugins/github/gql/fragments/repository.h"
#include "kivo_server_plugins/github/gql/issue.h"
#include "kivo_server_plugins/github/gql/project.h"
#include "kivo_server_plugins/github/gql/query_support.h"
#include "kivo_server_plugins/github/helper/answer.h"
#include "kivo_server_plugins/github/helper/connect.h"

namespace kivo::github {
namespace {

namespace json = boost::json;

// $pullRequestId is the number within the repository, as the number argument shows, not GitHub's
// global node ID.
constexpr std::string_view PULL_REQUEST_OPERATION = R"(
    query PullRequest($owner: String!, $repo: String!, $pullRequestId: Int!) {
        repository(owner: $owner, name: $repo) {
            pullRequest(number: $pullRequestId) {
                ...PullRequestFragment
            }
        }
    }
    )";

// {page_query} is not GraphQL but a mark to be replaced, and here it is the connection's whole
// argument list. pageInfo asks for the forward pair alone, which is what a walk from first to last
// page needs.
constexpr std::string_view PULL_REQUEST_PROJECT_DETAILS_OPERATION = R"(
query PullRequestProjectDetails($owner: String!, $repo: String!) {
    repository(owner: $owner, name: $repo) {
        pullRequests({page_query}) {
            nodes {
                ...PullRequestProjectDetails
            }
            pageInfo {
                hasNextPage
                endCursor
            }
        }
    }
}
)";

// The mark is followed by a comma and more arguments, so its replacement must not end in a comma
// of its own. $orderBy is non-null and has to be sent; states, labels and the two ref names may be
// null. Both halves of pageInfo are selected because a page can be asked for from either end.
constexpr std::string_view PULL_REQUESTS_OPERATION = R"(
query PullRequests(
    $owner: String!,
    $repo: String!,
    $orderBy: IssueOrder!,
    $states: [PullRequestState!],
    $headRefName: String,
    $baseRefName: String,
    $labels: [String!],
) {
    repository(owner: $owner, name: $repo) {
        pullRequests(
            {page_query},
            orderBy: $orderBy,
            states: $states,
            headRefName: $headRefName,
            baseRefName: $baseRefName,
            labels: $labels,
        ) {
            totalCount
            nodes {
                ...PullRequestFragment
            }
            pageInfo {
                hasNextPage
                hasPreviousPage
                startCursor
                endCursor
            }
        }
    }
}
)";

std::string join_pr_texts(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (const std::string_view piece : pieces) {
    // The separator goes in once there is text before it, so the pieces "a" and "b" give "a", a
    // blank line and "b", with nothing at either end.
    if (!out.empty()) out += "\n\n";
    out += piece;
  }
  return out;
}

// Just a missing value becomes null; an empty text is sent as "", unlike order_by and direction,
// where empty counts as missing.
json::value text_or_null(const std::optional<std::string>& v) {
  return v ? json::value(*v) : json::value(nullptr);
}

}  // namespace

std::string_view to_string(GQLPullRequestState value) {
  switch (value) {
    case GQLPullRequestState::OPEN:
      return "OPEN";
    case GQLPullRequestState::CLOSED:
      return "CLOSED";
    case GQLPullRequestState::MERGED:
      return "MERGED";
  }
  // Reached only by a value outside the three enumerators, such as one cast from an integer. The
  // switch has no default, so a compiler can warn when a new enumerator lacks its case.
  return "OPEN";
}

const std::string& GQL_GET_PULL_REQUEST_QUERY() {
  // A local static is set up once, even when several threads make the first call, and the returned
  // reference stays good until the program ends. GraphQL rejects a document with a spread whose
  // fragment is missing and also one with a fragment nobody uses, so this list has to match what
  // the operation and its fragments spread.
  static const std::string document = join_pr_texts(
      {LABEL_FRAGMENT, CONTENTLESS_PROJECT_ITEM_FRAGMENT, PROJECT_FRAGMENT, REPOSITORY_FRAGMENT,
       ISSUE_SIMPLE_FRAGMENT, PULL_REQUEST_FRAGMENT, PULL_REQUEST_OPERATION});
  return document;
}

const std::string& GQL_LIST_PULL_REQUESTS_QUERY() {
  // Same fragments as the single query with the list operation; the text must pass through
  // with_page_query before it is sent.
  static const std::string document = join_pr_texts(
      {LABEL_FRAGMENT, CONTENTLESS_PROJECT_ITEM_FRAGMENT, PROJECT_FRAGMENT, REPOSITORY_FRAGMENT,
       ISSUE_SIMPLE_FRAGMENT, PULL_REQUEST_FRAGMENT, PULL_REQUESTS_OPERATION});
  return document;
}

const std::string& GQL_GET_REPOSITORY_PULL_REQUEST_PROJECT_DETAILS_QUERY() {
  // A shorter list than above, since an unused fragment would make GitHub reject the document.
  static const std::string document = join_pr_texts(
      {CONTENTLESS_PROJECT_ITEM_FRAGMENT, PROJECT_FRAGMENT, PULL_REQUEST_PROJECT_DETAILS_FRAGMENT,
       PULL_REQUEST_PROJECT_DETAILS_OPERATION});
  return document;
}

std::optional<GQLPullRequest> gql_get_pull_request(
    const kivo::auth::AuthenticationScheme& auth_scheme, const std::string& owner,
    const std::string& repo, std::int64_t pull_request_id) {
  const json::object data = query_github_gql(
      auth_scheme, GQL_GET_PULL_REQUEST_QUERY(),
      json::object{{"owner", owner}, {"repo", repo}, {"pullRequestId", pull_request_id}});
  return from_dict<GQLPullRequest>(
      answer::member_of(answer::object_member(data, "repository"), "pullRequest"));
}

std::string pull_request_page_query(bool from_last, long long per_page,
                                    const std::optional<std::string>& cursor) {
  // Number 50 with cursor "abc" gives first: 50, after: "abc", or from the end last: 50, before:
  // "abc". The pairs belong together: after continues a forward walk and before a backward one.
  // The cursor becomes part of the document's text and not a variable, so it has to go through
  // graphql_string. An empty cursor counts as none and asks for the outermost page.
  std::string out = (from_last ? "last: " : "first: ") + std::to_string(per_page);
  if (cursor && !cursor->empty())
    out += (from_last ? ", before: " : ", after: ") + graphql_string(*cursor);
  return out;
}

std::pair<std::vector<std::optional<GQLPullRequest>>, GithubApiCursorMeta> gql_list_pull_requests(
    const kivo::auth::AuthenticationScheme& auth_scheme, const std::string& owner,
    const std::string& repo, const GqlListPullRequestsOptions& options) {
  // The adjusted size is used for both the query and the metadata, so the two describe the same
  // page.
  const long long per_page = get_sanitized_per_page(options.per_page);
  // The operation declares $orderBy non-null, so field and direction both need a value even when
  // the caller gives none.
  const std::string order_by =
      options.order_by && !options.order_by->empty() ? *options.order_by : "UPDATED_AT";
  const std::string direction =
      options.direction && !options.direction->empty() ? *options.direction : "DESC";
  // Null when the caller set no states, which means no filter; a list that was given but is empty
  // goes out as [], not null. labels below keeps the same distinction. Enum values travel as plain
  // strings in JSON variables.
  json::value states = nullptr;
  if (options.states) {
    json::array list;
    for (const GQLPullRequestState s : *options.states) list.emplace_back(to_string(s));
    states = std::move(list);
  }
  json::value labels = nullptr;
  if (options.labels) labels = json::array(options.labels->begin(), options.labels->end());
  // Boost.JSON reads a braced list of pairs that each start with a string as an object, so orderBy
  // becomes {"field": ..., "direction": ...} and not an array.
  const json::object variables{{"owner", owner},
                               {"repo", repo},
                               {"orderBy", {{"field", order_by}, {"direction", direction}}},
                               {"states", std::move(states)},
                               {"labels", std::move(labels)},
                               {"headRefName", text_or_null(options.head)},
                               {"baseRefName", text_or_null(options.base)}};
  const json::object data = query_github_gql(
      auth_scheme,
      with_page_query(
          GQL_LIST_PULL_REQUESTS_QUERY(),
          pull_request_page_query(options.from_last.value_or(false), per_page, options.cursor)),
      variables);
  // A reference, not a copy, so data has to stay alive until the metadata and the records are
  // built.
  const json::object& connection = gql_query::repository_connection(data, "pullRequests");
  GithubApiCursorMeta meta = gql_query::cursor_meta(connection, per_page);
  std::vector<std::optional<GQLPullRequest>> records;
  // Each node adds one entry, an empty one included, so positions in records match those in the
  // answer's nodes.
  for (const json::value& node : answer::array_member(connection, "nodes"))
    records.push_back(from_dict<GQLPullRequest>(node));
  return {std::move(records), std::move(meta)};
}

std::vector<std::optional<GQLPullRequestProjectDetails>> gql_get_all_pull_request_project_details(
    const kivo::auth::AuthenticationScheme& auth_scheme, const std::string& owner,
    const std::string& repo) {
  std::vector<std::optional<GQLPullRequestProjectDetails>> out;
  // The variables hold no paging values, since those go into the document's text. The callback
  // gets one page's nodes at a time and appends them to out, which it captures by reference, so
  // the entries of later pages follow those of earlier ones.
  gql_query::walk_pages(auth_scheme, GQL_GET_REPOSITORY_PULL_REQUEST_PROJECT_DETAILS_QUERY(),
                        json::object{{"owner", owner}, {"repo", repo}}, "pullRequests",
                        [&](const json::array& nodes) {
                          for (const json::value& node : nodes)
                            out.push_back(from_dict<GQLPullRequestProjectDetails>(node));
                        });
  return out;
}

}  // namespace kivo::github
