#pragma once
// GitHub's statistics of one repository, passed through with GitHub's status, and per-user
// contribution statistics trimmed of per-repository detail on request.
#include <functional>
#include <memory>

#include <boost/json/value.hpp>

#include "kivo_server_plugins/github/requests/repositories.h"
#include "kivo_server_plugins/github/requests/statistics.h"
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

// Github metrics Routes.
class GithubMetricsRoutes {
 public:
  GithubMetricsRoutes(GetAuthScheme get_auth_scheme,
                      std::shared_ptr<kivo_core::CacheService> cache_service)
      : get_auth_scheme_(std::move(get_auth_scheme)), cache_service_(std::move(cache_service)) {}
  static void declare_routes(kivo::handler::RouteTable<GithubMetricsRoutes>& routes);

  // GitHub's JSON with GitHub's status: 202 (still being computed) answers data null; 204
  // (an empty repository) answers 200 with data null, since a 204 carries no body.
  kivo::handler::HandlerResult get_all_contributor_commit_activities(
      const requests::BasicRepositoryRequest& request,
      const kivo::handler::ExposedDefaultHeaders& http_headers) const;
  kivo::handler::HandlerResult get_commit_activity(
      const requests::BasicRepositoryRequest& request,
      const kivo::handler::ExposedDefaultHeaders& http_headers) const;
  kivo::handler::HandlerResult get_weekly_commit_counts(
      const requests::BasicRepositoryRequest& request,
      const kivo::handler::ExposedDefaultHeaders& http_headers) const;
  // Login -> statistics; logins reach the caller as they stand. The period defaults to the
  // last week, server's local dates.
  kivo::handler::HandlerResult get_user_contribution_statistics(
      const requests::StatisticsRequest& request,
      const kivo::handler::ExposedDefaultHeaders& http_headers) const;

  // Exclude breakdowns from a dictionary or list. Without `detailed_exclusion_only` every
  // "breakdown" member goes; with it the breakdown entries keep their plain values and empty
  // issue and pull-request number lists. A new value; `obj` is not changed.
  static boost::json::value exclude_breakdowns(const boost::json::value& obj,
                                               bool detailed_exclusion_only = false,
                                               bool in_breakdown = false);

 private:
  const GetAuthScheme get_auth_scheme_;
  const std::shared_ptr<kivo_core::CacheService> cache_service_;
};

}  // namespace kivo::github::routes
