#pragma once
// Cursor Analytics Plugin: a Cursor API key stored as a custom configuration, and the daily
// usage and team spend routes that call the Cursor API with it.
#include <memory>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "kivo_server_plugins/common/helper/header.h"
#include "kivo_server_plugins/common/plugin.h"
#include "kivo_server_plugins/cursor_analytics/router.h"
#include "platform/kivo_core/config.h"
#include "platform/kivo_core/integration.h"
#include "platform/kivo_core/users.h"

namespace kivo::cursor_analytics {

using kivo::handler::ExposedDefaultHeaders;

// The setting naming the Cursor API's base URL; CursorAnalyticsRouter::DEFAULT_API_URL when unset.
inline constexpr const char* CURSOR_API_URL_SETTING = "CURSOR_API_URL";

class CursorAnalyticsPlugin : public kivo::common::ThirdPartyIntegrationPlugin {
 public:
  static constexpr const char* NAME = "cursor_analytics";
  static constexpr const char* VERSION = "0.1.0";
  static constexpr const char* DESCRIPTION = "Cursor Analytics API plugin for usage and spending data";
  static constexpr const char* ICON = "//cursor.svg";

  explicit CursorAnalyticsPlugin(const kivo_core::ServiceBundle& services);

  kivo::common::auth::PluginAuthenticationSchemeResponse available_auth_schemes() const override;
  // Always refused: the key comes as a custom configuration.
  std::string initialize_authorization(const std::string& callback_url, const ExposedDefaultHeaders& headers) override;
  // Stores the key under the configuration's user identifier:
  // {"integration_id": record id, "user_identifier": ...}.
  boost::json::value initialize_custom_configuration(const boost::json::object& configuration,
                                                     const ExposedDefaultHeaders& headers) override;
  std::string success_authorize_callback(const boost::json::object& params) override;
  void remove_integration(const std::string& user_identifier, const ExposedDefaultHeaders& headers) override;
  bool user_has_integration(const ExposedDefaultHeaders& headers) override;
  void select_integration(const std::string& user_identifier, const ExposedDefaultHeaders& headers) override;
  // The stored record without its auth_string: the API key never leaves the system.
  boost::json::value get_integration(const std::string& user_identifier, const ExposedDefaultHeaders& headers) override;

  // Injected host services.
  const std::shared_ptr<kivo_core::ConfigService> config;  // may be null: defaults apply
  const std::shared_ptr<kivo_core::ClientAwareService> client_aware_service;
  const std::shared_ptr<kivo_core::VerifyTokenService> token_service;
  const std::shared_ptr<kivo_core::ThirdPartyIntegrationService> third_party_integration_service;

  std::unique_ptr<kivo::common::helper::HeaderHelper> header_helper;
  std::unique_ptr<CursorAnalyticsRouter> routes;
};

}  // namespace kivo::cursor_analytics
