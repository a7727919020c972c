#include "kivo_server_plugins/github/helper/pull_requests.h"

#include <stdexcept>

#include "kivo_server_plugins/github/helper/common.h"
#include "kivo_server_plugins/github/helper/connect.h"
#include "kivo_server_plugins/github/helper/pagination.h"
#include "platform/http_client/encoding.h"

namespace kivo::github {

namespace json = boost::json;

std::pair<json::array, json::object> get_pull_requests(
    const std::string& owner, const std::string& repo,
    const kivo::auth::AuthenticationScheme& auth_scheme, const GetPullRequestsOptions& options) {
  const long long per_page = get_sanitized_per_page(options.per_page);
  const long long page = get_sanitized_page(options.page);
  json::object params;
  for (const auto& [name, value] :
       {std::pair{"state", &options.state}, std::pair{"head", &options.head},
        std::pair{"base", &options.base}, std::pair{"sort", &options.sort},
        std::pair{"direction", &options.direction}})
    if (*value) params[name] = **value;
  params["per_page"] = per_page;
  params["page"] = page;
  const std::string path =
      "repos/" + kivo::http::url_encode(owner) + "/" + kivo::http::url_encode(repo) + "/pulls";
  GithubAPIResponse response =
      send_request_to_github(auth_scheme, path, params, {}, "GET", std::nullopt,
                             DEFAULT_API_VERSION, "application/vnd.github.full+json");
  json::array& data = response.data.as_array();
  json::object meta =
      create_github_pagination_meta(response.pages, per_page, page,
                                    static_cast<long long>(data.size()), path, params, auth_scheme);
  return {std::move(data), std::move(meta)};
}

GithubAPIResponse get_pull_request(const std::string& owner, const std::string& repo,
                                   std::int64_t pull_number,
                                   const kivo::auth::AuthenticationScheme& auth_scheme) {
  return send_request_to_github(auth_scheme,
                                "repos/" + kivo::http::url_encode(owner) + "/" +
                                    kivo::http::url_encode(repo) + "/pulls/" +
                                    std::to_string(pull_number),
                                {}, {});
}

std::optional<std::pair<boost::json::array, boost::json::object>> search_pull_requests(
    const kivo::auth::AuthenticationScheme&, kivo_core::CacheService&,
    const SearchPullRequestsOptions&) {
  throw std::logic_error("not built");
}

}  // namespace kivo::github
