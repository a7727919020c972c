/*
 * Sends issue reads and writes to GitHub, serves one issue's comments by page, and starts issue
 * searches over many repositories. Issue reads, listing, creation and new comments each become one
 * REST request. The comment listing instead takes the whole list, from the cache or by walking
 * GitHub's pages, then filters, sorts and slices it in memory through pointers into that list. A
 * search first resolves repositories and builds its query, then looks for cached results, and
 * hands both to the shared dispatch code. The only state kept between calls is in the cache
 * service, under keys that include a digest of the caller's token.
 */
#include "kivo_server_plugins/github/helper/issues.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include <spdlog/logger.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/auth/bearer.h"
#include "kivo_server_plugins/common/cache.h"
#include "kivo_server_plugins/github/constant.h"
#include "kivo_server_plugins/github/helper/answer.h"
#include "kivo_server_plugins/github/helper/common.h"
#include "kivo_server_plugins/github/helper/connect.h"
#include "kivo_server_plugins/github/helper/pagination.h"
#include "kivo_server_plugins/github/helper/rest_client.h"
#include "kivo_server_plugins/github/helper/token_digest.h"
#include "kivo_server_plugins/github/tasks/search_support.h"
#include "platform/http_client/encoding.h"
#include "platform/kivo_core/cache.h"
#include "platform/kivo_core/path_segment.h"
#include "platform/log/logger.h"

namespace kivo::github {
namespace {

namespace json = boost::json;

std::shared_ptr<spdlog::logger> issues_logger() {
  return kivo::log::named("kivo_server_plugins.github.helper.issues");
}

// Owner and repo each pass through path_segment before they are joined, so request paths should be
// built here and not by plain concatenation. The cache key of the comment list uses the raw names
// instead, because it is not a URL path.
std::string repo_path(const std::string& owner, const std::string& repo) {
  return "repos/" + kivo_core::path_segment("owner", owner) + "/" +
         kivo_core::path_segment("repo", repo);
}

// An absent value leaves the key out of the query altogether, while a present but empty string is
// still written.
void put(json::object& out, std::string_view key, const std::optional<std::string>& value) {
  if (value) out[key] = *value;
}

// The member as text; nothing when absent, null, not text or empty.
std::optional<std::string_view> text_member(const json::object& comment, std::string_view field) {
  const json::value* v = comment.if_contains(field);
  if (!v || !v->is_string() || v->get_string().empty()) return std::nullopt;
  // The view borrows the characters stored in the comment, so it is valid only while that object
  // lives unchanged.
  return std::string_view(v->get_string());
}

// Bounds are compared as text, which matches time order only when both sides share one format. An
// upper bound of "2024-05-01" excludes "2024-05-01T10:00:00Z", since the longer text with the same
// start is greater; the same text as a lower bound includes it. An absent or empty bound leaves
// that side open.
bool in_range(const json::object& comment, std::string_view field,
              const std::optional<std::string>& from, const std::optional<std::string>& to) {
  const std::optional<std::string_view> d = text_member(comment, field);
  // A comment without the field is dropped even when neither bound is given, so passing the filter
  // means having both timestamps.
  if (!d) return false;
  if (from && !from->empty() && *d < *from) return false;
  if (to && !to->empty() && *d > *to) return false;
  return true;
}

// The result holds pointers into `comments`, which must outlive it and not be changed meanwhile.
// Elements that are not objects are skipped, and the order of the rest is kept.
std::vector<const json::object*> filtered_view(const json::array& comments,
                                               const std::optional<std::string>& created_at_from,
                                               const std::optional<std::string>& created_at_to,
                                               const std::optional<std::string>& updated_at_from,
                                               const std::optional<std::string>& updated_at_to) {
  std::vector<const json::object*> out;
  out.reserve(comments.size());
  for (const json::value& v : comments) {
    if (!v.is_object()) continue;
    const json::object& c = v.get_object();
    if (in_range(c, "created_at", created_at_from, created_at_to) &&
        in_range(c, "updated_at", updated_at_from, updated_at_to))
      out.push_back(&c);
  }
  return out;
}

// Stable in both directions: equal keys keep their order.
void sort_view(std::vector<const json::object*>& view, IssueCommentOrderField order_by,
               Direction direction) {
  const std::string_view field = to_string(order_by);
  std::vector<std::pair<std::string_view, const json::object*>> keyed;
  keyed.reserve(view.size());
  // Each key is looked up once here instead of at every comparison. A comment without the field
  // gets an empty key, which puts it last in descending order and first in ascending order.
  for (const json::object* c : view) keyed.emplace_back(text_member(*c, field).value_or(""), c);
  // Descending order has its own comparison because reversing an ascending result would also
  // reverse comments with equal keys.
  if (direction == Direction::DESC)
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
  else
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < keyed.size(); ++i) view[i] = keyed[i].second;
}

std::optional<json::array> get_cached_comments(kivo_core::CacheService& cache_service,
                                               const std::string& key) {
  std::optional<json::array> comments =
      kivo::common::read_cached(cache_service.get(key), "issue comment list", [](json::value& v) {
        // as_array and as_object throw on the wrong kind of value, so only an array made up of
        // objects gets past this loop. The unchecked get_array below depends on that.
        for (const json::value& comment : v.as_array()) (void)comment.as_object();
        return std::move(v.get_array());
      });
  if (comments) issues_logger()->debug("Retrieved {} items from cache", comments->size());
  return comments;
}

// A refresh skips only the cache read; the fetched list is still stored, so later callers get the
// newer one. If the walk over the pages throws, nothing is stored and an existing entry stays as
// it was.
json::array get_all_issue_comments(const std::string& owner, const std::string& repo,
                                   std::int64_t issue_number,
                                   const kivo::auth::AuthenticationScheme& auth_scheme,
                                   kivo_core::CacheService& cache_service, bool refresh_cache) {
  // The token digest is part of the key, so callers with different digests do not share a list,
  // which matters where they may see different repositories.
  const std::string key = kivo_core::CacheService::build_key(
      {GITHUB_ISSUE_COMMENT_CACHE_KEY, owner + "/" + repo + "/" + std::to_string(issue_number),
       token_digest(auth_scheme)});
  if (!refresh_cache) {
    // An empty cached list counts as a miss, so an issue without comments is requested again on
    // each call.
    if (std::optional<json::array> cached = get_cached_comments(cache_service, key);
        cached && !cached->empty())
      return std::move(*cached);
  }
  json::array comments = _request_all_issue_comments(owner, repo, issue_number, auth_scheme);
  cache_service.set(key, json::serialize(comments), GITHUB_ISSUE_COMMENT_CACHE_TTL);
  return comments;
}

}  // namespace

GithubAPIResponse get_issue(const std::string& owner, const std::string& repo,
                            std::int64_t issue_number,
                            const kivo::auth::AuthenticationScheme& auth_scheme) {
  return send_request_to_github(
      auth_scheme, repo_path(owner, repo) + "/issues/" + std::to_string(issue_number), {}, {});
}

std::pair<std::vector<Issue>, json::object> get_issues(
    const std::string& owner, const std::string& repo,
    const kivo::auth::AuthenticationScheme& auth_scheme, const GetIssuesOptions& options) {
  const long long per_page = get_sanitized_per_page(options.per_page);
  const long long page = get_sanitized_page(options.page);
  json::object params;
  put(params, "milestone", options.milestone);
  if (options.state) params["state"] = to_string(*options.state);
  put(params, "assignee", options.assignee);
  put(params, "creator", options.creator);
  put(params, "mentioned", options.mentioned);
  put(params, "labels", options.labels);
  put(params, "sort", options.sort);
  put(params, "direction", options.direction);
  put(params, "since", options.since);
  // The sanitized numbers go into the query and also into the metadata below, so both describe the
  // same page.
  params["per_page"] = per_page;
  params["page"] = page;
  const std::string path = repo_path(owner, repo) + "/issues";
  const GithubAPIResponse response = send_request_to_github(auth_scheme, path, params, {});
  std::vector<Issue> issues;
  const json::array& data = answer::array_of(response.data, "the issues");
  issues.reserve(data.size());
  // Items from which from_dict yields nothing are left out, so the vector can be shorter than
  // GitHub's page. The metadata is therefore given data.size(), the number of items received, not
  // the number converted.
  for (const json::value& item : data)
    if (std::optional<Issue> issue = Issue::from_dict(item)) issues.push_back(std::move(*issue));
  json::object meta =
      create_github_pagination_meta(response.pages, per_page, page,
                                    static_cast<long long>(data.size()), path, params, auth_scheme);
  return {std::move(issues), std::move(meta)};
}

Issue create_issue(const std::string& owner, const std::string& repo,
                   const kivo::auth::AuthenticationScheme& auth_scheme, const std::string& title,
                   const std::optional<std::string>& body,
                   const std::optional<std::vector<std::string>>& assignees,
                   const std::optional<std::vector<std::string>>& labels,
                   const std::optional<std::int64_t>& milestone) {
  json::object payload{{"title", title}};
  if (body) payload["body"] = *body;
  // An empty vector becomes an empty JSON array and is sent, unlike an absent one, whose member is
  // left out of the payload.
  auto list = [](const std::vector<std::string>& texts) {
    json::array out;
    for (const std::string& t : texts) out.emplace_back(t);
    return out;
  };
  if (assignees) payload["assignees"] = list(*assignees);
  if (labels) payload["labels"] = list(*labels);
  if (milestone) payload["milestone"] = *milestone;
  const GithubAPIResponse response =
      send_request_to_github(auth_scheme, repo_path(owner, repo) + "/issues", {}, payload, "POST");
  std::optional<Issue> issue = Issue::from_dict(response.data);
  // The next line dereferences the optional, so this relies on refuse not returning.
  if (!issue) answer::refuse("the created issue is missing");
  return std::move(*issue);
}

json::value add_issue_comment(const std::string& owner, const std::string& repo,
                              std::int64_t issue_number,
                              const kivo::auth::AuthenticationScheme& auth_scheme,
                              const std::string& body) {
  // Turns each backslash followed by "n" into one line feed, so the four characters a\nb become
  // three. The result is at most as long as the body, which makes the reservation sufficient.
  std::string text;
  text.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    // The bounds test keeps a backslash at the very end as it is. Backslashes are not treated as
    // escaping each other: two of them before an "n" give one backslash and a line feed.
    if (body[i] == '\\' && i + 1 < body.size() && body[i + 1] == 'n') {
      text.push_back('\n');
      // Steps over the "n", which would otherwise be copied after the line feed.
      ++i;
    } else {
      text.push_back(body[i]);
    }
  }
  return send_request_to_github(
             auth_scheme,
             repo_path(owner, repo) + "/issues/" + std::to_string(issue_number) + "/comments", {},
             json::object{{"body", text}}, "POST", std::nullopt, DEFAULT_API_VERSION,
             "application/vnd.github.full+json")
      .data;
}

// Only an empty page ends the walk; a short one does not. With 100 per page, 250 comments take
// four requests: 100, 100, 50 and the empty one.
json::array _request_all_issue_comments(const std::string& owner, const std::string& repo,
                                        std::int64_t issue_number,
                                        const kivo::auth::AuthenticationScheme& auth_scheme) {
  // GitHub's description declares no "owner"/"repo" query parameters: they stay in the path.
  const std::string path =
      repo_path(owner, repo) + "/issues/" + std::to_string(issue_number) + "/comments";
  json::array result;
  json::array previous;
  for (long long page = 1;; ++page) {
    // Checked before the request, so at most MAX_LIST_REQUESTS are sent. The empty page must be
    // among them: with a limit of 1000, a list filling 999 pages is returned and one filling 1000
    // throws.
    if (page > MAX_LIST_REQUESTS)
      throw GithubPayloadError("Issue comments of " + owner + "/" + repo + "#" +
                               std::to_string(issue_number) + " did not end after " +
                               std::to_string(MAX_LIST_REQUESTS) + " pages");
    GithubAPIResponse response = send_request_to_github(
        auth_scheme, path, json::object{{"page", page}, {"per_page", MAXIMUM_ITEM_PER_PAGE}}, {});
    // The returned reference is not used; the call stands as the check that get_array on the next
    // line needs, since that accessor requires an array and does not test for one.
    answer::array_of(response.data, "the issue comments");
    json::array& data = response.data.get_array();
    // Leaving before the comparison means an empty page is the normal end, not a repeat. On page 1
    // `previous` is empty and `data` is not, so the comparison cannot match there.
    if (data.empty()) break;
    // A server that ignores "page" answers the same page again and again.
    if (data == previous)
      throw GithubPayloadError("GitHub answered page " + std::to_string(page) +
                               " of the issue comments like the page before it");
    // Elements are copied because the page itself is still needed: it is moved into `previous` for
    // comparison with the next one.
    for (const json::value& c : data) result.push_back(c);
    previous = std::move(data);
  }
  return result;
}

json::array _get_filtered_issue_comments(const json::array& comments,
                                         const std::optional<std::string>& created_at_from,
                                         const std::optional<std::string>& created_at_to,
                                         const std::optional<std::string>& updated_at_from,
                                         const std::optional<std::string>& updated_at_to) {
  json::array out;
  // The pointers refer to the caller's array, so each match is copied and the result does not
  // depend on `comments` afterwards.
  for (const json::object* c :
       filtered_view(comments, created_at_from, created_at_to, updated_at_from, updated_at_to))
    out.emplace_back(*c);
  return out;
}

void _sort_comments(json::array& comments, IssueCommentOrderField order_by, Direction direction) {
  std::vector<const json::object*> view;
  // as_object throws on an element that is not an object. This happens before anything is changed,
  // so `comments` then keeps its order.
  for (const json::value& v : comments) view.push_back(&v.as_object());
  sort_view(view, order_by, direction);
  // The view points into `comments`, so the sorted copies are gathered in a separate array and
  // replace the original only once all are made.
  json::array sorted;
  sorted.reserve(view.size());
  for (const json::object* c : view) sorted.emplace_back(*c);
  comments = std::move(sorted);
}

std::pair<json::array, json::object> get_issue_comments(
    const std::string& owner, const std::string& repo, std::int64_t issue_number,
    const kivo::auth::AuthenticationScheme& auth_scheme, kivo_core::CacheService& cache_service,
    const GetIssueCommentsOptions& options) {
  const long long per_page = get_sanitized_per_page(options.per_page);
  const long long page = get_sanitized_page(options.page);
  const IssueCommentOrderField order_by =
      options.order_by.value_or(IssueCommentOrderField::CREATED_AT);
  const Direction direction = options.direction.value_or(Direction::DESC);
  // Keep this list alive until the page has been copied out, as `view` holds pointers into it.
  const json::array comments = get_all_issue_comments(owner, repo, issue_number, auth_scheme,
                                                      cache_service, options.force_new);
  std::vector<const json::object*> view =
      filtered_view(comments, options.created_at_from, options.created_at_to,
                    options.updated_at_from, options.updated_at_to);
  sort_view(view, order_by, direction);
  const long long total = static_cast<long long>(view.size());
  // With 70 matches, 30 per page and page 3, `first` is 60, so items 60 to 69 are copied,
  // total_page is 99 / 30 = 3 and has_next is false because 70 is not above 90. A page past the
  // end gives an empty array. Both numbers must be at least 1, or the index turns negative or the
  // division fails.
  const long long first = (page - 1) * per_page;
  json::array out;
  for (long long i = first; i < total && i < first + per_page; ++i) out.emplace_back(*view[i]);
  json::object meta;
  meta["page"] = page;
  meta["limit"] = per_page;
  // Counts the comments left after filtering, so total_page and has_next follow the filtered list
  // too.
  meta["total"] = total;
  meta["total_page"] = (total + per_page - 1) / per_page;
  meta["has_next"] = total > first + per_page;
  meta["has_prev"] = first > 0;
  return {std::move(out), std::move(meta)};
}

std::vector<std::string> _resolve_search_issues_repositories(
    const GithubRestClient& github, const std::optional<std::vector<std::string>>& repositories) {
  return dispatch::resolve_search_repositories(github, repositories);
}

std::vector<std::string> _resolve_search_issues_fields(
    const std::optional<std::vector<std::string>>& fields) {
  if (!fields || fields->empty()) return CORE_FIELDS();
  // The caller's order and any duplicates are kept.
  std::vector<std::string> out = *fields;
  if (std::find(out.begin(), out.end(), "url") == out.end()) out.emplace_back("url");
  return out;
}

// The issue key depends on the query parameters, but the project details key only on token digest
// and repository. Searches with different filters can therefore share one project details entry.
std::optional<json::array> _get_repository_issues_and_project_details(
    kivo_core::CacheService& cache_service, const std::vector<std::string>& repositories,
    const std::string& encrypted_token, const json::object& parameters,
    bool require_project_details) {
  return dispatch::cached_repository_results(
      cache_service, repositories,
      [&](const std::string& repository) {
        return issue_search::create_search_issue_key(encrypted_token, repository, parameters);
      },
      [&](const std::string& repository) {
        return issue_search::create_search_issue_project_details_key(encrypted_token, repository);
      },
      require_project_details);
}

std::optional<std::pair<json::array, json::object>> search_issues(
    const kivo::auth::AuthenticationScheme& auth_scheme, kivo_core::CacheService& cache_service,
    const SearchIssuesOptions& options) {
  const std::string token = auth_scheme.get_token();
  const std::string digest = token_digest(auth_scheme);
  const IssueOrderBy sort = options.sort.value_or(IssueOrderBy::UPDATED);
  const Direction direction = options.direction.value_or(Direction::DESC);
  bool waiting = options.waiting.value_or(false);
  // Callback URLs override an explicit request to wait.
  if (options.callback_urls && !options.callback_urls->empty()) waiting = false;

  // The token is wrapped in a bearer scheme here, whatever kind of scheme the caller passed.
  const GithubRestClient github(std::make_shared<kivo::auth::BearerTokenAuthentication>(token));
  const std::vector<std::string> repositories =
      _resolve_search_issues_repositories(github, options.repositories);
  const auto since = convert_to_datetime(options.since);
  const auto until = convert_to_datetime(options.until);

  // This object is both the query handed to the search and the parameters of the issue cache key,
  // so a member added here also separates cache entries. Fields, summarize and callback URLs stay
  // out of it, and searches that differ only in those look up the same issue entries.
  json::object github_query;
  if (since) github_query["since"] = search::datetime_value(*since);
  if (until) github_query["until"] = search::datetime_value(*until);
  if (options.state) github_query["state"] = to_string(*options.state);
  if (options.creator) github_query["creator"] = *options.creator;
  // Sort and direction are written even when the caller gave none, so leaving them out and naming
  // the defaults produce the same query and the same key.
  github_query["sort"] = to_string(sort);
  github_query["direction"] = to_string(direction);
  if (options.labels) github_query["labels"] = dispatch::texts_value(options.labels);
  if (options.assignee) github_query["assignee"] = *options.assignee;
  if (options.milestone) github_query["milestone"] = *options.milestone;

  const std::vector<std::string> fields = _resolve_search_issues_fields(options.fields);
  // Project details are needed for a cache hit only when this field is requested; the default
  // fields go through the same test.
  const bool require_project_details =
      std::find(fields.begin(), fields.end(), "project_details") != fields.end();
  const json::value fields_value = dispatch::texts_value(fields);
  // An absent option is passed as null, which stays distinct from an explicit false.
  const json::value summarize =
      options.summarize ? json::value(*options.summarize) : json::value(nullptr);
  const json::value callback_urls = dispatch::texts_value(options.callback_urls);
  // The cache lookup is an argument, so it finishes before the search is run; an empty optional
  // tells the search that the cache could not answer in full. The key built here carries the
  // digest, while the token itself is passed separately.
  return dispatch::run_repository_search(
      cache_service,
      {FETCH_REPO_ISSUES_DATA_TASK, PROCESS_REPO_ISSUES_TASK,
       kivo_core::CacheService::build_key({GITHUB_ISSUES_CACHE_KEY, "search_issue_auth", digest}),
       GITHUB_ISSUES_DEFAULT_TTL},
      _get_repository_issues_and_project_details(cache_service, repositories, digest, github_query,
                                                 require_project_details),
      token, digest, repositories, github_query, require_project_details, fields_value, summarize,
      callback_urls, waiting, options.wait_timeout);
}

}  // namespace kivo::github
