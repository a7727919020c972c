#include "kivo_server_plugins/google_admin/plugin.h"

#include "kivo_server_plugins/common/exception.h"
#include "kivo_server_plugins/google/auth/service_account.h"
#include "platform/web/request.h"

namespace kivo::google_admin {

namespace json = boost::json;

GoogleAdminApiPlugin::GoogleAdminApiPlugin(const kivo_core::ServiceBundle& services)
    : ThirdPartyIntegrationPlugin(services, {.store = true, .config = true}) {
  name = NAME;
  version = VERSION;
  description = DESCRIPTION;
  icon = ICON;
  kivo::handler::own_routes(*router, this)
      .get("/success-authorize-callback", "success_authorize_callback",
           "Handle successful authorization callback.",
           &GoogleAdminApiPlugin::_handle_unknown_state_callback, {"request"})
      .public_route()
      // Documented as every plugin's callback, although every state is refused here.
      .result_type(kivo::handler::type_of<std::shared_ptr<kivo::handler::RedirectResponse>>());
  routes = std::make_unique<GoogleAdminApiRoutes>(context, scope);
}

json::value GoogleAdminApiPlugin::_handle_unknown_state_callback(const kivo::web::Request&) {
  throw kivo::common::InvalidOAuth2StateException();
}

std::string GoogleAdminApiPlugin::initialize_authorization(const std::string&,
                                                           const ExposedDefaultHeaders&) {
  return {};
}

json::value GoogleAdminApiPlugin::authorization_url(const std::string&,
                                                    const ExposedDefaultHeaders&) {
  return nullptr;
}

json::value GoogleAdminApiPlugin::initialize_custom_configuration(const json::object&,
                                                                  const ExposedDefaultHeaders&) {
  return nullptr;
}

std::string GoogleAdminApiPlugin::success_authorize_callback(const json::object&) { return {}; }

void GoogleAdminApiPlugin::remove_integration(const std::string&, const ExposedDefaultHeaders&) {}

bool GoogleAdminApiPlugin::user_has_integration(const ExposedDefaultHeaders&) { return true; }

void GoogleAdminApiPlugin::select_integration(const std::string&, const ExposedDefaultHeaders&) {}

json::value GoogleAdminApiPlugin::get_integration(const std::string&,
                                                  const ExposedDefaultHeaders&) {
  return nullptr;
}

std::vector<kivo::common::Setting> GoogleAdminApiPlugin::required_settings() const {
  return {{kivo::google::auth::ServiceAccountGoogleCredentials::CREDENTIAL_KEY.data(), nullptr,
           "the service account's JSON key"}};
}

}  // namespace kivo::google_admin
