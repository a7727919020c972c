/*
 * Supplies a user's access token and renews it through refresh_access_token(). access_token()
 * renews on expiry, refresh() after a rejection and force_refresh() unconditionally, all through
 * refresh_locked(), which needs mutex_ held. The credentials change only once a grant has
 * succeeded.
 */
#include "platform/google_api/token_source.h"

#include "platform/google_api/error.h"
#include "platform/google_api/oauth.h"

namespace kivo::google_api {

bool UserCredentials::valid(UtcTime now) const {
  return access_token && !access_token->empty() && !(expiry && now + EXPIRY_MARGIN >= *expiry);
}

UserTokenSource::UserTokenSource(UserCredentials credentials, http::Client& http)
    : http_(http), credentials_(std::move(credentials)) {}

void UserTokenSource::refresh_locked() {
  if (!credentials_.refresh_token || credentials_.refresh_token->empty()) {
    throw OAuthError(
        400,
        R"({"error": "invalid_request", "error_description": "The credentials do not contain the necessary fields need to refresh the access token."})");
  }
  auto token = refresh_access_token(http_, credentials_.token_uri, credentials_.client_id,
                                    credentials_.client_secret, *credentials_.refresh_token);
  credentials_.access_token = std::move(token.access_token);
  credentials_.refresh_token = std::move(token.refresh_token);
  credentials_.expiry = token.expiry;
  // An answer without scopes leaves the known ones in place.
  if (!token.scopes.empty()) credentials_.scopes = std::move(token.scopes);
}

std::string UserTokenSource::access_token() {
  std::lock_guard lock(mutex_);
  if (!credentials_.valid(utc_now())) refresh_locked();
  return *credentials_.access_token;
}

bool UserTokenSource::refresh(std::string_view rejected) {
  std::lock_guard lock(mutex_);
  // Another caller has already replaced the rejected token, so a second renewal is spared. This
  // comes before the refresh-token check, as the newer token is usable either way.
  if (credentials_.access_token && *credentials_.access_token != rejected) return true;
  // Reports false where refresh_locked() would throw, letting the caller tell "cannot renew" from
  // a failed renewal.
  if (!credentials_.refresh_token || credentials_.refresh_token->empty()) return false;
  refresh_locked();
  return true;
}

void UserTokenSource::force_refresh() {
  std::lock_guard lock(mutex_);
  refresh_locked();
}

UserCredentials UserTokenSource::credentials() const {
  std::lock_guard lock(mutex_);
  return credentials_;
}

}  // namespace kivo::google_api
