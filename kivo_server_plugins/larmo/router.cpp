#include "kivo_server_plugins/larmo/router.h"

#include <stdexcept>

#include <boost/json/parse.hpp>

#include "kivo_server_plugins/larmo/routes/user.h"
#include "platform/kivo_core/integration.h"

namespace kivo::larmo {

namespace json = boost::json;

namespace {

// A member of the stored credential text: text, or nothing when null. A missing member fails.
std::optional<std::string> stored_member(const json::object& token_info, std::string_view key) {
  const auto* v = token_info.if_contains(key);
  if (v == nullptr)
    throw std::runtime_error("The stored Larmo credentials have no \"" + std::string(key) + "\"");
  if (v->is_null()) return std::nullopt;
  if (!v->is_string())
    throw std::runtime_error("The stored Larmo \"" + std::string(key) + "\" is not text");
  return std::string(v->as_string());
}

}  // namespace

LarmoApiRoutes::LarmoApiRoutes(const kivo::common::PluginContext& context,
                               GetDefaultAuthScheme get_default_auth_scheme)
    : context(context), get_default_auth_scheme_(std::move(get_default_auth_scheme)) {
  kivo::handler::make_route_group<routes::LarmoUserRoutes>(*context.router, *this);
}

std::shared_ptr<const auth::LarmoAuth> LarmoApiRoutes::_get_auth_scheme(
    const kivo::handler::ExposedDefaultHeaders& headers) const {
  const auto integration = context.stored_credential(std::string(INTEGRATION_NAME), headers);
  if (!integration)
    return std::make_shared<auth::DefaultSchemeCredentials>(get_default_auth_scheme_());
  const json::value token_info = json::parse(integration->auth_string);
  if (!token_info.is_object())
    throw std::runtime_error("The stored Larmo credentials are not a JSON object");
  const auto& record = token_info.as_object();
  auto access_token = stored_member(record, "access_token");
  auto refresh_token = stored_member(record, "refresh_token");
  auto tenant = stored_member(record, "tenant");
  return std::make_shared<auth::LarmoCredentials>(
      std::move(access_token), std::move(refresh_token), std::move(tenant),
      std::make_shared<kivo_core::ThirdPartyIntegrationAuth>(*integration));
}

}  // namespace kivo::larmo
