#include "kivo_server_plugins/larmo/routes/user.h"

#include <stdexcept>

#include "kivo_server_plugins/larmo/response/user.h"
#include "kivo_server_plugins/larmo/services/user.h"
#include "platform/record/record.h"

namespace kivo::larmo::routes {

namespace {
constexpr const char* kUserinfoDoc =
    "Get user information from Larmo.\n\n"
    "            Args:\n"
    "                http_headers: The HTTP headers object.\n\n"
    "            Returns:\n"
    "                UserInfo: User information from Larmo API\n"
    "            ";
}  // namespace

LarmoUserRoutes::LarmoUserRoutes(kivo::handler::Router& router, GetAuthScheme get_auth_scheme,
                                 std::shared_ptr<const kivo_core::ConfigService> config,
                                 std::shared_ptr<kivo_core::ThirdPartyIntegrationService> third_party_integration_service)
    : config(std::move(config)) {
  router.post("/userinfo")(kivo::handler::make_route_handler(
      "userinfo",
      [get_auth_scheme = std::move(get_auth_scheme), config = this->config,
       integrations = std::move(third_party_integration_service)](
          const kivo::handler::ExposedDefaultHeaders& http_headers) -> response::UserInfo {
        services::LarmoUserInfoService service(get_auth_scheme(http_headers), config, integrations);
        const auto user_data = service.get_user_info();
        if (!user_data.is_object()) throw std::runtime_error("The Larmo user answer is not a JSON object");
        try {
          return kivo::record::validate<response::UserInfo>(user_data);
        } catch (const kivo::record::ValidationError& e) {
          // Larmo's answer is at fault, not the caller's request.
          std::throw_with_nested(std::runtime_error(std::string("The Larmo user answer is not valid: ") + e.what()));
        }
      },
      {"http_headers"}, kUserinfoDoc));
}

}  // namespace kivo::larmo::routes
