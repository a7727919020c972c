#pragma once
// The code interpreter plugin "code_interpreter": callers' Python code runs in a fresh E2B
// sandbox with one server-wide key (E2B_API_KEY, with E2B_DOMAIN). It keeps no integrations;
// without the key or the domain it still loads, disabled.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "kivo_server_plugins/auth/bearer.h"
#include "kivo_server_plugins/code_interpreter/router.h"
#include "kivo_server_plugins/common/plugin.h"

namespace kivo::code_interpreter {

using kivo::handler::ExposedDefaultHeaders;

class CodeInterpreterPlugin : public kivo::common::ThirdPartyIntegrationPlugin {
 public:
  // The OAuth client (or the service key) it connects users with.
  std::vector<kivo::common::Setting> required_settings() const override;
  static constexpr const char* NAME = "code_interpreter";
  static constexpr const char* VERSION = "0.1.0";
  static constexpr const char* DESCRIPTION = "Code Interpreter plugin";
  static constexpr const char* DISABLED_MESSAGE =
      "Code Interpreter plugin is disabled. Missing required environment variables.";

  // Reads E2B_API_KEY and E2B_DOMAIN once; a missing one is a warning, never a failure.
  explicit CodeInterpreterPlugin(const kivo_core::ServiceBundle& services);

  // std::runtime_error(DISABLED_MESSAGE) unless the key and the domain are both set.
  void _check_plugin_enabled() const;
  bool enabled() const;

  // No scheme: neither OAuth 2.0 nor a custom configuration.
  kivo::common::auth::PluginAuthenticationSchemeResponse available_auth_schemes() const override;
  std::string initialize_authorization(const std::string& callback_url,
                                       const ExposedDefaultHeaders& headers) override;
  boost::json::value initialize_custom_configuration(const boost::json::object& configuration,
                                                     const ExposedDefaultHeaders& headers) override;
  std::string success_authorize_callback(const boost::json::object& params) override;
  void remove_integration(const std::string& user_identifier,
                          const ExposedDefaultHeaders& headers) override;
  // Whether the plugin is enabled, whoever asks.
  bool user_has_integration(const ExposedDefaultHeaders& headers) override;
  void select_integration(const std::string& user_identifier,
                          const ExposedDefaultHeaders& headers) override;
  boost::json::value get_integration(const std::string& user_identifier,
                                     const ExposedDefaultHeaders& headers) override;
  // There is no OAuth state to look a callback up in: every callback is an invalid state.
  boost::json::value _handle_unknown_state_callback(const kivo::web::Request& request);

  // The default credentials: a bearer scheme holding the key, null without a key. The router
  // reads them at every request, so a replacement takes effect at the next one.
  std::shared_ptr<const kivo::auth::BearerTokenAuthentication> auth_scheme() const;
  void set_auth_scheme(std::shared_ptr<const kivo::auth::BearerTokenAuthentication> scheme);

  const std::optional<std::string> api_key;
  const std::optional<std::string> domain;
  std::unique_ptr<CodeInterpreterApiRoutes> routes;

 private:
  mutable std::mutex mutex_;  // guards auth_scheme_
  std::shared_ptr<const kivo::auth::BearerTokenAuthentication> auth_scheme_;
};

// The settings the plugin reads, each with its rule.
kivo::common::SettingList settings();

}  // namespace kivo::code_interpreter
