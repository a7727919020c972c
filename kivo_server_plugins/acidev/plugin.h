#pragma once
// Base of the ACI.dev app plugins: one plugin per app of the ACI.dev project, whose tools are
// the app's functions, run on the platform under the caller's linked account. Integrations
// are linked accounts mirrored as host integration records.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "kivo_server_plugins/acidev/client.h"
#include "kivo_server_plugins/acidev/tools.h"
#include "kivo_server_plugins/common/helper/header.h"
#include "kivo_server_plugins/common/remote/plugin.h"
#include "kivo_server_plugins/common/settings.h"

namespace kivo_core {
class ConfigService;
class GetUserService;
class ThirdPartyIntegrationService;
}  // namespace kivo_core

namespace kivo::acidev {

using kivo::handler::ExposedDefaultHeaders;

// What a generated plugin holds of its app.
struct AcidevApp {
  std::string name;                        // the app name in lower case
  std::optional<std::string> app_name;     // as the platform spells it
  std::optional<std::string> description;  // the app's description
  std::optional<std::string> icon;         // the app's logo URL
};

class AcidevServerPlugin : public kivo::common::remote::RemoteServerPlugin {
 public:
  static constexpr const char* NAME = "acidev";
  static constexpr const char* VERSION = "1.0.0";
  static constexpr const char* DESCRIPTION = "ACI Dev Plugin";
  // No key is built in: without ACIDEV_API_KEY there are no ACI.dev plugins.
  static constexpr const char* DEFAULT_API_KEY = "";
  static constexpr const char* DEFAULT_ACIDEV_URL = "https://api.aci.dev/v1";
  static constexpr kivo::common::Setting API_KEY{"ACIDEV_API_KEY", nullptr,
                                                 "ACI.dev project API key (a secret)",
                                                 kivo::common::setting_form::secret};
  static constexpr kivo::common::Setting BASE_URL{"ACIDEV_BASE_URL", DEFAULT_ACIDEV_URL,
                                                  "ACI.dev platform API root",
                                                  kivo::common::setting_form::http_url};
  // Draws of a new owner-id suffix before giving up.
  static constexpr int MAX_SUFFIX_DRAWS = 1000;

  // The plugin of no app ("acidev").
  explicit AcidevServerPlugin(const kivo_core::ServiceBundle& services);
  AcidevServerPlugin(const kivo_core::ServiceBundle& services, AcidevApp app);
  ~AcidevServerPlugin() override;

  // ---- linked-account identity ----
  // KIVO_API_URL + "/connectors/" + name + "/success-authorize-callback".
  std::string _get_redirect_uri() const;
  // The id of the first linked account of the owner for this app, or nothing.
  std::optional<std::string> _get_acidev_linked_account_id(const std::string& user_linked_id) const;
  // "{'access_token': '<token>'}", or nothing for an account without credentials;
  // UnauthorizedException "User not found in ACI.dev" without a linked account.
  std::optional<std::string> _get_3rd_party_auth_token(const std::string& user_linked_id) const;
  // Links the app without authentication and stores the record; IntegrationExistsException
  // when the record exists.
  void _link_no_auth_app(const std::string& user_linked_id, const ExposedDefaultHeaders& headers);
  static std::string _construct_user_linked_id(const std::string& user_identifier,
                                               const std::string& user_id);
  // The owner id up to its last "-".
  static std::string _get_user_identifier(const std::string& user_linked_id);
  // The caller's owner id, from the record x-kivo-integration names or the default one. A
  // record whose linked account is gone is deleted; IntegrationDoesNotExistException.
  std::string _get_user_linked_id(const ExposedDefaultHeaders& headers);
  // identifier-SUFX-<8 of user id>, the suffix unused by the caller's records.
  std::string _generate_user_linked_id(const ExposedDefaultHeaders& headers);
  // Four letters A-Z from a secure source.
  static std::string generate_random_suffix();
  // Where _generate_user_linked_id draws its suffixes (tests replace it).
  std::function<std::string()> suffix_source = &AcidevServerPlugin::generate_random_suffix;

  // ---- tools ----
  // The tool map of the app's functions (tools.h).
  boost::json::object _fetch_tools() override;
  // The function's data; a failure the platform reports is a 502 error with its text.
  boost::json::value execute_tool(const std::string& tool_name,
                                  const boost::json::object& arguments,
                                  const std::optional<ExposedDefaultHeaders>& headers) override;

  // ---- integrations ----
  // The platform's authorization URL (text), or {"success": true, "message": ...} after a
  // direct link.
  boost::json::value authorization_url(const std::string& callback_url,
                                       const ExposedDefaultHeaders& headers) override;
  std::string initialize_authorization(const std::string& callback_url,
                                       const ExposedDefaultHeaders& headers) override;
  boost::json::value initialize_custom_configuration(const boost::json::object& configuration,
                                                     const ExposedDefaultHeaders& headers) override;
  void select_integration(const std::string& user_identifier,
                          const ExposedDefaultHeaders& headers) override;
  void remove_integration(const std::string& user_identifier,
                          const ExposedDefaultHeaders& headers) override;
  boost::json::value get_integration(const std::string& user_identifier,
                                     const ExposedDefaultHeaders& headers) override;
  std::string success_authorize_callback(const boost::json::object& params) override;
  bool user_has_integration(const ExposedDefaultHeaders& headers) override;

  const std::optional<std::string> app_name;
  const std::shared_ptr<kivo_core::ConfigService> config;  // may be null: defaults apply
  const std::shared_ptr<kivo_core::CacheService> cache;
  const std::shared_ptr<kivo_core::ClientAwareService> client_aware_service;
  const std::shared_ptr<kivo_core::VerifyTokenService> verify_token_service;
  const std::shared_ptr<kivo_core::ThirdPartyIntegrationService> third_party_integration_service;
  const std::shared_ptr<kivo_core::GetUserService> get_user_service;
  const kivo::common::helper::HeaderHelper header_helper;
  std::unique_ptr<ACI> aci;

 private:
  bool app_has_scheme(const boost::json::object& details, std::string_view scheme) const;
};

// The settings the plugin reads, each with its rule.
kivo::common::SettingList settings();

}  // namespace kivo::acidev
