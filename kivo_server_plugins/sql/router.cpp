#include "kivo_server_plugins/sql/router.h"

#include "kivo_server_plugins/common/exception.h"
#include "kivo_server_plugins/handler/auth/api_key.h"
#include "kivo_server_plugins/sql/routes/query.h"
#include "platform/kivo_core/exceptions.h"

namespace kivo::sql {
namespace {

// The prefix of the host's client API keys.
constexpr const char* kClientKeyPrefix = "kivo_";

}  // namespace

SqlApiRouter::SqlApiRouter(
    std::shared_ptr<kivo::handler::Router> router,
    std::shared_ptr<kivo_core::ClientAwareService> client_aware_service,
    std::shared_ptr<kivo_core::ThirdPartyIntegrationService> third_party_integration_service,
    std::shared_ptr<kivo_core::VerifyTokenService> token_service)
    : router(std::move(router)),
      third_party_integration_service(std::move(third_party_integration_service)),
      header_helper(std::move(client_aware_service), std::move(token_service)) {
  _init_routes();
}

std::string SqlApiRouter::_get_active_integration(
    const kivo::handler::ExposedDefaultHeaders& headers) const {
  const std::string& api_key = headers.x_api_key;
  if (kivo::handler::auth::ApiKeyAuthenticationSchema().is_whitelisted(api_key)) {
    throw kivo_core::UnauthorizedException(
        std::string("Master key not allowed for this module. Please use a valid client key.") +
        "Client key usually starts with `" + kClientKeyPrefix + "`.");
  }
  const auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
  const auto integration = third_party_integration_service->get_specific_or_default_integration(
      client.id, user_id, INTEGRATION_NAME, headers.x_kivo_integration);
  if (!integration) {
    throw kivo::common::IntegrationDoesNotExistException(
        INTEGRATION_NAME, headers.x_kivo_integration.value_or("None"));
  }
  return integration->auth_string;
}

void SqlApiRouter::_init_routes() {
  SqlQueryRoutes::create(*router, [this](const kivo::handler::ExposedDefaultHeaders& headers) {
    return _get_active_integration(headers);
  });
}

}  // namespace kivo::sql
