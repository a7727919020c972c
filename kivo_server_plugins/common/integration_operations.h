#pragma once
// What both plugin bases share: the seven integration operations a concrete plugin supplies,
// the OAuth 2.0 error mapping and the bodies of the integration-management routes.
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "kivo_server_plugins/common/auth/responses.h"
#include "kivo_server_plugins/common/exception.h"
#include "kivo_server_plugins/common/helper/integration.h"
#include "kivo_server_plugins/common/requests.h"
#include "kivo_server_plugins/handler/header.h"
#include "kivo_server_plugins/handler/http_response.h"
#include "kivo_server_plugins/handler/result.h"

namespace kivo::web {
struct Request;
}
namespace kivo_core {
class ClientAwareService;
}

namespace kivo::common {

inline constexpr const char* INTEGRATIONS_WITH_USER_PATH = "/integrations/{user_identifier}";

// Error key → code: an error text of the callback, or the exact class of a failure. Keys not
// in the table answer INTEGRATION_ERROR.
class OAuth2ErrorMapping {
 public:
  OAuth2ErrorMapping(std::map<std::string, KivoOAuth2ErrorEnum, std::less<>> texts,
                     std::map<std::type_index, KivoOAuth2ErrorEnum> classes)
      : texts_(std::move(texts)), classes_(std::move(classes)) {}

  KivoOAuth2ErrorEnum operator[](std::string_view error) const;
  // By the exact dynamic class: a subclass of a listed class is not matched.
  KivoOAuth2ErrorEnum operator[](const std::exception& failure) const;
  KivoOAuth2ErrorEnum of_class(std::type_index cls) const;

  // "access_denied" → CANCELLED_ERROR, UserAlreadyExistsException → USER_DUPLICATE_ERROR.
  static const OAuth2ErrorMapping& default_mapping();

 private:
  std::map<std::string, KivoOAuth2ErrorEnum, std::less<>> texts_;
  std::map<std::type_index, KivoOAuth2ErrorEnum> classes_;
};

using kivo::handler::ExposedDefaultHeaders;

class IntegrationOperations {
 public:
  virtual ~IntegrationOperations() = default;

  // Starts an OAuth 2.0 authorization; the authorization URL.
  virtual std::string initialize_authorization(const std::string& callback_url,
                                               const ExposedDefaultHeaders& headers) = 0;
  // The "url" member POST "/integrations" answers: the authorization URL; null for a plugin
  // that has none.
  virtual boost::json::value authorization_url(const std::string& callback_url,
                                               const ExposedDefaultHeaders& headers) {
    return boost::json::value(
        boost::json::string_view(initialize_authorization(callback_url, headers)));
  }
  // Stores a custom configuration at once; a URL or a status.
  virtual boost::json::value initialize_custom_configuration(
      const boost::json::object& configuration, const ExposedDefaultHeaders& headers) = 0;
  // Completes an OAuth 2.0 authorization from the callback's query parameters by name, with
  // "state" holding the state data; the user identifier of the stored integration.
  virtual std::string success_authorize_callback(const boost::json::object& params) = 0;
  virtual void remove_integration(const std::string& user_identifier,
                                  const ExposedDefaultHeaders& headers) = 0;
  virtual bool user_has_integration(const ExposedDefaultHeaders& headers) = 0;
  virtual void select_integration(const std::string& user_identifier,
                                  const ExposedDefaultHeaders& headers) = 0;
  // The integration in the plugin's own form. A member "auth_string" reaches only clients
  // whose can_get_integrations is true; the route strips it for every other caller.
  virtual boost::json::value get_integration(const std::string& user_identifier,
                                             const ExposedDefaultHeaders& headers) = 0;

  // One OAuth 2.0 scheme unless the plugin says otherwise.
  virtual auth::PluginAuthenticationSchemeResponse available_auth_schemes() const;
  virtual const OAuth2ErrorMapping& oauth2_error_mapping() const {
    return OAuth2ErrorMapping::default_mapping();
  }

  // Set by plugins that run the OAuth callback; the callback route needs it.
  std::shared_ptr<helper::IntegrationHelper> integration_helper;
};

namespace management {

// POST "/integrations": {"url": ...} or {"result": ..., "success": true}.
boost::json::value initialize_authorization(IntegrationOperations& ops,
                                            const AuthorizationRequest& request,
                                            const ExposedDefaultHeaders& headers);
// POST/DELETE "/integrations/{user_identifier}": {"success": true}, or false with the message.
boost::json::value select_integration(IntegrationOperations& ops,
                                      const std::string& user_identifier,
                                      const ExposedDefaultHeaders& headers);
boost::json::value remove_integration(IntegrationOperations& ops,
                                      const std::string& user_identifier,
                                      const ExposedDefaultHeaders& headers);
// GET "/integration-exists".
boost::json::value user_has_integration(IntegrationOperations& ops,
                                        const ExposedDefaultHeaders& headers);
// GET "/integrations/{user_identifier}": the plugin's answer, stored secrets removed unless
// `clients` is given and names the caller's client as one that may read them; a failure becomes
// {"success": false, "error": soft_error(failure)}.
boost::json::value get_integration(
    IntegrationOperations& ops, kivo_core::ClientAwareService* clients,
    const std::string& user_identifier, const ExposedDefaultHeaders& headers,
    const std::function<std::string(const std::exception&)>& soft_error);
// GET "/auth-schema": the written form of available_auth_schemes(), its keys kept as they are
// so that the configuration schemas stay valid JSON Schemas ("anyOf", "maxLength").
kivo::handler::HandlerResult auth_schema(const IntegrationOperations& ops);
// GET "/success-authorize-callback": a 307 redirect to the caller's callback URL, or
// InvalidOAuth2StateException / OAuth2CallbackException.
std::shared_ptr<kivo::handler::RedirectResponse> success_authorize_callback(
    IntegrationOperations& ops, const kivo::web::Request& request);

}  // namespace management
}  // namespace kivo::common
