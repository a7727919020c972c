#include "kivo_server_plugins/cursor_analytics/plugin.h"

#include "kivo_server_plugins/common/auth/responses.h"
#include "kivo_server_plugins/cursor_analytics/config.h"
#include "platform/kivo_core/exceptions.h"

namespace kivo::cursor_analytics {

namespace json = boost::json;

CursorAnalyticsSettings CursorAnalyticsSettings::read(const kivo_core::ConfigService* config) {
  return {kivo::common::read_setting(config, API_URL)};
}

CursorAnalyticsPlugin::CursorAnalyticsPlugin(const kivo_core::ServiceBundle& services)
    : StoredIntegrationPlugin(services, kivo::common::RecordAccess::WITHOUT_SECRET),
      settings(CursorAnalyticsSettings::read(context.config.get())) {
  name = NAME;
  version = VERSION;
  description = DESCRIPTION;
  icon = ICON;
  custom_configuration_record(kivo::record::record_type<CursorAnalyticsConfig>());
  routes = std::make_unique<CursorAnalyticsRouter>(context, settings.api_url);
}

kivo::common::auth::PluginAuthenticationSchemeResponse
CursorAnalyticsPlugin::available_auth_schemes() const {
  return kivo::common::auth::PluginAuthenticationSchemeResponse(
      {kivo::common::auth::CustomAuthenticationScheme::of<CursorAnalyticsConfig>()});
}

std::string CursorAnalyticsPlugin::initialize_authorization(const std::string&,
                                                            const ExposedDefaultHeaders&) {
  throw kivo_core::NotImplementedError(
      "OAuth2 authorization not supported by this plugin. Provide a custom configuration with API "
      "key instead.");
}

std::string CursorAnalyticsPlugin::success_authorize_callback(const json::object&) {
  throw kivo_core::NotImplementedError(
      "OAuth2 authorization not supported by this plugin. Use initialize_custom_configuration "
      "instead.");
}

json::value CursorAnalyticsPlugin::initialize_custom_configuration(
    const json::object& configuration, const ExposedDefaultHeaders& headers) {
  const auto [client, user_id] =
      context.header_helper.get_client_and_user_id_from_http_headers(headers);
  const auto cursor_config =
      kivo::record::validate<CursorAnalyticsConfig>(json::value(configuration));
  const auto integration =
      store_integration(client->id, user_id, cursor_config.user_identifier, cursor_config.api_key,
                        "Failed to create Cursor Analytics integration: ");
  return json::object{{"integration_id", integration.id.value_or("None")},
                      {"user_identifier", integration.user_identifier}};
}

kivo::common::SettingList settings() {
  static constexpr const kivo::common::Setting* LIST[] = {&CursorAnalyticsSettings::API_URL};
  return LIST;
}

}  // namespace kivo::cursor_analytics
