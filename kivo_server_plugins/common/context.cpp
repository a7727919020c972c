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

// `read(client id, user id)` of the caller, unless the key is a master key (then
// `on_master_key` runs and nothing is answered); IntegrationDoesNotExistException when it finds
// nothing.
template <class Read>
auto read_stored(const PluginContext& context, const std::string& connector,
                 const kivo::handler::ExposedDefaultHeaders& headers,
                 const std::function<void()>& on_master_key, const Read& read)
    -> decltype(read(std::string(), std::string())) {
  if (PluginContext::is_master_key(headers)) {
    if (on_master_key) on_master_key();
    return std::nullopt;
  }
  const auto [client, user_id] =
      context.header_helper.get_client_and_user_id_from_http_headers(headers);
  auto found = read(client->id, user_id);
  if (!found)
    throw IntegrationDoesNotExistException(connector, headers.x_kivo_integration.value_or("None"));
  return found;
}

}  // namespace

std::optional<kivo_core::ThirdPartyIntegrationAuth> PluginContext::stored_credential(
    const std::string& connector, const kivo::handler::ExposedDefaultHeaders& headers,
    const std::function<void()>& on_master_key) const {
  return read_stored(*this, connector, headers, on_master_key,
                     [&](const std::string& client_id, const std::string& user_id) {
                       return third_party_integration_service->get_specific_or_default_integration(
                           client_id, user_id, connector, headers.x_kivo_integration);
                     });
}

std::optional<std::string> PluginContext::stored_auth_string(
    const std::string& connector, const kivo::handler::ExposedDefaultHeaders& headers,
    const std::function<void()>& on_master_key) const {
  return read_stored(*this, connector, headers, on_master_key,
                     [&](const std::string& client_id, const std::string& user_id) {
                       return third_party_integration_service->get_specific_or_default_auth_string(
                           client_id, user_id, connector, headers.x_kivo_integration);
                     });
}

std::function<void()> refuse_master_key(const std::string& connector) {
  return [connector] {
    throw IntegrationDoesNotExistException(connector, "Master key not supported");
  };
}

}  // namespace kivo::common
