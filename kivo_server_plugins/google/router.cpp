#include "kivo_server_plugins/google/router.h"

#include <stdexcept>

#include <boost/json/parse.hpp>

#include "kivo_server_plugins/common/exception.h"
#include "kivo_server_plugins/google/auth/auth.h"
#include "kivo_server_plugins/handler/auth/api_key.h"
#include "platform/kivo_core/integration.h"

namespace kivo::google {

namespace json = boost::json;

namespace {

// A member of the stored token record: text, or nothing when null. A missing member fails.
std::optional<std::string> token_member(const json::object& record, std::string_view key) {
  const auto* v = record.if_contains(key);
  if (v == nullptr) throw std::runtime_error("The stored Google token record has no \"" + std::string(key) + "\"");
  if (v->is_null()) return std::nullopt;
  if (!v->is_string()) throw std::runtime_error("The stored Google token record holds a bad \"" + std::string(key) + "\"");
  return std::string(v->as_string());
}

}  // namespace

GoogleApiRoutes::GoogleApiRoutes(std::shared_ptr<kivo::handler::Router> router,
                                 GetDefaultAuthScheme get_default_auth_scheme,
                                 std::shared_ptr<kivo_core::ClientAwareService> client_aware_service,
                                 std::shared_ptr<kivo_core::VerifyTokenService> verify_token_service,
                                 std::shared_ptr<kivo_core::ThirdPartyIntegrationService> third_party_integration_service,
                                 std::shared_ptr<kivo_core::CacheService> cache,
                                 std::shared_ptr<const kivo_core::ConfigService> config)
    : router(std::move(router)),
      cache(std::move(cache)),
      config(std::move(config)),
      header_helper(std::move(client_aware_service), std::move(verify_token_service)),
      _get_default_auth_scheme(std::move(get_default_auth_scheme)),
      _third_party_integration_service(std::move(third_party_integration_service)) {}

std::shared_ptr<kivo::auth::AuthenticationScheme> GoogleApiRoutes::_get_auth_scheme(
    const kivo::handler::ExposedDefaultHeaders& headers) const {
  if (kivo::handler::auth::ApiKeyAuthenticationSchema().is_whitelisted(headers.x_api_key)) {
    return _get_default_auth_scheme();
  }
  const auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
  const std::string connector(integration_name());
  const auto integration = _third_party_integration_service->get_specific_or_default_integration(
      client.id, user_id, connector, headers.x_kivo_integration);
  if (!integration) {
    throw kivo::common::IntegrationDoesNotExistException(connector, headers.x_kivo_integration.value_or("None"));
  }
  const json::value parsed = json::parse(integration->auth_string);
  const json::object& record = parsed.as_object();
  return std::make_shared<auth::GoogleCredentials>(token_member(record, "access_token"),
                                                   token_member(record, "refresh_token"),
                                                   token_member(record, "expiry"), config);
}

routes::GetAuthScheme GoogleApiRoutes::auth_scheme_getter() const {
  return [this](const kivo::handler::ExposedDefaultHeaders& headers) { return _get_auth_scheme(headers); };
}

void GoogleApiRoutes::_init_routes() { routes::GoogleUserRoutes(*router, auth_scheme_getter(), cache); }

}  // namespace kivo::google
