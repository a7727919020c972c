#pragma once
// Cursor Analytics Plugin: a Cursor API key stored as a custom configuration, and the daily
// usage and team spend routes that call the Cursor API with it.
#include <memory>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "kivo_server_plugins/common/plugin.h"
#include "kivo_server_plugins/cursor_analytics/router.h"

namespace kivo::cursor_analytics {

using kivo::handler::ExposedDefaultHeaders;

// Read once, when the plugin is built.
struct CursorAnalyticsSettings {
  static constexpr kivo::common::Setting API_URL{"CURSOR_API_URL", "https://api.cursor.com",
                                                 "Cursor API root of the `cursor_analytics` plugin",
                                                 kivo::common::setting_form::http_url};
  std::string api_url;

  static CursorAnalyticsSettings read(const kivo_core::ConfigService* config);
};

// Removal, existence, selection and reading of the stored keys come from the base; the read
// route gives a record without its auth_string: the API key never leaves the system.
class CursorAnalyticsPlugin : public kivo::common::StoredIntegrationPlugin {
 public:
  static constexpr const char* NAME = "cursor_analytics";
  static constexpr const char* VERSION = "0.1.0";
  static constexpr const char* DESCRIPTION =
      "Cursor Analytics API plugin for usage and spending data";
  static constexpr const char* ICON = "//cursor.svg";

  explicit CursorAnalyticsPlugin(const kivo_core::ServiceBundle& services);

  kivo::common::auth::PluginAuthenticationSchemeResponse available_auth_schemes() const override;
  // Always refused: the key comes as a custom configuration.
  std::string initialize_authorization(const std::string& callback_url,
                                       const ExposedDefaultHeaders& headers) override;
  // Stores the key under the configuration's user identifier:
  // {"integration_id": record id, "user_identifier": ...}.
  boost::json::value initialize_custom_configuration(const boost::json::object& configuration,
                                                     const ExposedDefaultHeaders& headers) override;
  std::string success_authorize_callback(const boost::json::object& params) override;

  const CursorAnalyticsSettings settings;
  std::unique_ptr<CursorAnalyticsRouter> routes;
};

// The settings the plugin reads, each with its rule.
kivo::common::SettingList settings();

}  // namespace kivo::cursor_analytics
