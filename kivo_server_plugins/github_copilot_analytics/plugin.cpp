#include "kivo_server_plugins/github_copilot_analytics/plugin.h"

#include "kivo_server_plugins/common/auth/responses.h"
#include "kivo_server_plugins/github_copilot_analytics/config.h"
#include "platform/kivo_core/exceptions.h"

namespace kivo::github_copilot_analytics {

namespace json = boost::json;

GithubCopilotAnalyticsSettings GithubCopilotAnalyticsSettings::read(
    const kivo_core::ConfigService* config) {
  return {kivo::common::read_setting(config, API_URL)};
}

GithubCopilotAnalyticsPlugin::GithubCopilotAnalyticsPlugin(const kivo_core::ServiceBundle& services)
    : StoredIntegrationPlugin(services, kivo::common::RecordAccess::PERMITTED_CLIENTS),
      settings(GithubCopilotAnalyticsSettings::read(context.config.get())) {
  name = NAME;
  version = VERSION;
  description = DESCRIPTION;
  icon = ICON;
  custom_configuration_record(kivo::record::record_type<GithubCopilotAnalyticsConfig>());
  routes = std::make_unique<GithubCopilotAnalyticsRouter>(context, settings.api_url);
}

kivo::common::auth::PluginAuthenticationSchemeResponse
GithubCopilotAnalyticsPlugin::available_auth_schemes() const {
  return kivo::common::auth::PluginAuthenticationSchemeResponse(
      {kivo::common::auth::CustomAuthenticationScheme::of<GithubCopilotAnalyticsConfig>()});
}

std::string GithubCopilotAnalyticsPlugin::initialize_authorization(const std::string&,
                                                                   const ExposedDefaultHeaders&) {
  throw kivo_core::NotImplementedError(
      "OAuth2 authorization not supported by this plugin. Provide a custom configuration with "
      "GitHub token and "
      "organization instead.");
}

std::string GithubCopilotAnalyticsPlugin::success_authorize_callback(const json::object&) {
  throw kivo_core::NotImplementedError(
      "OAuth2 authorization not supported by this plugin. Use initialize_custom_configuration "
      "instead.");
}

json::value GithubCopilotAnalyticsPlugin::initialize_custom_configuration(
    const json::object& configuration, const ExposedDefaultHeaders& headers) {
  const auto [client, user_id] =
      context.header_helper.get_client_and_user_id_from_http_headers(headers);
  const auto copilot_config =
      kivo::record::validate<GithubCopilotAnalyticsConfig>(json::value(configuration));
  const auto integration = store_integration(
      client->id, user_id, copilot_config.organization, copilot_config.github_token,
      "Failed to create GitHub Copilot Analytics integration: ");
  return json::object{
      {"integration_id", integration.id ? json::value(*integration.id) : json::value(nullptr)},
      {"user_identifier", integration.user_identifier}};
}

}  // namespace kivo::github_copilot_analytics
