#pragma once
// The Google plugin "google": links Google accounts through OAuth 2.0, keeps their tokens fresh,
// revokes them on removal, and is the base of the Drive, Gmail and Docs plugins.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "kivo_server_plugins/common/plugin.h"
#include "kivo_server_plugins/google/router.h"
#include "platform/google_api/endpoints.h"
#include "platform/google_api/oauth.h"
#include "platform/google_api/token_source.h"
#include "platform/kivo_core/integration.h"

namespace kivo::auth {
class AuthenticationScheme;
}

namespace kivo::google {

using kivo::handler::ExposedDefaultHeaders;

// Read once, when the plugin is built.
struct GoogleSettings {
  static constexpr kivo::common::Setting CLIENT_ID{"GOOGLE_CLIENT_ID", "",
                                                   "Google OAuth web client id"};
  static constexpr kivo::common::Setting CLIENT_SECRET{"GOOGLE_CLIENT_SECRET", "",
                                                       "Google OAuth web client secret",
                                                       kivo::common::setting_form::secret};
  std::string client_id;
  std::string client_secret;
  std::string kivo_api_url;  // common::KIVO_API_URL, the base of the redirect URI

  static GoogleSettings read(const kivo_core::ConfigService* config);
};

// A subclass sets name, version, description, icon and scope in its constructor and may
// replace _set_routes; initialize() (run by the host after construction) builds the state
// service for `name` and the routes. Existence and selection of the stored accounts come from
// the base.
class GoogleApiPlugin : public kivo::common::StoredIntegrationPlugin {
 public:
  // The OAuth client (or the service key) it connects users with.
  std::vector<kivo::common::Setting> required_settings() const override;
  // Random bytes of each OAuth state code.
  static constexpr int DEFAULT_TOKEN_LENGTH = 16;

  explicit GoogleApiPlugin(const kivo_core::ServiceBundle& services);

  void initialize() override;

  std::string initialize_authorization(const std::string& callback_url,
                                       const ExposedDefaultHeaders& headers) override;
  // NotImplementedError "Custom configuration not supported by this plugin".
  boost::json::value initialize_custom_configuration(const boost::json::object& configuration,
                                                     const ExposedDefaultHeaders& headers) override;
  // Exchanges "code", reads the account's e-mail address and stores the token record under it.
  std::string success_authorize_callback(const boost::json::object& params) override;
  // Revokes the access token at Google, then deletes the record.
  void remove_integration(const std::string& user_identifier,
                          const ExposedDefaultHeaders& headers) override;
  // The stored record, refreshed first when its access token is missing or expired.
  boost::json::value get_integration(const std::string& user_identifier,
                                     const ExposedDefaultHeaders& headers) override;

  // The record with usable tokens, or the record given when refreshing fails (the failure is
  // printed and logged, never raised). One refresh per integration runs at a time across every
  // process sharing the store; callers that come meanwhile take its result.
  kivo_core::ThirdPartyIntegrationAuth _refresh_integration_auth_token(
      const kivo_core::ThirdPartyIntegrationAuth& integration);

  // The default outbound credentials, handed to master-key requests; replaces any earlier one.
  void with_authentication_scheme(std::shared_ptr<kivo::auth::AuthenticationScheme> scheme);
  // The current default credentials; null before with_authentication_scheme.
  std::shared_ptr<kivo::auth::AuthenticationScheme> auth_scheme() const;
  // When GOOGLE_SERVICE_ACCOUNT_CREDENTIAL is set, makes the server's service account (acting
  // for GOOGLE_SERVICE_ACCOUNT_SUBJECT) with this plugin's scopes the default credentials;
  // whether it did.
  bool use_service_account_defaults();

  // KIVO_API_URL + "/connectors/" + name + "/success-authorize-callback".
  std::string _get_redirect_uri() const;
  // The e-mail address of the Google account the access token belongs to.
  std::string _get_google_user_identifier(const std::string& token) const;
  // POST to Google's revocation endpoint. An error answer of Google (a token already expired
  // or revoked) is logged and does not stop the removal; an unreachable endpoint throws.
  void _revoke_google_access_token(const std::string& token) const;
  // Builds this plugin's router class; a subclass builds its own and may call this one too.
  virtual void _set_routes();

  // Callers of this process now waiting for the refresh of that integration.
  std::size_t refresh_waiters(const kivo_core::ThirdPartyIntegrationAuth& integration) const;

  std::vector<std::string> scope;
  // {"web": {"client_id", "client_secret", "auth_uri", "token_uri"}}, read once.
  boost::json::object client_config;

  const GoogleSettings settings;
  // The latest router built by _set_routes.
  std::shared_ptr<GoogleApiRoutes> routes;

 protected:
  // A function giving the plugin's auth_scheme at the moment of each call; it fails while
  // there is none.
  GoogleApiRoutes::GetDefaultAuthScheme default_auth_scheme_getter() const;
  // Makes `built` the plugin's `routes` and keeps it for the plugin's life (the handlers it
  // registered refer to it, also after a later router replaces it).
  void adopt_routes(std::shared_ptr<GoogleApiRoutes> built);
  google_api::OAuthClientConfig oauth_client() const;

  const google_api::Endpoints endpoints_;

 private:
  // The token endpoint, id and secret of oauth_client().
  google_api::UserCredentials token_client() const;

  mutable std::mutex auth_scheme_mutex_;
  std::shared_ptr<kivo::auth::AuthenticationScheme> auth_scheme_;  // guarded by auth_scheme_mutex_
  std::vector<std::shared_ptr<GoogleApiRoutes>> built_routes_;     // filled before serving starts
};

// A stored record in its JSON form: id, client_id, user_id, connector, user_identifier,
// auth_string, auth_scopes.
boost::json::object integration_to_json(const kivo_core::ThirdPartyIntegrationAuth& integration);

// The settings the plugin reads, each with its rule.
kivo::common::SettingList settings();

}  // namespace kivo::google
