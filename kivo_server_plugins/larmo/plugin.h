#pragma once
// The Larmo plugin "larmo": links a Larmo account for one tenant through OAuth 2.0 and answers
// the linked user's profile.
#include <memory>
#include <mutex>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "kivo_server_plugins/common/plugin.h"
#include "kivo_server_plugins/larmo/router.h"
#include "kivo_server_plugins/larmo/services/base.h"

namespace kivo::auth {
class AuthenticationScheme;
}
namespace kivo_core {
class CacheService;
class ConfigService;
class ThirdPartyIntegrationService;
}  // namespace kivo_core

namespace kivo::larmo {

using kivo::handler::ExposedDefaultHeaders;

inline constexpr const char* DEFAULT_LARMO_AUTHORIZATION_URL =
    "https://auth.dev.larmo.com/oauth2/authorize";

// Read once, when the plugin is built.
struct LarmoSettings {
  static constexpr kivo::common::Setting CLIENT_ID{"LARMO_CLIENT_ID", nullptr,
                                                   "Larmo OAuth client id"};
  static constexpr kivo::common::Setting CLIENT_SECRET{"LARMO_CLIENT_SECRET", nullptr,
                                                       "Larmo OAuth client secret",
                                                       kivo::common::setting_form::secret};
  static constexpr kivo::common::Setting AUTHORIZATION_URL{
      "LARMO_AUTHORIZATION_URL", DEFAULT_LARMO_AUTHORIZATION_URL, "Larmo authorization page",
      kivo::common::setting_form::http_url};
  static constexpr kivo::common::Setting BASE_URL{
      "LARMO_BASE_URL", services::DEFAULT_LARMO_BASE_URL, "Larmo API root",
      kivo::common::setting_form::http_url};
  static constexpr kivo::common::Setting API_VERSION{
      "LARMO_API_VERSION", services::DEFAULT_LARMO_API_VERSION, "Larmo API version segment"};
  std::string client_id;
  std::string client_secret;
  std::string authorization_url;
  std::string base_url;
  std::string api_version;
  std::string kivo_api_url;  // common::KIVO_API_URL, the base of the redirect URI

  static LarmoSettings read(const kivo_core::ConfigService* config);
};

// Larmo API Plugin. Removal, existence and selection of the stored accounts come from the base.
class LarmoPlugin : public kivo::common::StoredIntegrationPlugin {
 public:
  // The OAuth client (or the service key) it connects users with.
  std::vector<kivo::common::Setting> required_settings() const override;
  static constexpr int DEFAULT_TIMEOUT = 10;  // seconds, code exchange and identity request

  explicit LarmoPlugin(const kivo_core::ServiceBundle& services);

  std::string authorization_url() const;
  std::string base_url() const;
  std::string api_version() const;

  // The Larmo authorize address with response_type, client_id, redirect_uri, scope "all" and state.
  std::string initialize_authorization(const std::string& callback_url,
                                       const ExposedDefaultHeaders& headers) override;
  // NotImplementedError "Custom configuration not supported by this plugin".
  boost::json::value initialize_custom_configuration(const boost::json::object& configuration,
                                                     const ExposedDefaultHeaders& headers) override;
  // Exchanges "code" for the tenant "tenant", stores the integration under e-mail + "_" +
  // tenant and returns that identifier.
  std::string success_authorize_callback(const boost::json::object& params) override;
  // The stored record after a token refresh, which runs on every read.
  boost::json::value get_integration(const std::string& user_identifier,
                                     const ExposedDefaultHeaders& headers) override;

  // The default outbound credentials of master-key callers; replaces any earlier one.
  void with_authentication_scheme(std::shared_ptr<kivo::auth::AuthenticationScheme> scheme);
  // Null until with_authentication_scheme.
  std::shared_ptr<kivo::auth::AuthenticationScheme> auth_scheme() const;

  // The token answer of the code exchange with "tenant" set; UnauthorizedException
  // "Failed to exchange code for token: " + body for any status but 200.
  boost::json::object _get_token(const std::optional<std::string>& code,
                                 const std::string& tenant) const;
  std::string _get_redirect_uri() const;
  // E-mail of the token's user + "_" + tenant; UnauthorizedException "Failed to get user
  // info: " + body for any status but 200.
  std::string _get_user_identifier(const std::string& access_token,
                                   const std::string& tenant) const;

  const LarmoSettings settings;
  std::unique_ptr<LarmoApiRoutes> routes;

 private:
  mutable std::mutex auth_scheme_mutex_;
  std::shared_ptr<kivo::auth::AuthenticationScheme> auth_scheme_;  // guarded by auth_scheme_mutex_
};

// The settings the plugin reads, each with its rule.
kivo::common::SettingList settings();

}  // namespace kivo::larmo
