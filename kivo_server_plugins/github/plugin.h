#pragma once
#include <chrono>
// The GitHub plugin "github": links GitHub accounts through OAuth 2.0 (authorization-code
// flow), revokes a grant when its integration is removed, and serves every GitHub route.
#include <memory>
#include <mutex>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "kivo_server_plugins/common/plugin.h"
#include "kivo_server_plugins/github/router.h"

namespace kivo::auth {
class AuthenticationScheme;
}

namespace kivo::github {

using kivo::handler::ExposedDefaultHeaders;

inline constexpr const char* DEFAULT_GITHUB_WEB_URL = "https://github.com";

struct GithubPluginSettings {
  static constexpr kivo::common::Setting CLIENT_ID{"GITHUB_CLIENT_ID", nullptr,
                                                   "GitHub OAuth application client id"};
  static constexpr kivo::common::Setting CLIENT_SECRET{"GITHUB_CLIENT_SECRET", nullptr,
                                                       "GitHub OAuth application client secret",
                                                       kivo::common::setting_form::secret};
  static constexpr kivo::common::Setting API_KEY{
      "GITHUB_API_KEY", nullptr, "GitHub token of master-key requests, read at start-up",
      kivo::common::setting_form::secret};
  static constexpr kivo::common::Setting WEB_URL{
      "GITHUB_WEB_URL", DEFAULT_GITHUB_WEB_URL,
      "GitHub web root of the OAuth authorize and access-token endpoints",
      kivo::common::setting_form::http_url};
};

class GithubApiPlugin : public kivo::common::StoredIntegrationPlugin {
 public:
  // The OAuth client (or the service key) it connects users with.
  std::vector<kivo::common::Setting> required_settings() const override;
  static constexpr int GITHUB_STATE_CACHE_TTL = 600;  // seconds an OAuth state stays valid
  static constexpr std::chrono::seconds DEFAULT_TIMEOUT{
      10};  // seconds, token exchange and user lookup
  static constexpr const char* CURRENT_API_VERSION = "2022-11-28";
  static constexpr const char* AUTH_SCOPES[] = {"repo", "project", "read:user", "read:org"};

  explicit GithubApiPlugin(const kivo_core::ServiceBundle& services);

  // GITHUB_WEB_URL + "/login/oauth/authorize?" + client_id, redirect_uri, scope and state,
  // form-encoded in that order.
  std::string initialize_authorization(const std::string& callback_url,
                                       const ExposedDefaultHeaders& headers) override;
  // NotImplementedError "Custom configuration not supported by this plugin".
  boost::json::value initialize_custom_configuration(const boost::json::object& configuration,
                                                     const ExposedDefaultHeaders& headers) override;
  // Exchanges "code", looks up the login and stores the token under it; returns the login.
  std::string success_authorize_callback(const boost::json::object& params) override;
  // Revokes the grant at GitHub (404: already gone), then deletes the record; any other
  // revocation failure leaves the record stored.
  void remove_integration(const std::string& user_identifier,
                          const ExposedDefaultHeaders& headers) override;

  void with_authentication_scheme(std::shared_ptr<kivo::auth::AuthenticationScheme> scheme);
  // The bearer scheme of GITHUB_API_KEY until with_authentication_scheme replaces it; with
  // the setting unset or empty it fails naming the setting instead of sending an empty token.
  std::shared_ptr<kivo::auth::AuthenticationScheme> auth_scheme() const;

  std::string _get_redirect_uri() const;
  // The token answer of GitHub's access-token endpoint; GithubStatusError for 400 or above.
  boost::json::object _get_github_access_token(const std::string& code) const;
  // The "login" of GET /user; GithubStatusError for 400 or above.
  std::string _get_github_user_identifier(const std::string& token) const;

  // GITHUB_API_KEY as read at construction.
  const std::string api_key;
  std::unique_ptr<GithubApiRoutes> routes;

 private:
  std::string setting(const kivo::common::Setting& setting) const;

  mutable std::mutex auth_scheme_mutex_;
  std::shared_ptr<kivo::auth::AuthenticationScheme> auth_scheme_;  // guarded by the mutex
};

// The settings the plugin reads, each with its rule.
kivo::common::SettingList settings();

}  // namespace kivo::github
