#pragma once
// Base of every plugin that keeps per-user integrations with an outside service.
#include <memory>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "kivo_server_plugins/common/integration_operations.h"
#include "kivo_server_plugins/handler/interface.h"
#include "platform/kivo_core/plugin.h"

namespace kivo_core {
class ConfigService;
}

namespace kivo::common {

inline constexpr const char* DEFAULT_KIVO_API_URL = "http://127.0.0.1:8080";

// The constructor takes the fresh Router from `services` and registers the seven
// integration-management routes on it; the concrete plugin registers its own afterwards.
// Handlers call the operations only when a request comes, never during construction.
class ThirdPartyIntegrationPlugin : public kivo_core::Plugin,
                                    public kivo::handler::PluginRouter,
                                    public IntegrationOperations {
 public:
  using handler_type = kivo::handler::HttpHandler;

  explicit ThirdPartyIntegrationPlugin(const kivo_core::ServiceBundle& services);

  // "/connectors/" + name + "/success-authorize-callback".
  std::string authorize_callback_url() const;
  // The OAuth redirect URI: KIVO_API_URL (default DEFAULT_KIVO_API_URL) + authorize_callback_url().
  std::string oauth_redirect_uri(const kivo_core::ConfigService& config) const;

  // Route handlers; the MCP integration tools call the first one directly.
  boost::json::value _handle_initialize_authorization(const AuthorizationRequest& request,
                                                      const ExposedDefaultHeaders& headers);
  boost::json::value _handle_select_integration(const std::string& user_identifier, const ExposedDefaultHeaders& headers);
  boost::json::value _handle_user_has_integration(const ExposedDefaultHeaders& headers);
  boost::json::value _handle_remove_integration(const std::string& user_identifier, const ExposedDefaultHeaders& headers);
  boost::json::value _handle_get_integration(const std::string& user_identifier, const ExposedDefaultHeaders& headers);
  // Not routed: {"success": true} when refresh_integration answered true, null when it
  // answered false, else {"success": false, "error": ...}.
  boost::json::value _handle_refresh_integration(const std::string& user_identifier, const ExposedDefaultHeaders& headers);

  // Optional operation; the default refuses with NotImplementedError.
  virtual bool refresh_integration(const std::string& user_identifier, const ExposedDefaultHeaders& headers);

 protected:
  std::shared_ptr<kivo_core::ClientAwareService> clients_;  // for the secret check of the read route; may be null
};

}  // namespace kivo::common
