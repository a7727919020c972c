/*
 * Registers the code route and decides, for each request, which credential it runs with.
 */
#include "kivo_server_plugins/code_interpreter/router.h"

#include <stdexcept>

#include "kivo_server_plugins/code_interpreter/routes/execute_code.h"

namespace kivo::code_interpreter {

CodeInterpreterApiRoutes::CodeInterpreterApiRoutes(const kivo::common::PluginContext& context,
                                                   AuthSchemeGetter get_default_auth_scheme)
    : context(context), _get_default_auth_scheme(std::move(get_default_auth_scheme)) {
  // The route group receives this object so that its handlers can call _get_auth_scheme, which
  // needs the members initialised above.
  kivo::handler::make_route_group<routes::ExecuteCodeRoutes>(*context.router, *this);
}

std::shared_ptr<const kivo::auth::AuthenticationScheme> CodeInterpreterApiRoutes::_get_auth_scheme(
    const kivo::handler::ExposedDefaultHeaders& headers) const {
  // The result is dropped on purpose: the call is there to fail for a caller it cannot identify,
  // before any credential is fetched.
  if (!kivo::common::PluginContext::is_master_key(headers))
    context.header_helper.get_client_and_user_id_from_http_headers(headers);
  auto auth_scheme = _get_default_auth_scheme();
  if (!auth_scheme)
    throw std::invalid_argument(
        "Code Interpreter Plugin is disabled. Set E2B_API_KEY and E2B_DOMAIN to enable it.");
  return auth_scheme;
}

}  // namespace kivo::code_interpreter
