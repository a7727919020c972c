#include "kivo_server_plugins/common/plugin.h"

#include "kivo_server_plugins/handler/decorators.h"
#include "platform/kivo_core/config.h"
#include "platform/kivo_core/exceptions.h"
#include "platform/kivo_core/users.h"
#include "platform/web/request.h"

namespace kivo::common {

namespace json = boost::json;
using kivo::handler::make_route_handler;

ThirdPartyIntegrationPlugin::ThirdPartyIntegrationPlugin(const kivo_core::ServiceBundle& services)
    : kivo_core::Plugin(services) {
  router = services.get<kivo::handler::Router>();
  clients_ = services.find<kivo_core::ClientAwareService>();
  using Self = ThirdPartyIntegrationPlugin;

  router->post("/integrations")(make_route_handler("_handle_initialize_authorization", this,
                                                   &Self::_handle_initialize_authorization, {"request", "headers"},
                                                   "Handle integration initialization request."));
  router->post(INTEGRATIONS_WITH_USER_PATH)(make_route_handler("_handle_select_integration", this,
                                                               &Self::_handle_select_integration,
                                                               {"user_identifier", "headers"},
                                                               "Handle integration selection request."));
  router->get("/integration-exists")(make_route_handler("_handle_user_has_integration", this,
                                                        &Self::_handle_user_has_integration, {"headers"},
                                                        "Handle user integration existence check."));
  router->delete_(INTEGRATIONS_WITH_USER_PATH)(make_route_handler("_handle_remove_integration", this,
                                                                  &Self::_handle_remove_integration,
                                                                  {"user_identifier", "headers"},
                                                                  "Handle integration removal request."));
  router->get(INTEGRATIONS_WITH_USER_PATH)(make_route_handler("_handle_get_integration", this,
                                                              &Self::_handle_get_integration,
                                                              {"user_identifier", "headers"},
                                                              "Handle get integration request."));

  auto auth_schema = make_route_handler(
      "auth_schema", [this](const ExposedDefaultHeaders&) { return management::auth_schema(*this); }, {"headers"},
      "Handle authentication schema request.");
  kivo::handler::public_route(router->get("/auth-schema")(kivo::handler::exclude_from_mcp(auth_schema)));

  auto callback = make_route_handler(
      "success_authorize_callback",
      [this](const kivo::web::Request& request) { return management::success_authorize_callback(*this, request); },
      {"request"}, "Handle successful authorization callback.");
  kivo::handler::public_route(router->get("/success-authorize-callback")(callback));
}

std::string ThirdPartyIntegrationPlugin::authorize_callback_url() const {
  return "/connectors/" + name + "/success-authorize-callback";
}

std::string ThirdPartyIntegrationPlugin::oauth_redirect_uri(const kivo_core::ConfigService& config) const {
  return config.get_string("KIVO_API_URL", DEFAULT_KIVO_API_URL) + authorize_callback_url();
}

json::value ThirdPartyIntegrationPlugin::_handle_initialize_authorization(const AuthorizationRequest& request,
                                                                         const ExposedDefaultHeaders& headers) {
  return management::initialize_authorization(*this, request, headers);
}

json::value ThirdPartyIntegrationPlugin::_handle_select_integration(const std::string& user_identifier,
                                                                    const ExposedDefaultHeaders& headers) {
  return management::select_integration(*this, user_identifier, headers);
}

json::value ThirdPartyIntegrationPlugin::_handle_user_has_integration(const ExposedDefaultHeaders& headers) {
  return management::user_has_integration(*this, headers);
}

json::value ThirdPartyIntegrationPlugin::_handle_remove_integration(const std::string& user_identifier,
                                                                    const ExposedDefaultHeaders& headers) {
  return management::remove_integration(*this, user_identifier, headers);
}

json::value ThirdPartyIntegrationPlugin::_handle_get_integration(const std::string& user_identifier,
                                                                 const ExposedDefaultHeaders& headers) {
  return management::get_integration(*this, clients_.get(), user_identifier, headers,
                                     [](const std::exception& e) -> std::string {
                                       if (dynamic_cast<const ExpiredTokenError*>(&e))
                                         return "Token expired and failed to refresh, please re-login";
                                       return e.what();
                                     });
}

json::value ThirdPartyIntegrationPlugin::_handle_refresh_integration(const std::string& user_identifier,
                                                                     const ExposedDefaultHeaders& headers) {
  try {
    if (refresh_integration(user_identifier, headers)) return json::object{{"success", true}};
    return nullptr;
  } catch (const kivo_core::NotImplementedError&) {
    return json::object{{"success", false}, {"error", "Refresh not supported by this plugin"}};
  } catch (const std::exception& e) {
    return json::object{{"success", false}, {"error", e.what()}};
  }
}

bool ThirdPartyIntegrationPlugin::refresh_integration(const std::string&, const ExposedDefaultHeaders&) {
  throw kivo_core::NotImplementedError("refresh_integration is not implemented by this plugin");
}

}  // namespace kivo::common
