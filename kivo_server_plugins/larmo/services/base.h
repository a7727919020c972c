#pragma once
#include <chrono>
// Base of the Larmo API services: request URLs from the settings, the credentials' headers,
// and one token refresh plus one repeat when the API refuses the token.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "kivo_server_plugins/larmo/auth/auth.h"
#include "platform/http_client/client.h"
#include "platform/http_client/encoding.h"

namespace kivo_core {
class CacheService;
class ConfigService;
class ThirdPartyIntegrationService;
}  // namespace kivo_core

namespace kivo::larmo::services {

inline constexpr const char* DEFAULT_LARMO_BASE_URL = "https://api.dev.larmo.com";
inline constexpr const char* DEFAULT_LARMO_API_VERSION = "v1";

// A Larmo request that failed: raised with the service's own messages.
class RequestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An answer with status 400 or above.
class HTTPStatusError : public RequestError {
 public:
  HTTPStatusError(const std::string& method, const std::string& url, kivo::http::Response response);
  const kivo::http::Response& response() const noexcept { return response_; }

 private:
  kivo::http::Response response_;
};

// Options of one request beyond method, endpoint and form body.
struct RequestOptions {
  std::optional<kivo::http::Headers> headers;               // merged over the base headers
  std::optional<std::pair<std::string, std::string>> auth;  // HTTP Basic user and password
};

// Made for one use; keeps nothing but its members.
class LarmoServiceBase {
 public:
  static constexpr std::chrono::seconds DEFAULT_TIMEOUT{10};  // seconds, every exchange
  static constexpr std::string_view EXPIRED_REFRESH_INDICATOR_MESSAGE = "jwt expired";

  LarmoServiceBase(
      std::shared_ptr<const auth::LarmoAuth> credentials,
      std::shared_ptr<const kivo_core::ConfigService> config,
      std::shared_ptr<kivo_core::ThirdPartyIntegrationService> third_party_integration_service,
      std::shared_ptr<kivo_core::CacheService> cache = nullptr);
  virtual ~LarmoServiceBase() = default;

  std::string base_url() const;
  std::string api_version() const;

  // "oauth" anywhere in the endpoint, case respected.
  static bool is_oauth_endpoint(std::string_view endpoint);
  // "token" or "bearer" in the lower-cased message.
  static bool is_token_related_error(std::string_view error_message);

  // Exchanges the stored refresh token, stores the answer (with the stored tenant) and its
  // scopes, and returns it when it holds a new access token. An expired refresh token deletes
  // the integration and raises ExpiredTokenError; other failures raise RequestError
  // "Failed to refresh integration token: ...". A refresh of one integration runs once across
  // every thread and process sharing the store (locked in `cache` when given); callers that
  // come meanwhile take its result, and a refused refresh takes tokens stored meanwhile.
  std::optional<boost::json::object> refresh_token();

  bool _is_expired_refresh_token_message(std::string_view error_message) const;

  // Sends one request and returns the answer's JSON. A refused token on an API endpoint is
  // refreshed once and the request repeated once.
  boost::json::value _make_request(const std::string& method, const std::string& endpoint,
                                   const std::optional<kivo::http::Params>& data = std::nullopt,
                                   const RequestOptions& options = {});

  const std::shared_ptr<const auth::LarmoAuth> credentials;
  const std::shared_ptr<const kivo_core::ConfigService> config;
  const std::shared_ptr<kivo_core::ThirdPartyIntegrationService> third_party_integration_service;
  const std::shared_ptr<kivo_core::CacheService> cache;

 private:
  // Refreshes the tokens of the stored `record`, stores and returns it.
  kivo_core::ThirdPartyIntegrationAuth refresh_stored(
      const kivo_core::ThirdPartyIntegrationAuth& record);
};

// One blocking Larmo exchange with the DEFAULT_TIMEOUT time-outs. A form body is sent
// url-encoded (with that Content-Type unless the headers name one); `auth` becomes the
// Authorization header.
kivo::http::Response send_larmo_request(
    const std::string& method, const std::string& url, kivo::http::Headers headers,
    const std::optional<std::pair<std::string, std::string>>& auth = std::nullopt,
    const std::optional<kivo::http::Params>& data = std::nullopt,
    std::shared_ptr<const kivo::http::RetryPolicy> retry = nullptr);
// The headers such an exchange sends: `headers` with `auth` and the form body's Content-Type.
kivo::http::Headers larmo_request_headers(
    kivo::http::Headers headers, const std::optional<std::pair<std::string, std::string>>& auth,
    bool form_body);

// The scope text of a token answer split at every "," (untrimmed); absent gives {""}.
std::vector<std::string> split_scopes(const boost::json::object& token_answer);

}  // namespace kivo::larmo::services
