/*
 * Answers a commit search from the cache when it can, otherwise by running one task per
 * repository, either inline or as a chord on the workers. The entry point parks the credentials,
 * resolves the repository names and saves the callback URLs before it looks at the cache, because
 * each later path relies on them. The paths share the cache service, the token digest and the
 * filters, from which the cache keys are built. Each path returns a pair of a record and error
 * texts, and the record may only say that processing is still going on.
 */
#include "kivo_server_plugins/github/helper/commits.h"

#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>

#include <spdlog/logger.h>
#include <boost/json/array.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "kivo_server_plugins/auth/bearer.h"
#include "kivo_server_plugins/background_task/utils.h"
#include "kivo_server_plugins/common/cache.h"
#include "kivo_server_plugins/common/callback.h"
#include "kivo_server_plugins/github/constant.h"
#include "kivo_server_plugins/github/entities/commit_search.h"
#include "kivo_server_plugins/github/helper/common.h"
#include "kivo_server_plugins/github/helper/rest_client.h"
#include "kivo_server_plugins/github/helper/token_digest.h"
#include "kivo_server_plugins/github/tasks/get_all_pr_commits_task.h"
#include "kivo_server_plugins/github/utils/commit.h"
#include "platform/kivo_core/cache.h"
#include "platform/log/logger.h"
#include "platform/taskq/queue.h"
#include "platform/taskq/result.h"

namespace kivo::github {
namespace {

namespace json = boost::json;
namespace tq = kivo::taskq;
using SearchPair = std::pair<json::object, std::vector<std::string>>;

std::shared_ptr<spdlog::logger> commits_logger() {
  return kivo::log::named("kivo_server_plugins.github.helper.commits");
}

json::array texts(const std::vector<std::string>& values) {
  json::array out;
  for (const std::string& v : values) out.emplace_back(v);
  return out;
}

// Reads back the two-element list [record, error texts]; the checked accessors throw when the
// value has another shape.
SearchPair pair_of(const json::value& value) {
  const json::array& pair = value.as_array();
  std::vector<std::string> errors;
  for (const json::value& e : pair.at(1).as_array()) errors.emplace_back(e.as_string());
  return {pair.at(0).as_object(), std::move(errors)};
}

// The credentials were parked under `context_id`; the task stores the repository's list at the
// context's key, which is read back here.
void _get_pr_commits_sync(kivo_core::CacheService& cache_service, CommitSearchContext& context,
                          const std::string& context_id, const std::string& digest) {
  const std::string key = context.cache_key(digest);
  try {
    commits_logger()->info("Processing search_commits synchronously");
    // The cache is read only after get() returns, since the commits are taken from what the task
    // stored and not from its return value.
    dispatch::queue()
        .apply(tq::Task(GET_ALL_PR_COMMITS_TASK)
                   .s({json::string(context_id), json::string(context.repository),
                       context.filters.to_mapping(), json::string(digest)}))
        .get();
    const std::optional<std::string> stored = cache_service.get(key);
    // An absent entry is a failure; a search that found nothing is expected to have stored a list
    // too.
    if (!stored) throw std::runtime_error("the commit list was not stored");
    const json::value list = kivo::common::deserialize_cache_data(*stored);
    context.processed_commits.clear();
    // A stored value that is not a list leaves processed_commits empty, while a list entry that is
    // not an object throws and lands in the handler below.
    if (list.is_array())
      for (const json::value& commit : list.get_array())
        context.processed_commits.push_back(commit.as_object());
    context.is_processing = false;
  } catch (const std::exception& e) {
    // The key is dropped so that a later search does not pick up what a failed run left there. The
    // exception then goes on to the loop over the repositories, which turns it into an error text.
    cache_service.delete_(key);
    commits_logger()->error("Error retrieving PR commits from {}: {}", context.repository,
                            e.what());
    throw;
  }
}

SearchPair _get_is_processing_result(const std::vector<std::string>& resolved_repos,
                                     std::vector<std::string> errors) {
  json::object record;
  record["repositories"] = texts(resolved_repos);
  // The record has the zero count and empty list of a search without commits, so is_processing is
  // what tells the two apart.
  record["total_commits"] = 0;
  record["commits"] = json::array();
  record["is_processing"] = true;
  return {std::move(record), std::move(errors)};
}

// The result pair, posted first to the URLs saved for the search (taken in one step, so a URL
// saved meanwhile is not lost).
SearchPair _get_result(const std::vector<std::string>& resolved_repos,
                       const json::array& commits_data, std::vector<std::string> errors,
                       bool summarize, kivo_core::CacheService& cache_service,
                       const SearchFilters& search_filters, const std::string& digest) {
  using kivo::common::callback::CallbackResult;
  const std::function<CallbackResult()> body = [&]() -> CallbackResult {
    // The key must be built from the same digest, repositories and filters as when the URLs were
    // saved, or they are not found.
    const std::string key = generate_search_commit_key(digest, resolved_repos, search_filters);
    const std::vector<std::string> urls =
        kivo::common::callback::take_callback_urls(cache_service, key);
    // errors is moved out of the enclosing function here, so body can give the full result only
    // once.
    auto [record, errs] =
        get_wrapped_result(resolved_repos, commits_data, std::move(errors), summarize);
    // The first element has the order that pair_of expects: the record, then the error texts.
    return CallbackResult{json::array{std::move(record), texts(errs)}, texts(urls)};
  };
  return pair_of(kivo::common::callback::with_callbacks(body)());
}

SearchPair _process_repository_commits_sync(const std::string& context_id,
                                            const std::vector<std::string>& resolved_repos,
                                            kivo_core::CacheService& cache_service,
                                            const SearchFilters& filters, bool summarize,
                                            const std::string& digest) {
  const auto log = commits_logger();
  std::vector<std::string> errors;
  json::array all_commits;
  bool is_processing = false;
  for (const std::string& repository : resolved_repos) {
    // Each repository has its own try block, so one failure adds an error text and the remaining
    // repositories are still handled.
    try {
      auto [repo_is_processing, cached_data] =
          get_cached_data(cache_service, repository, filters, digest);
      // The loop goes on after a repository that is still being processed, so the others are
      // fetched and stored in the meantime. With three repositories and the second in progress,
      // the first and third are still read.
      if (repo_is_processing) {
        is_processing = true;
        continue;
      }
      if (!cached_data) {
        CommitSearchContext context{repository, filters, {}, {}, false};
        _get_pr_commits_sync(cache_service, context, context_id, digest);
        cached_data.emplace();
        for (json::object& commit : context.processed_commits)
          cached_data->push_back(std::move(commit));
      }
      for (const json::value& commit : *cached_data) all_commits.push_back(commit);
      log->info("Retrieved {} commits from {}", cached_data->size(), repository);
    } catch (const std::exception& e) {
      std::string error_msg = "Error processing repository " + repository + ": " + e.what();
      log->error("{}", error_msg);
      errors.push_back(std::move(error_msg));
    }
  }
  // One repository in progress is enough to hold back the whole result: the commits gathered so
  // far are left out, but the errors are passed on.
  if (is_processing) {
    log->info("Processing commits - cache miss, processing in progress");
    return _get_is_processing_result(resolved_repos, std::move(errors));
  }
  log->info("Processing commits - returning cached results");
  return _get_result(resolved_repos, all_commits, std::move(errors), summarize, cache_service,
                     filters, digest);
}

SearchPair _handle_search_repository_execution_mode(const std::string& context_id,
                                                    const std::vector<std::string>& resolved_repos,
                                                    const json::object& filters, bool summarize,
                                                    bool waiting, const std::string& digest,
                                                    std::chrono::milliseconds wait_timeout) {
  std::vector<tq::Signature> header;
  // One task per repository, with its arguments in the same order as in the inline run: context
  // id, repository, filters, digest. The two places have to change together.
  for (const std::string& repository : resolved_repos)
    header.push_back(tq::Task(GET_ALL_PR_COMMITS_TASK)
                         .s({json::string(context_id), json::string(repository), filters,
                             json::string(digest)}));
  const tq::AsyncResult background_task = dispatch::queue().chord(
      header, tq::Task(HANDLE_CHORD_RESULT_TASK)
                  .s({texts(resolved_repos), filters, summarize, 5, json::string(digest)}));
  // Without waiting, the caller gets the processing record at once while the chord carries on.
  if (!waiting) return _get_is_processing_result(resolved_repos, {});
  return pair_of(wait_for_search(background_task, wait_timeout));
}

}  // namespace

SearchPair search_repository_commits(const kivo::auth::AuthenticationScheme& auth_scheme,
                                     const SearchRepositoryCommitsOptions& options) {
  bool waiting = options.waiting.value_or(false);
  // Callback URLs override an explicit waiting = true, since the result is then delivered by
  // posting it.
  if (options.callback_urls && !options.callback_urls->empty()) waiting = false;
  if (options.cache_service == nullptr) throw std::invalid_argument("cache_service is required");
  kivo_core::CacheService& cache_service = *options.cache_service;
  // Refused here, before any work, when the result could not be delivered.
  const kivo::common::callback::DeliveryRoom room(options.callback_urls);
  const bool summarize = options.summarize.value_or(false);

  // The tasks are handed only this fresh id, not the credentials, so the credentials must be
  // parked under it before any task can start.
  const std::string context_id = boost::uuids::to_string(boost::uuids::random_generator()());
  dispatch::park_secret(cache_service, auth_cache_key(context_id), auth_scheme.to_json(),
                        AUTH_CACHE_TTL);
  const std::string token = auth_scheme.get_token();
  const std::string digest = token_digest(auth_scheme);
  const GithubRestClient client(std::make_shared<kivo::auth::BearerTokenAuthentication>(token));

  // A malformed since or until throws here, before any repository is looked up.
  const SearchFilters filters{options.author, convert_to_datetime(options.since),
                              convert_to_datetime(options.until), options.fields};

  std::optional<std::vector<std::string>> repositories = options.repositories;
  // An absent list becomes the full names of the default owner's repositories. An empty list also
  // enters this branch but resolves to no names, so it ends in the exception below.
  if (!repositories || repositories->empty()) {
    std::vector<std::string> names;
    for (const GithubRepository& repo : get_repository_objects(client, repositories))
      names.push_back(repo.full_name);
    repositories = std::move(names);
  }
  // Full names pass through unchanged and bare ones get the default owner, so the cache keys and
  // tasks below work with owner/name texts.
  const std::vector<std::string> resolved_repos = resolve_repositories(repositories);
  if (resolved_repos.empty())
    throw std::invalid_argument("No repositories specified or could be resolved");

  // This has to come before the cache lookup: even a cache hit goes through _get_result, which
  // takes the URLs from this key.
  if (options.callback_urls && !options.callback_urls->empty())
    kivo::common::callback::save_callback_urls(
        cache_service, generate_search_commit_key(digest, resolved_repos, filters),
        *options.callback_urls, SEARCH_CALLBACK_URLS_TTL);

  auto [is_processing, cached_commits] =
      get_all_cached_data(cache_service, resolved_repos, filters, digest);
  // A search already under way is not started a second time.
  if (is_processing) return _get_is_processing_result(resolved_repos, {});
  if (cached_commits)
    return _get_result(resolved_repos, *cached_commits, {}, summarize, cache_service, filters,
                       digest);
  // With no worker to pick up a chord, the same tasks are run from this call, one repository after
  // the other, and the waiting option plays no part.
  if (!kivo::background_task::is_worker_available(dispatch::queue()))
    return _process_repository_commits_sync(context_id, resolved_repos, cache_service, filters,
                                            summarize, digest);
  return _handle_search_repository_execution_mode(context_id, resolved_repos, filters.to_mapping(),
                                                  summarize, waiting, digest, options.wait_timeout);
}

}  // namespace kivo::github
