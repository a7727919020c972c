#include "kivo_server_plugins/google_admin/router.h"

#include "kivo_server_plugins/google/auth/service_account.h"
#include "kivo_server_plugins/google_admin/routes/groups.h"

namespace kivo::google_admin {

GoogleAdminApiRoutes::GoogleAdminApiRoutes(const kivo::common::PluginContext& context,
                                           std::vector<std::string> scopes)
    : context(context), scopes(std::move(scopes)) {
  kivo::handler::make_route_group<routes::GoogleAdminGroupsRoutes>(*context.router, *this);
}

std::shared_ptr<kivo::google::auth::GoogleCredentials> GoogleAdminApiRoutes::_get_auth_scheme(
    const kivo::handler::ExposedDefaultHeaders& headers) const {
  if (!kivo::common::PluginContext::is_master_key(headers))
    context.header_helper.get_client_and_user_id_from_http_headers(headers);
  return _get_google_credentials();
}

std::shared_ptr<kivo::google::auth::GoogleCredentials>
GoogleAdminApiRoutes::_get_google_credentials() const {
  return std::make_shared<kivo::google::auth::ServiceAccountGoogleCredentials>(context.config,
                                                                               scopes);
}

}  // namespace kivo::google_admin
