/*
 * Runs a search as one fetch task per repository and a joining task over their results. The
 * repository list and the cached results prepared here feed run_repository_search, which joins
 * cached records, runs the fetches inline or queues them as a chord. Each path uses the same
 * joining task, whose answer is split into data and meta. The fetches get the token through the
 * cache, encrypted, so it has to be parked before they start.
 */
#include "kivo_server_plugins/github/helper/search_wait.h"

#include <cstdio>
#include <stdexcept>
#include <string>

#include "kivo_server_plugins/background_task/utils.h"
#include "kivo_server_plugins/common/cache.h"
#include "kivo_server_plugins/common/callback.h"
#include "kivo_server_plugins/github/helper/common.h"
#include "kivo_server_plugins/github/helper/rest_client.h"
#include "kivo_server_plugins/github/tasks/search_support.h"
#include "platform/kivo_core/cache.h"
#include "platform/kivo_core/encryption.h"
#include "platform/taskq/queue.h"
#include "platform/taskq/result.h"

namespace kivo::github {

namespace json = boost::json;

json::value wait_for_search(const kivo::taskq::AsyncResult& handle,
                            std::chrono::milliseconds timeout) {
  // Only the timeout is caught and reworded; a failure of the work itself passes through
  // unchanged.
  try {
    return handle.get(timeout);
  } catch (const kivo::taskq::ResultTimeout&) {
    char seconds[32];
    // %g drops trailing zeros: 300000 ms reads "300" and 1500 ms reads "1.5".
    std::snprintf(seconds, sizeof seconds, "%g", static_cast<double>(timeout.count()) / 1000.0);
    throw kivo::taskq::ResultTimeout(std::string("The search did not finish within ") + seconds +
                                     " s; it goes on, and its result will be cached when it "
                                     "does: repeat the request later.");
  }
}

namespace dispatch {

kivo::taskq::TaskQueue& queue() { return *kivo::taskq::current_queue(); }

void park_secret(kivo_core::CacheService& cache_service, const std::string& key,
                 const std::string& secret, long long ttl_seconds) {
  const auto& encryption = queue().services().encryption_manager;
  // Thrown before the cache is touched, so the secret is never stored unencrypted.
  if (!encryption) throw std::runtime_error("The task queue has no encryption manager");
  // Encrypted first and serialized second; a reader has to undo the two in reverse order.
  cache_service.set(key, kivo::common::serialize_cache_data(encryption->encrypt(secret)),
                    ttl_seconds);
}

std::vector<std::string> resolve_search_repositories(
    const GithubRestClient& github, const std::optional<std::vector<std::string>>& repositories) {
  std::vector<std::string> resolved;
  // Absent and empty differ: no list means the default repositories, while an empty list goes to
  // resolve_repositories and throws below if nothing comes back.
  if (!repositories) {
    for (const GithubRepository& repo : get_repository_objects(github, std::nullopt))
      resolved.push_back(repo.full_name);
  } else {
    resolved = resolve_repositories(repositories);
  }
  if (resolved.empty())
    throw std::invalid_argument("No repositories specified or could be resolved");
  return resolved;
}

std::optional<json::array> cached_repository_results(
    kivo_core::CacheService& cache_service, const std::vector<std::string>& repositories,
    const std::function<std::string(const std::string&)>& records_key,
    const std::function<std::string(const std::string&)>& details_key,
    bool require_project_details) {
  // All or nothing: if the third of three repositories misses, the rows of the first two are
  // dropped and all three are searched again.
  try {
    json::array out;
    for (const std::string& repository : repositories) {
      std::optional<json::array> records =
          kivo::common::read_cached(cache_service.get(records_key(repository)),
                                    "repository search result", search::record_list);
      if (!records) return std::nullopt;
      // The empty object stands both for details that were not asked for and for details that were
      // cached as empty.
      json::value details = json::object();
      if (require_project_details) {
        std::optional<json::object> found =
            kivo::common::read_cached(cache_service.get(details_key(repository)),
                                      "repository project details", search::project_details);
        if (!found) return std::nullopt;
        if (!found->empty()) details = std::move(*found);
      }
      out.push_back(
          json::array{json::string(repository), std::move(*records), std::move(details), nullptr});
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;  // the cache unreachable: searched afresh, as on a miss
  }
}

std::optional<std::pair<json::array, json::object>> run_repository_search(
    kivo_core::CacheService& cache_service, const RepositorySearch& search,
    std::optional<json::array> cached, const std::string& token, const std::string& digest,
    const std::vector<std::string>& repositories, const json::value& parameters,
    bool require_project_details, const json::value& fields, const json::value& summarize,
    const json::value& callback_urls, bool waiting, std::chrono::milliseconds wait_timeout) {
  namespace tq = kivo::taskq;
  // Refused here, before any work, when the result could not be delivered.
  const kivo::common::callback::DeliveryRoom room(callback_urls);
  const tq::Task join(search.join_task);
  tq::TaskQueue& jobs = queue();
  // Returns before the token is parked, as no fetch will need it. The result is given even to a
  // caller who does not wait.
  if (cached)
    return data_and_meta(
        jobs.apply(join.s({std::move(*cached), fields, parameters, summarize, callback_urls}))
            .get());

  // Must come before any fetch is run or queued, since the fetches are given only the cache key.
  park_secret(cache_service, search.auth_key, token, search.auth_ttl_seconds);
  std::vector<tq::Signature> fetches;
  // The arguments carry the key and the digest, never the token itself; "encrypted_token" holds
  // the digest.
  for (const std::string& repository : repositories)
    fetches.push_back(tq::Task(search.fetch_task)
                          .s({}, json::object{{"auth_key", search.auth_key},
                                              {"encrypted_token", digest},
                                              {"repository", repository},
                                              {"parameters", parameters},
                                              {"query_project_details", require_project_details}}));

  // Without a worker a queued chord would have nobody to run it. The fetches run here one after
  // another, in repository order, and neither waiting nor wait_timeout has an effect.
  if (!kivo::background_task::is_worker_available(jobs)) {
    json::array results;
    for (const tq::Signature& fetch : fetches) results.push_back(jobs.apply(fetch).get());
    return data_and_meta(
        jobs.apply(join.s({std::move(results), fields, parameters, summarize, callback_urls}))
            .get());
  }
  // The results are not passed here, as the chord puts them in front of these four arguments; the
  // inline paths pass them explicitly as the first of five.
  const tq::AsyncResult handle =
      jobs.chord(fetches, join.s({fields, parameters, summarize, callback_urls}));
  // Nothing returned means the search is queued, not that it failed.
  if (!waiting) return std::nullopt;
  return data_and_meta(wait_for_search(handle, wait_timeout));
}

// as_object() and at() throw when the result is not an object or lacks a key. A key of the wrong
// kind is tolerated: {"data": null, "meta": {}} gives an empty array and an empty object.
std::pair<json::array, json::object> data_and_meta(const json::value& result) {
  const json::object& object = result.as_object();
  const json::value& data = object.at("data");
  const json::value& meta = object.at("meta");
  return {data.is_array() ? data.get_array() : json::array(),
          meta.is_object() ? meta.get_object() : json::object()};
}

json::value texts_value(const std::optional<std::vector<std::string>>& texts) {
  // Keeps absent apart from empty: no list gives null, an empty list gives [].
  if (!texts) return nullptr;
  json::array out;
  for (const std::string& text : *texts) out.emplace_back(text);
  return out;
}

}  // namespace dispatch

}  // namespace kivo::github
