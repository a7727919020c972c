#include "kivo_server_plugins/common/helper/stored.h"
#include "kivo_server_plugins/cursor_analytics/plugin.h"

#include <exception>
#include <stdexcept>

#include <boost/json/array.hpp>

#include "kivo_server_plugins/common/auth/responses.h"
#include "kivo_server_plugins/common/exception.h"
#include "kivo_server_plugins/cursor_analytics/config.h"
#include "platform/kivo_core/exceptions.h"

namespace kivo::cursor_analytics {
namespace {

namespace json = boost::json;

std::string api_url_setting(const std::shared_ptr<kivo_core::ConfigService>& config) {
  return config ? config->get_string(CURSOR_API_URL_SETTING, CursorAnalyticsRouter::DEFAULT_API_URL)
                : CursorAnalyticsRouter::DEFAULT_API_URL;
}

}  // namespace

CursorAnalyticsPlugin::CursorAnalyticsPlugin(const kivo_core::ServiceBundle& services)
    : ThirdPartyIntegrationPlugin(services),
      config(services.find<kivo_core::ConfigService>()),
      client_aware_service(services.get<kivo_core::ClientAwareService>()),
      token_service(services.get<kivo_core::VerifyTokenService>()),
      third_party_integration_service(services.get<kivo_core::ThirdPartyIntegrationService>()) {
  name = NAME;
  version = VERSION;
  description = DESCRIPTION;
  icon = ICON;
  header_helper = std::make_unique<kivo::common::helper::HeaderHelper>(client_aware_service, token_service);
  routes = std::make_unique<CursorAnalyticsRouter>(router, client_aware_service, token_service,
                                                   third_party_integration_service, api_url_setting(config));
}

kivo::common::auth::PluginAuthenticationSchemeResponse CursorAnalyticsPlugin::available_auth_schemes() const {
  return kivo::common::auth::PluginAuthenticationSchemeResponse(
      {kivo::common::auth::CustomAuthenticationScheme::of<CursorAnalyticsConfig>()});
}

std::string CursorAnalyticsPlugin::initialize_authorization(const std::string&, const ExposedDefaultHeaders&) {
  throw kivo_core::NotImplementedError(
      "OAuth2 authorization not supported by this plugin. Provide a custom configuration with API key instead.");
}

std::string CursorAnalyticsPlugin::success_authorize_callback(const json::object&) {
  throw kivo_core::NotImplementedError(
      "OAuth2 authorization not supported by this plugin. Use initialize_custom_configuration instead.");
}

json::value CursorAnalyticsPlugin::initialize_custom_configuration(const json::object& configuration,
                                                                   const ExposedDefaultHeaders& headers) {
  const auto [client, user_id] = header_helper->get_client_and_user_id_from_http_headers(headers);
  const auto cursor_config = kivo::record::validate<CursorAnalyticsConfig>(json::value(configuration));
  try {
    kivo_core::ThirdPartyIntegrationAuth record;
    record.client_id = kivo::common::helper::canonical_uuid(client.id);
    record.user_id = kivo::common::helper::canonical_uuid(user_id);
    record.connector = name;
    record.user_identifier = cursor_config.user_identifier;
    record.auth_string = cursor_config.api_key;
    const auto integration = third_party_integration_service->create_integration(record);
    return json::object{{"integration_id", integration.id.value_or("None")},
                        {"user_identifier", integration.user_identifier}};
  } catch (const std::exception& e) {
    std::throw_with_nested(std::invalid_argument(std::string("Failed to create Cursor Analytics integration: ") + e.what()));
  }
}

void CursorAnalyticsPlugin::remove_integration(const std::string& user_identifier,
                                               const ExposedDefaultHeaders& headers) {
  const auto [client, user_id] = header_helper->get_client_and_user_id_from_http_headers(headers);
  kivo::common::helper::remove_stored_integration(*third_party_integration_service, client.id, user_id, name, user_identifier);
}

bool CursorAnalyticsPlugin::user_has_integration(const ExposedDefaultHeaders& headers) {
  const auto [client, user_id] = header_helper->get_client_and_user_id_from_http_headers(headers);
  return third_party_integration_service->has_integration(client.id, user_id, name);
}

void CursorAnalyticsPlugin::select_integration(const std::string& user_identifier,
                                               const ExposedDefaultHeaders& headers) {
  const auto [client, user_id] = header_helper->get_client_and_user_id_from_http_headers(headers);
  kivo::common::helper::select_stored_integration(*third_party_integration_service, client.id, user_id, name, user_identifier);
}

json::value CursorAnalyticsPlugin::get_integration(const std::string& user_identifier,
                                                   const ExposedDefaultHeaders& headers) {
  const auto [client, user_id] = header_helper->get_client_and_user_id_from_http_headers(headers);
  const auto record = third_party_integration_service->get_integration(client.id, user_id, name, user_identifier);
  if (!record) throw kivo::common::IntegrationDoesNotExistException(name, user_identifier);
  return kivo::common::helper::integration_record_json(*record, false);
}

}  // namespace kivo::cursor_analytics
