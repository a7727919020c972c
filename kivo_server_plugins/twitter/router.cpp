#include "kivo_server_plugins/twitter/router.h"

#include <stdexcept>

#include <boost/json/parse.hpp>

#include "kivo_server_plugins/common/answer.h"
#include "kivo_server_plugins/common/exception.h"
#include "kivo_server_plugins/common/helper/token_refresh.h"
#include "kivo_server_plugins/twitter/routes/tweets.h"
#include "kivo_server_plugins/twitter/routes/users.h"
#include "platform/kivo_core/exceptions.h"

namespace kivo::twitter {

namespace json = boost::json;

namespace {

json::object stored_token_data(const kivo_core::ThirdPartyIntegrationAuth& integration) {
  json::value parsed = json::parse(integration.auth_string);
  if (!parsed.is_object())
    throw std::runtime_error("The stored Twitter tokens are not a JSON object");
  return std::move(parsed.get_object());
}

std::string stored_text(const json::object& data, std::string_view member) {
  const auto* v = data.if_contains(member);
  if (v == nullptr || !v->is_string())
    throw std::runtime_error("The stored Twitter tokens have no \"" + std::string(member) + "\"");
  return std::string(v->get_string());
}

bool stored_token_expired(const json::object& data, LocalTime now) {
  const std::string expires_at = stored_text(data, "expires_at");
  try {
    return has_expired(expires_at, now);
  } catch (const std::invalid_argument&) {
    // A stored record the server cannot read is its own fault, not the caller's.
    std::throw_with_nested(std::runtime_error("The stored Twitter \"expires_at\" is no date"));
  }
}

std::string usable_access_token(const json::object& data) {
  const auto* v = data.if_contains("access_token");
  if (v == nullptr || !v->is_string() || v->get_string().empty())
    throw kivo_core::NotFoundException("Failed to get access token");
  return std::string(v->get_string());
}

}  // namespace

TwitterApiRoutes::TwitterApiRoutes(const kivo::common::PluginContext& context,
                                   const TwitterSettings& settings,
                                   GetDefaultAuthScheme get_default_auth_scheme)
    : context(context),
      settings(settings),
      _get_default_auth_scheme(std::move(get_default_auth_scheme)) {
  _init_routes();
}

void TwitterApiRoutes::_init_routes() {
  const GetTwitterClient getter = [this](const ExposedDefaultHeaders& headers) {
    return _get_twitter_client(headers);
  };
  kivo::handler::make_route_group<TweetRoutes>(*context.router, getter);
  kivo::handler::make_route_group<UserRoutes>(*context.router, getter);
}

TwitterClient TwitterApiRoutes::_get_twitter_client(
    const kivo::handler::ExposedDefaultHeaders& headers) const {
  const auto [client, user_id] =
      context.header_helper.get_client_and_user_id_from_http_headers(headers);
  const auto integration =
      context.third_party_integration_service->get_specific_or_default_integration(
          client->id, user_id, std::string(INTEGRATION_NAME), headers.x_kivo_integration);
  if (!integration) {
    throw kivo::common::IntegrationDoesNotExistException(
        std::string(INTEGRATION_NAME), headers.x_kivo_integration.value_or("None"));
  }
  return TwitterClient(_get_integration_access_token(*integration), settings.api_url());
}

std::string TwitterApiRoutes::_get_integration_access_token(
    const kivo_core::ThirdPartyIntegrationAuth& integration) const {
  const json::object read = stored_token_data(integration);
  if (!stored_token_expired(read, clock())) return usable_access_token(read);
  const auto record = kivo::common::helper::refresh_once(
      context.cache.get(), *context.third_party_integration_service, integration,
      [this](const auto& current) {
        return !stored_token_expired(stored_token_data(current), clock());
      },
      [this](const auto& current) { return refresh_stored(current); });
  return usable_access_token(stored_token_data(record));
}

kivo_core::ThirdPartyIntegrationAuth TwitterApiRoutes::refresh_stored(
    const kivo_core::ThirdPartyIntegrationAuth& record) const {
  json::object answer;
  try {
    answer = _refresh_token(stored_text(stored_token_data(record), "refresh_token"));
  } catch (const kivo::common::TokenRefreshFailedException&) {
    // Another process may have spent the refresh token and stored what it got for it.
    const auto newer =
        kivo::common::helper::newer_stored(*context.third_party_integration_service, record);
    if (newer && !stored_token_expired(stored_token_data(*newer), clock())) return *newer;
    throw;
  }
  const StoredTokens tokens = token_record(answer, clock());
  auto stored = context.third_party_integration_service->update_integration_auth(
      record, tokens.auth_string, tokens.auth_scopes);
  if (tokens.access_token.empty())
    throw kivo_core::NotFoundException("Access token not found, failed to refresh token");
  return stored;
}

json::object TwitterApiRoutes::_refresh_token(const std::string& refresh_token) const {
  const auto answer = post_client_form(
      settings, TOKEN_PATH, {{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}});
  if (answer.status != 200) throw kivo::common::TokenRefreshFailedException(answer.body);
  json::value parsed = kivo::common::answer::parse("Twitter", answer.body);
  kivo::common::answer::object_of("Twitter", parsed, "The token answer");
  return std::move(parsed.get_object());
}

}  // namespace kivo::twitter
