/*
 * Turns each pull-request call into one operation of the GitHub helpers: a handler gets an
 * authentication scheme from the request headers, copies the request's members into the
 * operation's options and wraps what comes back as a HandlerResult. declare_routes ties each
 * handler to its path, name, description and result type. The handlers are const and keep nothing
 * between calls; the cache is the shared state, used by the search across repositories, which may
 * answer with a processing marker instead of a page. Two small converters turn request enums into
 * text and keep an absent value absent.
 */
#include "kivo_server_plugins/github/routes/pull_requests.h"

#include <string>
#include <utility>
#include <vector>

#include "kivo_server_plugins/auth/scheme.h"
#include "kivo_server_plugins/github/gql/pull_request.h"
#include "kivo_server_plugins/github/helper/pull_requests.h"
#include "kivo_server_plugins/github/helper/search.h"
#include "platform/kivo_core/cache.h"
#include "platform/kivo_core/exceptions.h"

namespace kivo::github::routes {

namespace json = boost::json;
using kivo::handler::ExposedDefaultHeaders;
using kivo::handler::HandlerResult;
using kivo::handler::type_of;

namespace {

constexpr const char* LIST_PULL_REQUESTS_DOC = R"(Lists the pull requests of a repository.

Args:
    request: The request model containing pull request listing details.
    http_headers: The HTTP headers object.)";
constexpr const char* SEARCH_PR_DOC = R"(Searches the pull requests of a repository.

Args:
    request: The request model containing pull request search details.
    http_headers: The HTTP headers object.)";
constexpr const char* GET_PULL_DOC = R"(Get on pull request of a repository.

Args:
    request: The request model containing pull request listing details.
    http_headers: The HTTP headers object.)";
constexpr const char* GITHUB_SEARCH_PR_DOC = R"(Search pull requests in the repository.

Args:
    request: The request object.
    http_headers: The HTTP headers object.)";

constexpr const char* MERGED_NEEDS_SINCE = "Merged filter requires a 'since' date";

std::optional<std::vector<std::string>> field_texts(
    const std::optional<std::vector<PullRequestFields>>& fields) {
  // No list and an empty list stay apart: an absent one gives nullopt, an empty one gives an empty
  // vector, so search_fields still sees which of the two the caller sent.
  if (!fields) return std::nullopt;
  std::vector<std::string> out;
  for (const PullRequestFields field : *fields) out.emplace_back(to_string(field));
  return out;
}

// Takes any optional whose value has a to_string. An unset one is passed on as nullopt, so no
// default for order_by or direction is chosen here.
std::optional<std::string> text_of(const auto& value) {
  return value ? std::optional<std::string>(to_string(*value)) : std::nullopt;
}

}  // namespace

void GithubPullRequestsRoutes::declare_routes(
    kivo::handler::RouteTable<GithubPullRequestsRoutes>& routes) {
  using Self = GithubPullRequestsRoutes;
  // The names stand in the order of the handlers' own parameters. All four handlers take a request
  // and then the headers, so one list serves them.
  const std::vector<kivo::handler::Param> params = {"request", "http_headers"};
  routes
      .post("/list_pull_requests", "list_pull_requests", LIST_PULL_REQUESTS_DOC,
            &Self::list_pull_requests, params)
      .result_type(type_of<std::pair<std::vector<GQLPullRequest>, GithubApiCursorMeta>>());
  // Path and name differ: callers post to /search_pull_requests, while the route is named
  // search_pr. The result type is the background one because the handler answers with either a
  // marker or a page.
  routes.post("/search_pull_requests", "search_pr", SEARCH_PR_DOC, &Self::search_pr, params)
      .result_type(background_search_result())
      .exclude_from_mcp();
  routes.post("/get_pull", "get_pull", GET_PULL_DOC, &Self::get_pull, params)
      .result_type(type_of<GQLPullRequest>());
  routes
      .post("/github_search_pr", "github_search_pr", GITHUB_SEARCH_PR_DOC, &Self::github_search_pr,
            params)
      .result_type(github_search_result());
}

HandlerResult GithubPullRequestsRoutes::list_pull_requests(
    const requests::GQLListPullRequestsRequest& request,
    const ExposedDefaultHeaders& http_headers) const {
  const auto auth_scheme = get_auth_scheme_(http_headers);
  // order_by and direction are enums in the request and go on as text; the other options are
  // handed over as they stand.
  auto [pulls, meta] = gql_list_pull_requests(*auth_scheme, request.owner, request.repo,
                                              {.states = request.states,
                                               .labels = request.labels,
                                               .head = request.head,
                                               .base = request.base,
                                               .per_page = request.per_page,
                                               .cursor = request.cursor,
                                               .from_last = request.from_last,
                                               .order_by = text_of(request.order_by),
                                               .direction = text_of(request.direction)});
  // Structured bindings are not moved implicitly on return, so without std::move the page would be
  // copied. The pair has to stay in step with the result type declared for this route.
  return std::make_pair(std::move(pulls), std::move(meta));
}

HandlerResult GithubPullRequestsRoutes::search_pr(
    const requests::SearchPullRequestsRequest& request,
    const ExposedDefaultHeaders& http_headers) const {
  const auto auth_scheme = get_auth_scheme_(http_headers);
  // The search can only tell merged pull requests apart from a start day on.
  if (request.merged && (!request.since || request.since->empty()))
    throw kivo_core::KivoException(MERGED_NEEDS_SINCE, 400);
  // The cache is dereferenced here, so this route needs the object to have been built with a
  // non-null one. The enum fields become text first, and search_fields then combines them with the
  // response paths into one selection.
  auto found = search_pull_requests(
      *auth_scheme, *cache,
      {.repositories = request.repositories,
       .merged = request.merged,
       .draft = request.draft,
       .author = request.author,
       .labels = request.labels,
       .since = request.since,
       .until = request.until,
       .state = request.state,
       .sort = request.sort,
       .direction = request.direction,
       .fields = search_fields(field_texts(request.fields), request.response_fields),
       .summarize = request.summarize,
       .callback_urls = request.callback_urls,
       .waiting = request.waiting});
  // An empty optional means there is no page to give yet. It must be tested before the next line
  // dereferences it.
  if (!found) return processing_marker();
  return HandlerResult::pair(std::move(found->first), std::move(found->second));
}

HandlerResult GithubPullRequestsRoutes::get_pull(const requests::GetPullRequestRequest& request,
                                                 const ExposedDefaultHeaders& http_headers) const {
  const auto auth_scheme = get_auth_scheme_(http_headers);
  return gql_get_pull_request(*auth_scheme, request.owner, request.repo, request.pull_number);
}

HandlerResult GithubPullRequestsRoutes::github_search_pr(
    const requests::GithubSearchIssuePrRequest& request,
    const ExposedDefaultHeaders& http_headers) const {
  const auto auth_scheme = get_auth_scheme_(http_headers);
  // The kind of search is fixed to pull requests here; the caller supplies the query text, the
  // sorting and the paging.
  const auto response = github_search(request.query, SearchType::IS_PR, *auth_scheme,
                                      {.sort = request.sort,
                                       .order = request.order,
                                       .page = request.page,
                                       .per_page = request.per_page});
  return github_search_answer(response.data);
}

}  // namespace kivo::github::routes
