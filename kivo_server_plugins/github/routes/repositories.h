#pragma once
// The routes of one repository's commits, collaborators, releases, contributors and languages,
// the commit search across repositories and the contributor search.
#include <functional>
#include <memory>

#include "kivo_server_plugins/github/requests/collaborators.h"
#include "kivo_server_plugins/github/requests/commits.h"
#include "kivo_server_plugins/github/requests/releases.h"
#include "kivo_server_plugins/github/requests/repositories.h"
#include "kivo_server_plugins/github/routes/auth_scheme.h"
#include "kivo_server_plugins/handler/header.h"
#include "kivo_server_plugins/handler/result.h"
#include "kivo_server_plugins/handler/router.h"

namespace kivo::auth {
class AuthenticationScheme;
}
namespace kivo_core {
class CacheService;
}

namespace kivo::github::routes {

// Github Repo Routes.
class GithubRepositoriesRoutes {
 public:
  GithubRepositoriesRoutes(GetAuthScheme get_auth_scheme,
                           std::shared_ptr<kivo_core::CacheService> cache)
      : cache(std::move(cache)), get_auth_scheme_(std::move(get_auth_scheme)) {}
  static void declare_routes(kivo::handler::RouteTable<GithubRepositoriesRoutes>& routes);

  // The listings answer the operation's (items, page meta) as they come.
  kivo::handler::HandlerResult get_commits(
      const requests::GetCommitsRequest& request,
      const kivo::handler::ExposedDefaultHeaders& http_headers) const;
  // {"is_processing": true, "repositories": [...]} while the search runs; otherwise the commits
  // with {"repositories", "total", "author_summary", "errors"} as meta.
  kivo::handler::HandlerResult search_commits(
      const requests::SearchCommitsRequest& request,
      const kivo::handler::ExposedDefaultHeaders& http_headers) const;
  kivo::handler::HandlerResult get_collaborators(
      const requests::GetCollaboratorsRequest& request,
      const kivo::handler::ExposedDefaultHeaders& http_headers) const;
  kivo::handler::HandlerResult get_releases(
      const requests::GetReleasesRequest& request,
      const kivo::handler::ExposedDefaultHeaders& http_headers) const;
  kivo::handler::HandlerResult get_contributors(
      const requests::GetContributorsRequest& request,
      const kivo::handler::ExposedDefaultHeaders& http_headers) const;
  // Language names are GitHub's and reach the caller as they stand.
  kivo::handler::HandlerResult get_languages(
      const requests::BasicRepositoryRequest& request,
      const kivo::handler::ExposedDefaultHeaders& http_headers) const;
  // The person's statistics, or the text saying no GitHub user matched the name.
  kivo::handler::HandlerResult search_contributions(
      const requests::SearchContributorsRequest& request,
      const kivo::handler::ExposedDefaultHeaders& http_headers) const;

  const std::shared_ptr<kivo_core::CacheService> cache;  // the commit search's

 private:
  const GetAuthScheme get_auth_scheme_;
};

}  // namespace kivo::github::routes
