// Issue reads and writes, and the cached comment listing of one issue.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "kivo_server_plugins/github/entities/issue.h"
#include "kivo_server_plugins/github/entities/response.h"
#include "kivo_server_plugins/github/helper/model/common.h"
#include "kivo_server_plugins/github/helper/search_wait.h"
#include "kivo_server_plugins/github/tasks/search_issues_task.h"

namespace kivo::auth {
class AuthenticationScheme;
}
namespace kivo_core {
class CacheService;
}

namespace kivo::github {

inline constexpr const char* GITHUB_ISSUE_COMMENT_CACHE_KEY = "github::issue_comment";
inline constexpr int GITHUB_ISSUE_COMMENT_CACHE_TTL = 300;
// Page requests of one full-list walk before it is given up as endless.
inline constexpr int MAX_LIST_REQUESTS = 1000;

// GET repos/{owner}/{repo}/issues/{n}: GitHub's answer unchanged.
GithubAPIResponse get_issue(const std::string& owner, const std::string& repo,
                            std::int64_t issue_number,
                            const kivo::auth::AuthenticationScheme& auth_scheme);

struct GetIssuesOptions {
  std::optional<std::string> milestone{};
  std::optional<IssueState> state{};
  std::optional<std::string> assignee{}, creator{}, mentioned{}, labels{}, sort{}, direction{},
      since{};
  std::optional<long long> per_page{}, page{};
};

// One page of a repository's issues and its page metadata.
std::pair<std::vector<Issue>, boost::json::object> get_issues(
    const std::string& owner, const std::string& repo,
    const kivo::auth::AuthenticationScheme& auth_scheme, const GetIssuesOptions& options = {});

// POST repos/{owner}/{repo}/issues; members that are absent are not sent.
Issue create_issue(const std::string& owner, const std::string& repo,
                   const kivo::auth::AuthenticationScheme& auth_scheme, const std::string& title,
                   const std::optional<std::string>& body = std::nullopt,
                   const std::optional<std::vector<std::string>>& assignees = std::nullopt,
                   const std::optional<std::vector<std::string>>& labels = std::nullopt,
                   const std::optional<std::int64_t>& milestone = std::nullopt);

// POST the comment ("\\n" written as a line feed); the created comment in its full media form.
boost::json::value add_issue_comment(const std::string& owner, const std::string& repo,
                                     std::int64_t issue_number,
                                     const kivo::auth::AuthenticationScheme& auth_scheme,
                                     const std::string& body);

struct GetIssueCommentsOptions {
  bool force_new = false;
  std::optional<std::string> created_at_from{}, created_at_to{}, updated_at_from{}, updated_at_to{};
  std::optional<long long> per_page{}, page{};
  std::optional<IssueCommentOrderField> order_by{};
  std::optional<Direction> direction{};
};

// One page of an issue's comments, filtered (inclusive text bounds) and sorted in memory from
// the whole list, which is cached 300 s per issue and caller.
std::pair<boost::json::array, boost::json::object> get_issue_comments(
    const std::string& owner, const std::string& repo, std::int64_t issue_number,
    const kivo::auth::AuthenticationScheme& auth_scheme, kivo_core::CacheService& cache_service,
    const GetIssueCommentsOptions& options = {});

// Steps of the listing, exposed for tests and benchmarks.
boost::json::array _get_filtered_issue_comments(
    const boost::json::array& comments, const std::optional<std::string>& created_at_from = {},
    const std::optional<std::string>& created_at_to = {},
    const std::optional<std::string>& updated_at_from = {},
    const std::optional<std::string>& updated_at_to = {});
void _sort_comments(boost::json::array& comments, IssueCommentOrderField order_by,
                    Direction direction);
// Every comment, page after page (100 each) until an empty page; std::invalid_argument after
// MAX_LIST_REQUESTS requests.
boost::json::array _request_all_issue_comments(const std::string& owner, const std::string& repo,
                                               std::int64_t issue_number,
                                               const kivo::auth::AuthenticationScheme& auth_scheme);

class GithubRestClient;

// Full names of the search's repositories: none lists the default organisation's; bare names
// get its login. std::invalid_argument "No repositories specified or could be resolved" when
// none is left.
std::vector<std::string> _resolve_search_issues_repositories(
    const GithubRestClient& github,
    const std::optional<std::vector<std::string>>& repositories = std::nullopt);
// None or empty: CORE_FIELDS(); otherwise a copy with "url" appended when missing.
std::vector<std::string> _resolve_search_issues_fields(
    const std::optional<std::vector<std::string>>& fields);
// One [repository, issues, project details or {}, null] per repository when every needed entry
// is cached; none at the first miss or failure.
std::optional<boost::json::array> _get_repository_issues_and_project_details(
    kivo_core::CacheService& cache_service, const std::vector<std::string>& repositories,
    const std::string& encrypted_token, const boost::json::object& parameters,
    bool require_project_details);

struct SearchIssuesOptions {
  // Full names, or bare names of the default organisation's repositories; none: all of them.
  std::optional<std::vector<std::string>> repositories{};
  std::optional<std::string> since{}, until{};  // ISO 8601 dates or date-times
  std::optional<IssueState> state{};
  std::optional<std::string> creator{};
  // IssueFields texts; none or empty: CORE_FIELDS().
  std::optional<std::vector<std::string>> fields{};
  std::optional<bool> summarize = false;
  std::optional<IssueOrderBy> sort{};    // none: updated
  std::optional<Direction> direction{};  // none: desc
  std::optional<std::vector<std::string>> labels{};
  std::optional<std::string> assignee{};
  std::optional<std::int64_t> milestone{};
  std::optional<std::vector<std::string>> callback_urls{};  // non-empty: no waiting
  std::optional<bool> waiting{};
  std::chrono::milliseconds wait_timeout = SEARCH_WAIT_TIMEOUT;
};

// The issues of many repositories, from the per-caller cache, fetched inline when no worker
// answers, or by a chord of one fetch task per repository. (data, meta) of the joined result;
// none when the chord was queued and the caller does not wait. std::invalid_argument "No
// repositories specified or could be resolved"; a ResultTimeout (504) when a waiting caller's
// chord has not finished within `wait_timeout`.
std::optional<std::pair<boost::json::array, boost::json::object>> search_issues(
    const kivo::auth::AuthenticationScheme& auth_scheme, kivo_core::CacheService& cache_service,
    const SearchIssuesOptions& options = {});

}  // namespace kivo::github
