#include "kivo_server_plugins/common/context.h"

#include "kivo_server_plugins/common/exception.h"
#include "kivo_server_plugins/handler/auth/api_key.h"
#include "platform/kivo_core/cache.h"
#include "platform/kivo_core/config.h"

namespace kivo::common {

namespace {

template <class T>
std::shared_ptr<T> take(const kivo_core::ServiceBundle& services, bool needed) {
  return needed ? services.get<T>() : services.find<T>();
}

}  // namespace

PluginContext::PluginContext(const kivo_core::ServiceBundle& services, ContextNeeds needs)
    : router(services.get<kivo::handler::Router>()),
      config(take<kivo_core::ConfigService>(services, needs.config)),
      cache(take<kivo_core::CacheService>(services, needs.cache)),
      client_aware_service(take<kivo_core::ClientAwareService>(services, needs.store)),
      token_service(take<kivo_core::VerifyTokenService>(services, needs.store)),
      third_party_integration_service(
          take<kivo_core::ThirdPartyIntegrationService>(services, needs.store)),
      header_helper(client_aware_service, token_service) {}

bool PluginContext::is_master_key(const kivo::handler::ExposedDefaultHeaders& headers) {
  return kivo::handler::auth::ApiKeyAuthenticationSchema().is_whitelisted(headers.x_api_key);
}

namespace {

// The caller of a stored-credential read, or none for a master key (after `on_master_key`).
std::optional<std::pair<std::shared_ptr<const kivo_core::ClientModel>, std::string>>
credential_caller(const PluginContext& context, const kivo::handler::ExposedDefaultHeaders& headers,
                  const std::function<void()>& on_master_key) {
  if (PluginContext::is_master_key(headers)) {
    if (on_master_key) on_master_key();
    return std::nullopt;
  }
  return context.header_helper.get_client_and_user_id_from_http_headers(headers);
}

[[noreturn]] void no_integration(const std::string& connector,
                                 const kivo::handler::ExposedDefaultHeaders& headers) {
  throw IntegrationDoesNotExistException(connector, headers.x_kivo_integration.value_or("None"));
}

}  // namespace

std::optional<kivo_core::ThirdPartyIntegrationAuth> PluginContext::stored_credential(
    const std::string& connector, const kivo::handler::ExposedDefaultHeaders& headers,
    const std::function<void()>& on_master_key) const {
  const auto caller = credential_caller(*this, headers, on_master_key);
  if (!caller) return std::nullopt;
  auto integration = third_party_integration_service->get_specific_or_default_integration(
      caller->first->id, caller->second, connector, headers.x_kivo_integration);
  if (!integration) no_integration(connector, headers);
  return integration;
}

std::optional<std::string> PluginContext::stored_auth_string(
    const std::string& connector, const kivo::handler::ExposedDefaultHeaders& headers,
    const std::function<void()>& on_master_key) const {
  const auto caller = credential_caller(*this, headers, on_master_key);
  if (!caller) return std::nullopt;
  auto auth_string = third_party_integration_service->get_specific_or_default_auth_string(
      caller->first->id, caller->second, connector, headers.x_kivo_integration);
  if (!auth_string) no_integration(connector, headers);
  return auth_string;
}

std::function<void()> refuse_master_key(const std::string& connector) {
  return [connector] {
    throw IntegrationDoesNotExistException(connector, "Master key not supported");
  };
}

}  // namespace kivo::common
