#include "kivo_server_plugins/google/router.h"

#include <stdexcept>

#include <boost/json/parse.hpp>

#include "kivo_server_plugins/google/auth/auth.h"
#include "kivo_server_plugins/google/routes/user.h"
#include "platform/kivo_core/exceptions.h"

namespace kivo::google {

namespace json = boost::json;

namespace {

// A member of the stored token record: text, or nothing when null. A missing member fails.
std::optional<std::string> token_member(const json::object& record, std::string_view key) {
  const auto* v = record.if_contains(key);
  if (v == nullptr)
    throw std::runtime_error("The stored Google token record has no \"" + std::string(key) + "\"");
  if (v->is_null()) return std::nullopt;
  if (!v->is_string())
    throw std::runtime_error("The stored Google token record holds a bad \"" + std::string(key) +
                             "\"");
  return std::string(v->as_string());
}

}  // namespace

GoogleApiRoutes::GoogleApiRoutes(const kivo::common::PluginContext& context,
                                 GetDefaultAuthScheme get_default_auth_scheme)
    : context(context), get_default_auth_scheme_(std::move(get_default_auth_scheme)) {}

std::shared_ptr<kivo::auth::AuthenticationScheme> GoogleApiRoutes::_get_auth_scheme(
    const kivo::handler::ExposedDefaultHeaders& headers) const {
  const auto integration = context.stored_credential(std::string(integration_name()), headers);
  if (!integration) {
    // A master key: the plugin's default credentials, which must exist and be Google's.
    std::shared_ptr<kivo::auth::AuthenticationScheme> scheme;
    try {
      scheme = get_default_auth_scheme_();
    } catch (const std::logic_error&) {
    }
    if (scheme == nullptr || dynamic_cast<const auth::GoogleCredentials*>(scheme.get()) == nullptr)
      throw kivo_core::KivoException(
          "The " + std::string(integration_name()) +
              " plugin has no Google credentials for master keys on this server; call it with a "
              "client key and a user's token, whose linked Google account is used",
          403);
    return scheme;
  }
  const json::value parsed = json::parse(integration->auth_string);
  const json::object& record = parsed.as_object();
  return std::make_shared<auth::GoogleCredentials>(
      token_member(record, "access_token"), token_member(record, "refresh_token"),
      token_member(record, "expiry"), context.config,
      auth::StoredIntegration{*integration, context.cache,
                              context.third_party_integration_service});
}

void GoogleApiRoutes::_init_routes() {
  kivo::handler::make_route_group<routes::GoogleUserRoutes>(*context.router, *this);
}

}  // namespace kivo::google
