#include "kivo_server_plugins/sql/router.h"

#include "kivo_server_plugins/sql/routes/query.h"
#include "platform/kivo_core/exceptions.h"

namespace kivo::sql {
namespace {

// The prefix of the host's client API keys.
constexpr const char* CLIENT_KEY_PREFIX = "kivo_";

}  // namespace

SqlApiRouter::SqlApiRouter(const kivo::common::PluginContext& context) : context(context) {
  kivo::handler::make_route_group<SqlQueryRoutes>(*context.router, *this);
}

std::string SqlApiRouter::_get_active_integration(
    const kivo::handler::ExposedDefaultHeaders& headers) const {
  const auto integration = context.stored_credential(INTEGRATION_NAME, headers, [] {
    throw kivo_core::UnauthorizedException(
        std::string("Master key not allowed for this module. Please use a valid client key.") +
        "Client key usually starts with `" + CLIENT_KEY_PREFIX + "`.");
  });
  return integration->auth_string;
}

}  // namespace kivo::sql
