#pragma once
// The Larmo plugin "larmo": links a Larmo account for one tenant through OAuth 2.0 and answers
// the linked user's profile.
#include <memory>
#include <mutex>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "kivo_server_plugins/common/helper/header.h"
#include "kivo_server_plugins/common/plugin.h"
#include "kivo_server_plugins/larmo/router.h"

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

inline constexpr const char* DEFAULT_LARMO_AUTHORIZATION_URL = "https://auth.dev.larmo.com/oauth2/authorize";

// Larmo API Plugin.
class LarmoPlugin : public kivo::common::ThirdPartyIntegrationPlugin {
 public:
  static constexpr int DEFAULT_TIMEOUT = 10;  // seconds, code exchange and identity request

  explicit LarmoPlugin(const kivo_core::ServiceBundle& services);

  // Settings, read at every call.
  std::string authorization_url() const;
  std::string base_url() const;
  std::string api_version() const;

  // The Larmo authorize address with response_type, client_id, redirect_uri, scope "all" and state.
  std::string initialize_authorization(const std::string& callback_url, const ExposedDefaultHeaders& headers) override;
  // NotImplementedError "Custom configuration not supported by this plugin".
  boost::json::value initialize_custom_configuration(const boost::json::object& configuration,
                                                     const ExposedDefaultHeaders& headers) override;
  // Exchanges "code" for the tenant "tenant", stores the integration under e-mail + "_" +
  // tenant and returns that identifier.
  std::string success_authorize_callback(const boost::json::object& params) override;
  // Deletes the stored record; nothing is revoked at Larmo.
  void remove_integration(const std::string& user_identifier, const ExposedDefaultHeaders& headers) override;
  void select_integration(const std::string& user_identifier, const ExposedDefaultHeaders& headers) override;
  bool user_has_integration(const ExposedDefaultHeaders& headers) override;
  // The stored record after a token refresh, which runs on every read.
  boost::json::value get_integration(const std::string& user_identifier, const ExposedDefaultHeaders& headers) override;

  // The default outbound credentials of master-key callers; replaces any earlier one.
  void with_authentication_scheme(std::shared_ptr<kivo::auth::AuthenticationScheme> scheme);
  // Null until with_authentication_scheme.
  std::shared_ptr<kivo::auth::AuthenticationScheme> auth_scheme() const;

  // The token answer of the code exchange with "tenant" set; UnauthorizedException
  // "Failed to exchange code for token: " + body for any status but 200.
  boost::json::object _get_token(const std::optional<std::string>& code, const std::string& tenant) const;
  std::string _get_redirect_uri() const;
  // E-mail of the token's user + "_" + tenant; UnauthorizedException "Failed to get user
  // info: " + body for any status but 200.
  std::string _get_user_identifier(const std::string& access_token, const std::string& tenant) const;

  const std::shared_ptr<kivo_core::ConfigService> config;
  const std::shared_ptr<kivo_core::CacheService> cache;
  const std::shared_ptr<kivo_core::ClientAwareService> client_aware_service;
  const std::shared_ptr<kivo_core::VerifyTokenService> verify_token_service;
  const std::shared_ptr<kivo_core::ThirdPartyIntegrationService> third_party_integration_service;
  std::unique_ptr<LarmoApiRoutes> routes;
  std::unique_ptr<kivo::common::helper::HeaderHelper> header_helper;

 private:
  void _set_routes();

  mutable std::mutex auth_scheme_mutex_;
  std::shared_ptr<kivo::auth::AuthenticationScheme> auth_scheme_;  // guarded by auth_scheme_mutex_
};

}  // namespace kivo::larmo
