#include "kivo_server_plugins/larmo/auth/auth.h"

#include <boost/json/object.hpp>

#include "kivo_server_plugins/auth/scheme.h"
#include "platform/web/request.h"

namespace kivo::larmo::auth {

namespace {
boost::json::value text_or_null(const std::optional<std::string>& text) {
  return text ? boost::json::value(*text) : boost::json::value(nullptr);
}
}  // namespace

LarmoCredentials::LarmoCredentials(
    std::optional<std::string> access_token, std::optional<std::string> refresh_token,
    std::optional<std::string> tenant,
    std::shared_ptr<kivo_core::ThirdPartyIntegrationAuth> integration)
    : LarmoAuth(std::move(integration)),
      access_token(std::move(access_token)),
      refresh_token(std::move(refresh_token)),
      tenant(std::move(tenant)) {}

kivo::http::Headers LarmoCredentials::get_headers() const {
  return {{"Authorization", "Bearer " + access_token.value_or("")},
          {"Tenant", tenant.value_or("")},
          {"Content-Type", "application/json"}};
}

boost::json::object LarmoCredentials::get_auth_data() const {
  return {{"access_token", text_or_null(access_token)},
          {"refresh_token", text_or_null(refresh_token)},
          {"tenant", text_or_null(tenant)}};
}

DefaultSchemeCredentials::DefaultSchemeCredentials(
    std::shared_ptr<const kivo::auth::AuthenticationScheme> scheme)
    : scheme(std::move(scheme)) {}

kivo::http::Headers DefaultSchemeCredentials::get_headers() const {
  kivo::http::Headers headers;
  bool has_content_type = false;
  for (auto& [name, value] : scheme->to_headers()) {
    has_content_type = has_content_type || kivo::web::iequals(name, "Content-Type");
    headers.emplace_back(name, std::move(value));
  }
  if (!has_content_type) headers.emplace_back("Content-Type", "application/json");
  return headers;
}

}  // namespace kivo::larmo::auth
