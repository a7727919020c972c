#include "kivo_server_plugins/common/helper/stored.h"
#include "kivo_server_plugins/github_copilot_analytics/plugin.h"

#include <boost/json/array.hpp>
#include <exception>
#include <stdexcept>

#include "kivo_server_plugins/common/auth/responses.h"
#include "kivo_server_plugins/common/exception.h"
#include "kivo_server_plugins/github_copilot_analytics/config.h"
#include "platform/kivo_core/exceptions.h"

namespace kivo::github_copilot_analytics {
namespace {

namespace json = boost::json;

std::string github_base_url(const std::shared_ptr<kivo_core::ConfigService>& config) {
  return config ? config->get_string(BASE_API_GITHUB_URL_SETTING, BASE_API_GITHUB_URL) : BASE_API_GITHUB_URL;
}

}  // namespace

GithubCopilotAnalyticsPlugin::GithubCopilotAnalyticsPlugin(const kivo_core::ServiceBundle& services)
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
  routes = std::make_unique<GithubCopilotAnalyticsRouter>(router, client_aware_service, token_service,
                                                          third_party_integration_service, github_base_url(config));
}

kivo::common::auth::PluginAuthenticationSchemeResponse GithubCopilotAnalyticsPlugin::available_auth_schemes() const {
  return kivo::common::auth::PluginAuthenticationSchemeResponse(
      {kivo::common::auth::CustomAuthenticationScheme::of<GithubCopilotAnalyticsConfig>()});
}

std::string GithubCopilotAnalyticsPlugin::initialize_authorization(const std::string&, const ExposedDefaultHeaders&) {
  throw kivo_core::NotImplementedError(
      "OAuth2 authorization not supported by this plugin. Provide a custom configuration with GitHub token and "
      "organization instead.");
}

std::string GithubCopilotAnalyticsPlugin::success_authorize_callback(const json::object&) {
  throw kivo_core::NotImplementedError(
      "OAuth2 authorization not supported by this plugin. Use initialize_custom_configuration instead.");
}

json::value GithubCopilotAnalyticsPlugin::initialize_custom_configuration(const json::object& configuration,
                                                                          const ExposedDefaultHeaders& headers) {
  const auto [client, user_id] = header_helper->get_client_and_user_id_from_http_headers(headers);
  const auto copilot_config = kivo::record::validate<GithubCopilotAnalyticsConfig>(json::value(configuration));
  try {
    kivo_core::ThirdPartyIntegrationAuth record;
    record.client_id = kivo::common::helper::canonical_uuid(client.id);
    record.user_id = kivo::common::helper::canonical_uuid(user_id);
    record.connector = name;
    record.user_identifier = copilot_config.organization;
    record.auth_string = copilot_config.github_token;
    const auto integration = third_party_integration_service->create_integration(record);
    return json::object{{"integration_id", integration.id ? json::value(*integration.id) : json::value(nullptr)},
                        {"user_identifier", integration.user_identifier}};
  } catch (const std::exception& e) {
    std::throw_with_nested(
        std::invalid_argument(std::string("Failed to create GitHub Copilot Analytics integration: ") + e.what()));
  }
}

void GithubCopilotAnalyticsPlugin::remove_integration(const std::string& user_identifier,
                                                      const ExposedDefaultHeaders& headers) {
  const auto [client, user_id] = header_helper->get_client_and_user_id_from_http_headers(headers);
  kivo::common::helper::remove_stored_integration(*third_party_integration_service, client.id, user_id, name, user_identifier);
}

bool GithubCopilotAnalyticsPlugin::user_has_integration(const ExposedDefaultHeaders& headers) {
  const auto [client, user_id] = header_helper->get_client_and_user_id_from_http_headers(headers);
  return third_party_integration_service->has_integration(client.id, user_id, name);
}

void GithubCopilotAnalyticsPlugin::select_integration(const std::string& user_identifier,
                                                      const ExposedDefaultHeaders& headers) {
  const auto [client, user_id] = header_helper->get_client_and_user_id_from_http_headers(headers);
  kivo::common::helper::select_stored_integration(*third_party_integration_service, client.id, user_id, name, user_identifier);
}

json::value GithubCopilotAnalyticsPlugin::get_integration(const std::string& user_identifier,
                                                          const ExposedDefaultHeaders& headers) {
  const auto [client, user_id] = header_helper->get_client_and_user_id_from_http_headers(headers);
  if (!client.can_get_integrations) {
    throw kivo_core::UnauthorizedException("Client is not authorized to get integrations");
  }
  const auto integration = third_party_integration_service->get_integration(client.id, user_id, name, user_identifier);
  if (!integration) throw kivo::common::IntegrationDoesNotExistException(name, user_identifier);
  return kivo::common::helper::integration_record_json(*integration);
}

}  // namespace kivo::github_copilot_analytics
