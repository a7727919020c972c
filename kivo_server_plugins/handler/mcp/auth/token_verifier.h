#pragma once
// Decides whether the credentials of an MCP request are good: host credentials (an API key and
// a host bearer token, as two headers or one `key:token` value) first, then, when a Google
// verifier is attached, a Google identity.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kivo_server_plugins/handler/auth/schema.h"
#include "kivo_server_plugins/handler/mcp/header_manager.h"
#include "platform/mcp/auth.h"

namespace kivo_core {
class VerifyTokenService;
}

namespace kivo::handler::mcp::auth {

// The schema and the host token service are attached at start-up, before requests arrive, and
// only read afterwards.
class KivoTokenVerifier : public kivo::mcp::TokenVerifier {
 public:
  explicit KivoTokenVerifier(
      std::optional<std::vector<std::string>> required_scopes = std::nullopt,
      std::shared_ptr<const kivo::handler::auth::AuthenticationSchema> authentication_schema =
          nullptr,
      std::shared_ptr<kivo_core::VerifyTokenService> verify_token_service = nullptr);

  // The host check, then the Google fallback.
  std::optional<kivo::mcp::AccessToken> verify_token(const std::string& token,
                                                     const kivo::web::Request& request) override;
  // The host check alone; never consults Google.
  std::optional<kivo::mcp::AccessToken> verify_kivo_only(const std::string& token,
                                                         const kivo::web::Request* request);

  void set_authentication_schema(
      std::shared_ptr<const kivo::handler::auth::AuthenticationSchema> authentication_schema);
  void set_verify_token_service(
      std::shared_ptr<kivo_core::VerifyTokenService> verify_token_service);
  // The Google token check consulted when the host check yields nothing (none: no fallback).
  void set_google_verifier(std::shared_ptr<kivo::mcp::TokenVerifier> google_verifier);

  // The request's headers after the `key:token` split; empty without a request.
  HeaderMap _prepare_headers(const kivo::web::Request* request) const;
  static HeaderMap _extract_headers(const kivo::web::Request* request);
  // The host-path record, or none. The token argument is not used: the headers decide.
  std::optional<kivo::mcp::AccessToken> _verify_kivo_token(const std::string& token,
                                                           const HeaderMap& headers) const;
  // Whether a Google identity's e-mail (claim email, else email of google_user_data) is in the
  // allowed domain; an identity without e-mail is refused.
  virtual bool _is_allowed_email(const kivo::mcp::AccessToken& token) const;

 protected:
  std::shared_ptr<const kivo::handler::auth::AuthenticationSchema> _authentication_schema;
  std::shared_ptr<kivo_core::VerifyTokenService> _user_token_verifier;
  std::shared_ptr<kivo::mcp::TokenVerifier> _google_verifier;
  // ALLOWED_EMAIL_DOMAIN read once at construction, trimmed and lower-cased (blank: the default).
  const std::string _allowed_email_domain;
};

}  // namespace kivo::handler::mcp::auth
