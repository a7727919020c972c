#include "kivo_server_plugins/google_admin/plugin.h"

#include "kivo_server_plugins/common/exception.h"
#include "kivo_server_plugins/google_admin/router.h"
#include "kivo_server_plugins/handler/decorators.h"
#include "platform/web/request.h"

namespace kivo::google_admin {

namespace json = boost::json;

GoogleAdminApiPlugin::GoogleAdminApiPlugin(const kivo_core::ServiceBundle& services)
    : ThirdPartyIntegrationPlugin(services),
      client_aware_service(services.get<kivo_core::ClientAwareService>()),
      verify_token_service(services.get<kivo_core::VerifyTokenService>()),
      config(services.get<kivo_core::ConfigService>()) {
  name = NAME;
  version = VERSION;
  description = DESCRIPTION;
  icon = ICON;
  // There is no OAuth state to look a callback up in: every callback is an unknown state.
  kivo::handler::public_route(router->get("/success-authorize-callback")(kivo::handler::make_route_handler(
      "success_authorize_callback",
      [](const kivo::web::Request&) -> json::value { throw kivo::common::InvalidOAuth2StateException(); },
      {"request"}, "Handle successful authorization callback.")));
  GoogleAdminApiRoutes::create(scope, router, config, client_aware_service, verify_token_service);
}

std::string GoogleAdminApiPlugin::initialize_authorization(const std::string&, const ExposedDefaultHeaders&) {
  return {};
}

json::value GoogleAdminApiPlugin::authorization_url(const std::string&, const ExposedDefaultHeaders&) {
  return nullptr;
}

json::value GoogleAdminApiPlugin::initialize_custom_configuration(const json::object&, const ExposedDefaultHeaders&) {
  return nullptr;
}

std::string GoogleAdminApiPlugin::success_authorize_callback(const json::object&) { return {}; }

void GoogleAdminApiPlugin::remove_integration(const std::string&, const ExposedDefaultHeaders&) {}

bool GoogleAdminApiPlugin::user_has_integration(const ExposedDefaultHeaders&) { return true; }

void GoogleAdminApiPlugin::select_integration(const std::string&, const ExposedDefaultHeaders&) {}

json::value GoogleAdminApiPlugin::get_integration(const std::string&, const ExposedDefaultHeaders&) { return nullptr; }

}  // namespace kivo::google_admin
