#pragma once
// Service-account credentials: an RS256-signed JWT assertion exchanged at the token endpoint
// (jwt-bearer grant), optionally acting for a subject user (domain-wide delegation).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "platform/fiber/fiber.h"
#include "platform/google_api/endpoints.h"
#include "platform/google_api/iso8601.h"
#include "platform/google_api/oauth.h"
#include "platform/google_api/token_source.h"

namespace kivo::google_api {

// Lifetime asked for in the assertion; Google allows at most one hour.
inline constexpr std::chrono::seconds ASSERTION_LIFETIME{3600};

// What the flow needs of the JSON key Google issues for a service account.
struct ServiceAccountKey {
  std::string client_email;
  std::string private_key;  // PEM; a secret
  std::string token_uri;
  std::optional<std::string> private_key_id;

  // Throws std::invalid_argument naming the missing members when the object lacks
  // client_email, token_uri or private_key, or when `info` is not an object.
  static ServiceAccountKey from_json(const boost::json::value& info);
};

// The signed assertion: header {"alg": "RS256", "typ": "JWT"[, "kid"]}, claims iss (the
// client e-mail), scope (joined by blanks), aud (the key's token_uri), iat, exp = iat +
// ASSERTION_LIFETIME, and sub when `subject` is not empty. Throws std::invalid_argument when
// the private key cannot be read or is not RSA.
std::string make_service_account_assertion(const ServiceAccountKey& key,
                                           const std::vector<std::string>& scopes,
                                           std::string_view subject, UtcTime now);

// Fetches tokens with the jwt-bearer grant; the request goes to the key's token_uri, rewritten
// by `endpoints` when it is a Google address. Thread-safe: one mutex guards the token.
class ServiceAccountTokenSource : public TokenSource {
 public:
  ServiceAccountTokenSource(ServiceAccountKey key, std::vector<std::string> scopes,
                            std::string subject, Endpoints endpoints, http::Client& http);

  std::string access_token() override;
  bool refresh(std::string_view rejected) override;

 private:
  void fetch_locked();

  const ServiceAccountKey key_;
  const std::vector<std::string> scopes_;
  const std::string subject_;
  const Endpoints endpoints_;
  http::Client& http_;
  kivo::fiber::Mutex mutex_;            // held across a token renewal (an outbound call)
  std::optional<TokenResponse> token_;  // guarded by mutex_
};

}  // namespace kivo::google_api
