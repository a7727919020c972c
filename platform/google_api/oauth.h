#pragma once
// OAuth 2.0 against Google's endpoints: the authorization URL of the code flow, the code
// exchange, the refresh-token and JWT-bearer grants, and token revocation.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/google_api/iso8601.h"
#include "platform/http_client/encoding.h"

namespace kivo::http {
class Client;
}

namespace kivo::google_api {

// A web-server client as Google's client-secrets "web" entry describes it.
struct OAuthClientConfig {
  std::string client_id;
  std::string client_secret;
  std::string auth_uri;
  std::string token_uri;
};

// A token endpoint's answer.
struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;  // absent when the answer carried none
  std::optional<UtcTime> expiry;             // now + expires_in, when given
  std::vector<std::string> scopes;           // the answer's "scope", split at blanks
};

// The scopes joined by blanks, as the flows send them.
std::string join_scopes(const std::vector<std::string>& scopes);

// `auth_uri` with response_type=code, client_id, redirect_uri and scope (joined by blanks),
// then `extra` (access_type, prompt, state, ...) in their order, as a form-encoded query.
std::string authorization_url(const OAuthClientConfig& client, std::string_view redirect_uri,
                              const std::vector<std::string>& scopes, const http::Params& extra);

// The calls below POST a form to the token endpoint within 30 s and throw OAuthError
// when it refuses, kivo::http::HttpError when it cannot be reached, GoogleApiError for an
// answer without an access token.

// authorization_code grant; the client authenticates with id and secret in the body. An
// absent `code` sends none (Google refuses such a request).
TokenResponse exchange_code(http::Client& http, const OAuthClientConfig& client,
                            const std::optional<std::string>& code, std::string_view redirect_uri);

// refresh_token grant. A new refresh token in the answer replaces the old one; otherwise the
// result carries the one sent.
TokenResponse refresh_access_token(http::Client& http, std::string_view token_uri,
                                   std::string_view client_id, std::string_view client_secret,
                                   std::string_view refresh_token);

// urn:ietf:params:oauth:grant-type:jwt-bearer grant with a signed assertion.
TokenResponse jwt_bearer_grant(http::Client& http, std::string_view token_uri,
                               std::string_view assertion);

// POST `revoke_uri`?token=..., form content type, no body. Throws GoogleApiError carrying
// Google's status when it answers an error.
void revoke_token(http::Client& http, std::string_view revoke_uri, std::string_view token);

}  // namespace kivo::google_api
