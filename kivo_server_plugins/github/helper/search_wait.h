// The bounded wait of a caller that waits for a background search.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace kivo::taskq {
class AsyncResult;
class TaskQueue;
}  // namespace kivo::taskq
namespace kivo_core {
class CacheService;
}

namespace kivo::github {

class GithubRestClient;

// How long a waiting caller waits for queued search work before it gets a 504; the work goes on
// and its result is cached (and posted to its callback URLs) when it ends.
inline constexpr std::chrono::milliseconds SEARCH_WAIT_TIMEOUT{std::chrono::seconds(300)};

// The value of the finished work; its failure raised again; a kivo::taskq::ResultTimeout (504)
// saying the search did not finish in time when `timeout` passes first.
boost::json::value wait_for_search(const kivo::taskq::AsyncResult& handle,
                                   std::chrono::milliseconds timeout = SEARCH_WAIT_TIMEOUT);

// Pieces the four dispatches share.
namespace dispatch {

// The queue of this process (std::runtime_error when the host set none).
kivo::taskq::TaskQueue& queue();
// Parks `secret` for background tasks: encrypted with the queue's EncryptionManager, then the
// cache value codec, at `key` for `ttl_seconds`.
void park_secret(kivo_core::CacheService& cache_service, const std::string& key,
                 const std::string& secret, long long ttl_seconds);
// Full names: none lists the default organisation's repositories, bare names get its login;
// std::invalid_argument "No repositories specified or could be resolved" when none is left.
std::vector<std::string> resolve_search_repositories(
    const GithubRestClient& github, const std::optional<std::vector<std::string>>& repositories);
// The issue and pull-request cached check: one [repository, records, project details or {},
// null] per repository when every needed entry holds a value; none at the first miss, null
// value or failure.
std::optional<boost::json::array> cached_repository_results(
    kivo_core::CacheService& cache_service, const std::vector<std::string>& repositories,
    const std::function<std::string(const std::string&)>& records_key,
    const std::function<std::string(const std::string&)>& details_key,
    bool require_project_details);

// The task names and token parking of one per-repository search.
struct RepositorySearch {
  const char* fetch_task;  // one per repository
  const char* join_task;   // over the fetches' results
  std::string auth_key;    // where the token is parked for the fetches
  long long auth_ttl_seconds;
};
// The issue and pull-request searches over repositories: the joining task over `cached` when
// every repository was cached; else the token parked and one fetch per repository, run inline
// when no worker is there, or as a chord (nothing for a caller who does not wait). The joining
// task gets [results, fields, parameters, summarize, callback_urls].
std::optional<std::pair<boost::json::array, boost::json::object>> run_repository_search(
    kivo_core::CacheService& cache_service, const RepositorySearch& search,
    std::optional<boost::json::array> cached, const std::string& token, const std::string& digest,
    const std::vector<std::string>& repositories, const boost::json::value& parameters,
    bool require_project_details, const boost::json::value& fields,
    const boost::json::value& summarize, const boost::json::value& callback_urls, bool waiting,
    std::chrono::milliseconds wait_timeout);

// (data, meta) of a joining task's {"data": [...], "meta": {...}}.
std::pair<boost::json::array, boost::json::object> data_and_meta(const boost::json::value& result);
// A list of texts as a JSON array, null when absent.
boost::json::value texts_value(const std::optional<std::vector<std::string>>& texts);

}  // namespace dispatch

}  // namespace kivo::github
