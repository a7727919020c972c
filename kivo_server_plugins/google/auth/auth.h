#pragma once
// Per-user Google OAuth 2.0 credentials of one request or background task, and their JSON form.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "kivo_server_plugins/auth/scheme.h"
#include "platform/google_api/endpoints.h"
#include "platform/google_api/iso8601.h"
#include "platform/google_api/token_source.h"
#include "platform/kivo_core/integration.h"

namespace kivo_core {
class CacheService;
class ConfigService;
}  // namespace kivo_core

namespace kivo::google::auth {

// The stored integration the tokens were read from, with the services that refresh it.
struct StoredIntegration {
  kivo_core::ThirdPartyIntegrationAuth record;
  std::shared_ptr<kivo_core::CacheService> cache;  // null: refreshes agree in this process only
  std::shared_ptr<kivo_core::ThirdPartyIntegrationService> store;
};

// Never changed after construction, so one object may serve concurrent calls.
class GoogleCredentials : public kivo::auth::AuthenticationScheme {
 public:
  // Zone in which the expiry is held and written: UTC+07:00 all year, no daylight saving.
  static constexpr std::string_view TIMEZONE = "Asia/Jakarta";
  static constexpr int TIMEZONE_OFFSET_MINUTES = 7 * 60;

  // `expiry`: ISO 8601; without an offset it is UTC. Nothing (a stored record with a null
  // expiry) means the expiry is unknown: the token is used and renewed when Google refuses it.
  // std::invalid_argument for a text that is not ISO 8601.
  // With `stored`, a refused token is renewed through the stored record and the new tokens
  // written back (helper/stored_tokens.h); without it, in memory only.
  GoogleCredentials(std::optional<std::string> token, std::optional<std::string> refresh_token,
                    const std::optional<std::string>& expiry,
                    std::shared_ptr<const kivo_core::ConfigService> config,
                    std::optional<StoredIntegration> stored = std::nullopt);

  // The access token source for the Google API client: the access token, renewable with the
  // refresh token at GOOGLE_TOKEN_URI (else Google's token endpoint) with GOOGLE_CLIENT_ID and
  // GOOGLE_CLIENT_SECRET, read anew at every call. It has no expiry: it renews on a 401.
  virtual std::shared_ptr<google_api::TokenSource> get_credentials() const;
  // The Google addresses the client uses (GOOGLE_API_ROOT_URL).
  virtual google_api::Endpoints endpoints() const;

  // {"type": "GoogleCredentials", "token", "refresh_token", "expiry" (at +07:00, null when
  // unknown), "config_data": {GOOGLE_TOKEN_URI, GOOGLE_CLIENT_ID, GOOGLE_CLIENT_SECRET}}, one
  // ASCII line. It holds secrets: whoever parks it encrypts it.
  std::string to_json() const override;
  // A ServiceAccountGoogleCredentials when "type" names that class, else GoogleCredentials
  // from "token", "refresh_token" and "expiry" (all three required; config_data is not read).
  static std::shared_ptr<GoogleCredentials> from_json(
      std::string_view json_str, std::shared_ptr<const kivo_core::ConfigService> config);

  // The access token, and {"Authorization": "Bearer " + token}.
  std::string get_token() const override;
  std::map<std::string, std::string> to_headers() const override;

  const std::optional<std::string>& token() const noexcept { return token_; }
  const std::optional<std::string>& refresh_token() const noexcept { return refresh_token_; }
  const std::optional<google_api::UtcTime>& expiry() const noexcept { return expiry_; }
  // The expiry as written in the JSON form, or nothing when unknown.
  std::optional<std::string> expiry_text() const;
  const std::shared_ptr<const kivo_core::ConfigService>& config() const noexcept { return config_; }

 protected:
  // For derived credentials that hold no user tokens.
  explicit GoogleCredentials(std::shared_ptr<const kivo_core::ConfigService> config);

 private:
  std::optional<std::string> token_;
  std::optional<std::string> refresh_token_;
  std::optional<google_api::UtcTime> expiry_;
  std::shared_ptr<const kivo_core::ConfigService> config_;
  std::optional<StoredIntegration> stored_;
};

// `value` as one line of JSON with ", " and ": " separators and every character outside
// ASCII written as a \u escape.
std::string write_json_ascii(const boost::json::value& value);

}  // namespace kivo::google::auth
