#include "kivo_server_plugins/google_admin/router.h"

#include "kivo_server_plugins/google/auth/service_account.h"
#include "kivo_server_plugins/google_admin/routes/groups.h"
#include "kivo_server_plugins/handler/auth/api_key.h"

namespace kivo::google_admin {

std::shared_ptr<GoogleAdminApiRoutes> GoogleAdminApiRoutes::create(
    std::vector<std::string> scopes, std::shared_ptr<kivo::handler::Router> router,
    std::shared_ptr<const kivo_core::ConfigService> config,
    std::shared_ptr<kivo_core::ClientAwareService> client_aware_service,
    std::shared_ptr<kivo_core::VerifyTokenService> verify_token_service) {
  auto self = std::make_shared<GoogleAdminApiRoutes>(std::move(scopes), std::move(config),
                                                     std::move(client_aware_service), std::move(verify_token_service));
  routes::GoogleAdminGroupsRoutes(*router, [self](const kivo::handler::ExposedDefaultHeaders& headers) {
    return std::shared_ptr<kivo::auth::AuthenticationScheme>(self->_get_auth_scheme(headers));
  });
  return self;
}

GoogleAdminApiRoutes::GoogleAdminApiRoutes(std::vector<std::string> scopes,
                                           std::shared_ptr<const kivo_core::ConfigService> config,
                                           std::shared_ptr<kivo_core::ClientAwareService> client_aware_service,
                                           std::shared_ptr<kivo_core::VerifyTokenService> verify_token_service)
    : scopes(std::move(scopes)),
      config(std::move(config)),
      header_helper(std::move(client_aware_service), std::move(verify_token_service)) {}

std::shared_ptr<kivo::google::auth::GoogleCredentials> GoogleAdminApiRoutes::_get_auth_scheme(
    const kivo::handler::ExposedDefaultHeaders& headers) const {
  if (kivo::handler::auth::ApiKeyAuthenticationSchema().is_whitelisted(headers.x_api_key)) {
    return _get_google_credentials();
  }
  header_helper.get_client_and_user_id_from_http_headers(headers);
  return _get_google_credentials();
}

std::shared_ptr<kivo::google::auth::GoogleCredentials> GoogleAdminApiRoutes::_get_google_credentials() const {
  return std::make_shared<kivo::google::auth::ServiceAccountGoogleCredentials>(config, scopes);
}

}  // namespace kivo::google_admin
