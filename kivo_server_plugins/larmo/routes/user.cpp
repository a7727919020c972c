#include "kivo_server_plugins/larmo/routes/user.h"

#include <stdexcept>

#include "kivo_server_plugins/larmo/router.h"
#include "kivo_server_plugins/larmo/services/user.h"
#include "platform/kivo_core/exceptions.h"
#include "platform/record/record.h"

namespace kivo::larmo::routes {

// What MCP clients see as the tool's description.
constexpr const char* USERINFO_DOC =
    "Get user information from Larmo.\n\n"
    "            Args:\n"
    "                http_headers: The HTTP headers object.\n\n"
    "            Returns:\n"
    "                UserInfo: User information from Larmo API\n"
    "            ";

void LarmoUserRoutes::declare_routes(kivo::handler::RouteTable<LarmoUserRoutes>& routes) {
  routes.post("/userinfo", "userinfo", USERINFO_DOC, &LarmoUserRoutes::userinfo, {"http_headers"});
}

response::UserInfo LarmoUserRoutes::userinfo(
    const kivo::handler::ExposedDefaultHeaders& http_headers) const {
  services::LarmoUserInfoService service(
      router_._get_auth_scheme(http_headers), router_.context.config,
      router_.context.third_party_integration_service, router_.context.cache);
  const auto user_data = service.get_user_info();
  // Larmo's answer is at fault, not the caller's request: 502, without the answer's content.
  if (!user_data.is_object())
    throw kivo_core::KivoException("Larmo sent a user answer that is not a JSON object", 502);
  try {
    return kivo::record::validate<response::UserInfo>(user_data);
  } catch (const kivo::record::ValidationError&) {
    std::throw_with_nested(
        kivo_core::KivoException("Larmo sent a user answer that is not valid", 502));
  }
}

}  // namespace kivo::larmo::routes
