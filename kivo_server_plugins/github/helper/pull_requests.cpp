/*
 * Reads pull requests from GitHub in two ways: directly, as one page or one object of a single
 * repository, and as a search over many repositories. The direct reads build a path, send one
 * request and pass GitHub's data on. The search turns its options into a parameter object,
 * resolves repositories and fields, looks in the cache and hands the outcome to
 * dispatch::run_repository_search. The cache lookup and that run receive the same digest,
 * repositories and parameters, so a change to one of these has to reach both.
 */
#include "kivo_server_plugins/github/helper/pull_requests.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "kivo_server_plugins/auth/bearer.h"
#include "kivo_server_plugins/github/constant.h"
#include "kivo_server_plugins/github/helper/answer.h"
#include "kivo_server_plugins/github/helper/common.h"
#include "kivo_server_plugins/github/helper/connect.h"
#include "kivo_server_plugins/github/helper/pagination.h"
#include "kivo_server_plugins/github/helper/rest_client.h"
#include "kivo_server_plugins/github/helper/token_digest.h"
#include "platform/http_client/encoding.h"
#include "platform/kivo_core/cache.h"
#include "platform/kivo_core/path_segment.h"

namespace kivo::github {

namespace json = boost::json;

std::pair<json::array, json::object> get_pull_requests(
    const std::string& owner, const std::string& repo,
    const kivo::auth::AuthenticationScheme& auth_scheme, const GetPullRequestsOptions& options) {
  // Both numbers are sanitised once, then used for the request and for the page metadata, so the
  // two cannot disagree.
  const long long per_page = get_sanitized_per_page(options.per_page);
  const long long page = get_sanitized_page(options.page);
  json::object params;
  // The pairs hold pointers to the optionals: `*value` asks whether a filter is set and `**value`
  // is its text. An unset filter stays out of the query, so GitHub's own default applies; with
  // only state "closed" the query is state=closed plus the two paging values.
  for (const auto& [name, value] :
       {std::pair{"state", &options.state}, std::pair{"head", &options.head},
        std::pair{"base", &options.base}, std::pair{"sort", &options.sort},
        std::pair{"direction", &options.direction}})
    if (*value) params[name] = **value;
  params["per_page"] = per_page;
  params["page"] = page;
  const std::string path = "repos/" + kivo_core::path_segment("owner", owner) + "/" +
                           kivo_core::path_segment("repo", repo) + "/pulls";
  GithubAPIResponse response =
      send_request_to_github(auth_scheme, path, params, {}, "GET", std::nullopt,
                             DEFAULT_API_VERSION, "application/vnd.github.full+json");
  // Called for its check alone: get_array() below requires a value that already is an array.
  answer::array_of(response.data, "the pull requests");
  json::array& data = response.data.get_array();
  // Has to come before the return, which moves `data` away: the metadata needs the number of
  // elements on this page.
  json::object meta =
      create_github_pagination_meta(response.pages, per_page, page,
                                    static_cast<long long>(data.size()), path, params, auth_scheme);
  return {std::move(data), std::move(meta)};
}

GithubAPIResponse get_pull_request(const std::string& owner, const std::string& repo,
                                   std::int64_t pull_number,
                                   const kivo::auth::AuthenticationScheme& auth_scheme) {
  return send_request_to_github(auth_scheme,
                                "repos/" + kivo_core::path_segment("owner", owner) + "/" +
                                    kivo_core::path_segment("repo", repo) + "/pulls/" +
                                    std::to_string(pull_number),
                                {}, {});
}

std::vector<std::string> _resolve_search_pull_requests_repositories(
    const GithubRestClient& github, const std::optional<std::vector<std::string>>& repositories) {
  return dispatch::resolve_search_repositories(github, repositories);
}

std::vector<std::string> _resolve_search_pull_request_fields(
    const std::optional<std::vector<std::string>>& fields) {
  if (!fields || fields->empty()) return {"number", "title", "url"};
  std::vector<std::string> out = *fields;
  // {"title"} becomes {"title", "url"}, while {"url", "title"} stays as it is; the caller's order
  // and any duplicates are kept.
  if (std::find(out.begin(), out.end(), "url") == out.end()) out.emplace_back("url");
  return out;
}

std::optional<json::array> _get_repository_pull_requests_and_project_details(
    kivo_core::CacheService& cache_service, const std::string& encrypted_token,
    const std::vector<std::string>& repositories, const json::object& parameters,
    bool require_project_details) {
  return dispatch::cached_repository_results(
      cache_service, repositories,
      [&](const std::string& repository) {
        // The filters are part of this key, so searches with different parameters keep separate
        // results for the same repository.
        return pull_request_search::create_search_pull_request_key(encrypted_token, repository,
                                                                   parameters);
      },
      [&](const std::string& repository) {
        // No parameters here: the project details of a repository are shared by all searches of
        // one caller, whatever their filters.
        return pull_request_search::create_search_pull_request_project_details_key(encrypted_token,
                                                                                   repository);
      },
      require_project_details);
}

std::optional<std::pair<json::array, json::object>> search_pull_requests(
    const kivo::auth::AuthenticationScheme& auth_scheme, kivo_core::CacheService& cache_service,
    const SearchPullRequestsOptions& options) {
  const std::string token = auth_scheme.get_token();
  std::optional<PrOrderBy> sort = options.sort;
  // A search for merged pull requests overrides the caller's sort; merged = false leaves it alone.
  if (options.merged.value_or(false)) sort = PrOrderBy::UPDATED;
  const Direction direction = options.direction.value_or(Direction::DESC);
  const std::string digest = token_digest(auth_scheme);
  bool waiting = options.waiting.value_or(false);
  // Callback URLs win over `waiting`: with both given, the caller does not wait.
  if (options.callback_urls && !options.callback_urls->empty()) waiting = false;
  // The joining task refuses this too, but only after the token was parked and every
  // repository fetched; a caller who does not wait would never see why.
  if (options.merged && (!options.since || options.since->empty()))
    throw std::invalid_argument("Merged filter requires a 'since' date");

  json::object parameters;
  // The check above tests presence, not value, so even merged = false arrives here with a
  // non-empty `since`. Unset options are left out rather than stored as null.
  if (options.merged) parameters["merged"] = *options.merged;
  if (options.draft) parameters["draft"] = *options.draft;
  if (options.author) parameters["author"] = *options.author;
  if (options.labels) parameters["labels"] = dispatch::texts_value(options.labels);
  if (options.since) parameters["since"] = *options.since;
  if (options.until) parameters["until"] = *options.until;
  if (options.state) parameters["state"] = to_string(*options.state);
  if (sort) parameters["sort"] = to_string(*sort);
  // Written in every case, so a caller who gives no direction and one who asks for "desc" produce
  // the same parameters and the same cache keys.
  parameters["direction"] = to_string(direction);

  // The client gets the bare token as a bearer credential, whatever kind of scheme the caller
  // passed.
  const GithubRestClient github(std::make_shared<kivo::auth::BearerTokenAuthentication>(token));
  const std::vector<std::string> repositories =
      _resolve_search_pull_requests_repositories(github, options.repositories);
  const std::vector<std::string> fields = _resolve_search_pull_request_fields(options.fields);
  // Project details are demanded from the cache lookup and from the run only when the caller asked
  // for that field; the default fields do not include it.
  const bool require_project_details =
      std::find(fields.begin(), fields.end(), "project_details") != fields.end();
  const json::value fields_value = dispatch::texts_value(fields);
  // An unset option travels as null, which keeps it distinct from an explicit false.
  const json::value summarize =
      options.summarize ? json::value(*options.summarize) : json::value(nullptr);
  const json::value callback_urls = dispatch::texts_value(options.callback_urls);
  // The cache lookup is an argument, so it has finished before the run starts. The key in the
  // braces is built from the digest, which keeps the token itself out of key names; the token is
  // passed separately.
  return dispatch::run_repository_search(
      cache_service,
      {FETCH_REPO_PULL_REQUESTS_DATA_TASK, PROCESS_REPO_PULL_REQUESTS_TASK,
       kivo_core::CacheService::build_key(
           {GITHUB_PULL_REQUESTS_CACHE_KEY, "search_pr_auth", digest}),
       GITHUB_PULL_REQUESTS_DEFAULT_TTL},
      _get_repository_pull_requests_and_project_details(cache_service, digest, repositories,
                                                        parameters, require_project_details),
      token, digest, repositories, parameters, require_project_details, fields_value, summarize,
      callback_urls, waiting, options.wait_timeout);
}

}  // namespace kivo::github
