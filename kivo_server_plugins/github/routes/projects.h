#pragma once
// The Projects V2 routes of an organisation: list a project's items (possibly in the
// background), add, read and update one item, list the projects and a project's fields.
#include <functional>
#include <memory>

#include "kivo_server_plugins/github/requests/projects.h"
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

// Github Project Routes.
class GithubProjectsRoutes {
 public:
  GithubProjectsRoutes(GetAuthScheme get_auth_scheme,
                       std::shared_ptr<kivo_core::CacheService> cache)
      : get_auth_scheme_(std::move(get_auth_scheme)), cache_(std::move(cache)) {}
  static void declare_routes(kivo::handler::RouteTable<GithubProjectsRoutes>& routes);

  // The page of items (or the summary) with its page object; {"is_processing": true} while
  // the listing is collected in the background. Keys of the summary reach the caller as they
  // stand: they are the project's own field names and values.
  kivo::handler::HandlerResult list_project_items(
      const GithubListProjectCardsRequest& request,
      const kivo::handler::ExposedDefaultHeaders& http_headers) const;
  kivo::handler::HandlerResult add_project_item(
      const GithubAddProjectItemRequest& request,
      const kivo::handler::ExposedDefaultHeaders& http_headers) const;
  kivo::handler::HandlerResult get_project_item(
      const GithubGetProjectItemRequest& request,
      const kivo::handler::ExposedDefaultHeaders& http_headers) const;
  kivo::handler::HandlerResult update_project_item(
      const GithubUpdateProjectItemRequest& request,
      const kivo::handler::ExposedDefaultHeaders& http_headers) const;
  kivo::handler::HandlerResult list_projects(
      const GithubListProjectsRequest& request,
      const kivo::handler::ExposedDefaultHeaders& http_headers) const;
  // One object {"data": fields, "meta": page object}; the envelope's meta stays null.
  kivo::handler::HandlerResult list_project_fields(
      const GithubListProjectFieldsRequest& request,
      const kivo::handler::ExposedDefaultHeaders& http_headers) const;

 private:
  const GetAuthScheme get_auth_scheme_;
  const std::shared_ptr<kivo_core::CacheService> cache_;
};

}  // namespace kivo::github::routes
