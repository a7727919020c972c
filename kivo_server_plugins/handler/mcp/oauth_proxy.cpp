/*
 * Lets a plugin server accept host credentials beside the tokens of the OAuth proxy it extends.
 * The constructor takes the required scopes from the token verifier once, and client registration
 * and the upstream authorize URL both draw on that stored list. Token checks go to the same
 * verifier first, and to the base class only when it returns nothing.
 */
#include "kivo_server_plugins/handler/mcp/oauth_proxy.h"

#include <stdexcept>

#include "kivo_server_plugins/handler/mcp/auth/api_key_middleware.h"

namespace kivo::handler::mcp {

namespace {

kivo::mcp::oauth::OAuthProxyOptions with_verifier(
    kivo::mcp::oauth::OAuthProxyOptions options,
    std::shared_ptr<auth::KivoTokenVerifier> verifier) {
  // Thrown while the base is being built, so verify_token can use the verifier without a null
  // test.
  if (!verifier) throw std::invalid_argument("KivoOAuthProxy needs a KivoTokenVerifier");
  options.token_verifier = std::move(verifier);
  return options;
}

std::vector<std::string> scope_order(const std::shared_ptr<auth::KivoTokenVerifier>& verifier) {
  return verifier && verifier->required_scopes() ? *verifier->required_scopes()
                                                 : std::vector<std::string>{};
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : " ") + item;
  return out;
}

}  // namespace

// The base is built first, so the verifier is copied into its options and only then moved into the
// member. The scope list reads the member, because the parameter is empty by that time.
KivoOAuthProxy::KivoOAuthProxy(std::shared_ptr<auth::KivoTokenVerifier> token_verifier,
                               bool allow_extra_client_scopes,
                               kivo::mcp::oauth::OAuthProxyOptions options)
    : OAuthProxy(with_verifier(std::move(options), token_verifier)),
      _kivo_token_verifier(std::move(token_verifier)),
      _allow_extra_client_scopes(allow_extra_client_scopes),
      _required_scope_order(scope_order(_kivo_token_verifier)) {
  if (_allow_extra_client_scopes && client_registration_options) {
    // Defaults named in the options win; the required scopes only fill an empty list.
    if (client_registration_options->default_scopes.empty())
      client_registration_options->default_scopes = _required_scope_order;
    client_registration_options->valid_scopes.reset();
  }
}

void KivoOAuthProxy::register_client(boost::json::object& client_info) {
  const boost::json::value* scope = client_info.if_contains("scope");
  // A scope that is not a string counts as missing too. Required scopes "openid" and "email" are
  // written as "openid email".
  bool missing = !scope || !scope->is_string() || scope->get_string().empty();
  if (missing && !_required_scope_order.empty()) client_info["scope"] = join(_required_scope_order);
  OAuthProxy::register_client(client_info);
}

std::string KivoOAuthProxy::_build_upstream_authorize_url(const std::string& txn_id,
                                                          const boost::json::object& transaction) {
  if (!_allow_extra_client_scopes || _required_scope_order.empty())
    return OAuthProxy::_build_upstream_authorize_url(txn_id, transaction);
  // The base gets a changed copy, so the caller's transaction keeps the scopes the client asked
  // for.
  boost::json::object copy = transaction;
  boost::json::array scopes;
  for (const std::string& s : _required_scope_order) scopes.emplace_back(s);
  copy["scopes"] = std::move(scopes);
  return OAuthProxy::_build_upstream_authorize_url(txn_id, copy);
}

std::optional<kivo::mcp::AccessToken> KivoOAuthProxy::verify_token(
    const std::string& token, const kivo::web::Request& request) {
  if (auto record = _kivo_token_verifier->verify_kivo_only(token, &request)) return record;
  return OAuthProxy::verify_token(token, request);
}

std::vector<kivo::web::Middleware> KivoOAuthProxy::get_middleware() {
  std::vector<kivo::web::Middleware> out{auth::ApiKeyToAuthorizationMiddleware{}};
  for (kivo::web::Middleware& m : OAuthProxy::get_middleware()) out.push_back(std::move(m));
  return out;
}

}  // namespace kivo::handler::mcp
