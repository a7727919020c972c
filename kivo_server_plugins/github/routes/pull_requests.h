#pragma once
// The pull-request routes: list and read the pull requests of one repository, search the pull
// requests of many repositories (HTTP only), and GitHub's own pull-request search.
#include <memory>

#include "kivo_server_plugins/github/requests/issue.h"
#include "kivo_server_plugins/github/requests/pull_requests.h"
#include "kivo_server_plugins/github/routes/issues.h"
#include "kivo_server_plugins/handler/header.h"
#include "kivo_server_plugins/handler/result.h"
#include "kivo_server_plugins/handler/router.h"

namespace kivo_core {
class CacheService;
}

namespace kivo::github::routes {

class GithubPullRequestsRoutes {
 public:
  GithubPullRequestsRoutes(GetAuthScheme get_auth_scheme,
                           std::shared_ptr<kivo_core::CacheService> cache)
      : cache(std::move(cache)), get_auth_scheme_(std::move(get_auth_scheme)) {}
  static void declare_routes(kivo::handler::RouteTable<GithubPullRequestsRoutes>& routes);

  kivo::handler::HandlerResult list_pull_requests(
      const requests::GQLListPullRequestsRequest& request,
      const kivo::handler::ExposedDefaultHeaders& http_headers) const;
  // A search with `merged` and no `since` is refused (400) before anything is fetched.
  kivo::handler::HandlerResult search_pr(
      const requests::SearchPullRequestsRequest& request,
      const kivo::handler::ExposedDefaultHeaders& http_headers) const;
  kivo::handler::HandlerResult get_pull(
      const requests::GetPullRequestRequest& request,
      const kivo::handler::ExposedDefaultHeaders& http_headers) const;
  kivo::handler::HandlerResult github_search_pr(
      const requests::GithubSearchIssuePrRequest& request,
      const kivo::handler::ExposedDefaultHeaders& http_headers) const;

  const std::shared_ptr<kivo_core::CacheService> cache;

 private:
  const GetAuthScheme get_auth_scheme_;
};

}  // namespace kivo::github::routes
