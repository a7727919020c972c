#include "kivo_server_plugins/larmo/router.h"

#include <stdexcept>

#include <boost/json/parse.hpp>

#include "kivo_server_plugins/common/exception.h"
#include "kivo_server_plugins/handler/auth/api_key.h"
#include "kivo_server_plugins/larmo/routes/user.h"
#include "platform/kivo_core/integration.h"

namespace kivo::larmo {

namespace json = boost::json;

namespace {

// A member of the stored credential text: text, or nothing when null. A missing member fails.
std::optional<std::string> stored_member(const json::object& token_info, std::string_view key) {
  const auto* v = token_info.if_contains(key);
  if (v == nullptr) throw std::runtime_error("The stored Larmo credentials have no \"" + std::string(key) + "\"");
  if (v->is_null()) return std::nullopt;
  if (!v->is_string()) throw std::runtime_error("The stored Larmo \"" + std::string(key) + "\" is not text");
  return std::string(v->as_string());
}

}  // namespace

LarmoApiRoutes::LarmoApiRoutes(std::shared_ptr<kivo::handler::Router> router,
                               GetDefaultAuthScheme get_default_auth_scheme,
                               std::shared_ptr<kivo_core::ClientAwareService> client_aware_service,
                               std::shared_ptr<kivo_core::VerifyTokenService> verify_token_service,
                               std::shared_ptr<kivo_core::ThirdPartyIntegrationService> third_party_integration_service,
                               std::shared_ptr<const kivo_core::ConfigService> config)
    : router(std::move(router)),
      config(std::move(config)),
      header_helper(std::move(client_aware_service), std::move(verify_token_service)),
      _get_default_auth_scheme(std::move(get_default_auth_scheme)),
      _third_party_integration_service(std::move(third_party_integration_service)) {
  _init_routes();
}

void LarmoApiRoutes::_init_routes() {
  routes::LarmoUserRoutes(
      *router, [this](const kivo::handler::ExposedDefaultHeaders& headers) { return _get_auth_scheme(headers); },
      config, _third_party_integration_service);
}

std::shared_ptr<const auth::LarmoAuth> LarmoApiRoutes::_get_auth_scheme(
    const kivo::handler::ExposedDefaultHeaders& headers) const {
  if (kivo::handler::auth::ApiKeyAuthenticationSchema().is_whitelisted(headers.x_api_key)) {
    return std::make_shared<auth::DefaultSchemeCredentials>(_get_default_auth_scheme());
  }
  const auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
  const std::string connector(INTEGRATION_NAME);
  const auto integration = _third_party_integration_service->get_specific_or_default_integration(
      client.id, user_id, connector, headers.x_kivo_integration);
  if (!integration) {
    throw kivo::common::IntegrationDoesNotExistException(connector, headers.x_kivo_integration.value_or("None"));
  }
  const json::value token_info = json::parse(integration->auth_string);
  if (!token_info.is_object()) throw std::runtime_error("The stored Larmo credentials are not a JSON object");
  const auto& record = token_info.as_object();
  auto access_token = stored_member(record, "access_token");
  auto refresh_token = stored_member(record, "refresh_token");
  auto tenant = stored_member(record, "tenant");
  return std::make_shared<auth::LarmoCredentials>(
      std::move(access_token), std::move(refresh_token), std::move(tenant),
      std::make_shared<kivo_core::ThirdPartyIntegrationAuth>(*integration));
}

}  // namespace kivo::larmo
