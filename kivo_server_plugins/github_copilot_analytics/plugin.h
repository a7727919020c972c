// GitHub Copilot Analytics Plugin: Copilot seats of a GitHub organization, managed with a
// token and organization stored as a custom configuration.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <string>

#include "kivo_server_plugins/common/plugin.h"
#include "kivo_server_plugins/github/constant.h"
#include "kivo_server_plugins/github_copilot_analytics/constants.h"
#include "kivo_server_plugins/github_copilot_analytics/router.h"

namespace kivo::github_copilot_analytics {

using kivo::handler::ExposedDefaultHeaders;

// Read once, when the plugin is built.
struct GithubCopilotAnalyticsSettings {
  // The GitHub layer's declaration: one setting for every GitHub call.
  static constexpr const kivo::common::Setting& API_URL = kivo::github::API_URL;
  std::string api_url;

  static GithubCopilotAnalyticsSettings read(const kivo_core::ConfigService* config);
};

// Removal, existence, selection and reading of the stored tokens come from the base; the read
// route gives the whole record, token included, only to clients that may read integrations.
class GithubCopilotAnalyticsPlugin : public kivo::common::StoredIntegrationPlugin {
 public:
  static constexpr const char* NAME = "github_copilot_analytics";
  static constexpr const char* VERSION = "0.1.0";
  static constexpr const char* DESCRIPTION =
      "GitHub Copilot Analytics API plugin for managing users and seats";
  static constexpr const char* ICON = "//github_mark.svg";

  explicit GithubCopilotAnalyticsPlugin(const kivo_core::ServiceBundle& services);

  // The configuration form only.
  kivo::common::auth::PluginAuthenticationSchemeResponse available_auth_schemes() const override;
  // Always refused: this plugin has no OAuth 2.0 flow.
  std::string initialize_authorization(const std::string& callback_url,
                                       const ExposedDefaultHeaders& headers) override;
  // Stores {github_token, organization} as is: {"integration_id", "user_identifier"}.
  boost::json::value initialize_custom_configuration(const boost::json::object& configuration,
                                                     const ExposedDefaultHeaders& headers) override;
  std::string success_authorize_callback(const boost::json::object& params) override;

  const GithubCopilotAnalyticsSettings settings;
  std::unique_ptr<GithubCopilotAnalyticsRouter> routes;
};

}  // namespace kivo::github_copilot_analytics
