#pragma once
// The check of a Google access token: issued to our client, with the required scopes, not expired.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/google_api/endpoints.h"
#include "platform/mcp/auth.h"

namespace kivo::handler::mcp {

struct GoogleTokenVerifierOptions {
  std::optional<std::vector<std::string>> required_scopes;
  std::chrono::seconds timeout{10};
  // The OAuth client the tokens must have been issued to (audience or authorised party).
  std::string client_id;
  kivo::google_api::Endpoints endpoints;
};

// Asks Google's token check and user info about an access token. Thread-safe; keeps no state.
class GoogleTokenVerifier : public kivo::mcp::TokenVerifier {
 public:
  explicit GoogleTokenVerifier(GoogleTokenVerifierOptions options);

  // A record whose claims carry sub, email, email_verified, name and picture, and the user
  // info as google_user_data; none for a token Google refuses, issued to another client,
  // expired, or lacking a required scope, and none when Google cannot be reached.
  std::optional<kivo::mcp::AccessToken> verify_token(const std::string& token,
                                                     const kivo::web::Request& request) override;

 private:
  GoogleTokenVerifierOptions options_;
};

}  // namespace kivo::handler::mcp
