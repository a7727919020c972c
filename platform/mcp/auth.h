#pragma once
// Authentication of MCP requests: the provider hook run before dispatch, and bearer tokens.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/mcp/types.h"
#include "platform/web/app.h"
#include "platform/web/response.h"

namespace kivo::mcp {

// Decides whether an MCP request may be served. Runs before the JSON-RPC body is read.
class AuthProvider {
 public:
  virtual ~AuthProvider() = default;

  // Accepts the request (returning none, after setting `ctx.access_token` when it has one)
  // or answers it, for example with 401.
  virtual std::optional<web::Response> authenticate(web::Request& request, CallContext& ctx) = 0;

  // Routes the provider serves beside the MCP endpoint on the same application (OAuth
  // metadata, authorize, token...). `mcp_path` is the endpoint's path inside `app`.
  virtual void install_routes(web::App& app, const std::string& mcp_path);
};

// Checks a bearer token. Implementations are called concurrently from the worker threads.
class TokenVerifier {
 public:
  explicit TokenVerifier(std::optional<std::vector<std::string>> required_scopes = std::nullopt)
      : required_scopes_(std::move(required_scopes)) {}
  virtual ~TokenVerifier() = default;

  // The record for an accepted token, or none. May throw std::invalid_argument with a text
  // for the caller (the refusal is answered 401 with that text).
  virtual std::optional<AccessToken> verify_token(const std::string& token,
                                                  const web::Request& request) = 0;

  const std::optional<std::vector<std::string>>& required_scopes() const {
    return required_scopes_;
  }

 private:
  std::optional<std::vector<std::string>> required_scopes_;
};

// `Authorization: Bearer <token>` checked by a verifier on every request: 401 for a missing,
// refused or expired token, 403 when the token lacks a required scope.
class BearerAuthProvider : public AuthProvider {
 public:
  // `resource_metadata_url`, when given, is named in WWW-Authenticate so clients find the
  // authorization server.
  explicit BearerAuthProvider(std::shared_ptr<TokenVerifier> verifier,
                              std::string resource_metadata_url = {});

  std::optional<web::Response> authenticate(web::Request& request, CallContext& ctx) override;

  const std::shared_ptr<TokenVerifier>& verifier() const { return verifier_; }

 private:
  web::Response refuse(int status, const std::string& error, const std::string& description) const;

  std::shared_ptr<TokenVerifier> verifier_;
  std::string resource_metadata_url_;
};

}  // namespace kivo::mcp
