#pragma once
// The OAuth 2.0 side shared by the plugin and its router: settings, the token and revocation
// endpoints, and the one rule that turns a token answer into the stored record's values.
#include <chrono>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "kivo_server_plugins/common/settings.h"
#include "platform/datetime/iso8601.h"
#include "platform/http_client/encoding.h"

namespace kivo_core {
class ConfigService;
}

namespace kivo::twitter {

inline constexpr kivo::common::Setting TWITTER_CLIENT_ID{"TWITTER_CLIENT_ID", nullptr,
                                                         "Twitter OAuth 2.0 client id"};
inline constexpr kivo::common::Setting TWITTER_CLIENT_SECRET{"TWITTER_CLIENT_SECRET", nullptr,
                                                             "Twitter OAuth 2.0 client secret",
                                                             kivo::common::setting_form::secret};
inline constexpr kivo::common::Setting TWITTER_API_URL{
    "TWITTER_API_URL", "https://api.x.com",
    "Twitter API root (/2/oauth2/token, /2/oauth2/revoke and the /2/... calls)",
    kivo::common::setting_form::http_url};
inline constexpr kivo::common::Setting TWITTER_WEB_URL{
    "TWITTER_WEB_URL", "https://x.com", "Twitter web root (its /i/oauth2/authorize page)",
    kivo::common::setting_form::http_url};

inline constexpr const char* TOKEN_PATH = "/2/oauth2/token";
inline constexpr const char* REVOKE_TOKEN_PATH = "/2/oauth2/revoke";
inline constexpr const char* AUTHORIZE_PATH = "/i/oauth2/authorize";

// The server's local wall-clock time without zone, held as a time point read as UTC.
using LocalTime = kivo::datetime::UtcTime;
LocalTime local_now();
// The current UTC time in the same form.
LocalTime utc_now();

// The values a token answer becomes: auth_string (the answer's members in order, less
// "scope", plus "expires_at" last) and auth_scopes ("scope" split at every single space,
// empty pieces kept).
struct StoredTokens {
  std::string auth_string;
  std::vector<std::string> auth_scopes;
  std::string access_token;  // empty when the answer has none or a null one
};

// Fails with std::runtime_error for an answer without a numeric "expires_in" or a text
// "scope".
StoredTokens token_record(boost::json::object answer, LocalTime now);

// Whether a stored "expires_at" lies strictly before `now`.
bool has_expired(const std::string& expires_at, LocalTime now);

// The plugin's settings, read at each use: a changed value reaches the next call.
struct TwitterSettings {
  const kivo_core::ConfigService* config = nullptr;

  std::string client_id() const;
  std::string client_secret() const;
  std::string api_url() const;
  std::string web_url() const;
  std::string kivo_api_url() const;  // common::KIVO_API_URL, the base of the redirect URI
};

// A form POST to the API root + `path` with HTTP Basic client authentication (the two client
// settings); connects in 10 s, ends in 20 s. Answers status and body.
struct FormAnswer {
  long status = 0;
  std::string body;
};
FormAnswer post_client_form(const TwitterSettings& settings, const std::string& path,
                            const kivo::http::Params& form);

}  // namespace kivo::twitter
