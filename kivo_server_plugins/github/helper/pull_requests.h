// Pull-request reads of one repository.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "kivo_server_plugins/github/entities/response.h"
#include "kivo_server_plugins/github/helper/model/common.h"
#include "kivo_server_plugins/github/helper/search_wait.h"
#include "kivo_server_plugins/github/tasks/search_pull_requests_task.h"

namespace kivo::auth {
class AuthenticationScheme;
}
namespace kivo_core {
class CacheService;
}

namespace kivo::github {

struct GetPullRequestsOptions {
  std::optional<std::string> state{}, head{}, base{}, sort{}, direction{};
  std::optional<long long> per_page{}, page{};
};

// One page of GitHub's pull-request objects (full media form) and its page metadata.
std::pair<boost::json::array, boost::json::object> get_pull_requests(
    const std::string& owner, const std::string& repo,
    const kivo::auth::AuthenticationScheme& auth_scheme,
    const GetPullRequestsOptions& options = {});

// GET repos/{owner}/{repo}/pulls/{n}: GitHub's answer unchanged.
GithubAPIResponse get_pull_request(const std::string& owner, const std::string& repo,
                                   std::int64_t pull_number,
                                   const kivo::auth::AuthenticationScheme& auth_scheme);

class GithubRestClient;

// As for the issue search.
std::vector<std::string> _resolve_search_pull_requests_repositories(
    const GithubRestClient& github,
    const std::optional<std::vector<std::string>>& repositories = std::nullopt);
// None or empty: number, title, url; otherwise a copy with "url" appended when missing.
std::vector<std::string> _resolve_search_pull_request_fields(
    const std::optional<std::vector<std::string>>& fields);
std::optional<boost::json::array> _get_repository_pull_requests_and_project_details(
    kivo_core::CacheService& cache_service, const std::string& encrypted_token,
    const std::vector<std::string>& repositories, const boost::json::object& parameters,
    bool require_project_details);

struct SearchPullRequestsOptions {
  // Full names, or bare names of the default organisation's repositories; none: all of them.
  std::optional<std::vector<std::string>> repositories{};
  std::optional<bool> merged{}, draft{};
  std::optional<std::string> author{};
  std::optional<std::vector<std::string>> labels{};
  std::optional<std::string> since{}, until{};  // "YYYY-MM-DD"; `merged` requires `since`
  std::optional<PrState> state{};
  std::optional<PrOrderBy> sort{};
  std::optional<Direction> direction{};  // none: desc
  // PullRequestFields texts; none or empty: number, title, url.
  std::optional<std::vector<std::string>> fields{};
  std::optional<bool> summarize = false;
  std::optional<std::vector<std::string>> callback_urls{};  // non-empty: no waiting
  std::optional<bool> waiting{};
  std::chrono::milliseconds wait_timeout = SEARCH_WAIT_TIMEOUT;
};

// The pull requests of many repositories, from the per-caller cache, fetched inline when no
// worker answers, or by a chord of one fetch task per repository. (data, meta) of the joined
// result; none when the chord was queued and the caller does not wait. std::invalid_argument
// "No repositories specified or could be resolved" or "Merged filter requires a 'since' date"
// (before anything is parked or fetched); a ResultTimeout (504) when a waiting caller's chord
// has not finished within `wait_timeout`.
std::optional<std::pair<boost::json::array, boost::json::object>> search_pull_requests(
    const kivo::auth::AuthenticationScheme& auth_scheme, kivo_core::CacheService& cache_service,
    const SearchPullRequestsOptions& options = {});

}  // namespace kivo::github
