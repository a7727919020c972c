// GitHub Copilot Analytics Plugin: Copilot seats of a GitHub organization, managed with a
// token and organization stored as a custom configuration.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <string>

#include "kivo_server_plugins/common/helper/header.h"
#include "kivo_server_plugins/common/plugin.h"
#include "kivo_server_plugins/github_copilot_analytics/router.h"
#include "platform/kivo_core/config.h"
#include "platform/kivo_core/integration.h"
#include "platform/kivo_core/users.h"

namespace kivo::github_copilot_analytics {

using kivo::handler::ExposedDefaultHeaders;

class GithubCopilotAnalyticsPlugin : public kivo::common::ThirdPartyIntegrationPlugin {
 public:
  static constexpr const char* NAME = "github_copilot_analytics";
  static constexpr const char* VERSION = "0.1.0";
  static constexpr const char* DESCRIPTION = "GitHub Copilot Analytics API plugin for managing users and seats";
  static constexpr const char* ICON = "//github_mark.svg";

  // GitHub is reached at the setting GITHUB_API_URL, by default the public API.
  explicit GithubCopilotAnalyticsPlugin(const kivo_core::ServiceBundle& services);

  // The configuration form only.
  kivo::common::auth::PluginAuthenticationSchemeResponse available_auth_schemes() const override;
  // Always refused: this plugin has no OAuth 2.0 flow.
  std::string initialize_authorization(const std::string& callback_url, const ExposedDefaultHeaders& headers) override;
  // Stores {github_token, organization} as is: {"integration_id", "user_identifier"}.
  boost::json::value initialize_custom_configuration(const boost::json::object& configuration,
                                                     const ExposedDefaultHeaders& headers) override;
  std::string success_authorize_callback(const boost::json::object& params) override;
  void remove_integration(const std::string& user_identifier, const ExposedDefaultHeaders& headers) override;
  bool user_has_integration(const ExposedDefaultHeaders& headers) override;
  void select_integration(const std::string& user_identifier, const ExposedDefaultHeaders& headers) override;
  // The stored record, its token included; only for clients that may read integrations.
  boost::json::value get_integration(const std::string& user_identifier, const ExposedDefaultHeaders& headers) override;

  // Injected host services.
  const std::shared_ptr<kivo_core::ConfigService> config;  // may be absent: defaults apply
  const std::shared_ptr<kivo_core::ClientAwareService> client_aware_service;
  const std::shared_ptr<kivo_core::VerifyTokenService> token_service;
  const std::shared_ptr<kivo_core::ThirdPartyIntegrationService> third_party_integration_service;

  std::unique_ptr<kivo::common::helper::HeaderHelper> header_helper;
  std::unique_ptr<GithubCopilotAnalyticsRouter> routes;
};

}  // namespace kivo::github_copilot_analytics
