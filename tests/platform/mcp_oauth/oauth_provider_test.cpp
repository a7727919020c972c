// The authorization server of the MCP library, driven as a browser and an MCP client would
// drive it, with a stand-in upstream identity provider on loopback.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "platform/http_client/client.h"
#include "platform/kivo_core/cache.h"
#include "platform/mcp/oauth/crypto.h"
#include "platform/mcp/oauth/provider.h"
#include "platform/mcp/server.h"
#include "platform/mcp/streamable_http.h"
#include "tests/support/fake_google_signin/fake_google_signin.h"

namespace json = boost::json;
using namespace kivo;
using namespace kivo::mcp::oauth;

namespace {

// Drives an OAuth proxy and an MCP server in process: a fixture wires both to one cache, a stub
// token verifier and a fake sign-in server, and hands requests straight to the app's dispatch. A
// normal run registers a client, starts an authorization, submits the consent form, visits the
// fake upstream over real HTTP, returns to the callback, then trades the code for tokens that open
// a tool call. The transaction id and the consent cookie from the first step have to be carried
// through the later ones. The tests either follow this path or break one step of it and check the
// refusal.
constexpr const char* BASE = "https://mcp.example.test";
constexpr const char* CLIENT_REDIRECT = "http://127.0.0.1:9999/callback";

// Accepts every upstream token as alice's identity, or refuses it with a text.
class StubVerifier : public mcp::TokenVerifier {
 public:
  // The scope list handed to the base class is what the narrow-token check in RefusedTokens leans
  // on: a record holding just openid gets 403 there. Changing this list changes that outcome.
  StubVerifier() : TokenVerifier(std::vector<std::string>{"openid", "email"}) {}
  // Ignores the request and echoes the token into the record. A refusal is signalled by throwing,
  // and the exception text is what the client later reads as error_description.
  std::optional<mcp::AccessToken> verify_token(const std::string& token,
                                               const web::Request&) override {
    if (!refusal.empty()) throw std::invalid_argument(refusal);
    mcp::AccessToken record;
    record.token = token;
    record.scopes = {"openid", "email"};
    record.claims = json::object{{"email", "alice@example.com"}};
    return record;
  }
  // Empty means accept. A test sets it through the fixture's verifier_ pointer, which the proxy
  // shares, so it takes effect even after the proxy has been built.
  std::string refusal;
};

// Padded Base64 for the Basic authorization header.
std::string base64(const std::string& text) {
  // Four output characters for each started group of three bytes: 1 byte gives 4 * (3 / 3) = 4,
  // and 4 bytes give 4 * (6 / 3) = 8. EVP_EncodeBlock also writes a closing NUL, which lands on
  // the string's own terminator and so needs no extra room.
  std::string out(4 * ((text.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                  reinterpret_cast<const unsigned char*>(text.data()),
                  static_cast<int>(text.size()));
  return out;
}

// Returns the percent-decoded value of the first query parameter with that name. A URL that does
// not parse and a parameter that is absent both give an empty string, so callers cannot tell these
// from an empty value.
std::string param_of(std::string_view url, std::string_view name) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return {};
  for (auto p : parsed->params())
    if (p.key == name) return std::string(p.value);
  return {};
}

// The path and query of a URL on our base, as the app sees it.
std::string local_target(std::string_view url) {
  std::string_view base = BASE;
  return url.starts_with(base) ? std::string(url.substr(base.size())) : std::string(url);
}

// Holds one complete server per test. GoogleTest builds a new fixture object for each test, so
// clients, codes and tokens in the cache do not carry over from one test to the next.
class OAuthProviderTest : public ::testing::Test {
 protected:
  // The client id and secret given to the fake upstream have to match those in the proxy options
  // below, since the proxy presents them when it redeems the upstream code.
  OAuthProviderTest() : upstream_("up-client", "up-secret") {
    verifier_ = std::make_shared<StubVerifier>();
    OAuthProxyOptions options;
    options.upstream_authorization_endpoint = upstream_.root_url() + "/o/oauth2/v2/auth";
    options.upstream_token_endpoint = upstream_.root_url() + "/token";
    options.upstream_client_id = "up-client";
    options.upstream_client_secret = "up-secret";
    options.token_verifier = verifier_;
    options.base_url = BASE;
    // cache_ has a default initializer, so it already exists when this body runs. The fixture
    // keeps its own pointer so that a test can plant token records directly.
    options.cache = cache_;
    proxy_ = std::make_shared<OAuthProxy>(options);
    mcp::ServerOptions server_options;
    // The same proxy object is the server's auth provider, so the app built from this server
    // answers the OAuth routes as well as /mcp.
    server_options.auth = proxy_;
    auto server = std::make_shared<mcp::Server>("demo", server_options);
    server->add_tool({"whoami", "The signed-in e-mail", json::object{{"type", "object"}},
                      std::nullopt, [](const json::object&, mcp::CallContext& ctx) {
                        // Answers with the e-mail claim of the token attached to the call, which
                        // lets a test see that the identity from the verifier reached the tool.
                        return mcp::ToolResult::text(
                            std::string(ctx.access_token->claims.at("email").as_string()));
                      }});
    app_ = mcp::make_streamable_http_app(server);
  }

  // Builds a request and dispatches it without a socket. The Host header is added after the
  // caller's own headers, and root_path stands for a prefix under which the app is mounted.
  web::Response call(std::string method, std::string target, web::Headers headers = {},
                     std::string body = {}, std::string root_path = {}) {
    headers.emplace_back("Host", "mcp.example.test");
    web::Request request = web::make_request(std::move(method), std::move(target),
                                             std::move(headers), std::move(body));
    // With the Host header this makes the request look as if it arrived at BASE, although no TLS
    // is involved.
    request.scheme = "https";
    request.root_path = std::move(root_path);
    return app_->dispatch(request);
  }

  web::Response form_post(const std::string& target, const web::Params& form,
                          web::Headers headers = {}) {
    headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    return call("POST", target, std::move(headers), web::encode_urlencoded(form));
  }

  // Throws when the body is not JSON or not an object, which fails the calling test.
  json::object json_of(const web::Response& response) {
    return json::parse(response.body).as_object();
  }

  // Uses EXPECT rather than ASSERT because GoogleTest's fatal assertions can be used only in
  // functions returning void. The same holds for the other helpers that return values.
  json::object register_client(json::object metadata) {
    web::Response r = call("POST", "/register", {{"Content-Type", "application/json"}},
                           json::serialize(metadata));
    EXPECT_EQ(r.status, 201) << r.body;
    return json_of(r);
  }

  // A client with auth method "none" gets no secret and relies on PKCE. The markup in its name is
  // there for the escaping check on the consent page, and the registered scope is what makes
  // "openid admin" an invalid_scope later.
  json::object public_client() {
    return register_client({{"redirect_uris", json::array{CLIENT_REDIRECT}},
                            {"token_endpoint_auth_method", "none"},
                            {"client_name", "Test <b>agent</b>"},
                            {"scope", "openid email"}});
  }

  // What the browser side must remember between the authorize redirect and the callback. Both
  // values come from the same response, and mixing them across two authorizations breaks the
  // binding.
  struct Started {
    std::string txn_id;
    std::string cookie;  // "name=value"
  };
  // Sends a valid PKCE authorization request and collects the transaction id from the redirect and
  // the cookie from its header. Entries in extra are appended, not substituted, so a name already
  // in the query would appear twice.
  Started start(const std::string& client_id, const std::string& challenge,
                web::Params extra = {}) {
    web::Params query{{"response_type", "code"},         {"client_id", client_id},
                      {"redirect_uri", CLIENT_REDIRECT}, {"code_challenge", challenge},
                      {"code_challenge_method", "S256"}, {"state", "client-state"}};
    for (auto& p : extra) query.push_back(p);
    web::Response r = call("GET", "/authorize?" + web::encode_urlencoded(query));
    EXPECT_EQ(r.status, 302) << r.body;
    std::string cookie = r.header("set-cookie").value_or("");
    return {param_of(r.header("location").value_or(""), "txn_id"),
            cookie.substr(0, cookie.find(';'))};
  }

  // Consent, the upstream sign-in and our callback: the client's redirect.
  std::string approve(const Started& s) {
    web::Response page = call("GET", "/consent?txn_id=" + s.txn_id);
    // 25 is the length of the searched text name="csrf_token" value=", so the cut begins at the
    // token itself and the next line ends it at the closing quote. A change to the form's markup
    // has to be followed here and in the consent test.
    std::string csrf = page.body.substr(page.body.find("name=\"csrf_token\" value=\"") + 25);
    csrf = csrf.substr(0, csrf.find('"'));
    web::Response submitted = form_post(
        "/consent/submit", {{"txn_id", s.txn_id}, {"csrf_token", csrf}, {"action", "approve"}},
        {{"Cookie", s.cookie}});
    EXPECT_EQ(submitted.status, 302) << submitted.body;
    std::string upstream = submitted.header("location").value_or("");
    http::Request signin;
    signin.url = upstream;
    signin.connect_timeout = std::chrono::seconds(5);
    signin.timeout = std::chrono::seconds(5);
    // This request really goes over loopback to the fake sign-in server. The step needs the 302
    // itself, not the page behind it, because its location leads to BASE, which nothing serves on
    // the network.
    http::Response google = http::default_client().send(signin);
    EXPECT_EQ(google.status, 302);
    // The callback goes back into the app in process, with the cookie that accompanied the
    // consent. The result can be a code or an error, as both reach the client by redirect.
    web::Response back =
        call("GET", local_target(google.header("location").value_or("")), {{"Cookie", s.cookie}});
    EXPECT_EQ(back.status, 302) << back.body;
    return back.header("location").value_or("");
  }

  // Runs the whole authorization for one fresh code. The challenge is derived from verifier, so
  // the later token request must send that same text.
  std::string code_for(const std::string& client_id, const std::string& verifier,
                       web::Params extra = {}) {
    return param_of(approve(start(client_id, s256_challenge(verifier), std::move(extra))), "code");
  }

  web::Response mcp_call(const std::string& bearer, std::string root_path = {}) {
    json::object body{{"jsonrpc", "2.0"},
                      {"id", 1},
                      {"method", "tools/call"},
                      {"params", json::object{{"name", "whoami"}, {"arguments", json::object{}}}}};
    return call("POST", "/mcp",
                {{"Content-Type", "application/json"},
                 {"Accept", "application/json"},
                 {"Authorization", "Bearer " + bearer}},
                json::serialize(body), std::move(root_path));
  }

  std::shared_ptr<kivo_core::CacheService> cache_ = kivo_core::make_memory_cache_service();
  kivo::testing::FakeGoogleSignIn upstream_;
  std::shared_ptr<StubVerifier> verifier_;
  std::shared_ptr<OAuthProxy> proxy_;
  std::shared_ptr<web::App> app_;
  // The PKCE verifier shared by a test's authorization and its token request, random for each
  // fixture object.
  const std::string verifier_text_ = random_token(40);
};

TEST_F(OAuthProviderTest, MetadataAndUnauthenticatedChallenge) {
  json::object as = json_of(call("GET", "/.well-known/oauth-authorization-server"));
  EXPECT_EQ(as.at("issuer").as_string(), BASE);
  EXPECT_EQ(as.at("token_endpoint").as_string(), std::string(BASE) + "/token");
  EXPECT_EQ(as.at("code_challenge_methods_supported"), (json::array{"S256"}));
  json::object prm = json_of(call("GET", "/.well-known/oauth-protected-resource/mcp"));
  EXPECT_EQ(prm.at("resource").as_string(), std::string(BASE) + "/mcp");
  EXPECT_EQ(prm.at("authorization_servers"), (json::array{BASE}));

  web::Response refused =
      call("POST", "/mcp", {{"Content-Type", "application/json"}}, "{}", "/demo");
  EXPECT_EQ(refused.status, 401);
  EXPECT_NE(refused.header("www-authenticate")
                .value_or("")
                .find("resource_metadata=\"https://mcp.example.test/.well-known/"
                      "oauth-protected-resource/mcp?resource="
                      "https%3A%2F%2Fmcp.example.test%2Fdemo%2Fmcp\""),
            std::string::npos)
      << refused.header("www-authenticate").value_or("");
}

TEST_F(OAuthProviderTest, FullFlowIssuesOwnTokensThatServeToolCalls) {
  json::object client = public_client();
  std::string client_id(client.at("client_id").as_string());
  EXPECT_FALSE(client.contains("client_secret"));

  Started started = start(client_id, s256_challenge(verifier_text_));
  EXPECT_NE(started.cookie.find("mcp_consent_"), std::string::npos);
  // approve fetches this page again for the same transaction, so showing the page must not use the
  // transaction up.
  web::Response page = call("GET", "/consent?txn_id=" + started.txn_id);
  EXPECT_EQ(page.header("x-frame-options").value_or(""), "DENY");
  EXPECT_NE(page.body.find("Test &lt;b&gt;agent&lt;/b&gt;"), std::string::npos);  // named, escaped
  EXPECT_NE(page.body.find(CLIENT_REDIRECT), std::string::npos);
  EXPECT_NE(page.body.find("<code>email</code>"), std::string::npos);

  std::string redirect = approve(started);
  EXPECT_TRUE(redirect.starts_with(CLIENT_REDIRECT)) << redirect;
  EXPECT_EQ(param_of(redirect, "state"), "client-state");
  web::Params upstream_query = upstream_.last_authorization();
  // Yields the first value of that name from the query the fake upstream last received, or an
  // empty string.
  auto upstream_param = [&](std::string_view name) {
    for (auto& [k, v] : upstream_query)
      if (k == name) return v;
    return std::string();
  };
  // The proxy runs its own PKCE exchange with the upstream and names its own callback there. The
  // client's redirect URI and challenge stay between the client and the proxy.
  EXPECT_EQ(upstream_param("code_challenge_method"), "S256");
  EXPECT_EQ(upstream_param("redirect_uri"), std::string(BASE) + "/auth/callback");

  web::Params exchange{{"grant_type", "authorization_code"},
                       {"code", param_of(redirect, "code")},
                       {"redirect_uri", CLIENT_REDIRECT},
                       {"client_id", client_id},
                       {"code_verifier", verifier_text_}};
  web::Response tokens = form_post("/token", exchange);
  ASSERT_EQ(tokens.status, 200) << tokens.body;
  EXPECT_EQ(tokens.header("cache-control").value_or(""), "no-store");
  json::object issued = json_of(tokens);
  std::string access(issued.at("access_token").as_string());
  EXPECT_EQ(access.find("ya29"), std::string::npos);  // not the upstream's token

  web::Response tool = mcp_call(access);
  ASSERT_EQ(tool.status, 200) << tool.body;
  EXPECT_NE(tool.body.find("alice@example.com"), std::string::npos);

  // The code is one-use; the refresh token rotates.
  EXPECT_EQ(json_of(form_post("/token", exchange)).at("error").as_string(), "invalid_grant");
  // The refresh token comes from the first exchange and must still work after the replayed code
  // above was refused. The same form is sent twice: the first use succeeds and spends the token,
  // the second gets invalid_grant.
  web::Params refresh{{"grant_type", "refresh_token"},
                      {"refresh_token", std::string(issued.at("refresh_token").as_string())},
                      {"client_id", client_id}};
  web::Response refreshed = form_post("/token", refresh);
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_EQ(mcp_call(std::string(json_of(refreshed).at("access_token").as_string())).status, 200);
  EXPECT_EQ(json_of(form_post("/token", refresh)).at("error").as_string(), "invalid_grant");
}

TEST_F(OAuthProviderTest, RefusedTokens) {
  std::string client_id(public_client().at("client_id").as_string());
  std::string code =
      code_for(client_id, verifier_text_, {{"resource", std::string(BASE) + "/mcp"}});
  json::object issued = json_of(form_post("/token", {{"grant_type", "authorization_code"},
                                                     {"code", code},
                                                     {"redirect_uri", CLIENT_REDIRECT},
                                                     {"client_id", client_id},
                                                     {"code_verifier", verifier_text_}}));
  std::string access(issued.at("access_token").as_string());
  // Shows that the token works before it is altered, so that the 401s below come from the changes
  // made to the request.
  ASSERT_EQ(mcp_call(access).status, 200);

  std::string tampered = access;
  // Swaps the last character for one that is certain to differ: a final 'A' becomes 'B', and
  // anything else becomes 'A'.
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  EXPECT_EQ(mcp_call(tampered).status, 401);
  EXPECT_EQ(mcp_call(access, "/other").status, 401);  // issued for another resource

  // A record past its expiry is refused even while the cache still holds it.
  json::object expired{{"client_id", client_id},
                       {"scopes", json::array{"openid", "email"}},
                       {"claims", json::object{{"email", "alice@example.com"}}},
                       {"expires_at", now_seconds() - 5}};
  // Access records are stored under the SHA-256 of the token, so the plain token is hashed here to
  // plant one. The cache keeps the entry for 60 seconds while expires_at is already 5 seconds in
  // the past, which leaves the record's own time as the ground for refusal.
  cache_->set("mcp-oauth:access:" + sha256_hex("expired-token"), json::serialize(expired), 60);
  EXPECT_EQ(mcp_call("expired-token").status, 401);

  // Missing a required scope: 403.
  json::object narrow = expired;
  // The copy starts out expired. Without a new expiry the call would be refused with 401 before
  // showing anything about scopes.
  narrow["expires_at"] = now_seconds() + 60;
  narrow["scopes"] = json::array{"openid"};
  cache_->set("mcp-oauth:access:" + sha256_hex("narrow-token"), json::serialize(narrow), 60);
  EXPECT_EQ(mcp_call("narrow-token").status, 403);
}

TEST_F(OAuthProviderTest, AuthorizationRequestErrors) {
  std::string client_id(public_client().at("client_id").as_string());
  std::string challenge = s256_challenge(verifier_text_);
  struct Case {
    const char* name;
    web::Params query;
    int status;
    // Also selects the checks in the loop below: a non-empty text expects a redirect carrying that
    // error and the state, and an empty one expects no location header.
    const char* error;  // of the client redirect; "" for an error page
  };
  // The first two cases fail on the client or its redirect URI, so no trusted place to redirect to
  // exists and the answer is a 400 page. In the others both are valid, and the error goes back to
  // the client.
  std::vector<Case> cases = {
      {"unknown client", {{"client_id", "nope"}, {"redirect_uri", CLIENT_REDIRECT}}, 400, ""},
      {"unregistered redirect",
       {{"client_id", client_id}, {"redirect_uri", "http://127.0.0.1:9999/other"}},
       400,
       ""},
      {"no PKCE", {{"client_id", client_id}, {"response_type", "code"}}, 302, "invalid_request"},
      {"plain PKCE",
       {{"client_id", client_id},
        {"response_type", "code"},
        {"code_challenge", challenge},
        {"code_challenge_method", "plain"}},
       302,
       "invalid_request"},
      {"token response type",
       {{"client_id", client_id}, {"response_type", "token"}},
       302,
       "unsupported_response_type"},
      {"unregistered scope",
       {{"client_id", client_id},
        {"response_type", "code"},
        {"code_challenge", challenge},
        {"code_challenge_method", "S256"},
        {"scope", "openid admin"}},
       302,
       "invalid_scope"},
      {"foreign resource",
       {{"client_id", client_id},
        {"response_type", "code"},
        {"code_challenge", challenge},
        {"code_challenge_method", "S256"},
        {"resource", "https://evil.example/mcp"}},
       302,
       "invalid_target"},
  };
  for (Case& c : cases) {
    // These two cases already carry their own redirect_uri, and a second one would blur what is
    // tested. The comparison is by case name, so renaming either case has to be matched here.
    if (std::string(c.name) != "unregistered redirect" && std::string(c.name) != "unknown client")
      c.query.emplace_back("redirect_uri", CLIENT_REDIRECT);
    c.query.emplace_back("state", "s1");
    web::Response r = call("GET", "/authorize?" + web::encode_urlencoded(c.query));
    EXPECT_EQ(r.status, c.status) << c.name;
    std::string location = r.header("location").value_or("");
    if (*c.error) {
      EXPECT_EQ(param_of(location, "error"), c.error) << c.name;
      EXPECT_EQ(param_of(location, "state"), "s1") << c.name;
    } else {
      EXPECT_TRUE(location.empty()) << c.name << ": never redirect to an unverified URI";
    }
  }
}

TEST_F(OAuthProviderTest, ConsentAndCallbackAreBoundToTheBrowser) {
  std::string client_id(public_client().at("client_id").as_string());
  Started started = start(client_id, s256_challenge(verifier_text_));
  web::Response page = call("GET", "/consent?txn_id=" + started.txn_id);
  std::string csrf = page.body.substr(page.body.find("name=\"csrf_token\" value=\"") + 25);
  csrf = csrf.substr(0, csrf.find('"'));
  // Without the cookie, or with a forged token, the form is refused.
  EXPECT_EQ(form_post("/consent/submit",
                      {{"txn_id", started.txn_id}, {"csrf_token", csrf}, {"action", "approve"}})
                .status,
            403);
  EXPECT_EQ(form_post("/consent/submit",
                      {{"txn_id", started.txn_id}, {"csrf_token", "forged"}, {"action", "approve"}},
                      {{"Cookie", started.cookie}})
                .status,
            403);
  // A callback for an authorization that was never approved in this browser is refused.
  EXPECT_EQ(call("GET", "/auth/callback?state=" + started.txn_id + "&code=x").status, 403);

  // A separate authorization for the denial keeps it independent of the refused submissions above.
  // The form is posted by hand because approve sends just the approving action.
  Started denied = start(client_id, s256_challenge(verifier_text_));
  page = call("GET", "/consent?txn_id=" + denied.txn_id);
  csrf = page.body.substr(page.body.find("name=\"csrf_token\" value=\"") + 25);
  csrf = csrf.substr(0, csrf.find('"'));
  web::Response r = form_post("/consent/submit",
                              {{"txn_id", denied.txn_id}, {"csrf_token", csrf}, {"action", "deny"}},
                              {{"Cookie", denied.cookie}});
  // A denial is still reported to the client by redirect, since its redirect URI was verified at
  // the start.
  EXPECT_EQ(param_of(r.header("location").value_or(""), "error"), "access_denied");
  EXPECT_NE(r.header("set-cookie").value_or("").find("Secure; HttpOnly; SameSite=Lax"),
            std::string::npos);
}

TEST_F(OAuthProviderTest, RefusedIdentityEndsTheAuthorization) {
  std::string client_id(public_client().at("client_id").as_string());
  // Must be set before the callback runs, which is where the upstream identity is judged. The
  // consent and upstream steps still succeed, so approve's own expectations hold and the refusal
  // shows up in the final redirect.
  verifier_->refusal = "Email domain not allowed. Please log in using allowlisted email.";
  std::string redirect = approve(start(client_id, s256_challenge(verifier_text_)));
  EXPECT_EQ(param_of(redirect, "error"), "access_denied");
  EXPECT_EQ(param_of(redirect, "error_description"), verifier_->refusal);
}

TEST_F(OAuthProviderTest, TokenRequestChecks) {
  // Registering without token_endpoint_auth_method gives a confidential client, whose answer
  // includes a secret.
  json::object confidential = register_client({{"redirect_uris", json::array{CLIENT_REDIRECT}}});
  std::string id(confidential.at("client_id").as_string());
  std::string secret(confidential.at("client_secret").as_string());
  // Obtains a new code on each call, because a code is spent by its first use and a reused one
  // would hide the fault under test. Overrides replace values of fields already in the form; a
  // name not in the form is ignored.
  auto exchange = [&](web::Params overrides, web::Headers headers = {}) {
    web::Params form{{"grant_type", "authorization_code"},
                     {"code", code_for(id, verifier_text_)},
                     {"redirect_uri", CLIENT_REDIRECT},
                     {"code_verifier", verifier_text_},
                     {"client_id", id},
                     {"client_secret", secret}};
    for (auto& [k, v] : overrides)
      for (auto& [fk, fv] : form)
        if (fk == k) fv = v;
    return form_post("/token", form, std::move(headers));
  };
  EXPECT_EQ(exchange({}).status, 200);
  // The header holds the id and secret joined by a colon, in Base64. The form fields stay in
  // place, so the credentials arrive both ways in this request.
  EXPECT_EQ(exchange({}, {{"Authorization", "Basic " + base64(id + ":" + secret)}}).status, 200);
  // A failed client authentication gives 401, whereas a wrong verifier or redirect URI below is a
  // fault of the grant and gives invalid_grant.
  EXPECT_EQ(exchange({{"client_secret", "wrong"}}).status, 401);
  EXPECT_EQ(json_of(exchange({{"code_verifier", random_token(40)}})).at("error").as_string(),
            "invalid_grant");
  EXPECT_EQ(
      json_of(exchange({{"redirect_uri", "http://127.0.0.1:9999/else"}})).at("error").as_string(),
      "invalid_grant");
}

TEST_F(OAuthProviderTest, RegistrationChecksRedirectUris) {
  struct Case {
    const char* uri;
    int status;
  };
  // Accepted are https, plain http on a loopback host and an application's own scheme. Plain http
  // elsewhere, a javascript URI, a fragment and a relative reference are refused.
  for (const Case& c : std::vector<Case>{{"https://app.example/cb", 201},
                                         {"http://localhost:3000/cb", 201},
                                         {"cursor://anysphere/callback", 201},
                                         {"http://app.example/cb", 400},
                                         {"javascript:alert(1)", 400},
                                         {"https://app.example/cb#frag", 400},
                                         {"/relative", 400}}) {
    json::object body{{"redirect_uris", json::array{c.uri}}};
    web::Response r =
        call("POST", "/register", {{"Content-Type", "application/json"}}, json::serialize(body));
    EXPECT_EQ(r.status, c.status) << c.uri << " " << r.body;
  }
  // A body that does not parse must end in a 400 answer, not in an exception escaping the handler.
  EXPECT_EQ(call("POST", "/register", {}, "not json").status, 400);
}

// An error text that names what the caller sent quotes a short start of it: a large input is
// never reflected back whole.
TEST_F(OAuthProviderTest, ErrorTextsQuoteLongInputShort) {
  // 60,000 characters against the 300 allowed below, so an error text that repeated the input
  // whole would miss the limit by far.
  const std::string long_text(60'000, 'a');
  // Returns the error_description of a registration that must fail. The failure message is itself
  // cut to 300 characters to keep the test log readable.
  auto registration_error = [&](json::object body) {
    web::Response r =
        call("POST", "/register", {{"Content-Type", "application/json"}}, json::serialize(body));
    EXPECT_EQ(r.status, 400) << r.body.substr(0, 300);
    return std::string(json_of(r).at("error_description").as_string());
  };
  struct Case {
    const char* what;
    std::string text;
    const char* starts;
    const char* ends;
  };
  // The texts are gathered while this array is being initialized: each entry performs its request
  // right there, before the loop makes any comparison.
  const Case cases[] = {
      {"redirect URI",
       registration_error({{"redirect_uris", json::array{"http://app.example/" + long_text}}}),
       "The redirect URI http://app.example/aaa",
       "... must use https unless it is on a loopback host"},
      {"auth method",
       registration_error({{"redirect_uris", json::array{CLIENT_REDIRECT}},
                           {"token_endpoint_auth_method", long_text}}),
       "Unsupported token_endpoint_auth_method: aaa", "aaa..."},
      {"scope at authorization",
       [&] {
         std::string client_id(public_client().at("client_id").as_string());
         web::Params query{
             {"client_id", client_id},          {"redirect_uri", CLIENT_REDIRECT},
             {"response_type", "code"},         {"code_challenge", s256_challenge(verifier_text_)},
             {"code_challenge_method", "S256"}, {"scope", long_text}};
         web::Response r = call("GET", "/authorize?" + web::encode_urlencoded(query));
         return param_of(r.header("location").value_or(""), "error_description");
       }(),
       "Scope not registered for this client: aaa", "aaa..."},
  };
  for (const Case& c : cases) {
    EXPECT_LE(c.text.size(), 300u) << c.what;
    // The prefix shows that the quote begins with what the caller sent, and the "..." in the
    // expected ending shows that it was cut.
    EXPECT_TRUE(c.text.starts_with(c.starts)) << c.what << ": " << c.text.substr(0, 300);
    EXPECT_TRUE(c.text.ends_with(c.ends)) << c.what << ": " << c.text.substr(0, 300);
  }
}

}  // namespace
