#pragma once
// Access tokens for API calls. The client asks for the current token before each request and,
// when Google answers 401, asks the source once to replace the rejected token.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fiber/fiber.h"
#include "platform/google_api/iso8601.h"

namespace kivo::http {
class Client;
}

namespace kivo::google_api {

// Credentials this close to their expiry count as expired.
inline constexpr std::chrono::seconds EXPIRY_MARGIN{10};

class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // The token to send now; may fetch one first (none held, or expired).
  virtual std::string access_token() = 0;
  // Replaces `rejected` after Google refused it. Returns false when this source has no way to
  // get another token; true once a different token is current (also when another caller has
  // already replaced it). Failures of the token endpoint propagate.
  virtual bool refresh(std::string_view rejected) = 0;
};

// A bare access token that cannot be renewed.
class StaticTokenSource : public TokenSource {
 public:
  explicit StaticTokenSource(std::string token) : token_(std::move(token)) {}
  std::string access_token() override { return token_; }
  bool refresh(std::string_view) override { return false; }

 private:
  const std::string token_;
};

// A user's OAuth 2.0 credentials: access token, refresh token and the client that may renew it.
struct UserCredentials {
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::string token_uri;
  std::string client_id;
  std::string client_secret;
  std::optional<UtcTime> expiry;  // absent: never counts as expired
  std::vector<std::string> scopes;

  // Holds an access token, and any expiry is more than EXPIRY_MARGIN away.
  bool valid(UtcTime now) const;
};

// Renews through the refresh-token grant. Thread-safe: one mutex guards the credentials.
class UserTokenSource : public TokenSource {
 public:
  UserTokenSource(UserCredentials credentials, http::Client& http);

  std::string access_token() override;
  bool refresh(std::string_view rejected) override;
  // Renews now, whatever the state of the held token; throws like refresh_access_token, or
  // OAuthError "invalid_request" when there is no refresh token.
  void force_refresh();
  // A copy of the credentials as they are now (after any refresh).
  UserCredentials credentials() const;

 private:
  void refresh_locked();

  http::Client& http_;
  mutable kivo::fiber::Mutex mutex_;  // held across a token refresh (an outbound call)
  UserCredentials credentials_;       // guarded by mutex_
};

}  // namespace kivo::google_api
