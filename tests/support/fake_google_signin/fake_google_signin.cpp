/*
 * Plays Google's sign-in for tests: it hands out authorization codes without a login page, trades
 * them for tokens, and answers tokeninfo and userinfo calls about those tokens. An identity set by
 * the test is copied into the code at authorize, from there into the access and refresh tokens,
 * and finally into the answers. Codes, tokens and call records sit behind one mutex, since the
 * server's handlers and the test both reach them. Access tokens expire by the system clock.
 */
#include "tests/support/fake_google_signin/fake_google_signin.h"

#include <chrono>

#include <boost/json/object.hpp>
#include <boost/url/url.hpp>

#include "platform/mcp/oauth/crypto.h"

namespace kivo::testing {

namespace json = boost::json;

namespace {

// Whole seconds since the epoch, the unit in which lifetimes are added and `exp` is reported.
long long now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Returns the last of repeated values and an empty string when there is none, so callers treat a
// missing parameter and an empty one alike.
std::string param(const web::Params& params, std::string_view name) {
  std::string out;
  for (const auto& [k, v] : params)
    if (k == name) out = v;
  return out;
}

web::Response oauth_error(int status, std::string_view error) {
  return web::json_response(status, json::object{{"error", error}});
}

}  // namespace

FakeGoogleSignIn::FakeGoogleSignIn(std::string client_id, std::string client_secret,
                                   std::uint16_t port)
    : client_id_(std::move(client_id)),
      client_secret_(std::move(client_secret)),
      app_(std::make_shared<web::App>()) {
  // Routes are registered before the server starts, so the first request already finds them.
  app_->route("GET", "/o/oauth2/v2/auth", [this](web::Request& r) { return authorize(r); });
  app_->route("POST", "/token", [this](web::Request& r) { return token(r); });
  app_->route("GET", "/tokeninfo", [this](web::Request& r) { return tokeninfo(r); });
  app_->route("GET", "/oauth2/v2/userinfo", [this](web::Request& r) { return userinfo(r); });
  web::ServerOptions options;
  options.port = port;
  server_ = std::make_unique<web::Server>(app_, options);
  server_->start();
}

// The handlers use this object, so the server stops before the members go away.
FakeGoogleSignIn::~FakeGoogleSignIn() { server_->stop(); }

std::string FakeGoogleSignIn::root_url() const {
  return "http://127.0.0.1:" + std::to_string(server_->port());
}

// Affects codes issued from now on. Codes and tokens already handed out keep the identity they
// were created with.
void FakeGoogleSignIn::set_identity(FakeIdentity identity) {
  std::lock_guard lock(mutex_);
  identity_ = std::move(identity);
}

// Skips the code flow, so a test can get a token for a foreign audience or chosen scope. A
// lifetime of 0 or less gives a token that is already expired.
std::string FakeGoogleSignIn::issue_access_token(const FakeIdentity& identity,
                                                 const std::string& audience,
                                                 const std::string& scope,
                                                 long long lifetime_seconds) {
  std::lock_guard lock(mutex_);
  std::string token =
      "ya29.fake-" + std::to_string(++counter_) + "-" + mcp::oauth::random_token(12);
  access_[token] = Access{identity, audience, scope, now() + lifetime_seconds};
  return token;
}

// Access tokens are kept and work until they expire; just the next refresh fails with
// invalid_grant.
void FakeGoogleSignIn::revoke_refresh_tokens() {
  std::lock_guard lock(mutex_);
  refresh_.clear();
}

void FakeGoogleSignIn::route(std::string_view method, std::string_view pattern,
                             web::Handler handler) {
  app_->route(method, pattern, std::move(handler));
}

web::Params FakeGoogleSignIn::last_authorization() const {
  std::lock_guard lock(mutex_);
  return last_authorization_;
}

int FakeGoogleSignIn::tokeninfo_calls() const {
  std::lock_guard lock(mutex_);
  return tokeninfo_calls_;
}

std::vector<std::string> FakeGoogleSignIn::grant_types_seen() const {
  std::lock_guard lock(mutex_);
  return grants_;
}

web::Response FakeGoogleSignIn::authorize(const web::Request& request) {
  web::Params q = request.query();
  std::lock_guard lock(mutex_);
  // Stored before the checks, so a test can also inspect a request that was refused.
  last_authorization_ = q;
  if (param(q, "client_id") != client_id_ || param(q, "response_type") != "code" ||
      param(q, "redirect_uri").empty())
    return web::text_response(400, "Error 400: invalid_request");
  std::string code = "4/fake-code-" + std::to_string(++counter_);
  codes_[code] =
      Code{param(q, "redirect_uri"), param(q, "code_challenge"), param(q, "scope"), identity_};
  boost::urls::url target(param(q, "redirect_uri"));
  target.params().append({"code", code});
  target.params().append({"state", param(q, "state")});
  return web::redirect(std::string(target.buffer()), 302);
}

web::Response FakeGoogleSignIn::token(const web::Request& request) {
  web::Params form = request.form();
  std::lock_guard lock(mutex_);
  std::string grant = param(form, "grant_type");
  // Recorded before the client check, so grant_types_seen() includes refused requests.
  grants_.push_back(grant);
  if (param(form, "client_id") != client_id_ || param(form, "client_secret") != client_secret_)
    return oauth_error(401, "invalid_client");
  Access issued;
  if (grant == "authorization_code") {
    auto it = codes_.find(param(form, "code"));
    if (it == codes_.end()) return oauth_error(400, "invalid_grant");
    Code code = it->second;
    // Erased before the remaining checks, so a wrong redirect address or verifier uses up the code
    // and the client has to authorize again.
    codes_.erase(it);
    if (code.redirect_uri != param(form, "redirect_uri"))
      return oauth_error(400, "redirect_uri_mismatch");
    // PKCE applies if authorize received a challenge: the verifier's S256 hash must equal it.
    // Without a challenge, a verifier is ignored.
    if (!code.code_challenge.empty() &&
        mcp::oauth::s256_challenge(param(form, "code_verifier")) != code.code_challenge)
      return oauth_error(400, "invalid_grant");
    issued = Access{code.identity, client_id_, code.scope, now() + code.identity.token_lifetime};
  } else if (grant == "refresh_token") {
    // The refresh token stays valid and is not replaced. The new access token takes over its
    // identity and scope, with a lifetime counted from now.
    auto it = refresh_.find(param(form, "refresh_token"));
    if (it == refresh_.end()) return oauth_error(400, "invalid_grant");
    issued = Access{it->second.identity, client_id_, it->second.scope,
                    now() + it->second.identity.token_lifetime};
  } else {
    return oauth_error(400, "unsupported_grant_type");
  }
  std::string access =
      "ya29.fake-" + std::to_string(++counter_) + "-" + mcp::oauth::random_token(12);
  access_[access] = issued;
  json::object out{{"access_token", access},
                   {"expires_in", issued.identity.token_lifetime},
                   {"scope", issued.scope},
                   {"token_type", "Bearer"},
                   {"id_token", "fake.id.token"}};
  // Codes, access tokens and refresh tokens share the counter: a first sign-in uses 1 for the
  // code, 2 for the access token and 3 for the refresh token. The stored copy includes the access
  // token's expiry, which the refresh path does not check.
  if (grant == "authorization_code") {
    std::string refresh = "1//fake-refresh-" + std::to_string(++counter_);
    refresh_[refresh] = issued;
    out["refresh_token"] = refresh;
  }
  return web::json_response(200, out);
}

web::Response FakeGoogleSignIn::tokeninfo(const web::Request& request) {
  std::lock_guard lock(mutex_);
  // Counts calls with unknown or expired tokens too, so a test can tell whether its client caches
  // results.
  ++tokeninfo_calls_;
  auto it = access_.find(request.query_param("access_token").value_or(""));
  // A token is already invalid in the second it expires: one issued at 1000 for 60 seconds works
  // through 1059 and fails at 1060.
  if (it == access_.end() || it->second.expires_at <= now())
    return web::json_response(
        400, json::object{{"error", "invalid_token"}, {"error_description", "Invalid Value"}});
  const Access& a = it->second;
  // Numbers and the verified flag are sent as strings here, while userinfo sends the flag as a
  // boolean. `sub` equals the `id` from userinfo, so both answers name the same account.
  return web::json_response(
      200, json::object{{"azp", a.audience},
                        {"aud", a.audience},
                        {"sub", "sub-" + a.identity.email},
                        {"scope", a.scope},
                        {"exp", std::to_string(a.expires_at)},
                        {"expires_in", std::to_string(a.expires_at - now())},
                        {"email", a.identity.email},
                        {"email_verified", a.identity.email_verified ? "true" : "false"},
                        {"access_type", "offline"}});
}

web::Response FakeGoogleSignIn::userinfo(const web::Request& request) {
  std::string header = request.header("authorization").value_or("");
  std::lock_guard lock(mutex_);
  // A missing header or another scheme is treated like an unknown token, so each of these cases
  // gets the same 401.
  auto it = header.starts_with("Bearer ") ? access_.find(header.substr(7)) : access_.end();
  if (it == access_.end() || it->second.expires_at <= now())
    return web::json_response(
        401, json::object{{"error", json::object{{"code", 401}, {"status", "UNAUTHENTICATED"}}}});
  const FakeIdentity& id = it->second.identity;
  return web::json_response(200, json::object{{"id", "sub-" + id.email},
                                              {"email", id.email},
                                              {"verified_email", id.email_verified},
                                              {"name", id.name},
                                              {"picture", "https://example.com/a.png"}});
}

}  // namespace kivo::testing
