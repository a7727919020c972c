#pragma once
// Base of every plugin that keeps per-user integrations with an outside service.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "kivo_server_plugins/common/context.h"
#include "kivo_server_plugins/common/integration_operations.h"
#include "kivo_server_plugins/common/settings.h"
#include "kivo_server_plugins/handler/interface.h"
#include "platform/kivo_core/plugin.h"

namespace kivo_core {
class ConfigService;
}
namespace kivo::web {
struct Request;
}

namespace kivo::common {

inline constexpr const char* DEFAULT_KIVO_API_URL = "http://127.0.0.1:8080";
inline constexpr Setting KIVO_API_URL{"KIVO_API_URL", DEFAULT_KIVO_API_URL,
                                      "public base URL of the server (OAuth redirect URIs)",
                                      setting_form::http_url};

// The constructor builds the plugin context (with the fresh Router from `services`) and
// registers the seven integration-management routes on it; the concrete plugin registers its
// own afterwards. Handlers call the operations only when a request comes, never during
// construction.
class ThirdPartyIntegrationPlugin : public kivo_core::Plugin,
                                    public kivo::handler::PluginRouter,
                                    public IntegrationOperations {
 public:
  using handler_type = kivo::handler::HttpHandler;

  explicit ThirdPartyIntegrationPlugin(const kivo_core::ServiceBundle& services,
                                       ContextNeeds needs = {});

  // "/connectors/" + name + "/success-authorize-callback".
  std::string authorize_callback_url() const;
  // The OAuth redirect URI: KIVO_API_URL (default DEFAULT_KIVO_API_URL) + authorize_callback_url().
  std::string oauth_redirect_uri(const kivo_core::ConfigService& config) const;

  // Route handlers; the MCP integration tools call the first one directly.
  boost::json::value _handle_initialize_authorization(const AuthorizationRequest& request,
                                                      const ExposedDefaultHeaders& headers);
  boost::json::value _handle_select_integration(const std::string& user_identifier,
                                                const ExposedDefaultHeaders& headers);
  boost::json::value _handle_user_has_integration(const ExposedDefaultHeaders& headers);
  boost::json::value _handle_remove_integration(const std::string& user_identifier,
                                                const ExposedDefaultHeaders& headers);
  boost::json::value _handle_get_integration(const std::string& user_identifier,
                                             const ExposedDefaultHeaders& headers);
  kivo::handler::HandlerResult _handle_auth_schema(const ExposedDefaultHeaders& headers);
  std::shared_ptr<kivo::handler::RedirectResponse> _handle_success_authorize_callback(
      const kivo::web::Request& request);
  // Not routed: {"success": true} when refresh_integration answered true, null when it
  // answered false, else {"success": false, "error": ...}.
  boost::json::value _handle_refresh_integration(const std::string& user_identifier,
                                                 const ExposedDefaultHeaders& headers);

  // Documents the body of POST "/integrations" with the plugin's own configuration record, the
  // one initialize_custom_configuration validates the configuration with.
  void custom_configuration_record(const kivo::record::RecordTypePtr& configuration);

  // The settings without which the plugin cannot serve its users (an OAuth client, a service
  // key); none by default.
  virtual std::vector<Setting> required_settings() const { return {}; }
  // The names of the required settings that are not set, in their order.
  std::vector<std::string> missing_settings() const;

  // Optional operation; the default refuses with NotImplementedError.
  virtual bool refresh_integration(const std::string& user_identifier,
                                   const ExposedDefaultHeaders& headers);

  // Host services, settings source and router of this plugin, for its routers and route groups.
  const PluginContext context;

 protected:
  // Keeps OAuth state codes in the host cache for this plugin's callback (integration_helper).
  void keep_oauth_state(int token_length = helper::IntegrationHelper::DEFAULT_TOKEN_LENGTH);
};

// How GET "/integrations/{user_identifier}" gives a stored record.
enum class RecordAccess {
  WITHOUT_SECRET,     // to any identified caller, auth_string left out
  PERMITTED_CLIENTS,  // to clients that may read integrations, whole
};

// Base of plugins whose integrations are records in the host store: removal, existence,
// selection and reading of the caller's records, and storing a new one, written once.
class StoredIntegrationPlugin : public ThirdPartyIntegrationPlugin {
 public:
  StoredIntegrationPlugin(const kivo_core::ServiceBundle& services, RecordAccess record_access,
                          ContextNeeds needs = {});

  // IntegrationDoesNotExistException when the caller has no such record.
  void remove_integration(const std::string& user_identifier,
                          const ExposedDefaultHeaders& headers) override;
  bool user_has_integration(const ExposedDefaultHeaders& headers) override;
  void select_integration(const std::string& user_identifier,
                          const ExposedDefaultHeaders& headers) override;
  // The record as JSON, as record_access says.
  boost::json::value get_integration(const std::string& user_identifier,
                                     const ExposedDefaultHeaders& headers) override;

 protected:
  // The caller's record `user_identifier`, IntegrationDoesNotExistException when there is none.
  // With `require_permission`, a client that may not read integrations is refused first
  // (UnauthorizedException "Client is not authorized to get integrations").
  kivo_core::ThirdPartyIntegrationAuth caller_integration(const std::string& user_identifier,
                                                          const ExposedDefaultHeaders& headers,
                                                          bool require_permission) const;
  // Stores a record of this connector for the client and user (ids in canonical form); any
  // failure becomes std::invalid_argument(failure_text + its text), the cause nested.
  kivo_core::ThirdPartyIntegrationAuth store_integration(const std::string& client_id,
                                                         const std::string& user_id,
                                                         const std::string& user_identifier,
                                                         const std::string& auth_string,
                                                         const std::string& failure_text);

 private:
  const RecordAccess record_access_;
};

}  // namespace kivo::common
