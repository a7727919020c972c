#pragma once
// The authentication provider of every plugin MCP server when Google sign-in is configured: the
// MCP library's OAuth proxy with Google upstream, accepting host credentials first.
#include <memory>
#include <string>
#include <vector>

#include "kivo_server_plugins/handler/mcp/auth/token_verifier.h"
#include "platform/mcp/oauth/provider.h"

namespace kivo::handler::mcp {

// Google's OAuth 2.0 endpoints, before GOOGLE_API_ROOT_URL applies.
inline constexpr std::string_view GOOGLE_AUTHORIZATION_ENDPOINT =
    "https://accounts.google.com/o/oauth2/v2/auth";
inline constexpr std::string_view GOOGLE_TOKEN_ENDPOINT = "https://oauth2.googleapis.com/token";

// Read-only after construction.
class KivoOAuthProxy : public kivo::mcp::oauth::OAuthProxy {
 public:
  // `options.token_verifier` is replaced by `token_verifier`.
  KivoOAuthProxy(std::shared_ptr<auth::KivoTokenVerifier> token_verifier,
                 bool allow_extra_client_scopes, kivo::mcp::oauth::OAuthProxyOptions options);

  // A registration without scope gets the required scopes.
  void register_client(boost::json::object& client_info) override;
  // Google is asked for the required scopes, whatever the client asked for.
  std::string _build_upstream_authorize_url(const std::string& txn_id,
                                            const boost::json::object& transaction) override;
  // Host credentials first (never asking Google), then the proxy's own tokens.
  std::optional<kivo::mcp::AccessToken> verify_token(const std::string& token,
                                                     const kivo::web::Request& request) override;
  // The API-key-to-Authorization middleware, then the base's.
  std::vector<kivo::web::Middleware> get_middleware() override;

  const std::shared_ptr<auth::KivoTokenVerifier> _kivo_token_verifier;
  const bool _allow_extra_client_scopes;
  const std::vector<std::string> _required_scope_order;
};

}  // namespace kivo::handler::mcp
