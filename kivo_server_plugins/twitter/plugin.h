#pragma once
// The Twitter/X plugin "twitter": links accounts through OAuth 2.0 with PKCE (S256), keeps
// their tokens as stored integrations, revokes both tokens on removal, and serves the tweet
// search, tweet, thread and user routes. Existence, selection and reading of the stored
// accounts come from the base.
#include <array>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "kivo_server_plugins/common/plugin.h"
#include "kivo_server_plugins/twitter/router.h"

namespace kivo::auth {
class AuthenticationScheme;
}

namespace kivo::twitter {

using kivo::handler::ExposedDefaultHeaders;

class TwitterApiPlugin : public kivo::common::StoredIntegrationPlugin {
 public:
  // The OAuth client (or the service key) it connects users with.
  std::vector<kivo::common::Setting> required_settings() const override;
  static constexpr std::array<std::string_view, 7> auth_scopes = {
      "tweet.read", "users.email", "users.read",    "follows.read",
      "space.read", "list.read",   "offline.access"};
  static constexpr int DEFAULT_CODE_VERIFIER_LENGTH = 64;  // random bytes
  static constexpr int DEFAULT_TIMEOUT = 10;               // seconds to connect, token endpoints
  // The code verifier waits in the host cache under this prefix + the state code.
  static constexpr std::string_view CODE_VERIFIER_KEY_PREFIX = "twitter-pkce-";
  static constexpr long long CODE_VERIFIER_TTL = 600;  // seconds, longer than the state's 300

  explicit TwitterApiPlugin(const kivo_core::ServiceBundle& services);

  // TWITTER_WEB_URL + "/i/oauth2/authorize" + "?" + the form-encoded query (response_type,
  // client_id, redirect_uri, scope, state, code_challenge, code_challenge_method). The code
  // verifier stays in the host cache, bound to the state's code.
  std::string initialize_authorization(const std::string& callback_url,
                                       const ExposedDefaultHeaders& headers) override;
  // NotImplementedError "Custom configuration not supported by this plugin".
  boost::json::value initialize_custom_configuration(const boost::json::object& configuration,
                                                     const ExposedDefaultHeaders& headers) override;
  // Exchanges "code" with the held verifier, reads the account's username and stores the
  // record under it. When the username cannot be read, both new tokens are revoked first.
  std::string success_authorize_callback(const boost::json::object& params) override;
  // Revokes the access token, then the refresh token (answers not examined), then deletes.
  void remove_integration(const std::string& user_identifier,
                          const ExposedDefaultHeaders& headers) override;

  // KIVO_API_URL + "/connectors/twitter/success-authorize-callback", no slash handling.
  std::string _get_redirect_uri() const;
  // 86 URL-safe characters from 64 random bytes.
  static std::string _create_code_verifier();
  // URL-safe Base64 of SHA-256(verifier), without "=" (RFC 7636 S256).
  static std::string _create_code_challenge(const std::string& verifier);
  // The token answer; UnauthorizedException "Failed to exchange code for token: " + body for
  // any status but 200.
  boost::json::object _get_token(const std::string& code, const std::string& code_verifier) const;
  std::string _get_twitter_user_identifier(const std::string& access_token) const;
  void _revoke_access_token(const std::string& access_token,
                            const std::string& refresh_token) const;

  // Read at each use; the routes hold a copy.
  const TwitterSettings plugin_settings;
  std::unique_ptr<TwitterApiRoutes> routes;
  // Declared for the default credentials; this plugin never sets them.
  std::shared_ptr<kivo::auth::AuthenticationScheme> auth_scheme;
};

// The settings the plugin reads, each with its rule.
kivo::common::SettingList settings();

}  // namespace kivo::twitter
