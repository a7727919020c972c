/*
 * Builds the OAuth authorization URL and runs the token grants and revocation over HTTP. Each
 * grant function only assembles its form fields; token_request() then posts them, checks status
 * and JSON, and has parse_token_response() turn the answer into a TokenResponse. revoke_token()
 * shares form_post() but not token_request(), because it needs no token from the answer. Nothing
 * is kept between calls, so storing and renewing tokens is up to the token sources.
 */
#include "platform/google_api/oauth.h"

#include <sstream>

#include <boost/json/parse.hpp>

#include "platform/google_api/error.h"
#include "platform/http_client/client.h"

namespace kivo::google_api {
namespace {

constexpr std::chrono::seconds TOKEN_TIMEOUT{30};

http::Request form_post(std::string url, std::string body) {
  http::Request request;
  request.service = "Google";
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                     {"Accept", "application/json"}};
  request.body = std::move(body);
  request.timeout = TOKEN_TIMEOUT;
  // Caps the answer at 1 MiB (1,048,576 bytes), ample for a token answer.
  request.max_body_bytes = std::size_t(1) << 20;
  return request;
}

TokenResponse parse_token_response(const boost::json::object& answer) {
  TokenResponse out;
  // A member of the wrong type is treated like an absent one, so odd answers do not throw here;
  // token_request() decides whether what remains is enough.
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    const auto* v = answer.if_contains(key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return std::string(v->as_string());
  };
  out.access_token = text("access_token").value_or("");
  out.refresh_token = text("refresh_token");
  // The lifetime may come as a number or as text: 3599, 3599.5 (cut to 3599) and "3599" all give
  // 3599 seconds.
  if (const auto* v = answer.if_contains("expires_in")) {
    std::optional<long long> seconds;
    if (v->is_int64()) seconds = v->as_int64();
    if (v->is_uint64()) seconds = static_cast<long long>(v->as_uint64());
    if (v->is_double()) seconds = static_cast<long long>(v->as_double());
    if (v->is_string()) {
      try {
        seconds = std::stoll(std::string(v->as_string()));
      } catch (const std::exception&) {
        seconds.reset();  // an unreadable lifetime: no expiry known
      }
    }
    // Counted from the moment the answer is parsed: 3599 seconds read at 12:00:00 give an expiry
    // of 12:59:59. Without a lifetime expiry stays empty, and the token sources then treat the
    // token as not expiring.
    if (seconds) out.expiry = utc_now() + std::chrono::seconds(*seconds);
  }
  if (auto scope = text("scope")) {
    // Extraction with >> skips runs of blanks, so "a  b" gives two scopes and no empty one.
    std::istringstream words(*scope);
    for (std::string word; words >> word;) out.scopes.push_back(word);
  }
  return out;
}

TokenResponse token_request(http::Client& http, std::string_view token_uri,
                            const http::Params& form) {
  const auto response = http.send(form_post(std::string(token_uri), http::form_body(form)));
  // Checked before parsing, so a refusal reaches the caller as OAuthError with its raw body even
  // when that body is not JSON.
  if (response.status < 200 || response.status >= 300)
    throw OAuthError(response.status, response.body);
  // With an error code Boost.JSON reports malformed text here instead of throwing its own
  // exception, which callers are not told to expect.
  boost::system::error_code ec;
  auto answer = boost::json::parse(response.body, ec);
  if (ec || !answer.is_object()) {
    throw GoogleApiError(response.status, "token endpoint answer is not a JSON object");
  }
  auto token = parse_token_response(answer.as_object());
  // Covers a missing, non-string and empty access_token alike, since the parser maps all three to
  // "".
  if (token.access_token.empty()) {
    throw GoogleApiError(response.status, "token endpoint answer has no access_token");
  }
  return token;
}

}  // namespace

std::string join_scopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const auto& s : scopes) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

std::string authorization_url(const OAuthClientConfig& client, std::string_view redirect_uri,
                              const std::vector<std::string>& scopes, const http::Params& extra) {
  http::Params params{{"response_type", "code"},
                      {"client_id", client.client_id},
                      {"redirect_uri", std::string(redirect_uri)},
                      {"scope", join_scopes(scopes)}};
  // Appended without replacing anything: an `extra` that names "scope" again would send the
  // parameter twice.
  params.insert(params.end(), extra.begin(), extra.end());
  // An auth_uri that already has a query, say one ending in "?a=1", is continued with '&'.
  const char separator = client.auth_uri.find('?') == std::string::npos ? '?' : '&';
  return client.auth_uri + separator + http::form_body(params);
}

// OAuth requires `redirect_uri` to be the one given to authorization_url() for this code, or the
// exchange is refused.
TokenResponse exchange_code(http::Client& http, const OAuthClientConfig& client,
                            const std::optional<std::string>& code, std::string_view redirect_uri) {
  http::Params form{{"grant_type", "authorization_code"}};
  if (code) form.emplace_back("code", *code);
  form.emplace_back("redirect_uri", std::string(redirect_uri));
  form.emplace_back("client_id", client.client_id);
  form.emplace_back("client_secret", client.client_secret);
  return token_request(http, client.token_uri, form);
}

TokenResponse refresh_access_token(http::Client& http, std::string_view token_uri,
                                   std::string_view client_id, std::string_view client_secret,
                                   std::string_view refresh_token) {
  const http::Params form{{"grant_type", "refresh_token"},
                          {"client_id", std::string(client_id)},
                          {"client_secret", std::string(client_secret)},
                          {"refresh_token", std::string(refresh_token)}};
  auto token = token_request(http, token_uri, form);
  // A refresh answer may omit the refresh token. UserTokenSource overwrites its stored one with
  // this result, so without the fallback it could renew only once.
  if (!token.refresh_token) token.refresh_token = std::string(refresh_token);
  return token;
}

TokenResponse jwt_bearer_grant(http::Client& http, std::string_view token_uri,
                               std::string_view assertion) {
  const http::Params form{{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"},
                          {"assertion", std::string(assertion)}};
  return token_request(http, token_uri, form);
}

void revoke_token(http::Client& http, std::string_view revoke_uri, std::string_view token) {
  std::string url(revoke_uri);
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += "token=" + http::url_encode(token);
  // The token travels in the query, so the form body stays empty.
  const auto response = http.send(form_post(std::move(url), {}));
  if (response.status < 200 || response.status >= 300)
    throw GoogleApiError(response.status, response.body);
}

}  // namespace kivo::google_api
