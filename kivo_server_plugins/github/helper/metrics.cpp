/*
 * Fetches repository statistics and contributor listings from GitHub's REST API and hands the JSON
 * on unshaped. The three statistics getters differ only in the last path segment they give to
 * statistics(), which sends the GET and folds two special statuses into a null value. The
 * contributor listing goes its own way: it sanitizes the paging options, sends them as query text
 * and builds page metadata from the links of the same response, which can cost a second request.
 */
#include "kivo_server_plugins/github/helper/metrics.h"

#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/github/helper/common.h"
#include "kivo_server_plugins/github/helper/connect.h"
#include "kivo_server_plugins/github/helper/pagination.h"
#include "platform/http_client/encoding.h"
#include "platform/kivo_core/path_segment.h"

namespace kivo::github {
namespace {

namespace json = boost::json;

std::string repository_root(const std::string& owner, const std::string& repo) {
  return "repos/" + kivo_core::path_segment("owner", owner) + "/" +
         kivo_core::path_segment("repo", repo);
}

StatisticsResult statistics(const std::string& owner, const std::string& repo,
                            const kivo::auth::AuthenticationScheme& auth_scheme,
                            std::string_view suffix) {
  GithubAPIResponse response = send_request_to_github(
      auth_scheme, repository_root(owner, repo) + "/stats/" + std::string(suffix), {}, {}, "GET");
  // A response that carries no status code counts as 200, so its data is passed on.
  const int status = response.status_code.value_or(200);
  // Whatever body came with 202 or 204 is dropped; callers tell the two apart by the status.
  if (status == 202 || status == 204) return {nullptr, status};
  return {std::move(response.data), status};
}

// A boolean as its capitalised text, any other value as its text.
std::string flag_text(const json::value& anon) {
  if (anon.is_bool()) return anon.get_bool() ? "True" : "False";
  if (anon.is_string()) return std::string(anon.get_string());
  return json::serialize(anon);
}

}  // namespace

StatisticsResult get_all_contributor_commit_activity(
    const std::string& owner, const std::string& repo,
    const kivo::auth::AuthenticationScheme& auth_scheme) {
  return statistics(owner, repo, auth_scheme, "contributors");
}

StatisticsResult get_last_year_commit_activity(
    const std::string& owner, const std::string& repo,
    const kivo::auth::AuthenticationScheme& auth_scheme) {
  return statistics(owner, repo, auth_scheme, "commit_activity");
}

StatisticsResult get_weekly_commit_count(const std::string& owner, const std::string& repo,
                                         const kivo::auth::AuthenticationScheme& auth_scheme) {
  return statistics(owner, repo, auth_scheme, "participation");
}

std::pair<json::value, json::object> get_repository_contributors(
    const std::string& owner, const std::string& repo,
    const kivo::auth::AuthenticationScheme& auth_scheme, const ContributorsOptions& options) {
  const long long per_page = get_sanitized_per_page(options.per_page);
  const long long page = get_sanitized_page(options.page);
  json::object params;
  // A missing or null anon is left out of the query altogether; a text goes out unchanged.
  if (options.anon && !options.anon->is_null()) params["anon"] = flag_text(*options.anon);
  params["per_page"] = std::to_string(per_page);
  params["page"] = std::to_string(page);
  const std::string path = repository_root(owner, repo) + "/contributors";
  GithubAPIResponse response = send_request_to_github(auth_scheme, path, params, {}, "GET");
  // Counted before the data is moved out at the return; an answer that is not an array counts as 0
  // items.
  const long long count =
      response.data.is_array() ? static_cast<long long>(response.data.get_array().size()) : 0;
  // The same params go along so that a fetch of the last page keeps the anon filter.
  json::object meta = create_github_pagination_meta(response.pages, per_page, page, count, path,
                                                    params, auth_scheme);
  return {std::move(response.data), std::move(meta)};
}

}  // namespace kivo::github
