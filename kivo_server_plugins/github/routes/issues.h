#pragma once
// The issue routes: create, read, list and comment on the issues of one repository, search the
// issues of many repositories (HTTP only), and GitHub's own issue search.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kivo_server_plugins/github/requests/issue.h"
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

// The field list a multi-repository search runs with: `fields` as given when it is not empty;
// else, when `response_fields` names some, the first segment of each of its paths, each name
// once, in order ("labels.name" gives "labels"); else `fields` unchanged.
std::optional<std::vector<std::string>> search_fields(
    const std::optional<std::vector<std::string>>& fields,
    const std::optional<std::vector<std::string>>& response_fields);

// {"is_processing": true}, the answer of a search left to the background.
kivo::handler::HandlerResult processing_marker();
// The declared result of the background searches: the items found, each with the members the
// request's fields choose, or that marker.
kivo::handler::TypeRef background_search_result();

class GithubIssuesRoutes {
 public:
  GithubIssuesRoutes(GetAuthScheme get_auth_scheme, std::shared_ptr<kivo_core::CacheService> cache)
      : cache(std::move(cache)), get_auth_scheme_(std::move(get_auth_scheme)) {}
  static void declare_routes(kivo::handler::RouteTable<GithubIssuesRoutes>& routes);

  kivo::handler::HandlerResult create_issue_handler(
      const requests::CreateIssueRequest& request,
      const kivo::handler::ExposedDefaultHeaders& http_headers) const;
  kivo::handler::HandlerResult get_issue_handler(
      const requests::GetIssueRequest& request,
      const kivo::handler::ExposedDefaultHeaders& http_headers) const;
  kivo::handler::HandlerResult list_issues(
      const requests::GQLListIssuesRequest& request,
      const kivo::handler::ExposedDefaultHeaders& http_headers) const;
  kivo::handler::HandlerResult list_issues_comments(
      const requests::GetIssueCommentsRequest& request,
      const kivo::handler::ExposedDefaultHeaders& http_headers) const;
  kivo::handler::HandlerResult add_issue_comment(
      const requests::AddIssueCommentRequest& request,
      const kivo::handler::ExposedDefaultHeaders& http_headers) const;
  kivo::handler::HandlerResult search_all_issues(
      const requests::SearchIssuesRequest& request,
      const kivo::handler::ExposedDefaultHeaders& http_headers) const;
  kivo::handler::HandlerResult github_search_issue(
      const requests::GithubSearchIssuePrRequest& request,
      const kivo::handler::ExposedDefaultHeaders& http_headers) const;

  const std::shared_ptr<kivo_core::CacheService> cache;

 private:
  const GetAuthScheme get_auth_scheme_;
};

// (GitHub's "items", or [] without them; {"total": its "total_count" or null}).
kivo::handler::HandlerResult github_search_answer(const boost::json::value& answer);
// Its declared result.
kivo::handler::TypeRef github_search_result();

}  // namespace kivo::github::routes
