#pragma once
// An OAuth 2.1 authorization server inside an MCP application that signs users in through an
// upstream identity provider: dynamic client registration (RFC 7591), authorization-server
// and protected-resource metadata (RFC 8414, RFC 9728), /authorize with a consent page, the
// upstream callback, /token with PKCE S256 and refresh, and the bearer check of MCP requests.
// It issues tokens of its own; the upstream's tokens never leave the server.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>

#include "platform/mcp/auth.h"
#include "platform/mcp/oauth/store.h"
#include "platform/web/request.h"

namespace kivo_core {
class CacheService;
class EncryptionManager;
}  // namespace kivo_core

namespace kivo::mcp::oauth {

struct ClientRegistrationOptions {
  // Scopes a registration that names none receives.
  std::vector<std::string> default_scopes;
  // Scopes a client may register; none: any scope.
  std::optional<std::vector<std::string>> valid_scopes;
};

struct OAuthProxyOptions {
  std::string upstream_authorization_endpoint;
  std::string upstream_token_endpoint;
  std::string upstream_client_id;
  std::string upstream_client_secret;
  // Checks the upstream's access tokens; its record (claims, scopes) becomes the identity
  // behind the tokens issued here, and its required scopes are required of every request.
  std::shared_ptr<TokenVerifier> token_verifier;
  // Public base URL of the server (scheme, host, optional path; no trailing "/"): the issuer.
  std::string base_url;
  // Scopes clients may register and request; none: any.
  std::optional<std::vector<std::string>> valid_scopes;
  // Where every record lives; required. Shared by all processes when the cache is.
  std::shared_ptr<kivo_core::CacheService> cache;
  // Seals the upstream refresh tokens kept for refreshing; none: a key of this process only.
  std::shared_ptr<kivo_core::EncryptionManager> encryption;
  // Path of the upstream callback under base_url: the redirect URI registered upstream.
  std::string redirect_path = "/auth/callback";
  // Added to the upstream authorization request (e.g. access_type=offline).
  std::vector<std::pair<std::string, std::string>> extra_authorize_params;
  std::chrono::milliseconds upstream_connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds upstream_timeout{std::chrono::seconds(30)};
  // Named on the consent page.
  std::string server_name = "MCP server";
};

// Lifetimes of the records, in seconds.
inline constexpr long long CLIENT_TTL = 90LL * 24 * 3600;
inline constexpr long long TRANSACTION_TTL = 600;
inline constexpr long long CODE_TTL = 300;
inline constexpr long long ACCESS_TOKEN_TTL = 3600;
inline constexpr long long REFRESH_TOKEN_TTL = 30LL * 24 * 3600;

// Thread-safe: the options are fixed at construction and every record lives in the cache.
// Make it with std::make_shared: its routes keep it alive. As a bearer provider its verifier()
// is the token verifier of the options.
class OAuthProxy : public BearerAuthProvider, public std::enable_shared_from_this<OAuthProxy> {
 public:
  explicit OAuthProxy(OAuthProxyOptions options);

  // The bearer check of MCP requests: 401 with WWW-Authenticate naming the protected-resource
  // metadata for a missing, unknown, expired or foreign token; 403 for missing scopes.
  std::optional<web::Response> authenticate(web::Request& request, CallContext& ctx) override;
  // The metadata, registration, authorization, consent, callback and token routes, and the
  // middleware of get_middleware().
  void install_routes(web::App& app, const std::string& mcp_path) override;

  struct Route {
    std::vector<std::string> methods;
    std::string path;
  };
  // What install_routes adds for an endpoint at `mcp_path`, in order.
  std::vector<Route> routes(const std::string& mcp_path);

  // Stores a registration record (RFC 7591 form, "scope" blank-separated).
  virtual void register_client(boost::json::object& client_info);
  // The upstream authorization URL asking for the transaction's "scopes".
  virtual std::string _build_upstream_authorize_url(const std::string& txn_id,
                                                    const boost::json::object& transaction);
  // A token issued here and still live, for the resource `request` addresses; or none.
  virtual std::optional<AccessToken> verify_token(const std::string& token,
                                                  const web::Request& request);
  // Run before routing on every application that uses this provider.
  virtual std::vector<web::Middleware> get_middleware();

  std::optional<ClientRegistrationOptions> client_registration_options;

  const std::string& base_url() const { return options_.base_url; }
  std::string redirect_uri() const { return options_.base_url + options_.redirect_path; }
  // The URL of the resource that `request` addresses: base URL, mount prefix and path.
  std::string resource_url(const web::Request& request) const;
  // The RFC 8414 and RFC 9728 documents; `mcp_path` is the endpoint's path in its app.
  boost::json::object authorization_server_metadata() const;
  boost::json::object protected_resource_metadata(const std::string& mcp_path) const;

 private:
  std::vector<std::pair<Route, web::Handler>> bound_routes(const std::string& mcp_path);
  web::Response handle_register(const web::Request& request);
  web::Response handle_authorize(const web::Request& request);
  web::Response handle_consent(const web::Request& request);
  web::Response handle_consent_submit(const web::Request& request);
  web::Response handle_callback(const web::Request& request);
  web::Response handle_token(const web::Request& request);
  web::Response authorization_code_grant(const web::Params& form,
                                         const boost::json::object& client);
  web::Response refresh_token_grant(const web::Params& form, const boost::json::object& client);
  // The registered client the token request authenticates as, or the 401 answer.
  std::variant<boost::json::object, web::Response> authenticate_client(const web::Request& request,
                                                                       const web::Params& form);
  // Issues an access and a refresh token for `grant` (client_id, scopes, resource, claims,
  // upstream) and answers the token response.
  web::Response issue_tokens(const boost::json::object& grant,
                             std::optional<long long> upstream_expires_in);

  OAuthProxyOptions options_;
  OAuthStore store_;
  std::shared_ptr<kivo_core::EncryptionManager> encryption_;
  std::shared_ptr<TokenVerifier> bearer_verifier_;  // forwards to verify_token()
};

}  // namespace kivo::mcp::oauth
