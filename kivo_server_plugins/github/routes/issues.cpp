/*
 * Serves the issue routes: it turns validated request records into calls to the GitHub helpers and
 * their answers into handler results. declare_routes ties each path to a handler and to the result
 * type that clients are shown. A handler first resolves the caller's credentials from the headers,
 * then copies the request fields into the helper's arguments or options, and finally wraps what
 * comes back, often as a pair of content and metadata. The search helpers between them, such as
 * search_fields and github_search_answer, have external linkage, unlike the record types that
 * exist just to describe results.
 */
#include "kivo_server_plugins/github/routes/issues.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "kivo_server_plugins/auth/scheme.h"
#include "kivo_server_plugins/github/gql/issue.h"
#include "kivo_server_plugins/github/helper/issues.h"
#include "kivo_server_plugins/github/helper/search.h"
#include "kivo_server_plugins/github/routes/plain_shapes.h"
#include "kivo_server_plugins/handler/response/processing.h"
#include "platform/kivo_core/cache.h"
#include "platform/record/record.h"

namespace kivo::github::routes {

namespace json = boost::json;
using kivo::handler::ExposedDefaultHeaders;
using kivo::handler::HandlerResult;
using kivo::handler::type_of;

namespace {

// What MCP clients see as the tools' descriptions.
constexpr const char* CREATE_ISSUE_DOC = R"(Create an issue in the repository.

Args:
    request: The request object.
    http_headers: The HTTP headers object.)";
constexpr const char* GET_ISSUE_DOC = R"(Get an issue in the repository.

Args:
    request: The request object.
    http_headers: The HTTP headers object.)";
constexpr const char* LIST_ISSUES_DOC = R"(List all issues in the repository.

Args:
    request: The request object.
    http_headers: The HTTP headers object.)";
constexpr const char* ADD_ISSUE_COMMENT_DOC = R"(Add a comment to an issue in the repository.

Args:
    request: The request object.
    http_headers: The HTTP headers object.)";
constexpr const char* GITHUB_SEARCH_ISSUE_DOC = R"(Search issues in the repository.

Args:
    request: The request object.
    http_headers: The HTTP headers object.)";

// Turns a list of enum values into their texts. A missing list stays missing and an empty one
// stays empty, so the two cases remain distinct for the callee.
template <class E>
std::optional<std::vector<std::string>> texts_of(const std::optional<std::vector<E>>& values) {
  if (!values) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(values->size());
  // to_string is found through the enum's own namespace, and emplace_back constructs the string
  // explicitly, so a string_view result works too.
  for (const E value : *values) out.emplace_back(to_string(value));
  return out;
}

}  // namespace

// Chooses the fields to ask the search for. An explicit non-empty fields list wins; otherwise the
// top-level names are derived from response_fields, so that the parts the caller wants to see are
// fetched at all. For example, with no fields and response_fields of "user.login", "user.id" and
// "title", the result is "user" and "title".
std::optional<std::vector<std::string>> search_fields(
    const std::optional<std::vector<std::string>>& fields,
    const std::optional<std::vector<std::string>>& response_fields) {
  // When there is nothing to derive from, fields is returned as it came, whether missing or empty.
  if ((fields && !fields->empty()) || !response_fields || response_fields->empty()) return fields;
  std::vector<std::string> names;
  for (const std::string& path : *response_fields) {
    // Without a dot, find returns npos and substr keeps the whole path.
    std::string head = path.substr(0, path.find('.'));
    // The linear search drops repeated heads while keeping first-seen order, which a set would not
    // do.
    if (std::find(names.begin(), names.end(), head) == names.end())
      names.push_back(std::move(head));
  }
  return names;
}

// The answer for a search that has no result yet; search_all_issues returns it in place of a
// result pair.
HandlerResult processing_marker() {
  return HandlerResult::status_marker(json::object{{"is_processing", true}});
}

// Declares both outcomes of a background search: the found rows, or the Processing record that
// corresponds to processing_marker.
kivo::handler::TypeRef background_search_result() {
  return kivo::handler::union_of(
      {type_of<std::vector<json::object>>(), type_of<kivo::handler::response::Processing>()});
}

namespace {

// GitHub's issue comment and search result item, as its published description has them (the
// members it always sends required).
struct IssueComment {
  std::int64_t id = 0;
  std::string node_id;
  std::string url;
  std::string html_url;
  std::string issue_url;
  std::optional<json::object> user;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> body;
  std::optional<std::string> author_association;
  static void describe(kivo::record::Binder<IssueComment>& b) {
    using C = IssueComment;
    b.name("IssueComment").description("A comment on an issue or pull request.");
    b.field("id", &C::id).required().description("The comment's ID");
    b.field("node_id", &C::node_id).required().description("Its GraphQL ID");
    b.field("url", &C::url).required().description("Its API address");
    b.field("html_url", &C::html_url).required().description("Its page");
    b.field("issue_url", &C::issue_url).required().description("Its issue's API address");
    // Required although the member is optional: the key is expected to be present, but its value
    // may be null.
    b.field("user", &C::user).required().description("Its author, a GitHub user");
    b.field("created_at", &C::created_at).required().description("ISO 8601");
    b.field("updated_at", &C::updated_at).required().description("ISO 8601");
    b.field("body", &C::body).default_value(nullptr).description("Its text");
    b.field("author_association", &C::author_association)
        .default_value(nullptr)
        .description("The author's relation to the repository");
  }
};

// Describes one hit for the result schema. github_search_answer passes GitHub's items through
// without building this type, so members not listed here still reach the caller.
struct SearchResultItem {
  std::int64_t id = 0;
  std::string node_id;
  std::int64_t number = 0;
  std::string title;
  std::string state;
  std::string url;
  std::string html_url;
  std::optional<json::object> user;
  std::optional<std::string> body;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::optional<std::string> closed_at;
  std::optional<double> score;
  static void describe(kivo::record::Binder<SearchResultItem>& b) {
    using I = SearchResultItem;
    b.name("IssueSearchResultItem").description("An issue or pull request GitHub's search found.");
    b.field("id", &I::id).required().description("Its ID");
    b.field("node_id", &I::node_id).required().description("Its GraphQL ID");
    b.field("number", &I::number).required().description("Its number in the repository");
    b.field("title", &I::title).required().description("Its title");
    b.field("state", &I::state).required().description("open or closed");
    b.field("url", &I::url).required().description("Its API address");
    b.field("html_url", &I::html_url).required().description("Its page");
    b.field("user", &I::user).default_value(nullptr).description("Its author, a GitHub user");
    b.field("body", &I::body).default_value(nullptr).description("Its text");
    b.field("created_at", &I::created_at).default_value(nullptr).description("ISO 8601");
    b.field("updated_at", &I::updated_at).default_value(nullptr).description("ISO 8601");
    b.field("closed_at", &I::closed_at).default_value(nullptr).description("ISO 8601");
    b.field("score", &I::score).default_value(nullptr).description("The search's score");
  }
};

struct SearchTotal {
  std::optional<std::int64_t> total;
  static void describe(kivo::record::Binder<SearchTotal>& b) {
    b.name("SearchTotal").description("How many results the search has.");
    // Null is possible here, since github_search_answer sends it when GitHub's answer has no
    // total_count.
    b.field("total", &SearchTotal::total).required().description("GitHub's total_count");
  }
};

}  // namespace

// The declared counterpart of github_search_answer: its pair of item list and total must change
// together with what that function builds.
kivo::handler::TypeRef github_search_result() {
  return type_of<std::pair<std::vector<SearchResultItem>, SearchTotal>>();
}

// Reshapes GitHub's search answer into content plus metadata. {"items": [a, b], "total_count": 2}
// becomes the pair [a, b] and {"total": 2}.
HandlerResult github_search_answer(const json::value& answer) {
  // These starting values are also the fallback: an answer that is not an object, or lacks a key,
  // yields an empty list and a null total instead of an exception.
  json::value items = json::array();
  json::value total = nullptr;
  if (const auto* object = answer.if_object()) {
    if (const auto* found = object->if_contains("items")) items = *found;
    if (const auto* found = object->if_contains("total_count")) total = *found;
  }
  return HandlerResult::pair(std::move(items), json::object{{"total", std::move(total)}});
}

void GithubIssuesRoutes::declare_routes(kivo::handler::RouteTable<GithubIssuesRoutes>& routes) {
  using Self = GithubIssuesRoutes;
  // The names follow the order of the handlers' parameters, request first and headers second, and
  // are shared by every route below.
  const std::vector<kivo::handler::Param> params = {"request", "http_headers"};
  routes
      .post("/create_issue", "create_issue_handler", CREATE_ISSUE_DOC, &Self::create_issue_handler,
            params)
      .result_type(type_of<Issue>());
  // The optional type tells clients that the result can be null.
  routes.post("/get_issue", "get_issue_handler", GET_ISSUE_DOC, &Self::get_issue_handler, params)
      .result_type(type_of<std::optional<GQLIssue>>());
  routes.post("/list_issues", "list_issues", LIST_ISSUES_DOC, &Self::list_issues, params)
      .result_type(type_of<std::pair<std::vector<GQLIssue>, GithubApiCursorMeta>>());
  routes
      .post("/list_issues_comments", "list_issues_comments", LIST_ISSUES_DOC,
            &Self::list_issues_comments, params)
      .result_type(type_of<std::pair<std::vector<IssueComment>, json::object>>());
  routes
      .post("/add_issue_comment", "add_issue_comment", ADD_ISSUE_COMMENT_DOC,
            &Self::add_issue_comment, params)
      .result_type(type_of<IssueComment>());
  // Offered over HTTP but kept out of the MCP tools, unlike the other routes in this table.
  routes
      .post("/search_issues", "search_all_issues", LIST_ISSUES_DOC, &Self::search_all_issues,
            params)
      .result_type(background_search_result())
      .exclude_from_mcp();
  routes
      .post("/github_search_issue", "github_search_issue", GITHUB_SEARCH_ISSUE_DOC,
            &Self::github_search_issue, params)
      .result_type(github_search_result());
}

HandlerResult GithubIssuesRoutes::create_issue_handler(
    const requests::CreateIssueRequest& request, const ExposedDefaultHeaders& http_headers) const {
  // The shared_ptr is held in a local so that the scheme outlives the call that receives it by
  // reference. If no credentials can be found, the exception leaves the handler before the issue
  // is created.
  const auto auth_scheme = get_auth_scheme_(http_headers);
  const Issue issue =
      create_issue(request.owner, request.repo, *auth_scheme, request.title, request.body,
                   request.assignees, request.labels, request.milestone);
  return json::value(issue.to_dict());
}

HandlerResult GithubIssuesRoutes::get_issue_handler(
    const requests::GetIssueRequest& request, const ExposedDefaultHeaders& http_headers) const {
  const auto auth_scheme = get_auth_scheme_(http_headers);
  return gql_get_issue(*auth_scheme, request.owner, request.repo, request.issue_number);
}

HandlerResult GithubIssuesRoutes::list_issues(const requests::GQLListIssuesRequest& request,
                                              const ExposedDefaultHeaders& http_headers) const {
  const auto auth_scheme = get_auth_scheme_(http_headers);
  GqlListIssuesOptions options;
  // Naming the optional type lets both branches of the conditional share a type, because a string
  // and nullopt have none in common. An unset order stays unset, leaving the choice to the helper.
  options.order_by =
      request.order_by ? std::optional<std::string>(to_string(*request.order_by)) : std::nullopt;
  options.direction =
      request.direction ? std::optional<std::string>(to_string(*request.direction)) : std::nullopt;
  options.per_page = request.per_page;
  options.cursor = request.cursor;
  // The option is a plain bool, so an omitted flag has to become false here; the paging values
  // keep their unset state.
  options.from_last = request.from_last.value_or(false);
  options.filter_by = request.filter_by;
  auto [issues, meta] = gql_list_issues(*auth_scheme, request.owner, request.repo, options);
  // The explicit moves matter, because make_pair would otherwise copy the names introduced by the
  // structured binding.
  return std::make_pair(std::move(issues), std::move(meta));
}

HandlerResult GithubIssuesRoutes::list_issues_comments(
    const requests::GetIssueCommentsRequest& request,
    const ExposedDefaultHeaders& http_headers) const {
  const auto auth_scheme = get_auth_scheme_(http_headers);
  GetIssueCommentsOptions options;
  // Just this flag needs a fallback; the date limits, paging and ordering go on exactly as the
  // request holds them.
  options.force_new = request.force_new.value_or(false);
  options.per_page = request.per_page;
  options.page = request.page;
  options.created_at_from = request.created_at_from;
  options.created_at_to = request.created_at_to;
  options.updated_at_from = request.updated_at_from;
  options.updated_at_to = request.updated_at_to;
  options.order_by = request.order_by;
  options.direction = request.direction;
  // The helper gets the cache as well as the credentials, unlike the GraphQL listing above.
  auto [comments, meta] = get_issue_comments(request.owner, request.repo, request.issue_number,
                                             *auth_scheme, *cache, options);
  return HandlerResult::pair(std::move(comments), std::move(meta));
}

HandlerResult GithubIssuesRoutes::add_issue_comment(
    const requests::AddIssueCommentRequest& request,
    const ExposedDefaultHeaders& http_headers) const {
  const auto auth_scheme = get_auth_scheme_(http_headers);
  // The github:: qualifier is needed: inside this member function the unqualified name would find
  // the method itself and not the free function.
  return github::add_issue_comment(request.owner, request.repo, request.issue_number, *auth_scheme,
                                   request.body);
}

HandlerResult GithubIssuesRoutes::search_all_issues(
    const requests::SearchIssuesRequest& request, const ExposedDefaultHeaders& http_headers) const {
  const auto auth_scheme = get_auth_scheme_(http_headers);
  // Designated initializers must follow the declaration order of the options struct, so a new
  // option has to be inserted at its matching place.
  auto found =
      search_issues(*auth_scheme, *cache,
                    {.repositories = request.repositories,
                     .since = request.since,
                     .until = request.until,
                     .state = request.state,
                     .creator = request.creator,
                     .fields = search_fields(texts_of(request.fields), request.response_fields),
                     .summarize = request.summarize,
                     .sort = request.sort,
                     .direction = request.direction,
                     .labels = request.labels,
                     .assignee = request.assignee,
                     .milestone = request.milestone,
                     .callback_urls = request.callback_urls,
                     .waiting = request.waiting});
  // An empty optional means that the search is still running, not that it found nothing; that case
  // would come back as a result and take the pair path below.
  if (!found) return processing_marker();
  return HandlerResult::pair(std::move(found->first), std::move(found->second));
}

HandlerResult GithubIssuesRoutes::github_search_issue(
    const requests::GithubSearchIssuePrRequest& request,
    const ExposedDefaultHeaders& http_headers) const {
  const auto auth_scheme = get_auth_scheme_(http_headers);
  // The search type is fixed to IS_ISSUE here rather than taken from the request, whose record
  // name covers pull requests as well.
  const auto response = github_search(request.query, SearchType::IS_ISSUE, *auth_scheme,
                                      {.sort = request.sort,
                                       .order = request.order,
                                       .page = request.page,
                                       .per_page = request.per_page});
  return github_search_answer(response.data);
}

}  // namespace kivo::github::routes
