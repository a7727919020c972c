#include "kivo_server_plugins/google/helper/stored_tokens.h"

#include <stdexcept>

#include <boost/json/parse.hpp>

#include "kivo_server_plugins/common/exception.h"
#include "kivo_server_plugins/common/helper/token_refresh.h"
#include "kivo_server_plugins/google/auth/auth.h"
#include "platform/google_api/error.h"
#include "platform/http_client/client.h"

namespace kivo::google::helper {

namespace json = boost::json;
using kivo_core::ThirdPartyIntegrationAuth;

namespace {

json::value stored_text_or_null(const std::optional<std::string>& text) {
  return text ? json::value(*text) : json::value(nullptr);
}

bool has_access_token(const google_api::UserCredentials& c) {
  return c.access_token && !c.access_token->empty();
}

}  // namespace

std::optional<std::string> text_member(const json::object& object, std::string_view key) {
  const auto* v = object.if_contains(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string())
    throw std::invalid_argument("Member \"" + std::string(key) + "\" must be text");
  return std::string(v->as_string());
}

std::string token_record(const std::optional<std::string>& access_token,
                         const std::optional<std::string>& refresh_token,
                         const std::optional<google_api::UtcTime>& expiry) {
  json::object record;
  record["access_token"] = stored_text_or_null(access_token);
  record["refresh_token"] = stored_text_or_null(refresh_token);
  record["expiry"] =
      expiry ? json::value(google_api::format_iso8601(*expiry)) : json::value(nullptr);
  return auth::write_json_ascii(record);
}

google_api::UserCredentials stored_credentials(const ThirdPartyIntegrationAuth& record,
                                               const google_api::UserCredentials& client) {
  const json::value parsed = json::parse(record.auth_string);
  const json::object& tokens = parsed.as_object();
  google_api::UserCredentials c;
  c.access_token = text_member(tokens, "access_token");
  c.refresh_token = text_member(tokens, "refresh_token");
  c.token_uri = client.token_uri;
  c.client_id = client.client_id;
  c.client_secret = client.client_secret;
  c.scopes = record.auth_scopes;
  if (const auto expiry = text_member(tokens, "expiry"); expiry && !expiry->empty()) {
    c.expiry = google_api::parse_iso8601_utc(*expiry);
  }
  return c;
}

ThirdPartyIntegrationAuth refresh_and_store(kivo_core::ThirdPartyIntegrationService& store,
                                            const ThirdPartyIntegrationAuth& record,
                                            const google_api::UserCredentials& client) {
  google_api::UserTokenSource tokens(stored_credentials(record, client),
                                     kivo::http::default_client());
  try {
    tokens.force_refresh();
  } catch (const google_api::OAuthError&) {
    // Another process may have refreshed the record meanwhile and Google rotated the token.
    if (auto newer = kivo::common::helper::newer_stored(store, record);
        newer && has_access_token(stored_credentials(*newer, client)))
      return *newer;
    throw;
  }
  const auto refreshed = tokens.credentials();
  return store.update_integration_auth(
      record, token_record(refreshed.access_token, refreshed.refresh_token, refreshed.expiry),
      record.auth_scopes);
}

StoredTokenSource::StoredTokenSource(ThirdPartyIntegrationAuth record,
                                     google_api::UserCredentials client,
                                     std::shared_ptr<kivo_core::CacheService> cache,
                                     std::shared_ptr<kivo_core::ThirdPartyIntegrationService> store)
    : client_(std::move(client)),
      cache_(std::move(cache)),
      store_(std::move(store)),
      record_(std::move(record)),
      tokens_(stored_credentials(record_, client_)) {}

std::string StoredTokenSource::access_token() {
  std::lock_guard lock(mutex_);
  if (!has_access_token(tokens_)) renew_locked(std::nullopt);
  return *tokens_.access_token;
}

bool StoredTokenSource::refresh(std::string_view rejected) {
  std::lock_guard lock(mutex_);
  if (tokens_.access_token && *tokens_.access_token != rejected) return true;
  if (!tokens_.refresh_token || tokens_.refresh_token->empty()) return false;
  renew_locked(std::string(rejected));
  return true;
}

void StoredTokenSource::renew_locked(const std::optional<std::string>& rejected) {
  try {
    record_ = kivo::common::helper::refresh_once(
        cache_.get(), *store_, record_,
        [&](const ThirdPartyIntegrationAuth& current) {
          const auto c = stored_credentials(current, client_);
          return has_access_token(c) && c.access_token != rejected;
        },
        [&](const ThirdPartyIntegrationAuth& current) {
          return refresh_and_store(*store_, current, client_);
        });
  } catch (const google_api::OAuthError& e) {
    throw kivo::common::TokenRefreshFailedException(e.what());
  }
  tokens_ = stored_credentials(record_, client_);
  if (!has_access_token(tokens_))
    throw kivo::common::TokenRefreshFailedException("Google answered no access token");
}

}  // namespace kivo::google::helper
