/*
 * Drives the GitHub connector through its HTTP routes against an in-process fake of GitHub and
 * checks what each side sees: the answer to the caller, the requests that reached the fake, and
 * the record left in the store. The fixture points URLs and settings at the fake, then builds and
 * serves the plugin. Linking tests chain its helpers: script the fake's replies, start an
 * authorization, then replay GitHub's redirect with the state from that URL. Credential tests call
 * the route object directly. The master key whitelist is an environment variable, so the fixture
 * clears it before and after each test.
 */
#include "kivo_server_plugins/github/plugin.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "kivo_server_plugins/auth/bearer.h"
#include "kivo_server_plugins/common/helper/integration.h"
#include "kivo_server_plugins/github/constant.h"
#include "kivo_server_plugins/handler/route_handler.h"
#include "platform/http_client/client.h"
#include "platform/http_client/encoding.h"
#include "platform/kivo_core/cache.h"
#include "platform/kivo_core/config.h"
#include "platform/kivo_core/exceptions.h"
#include "platform/kivo_core/integration.h"
#include "tests/support/common/plugin_test.h"
#include "tests/support/common/test_plugin.h"
#include "tests/support/fake_github/fake_github.h"

namespace kivo::github {
namespace {

namespace json = boost::json;
using kivo::test_support::TestHost;
using kivo::testing::FakeGithub;
using kivo::testing::json_reply;
using kivo_core::ThirdPartyIntegrationAuth;
using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr const char* CALLBACK_PATH = "/connectors/github/success-authorize-callback";
constexpr const char* CLIENT_ID = "Iv1.gh-client";
// Slash, plus and equals all change under form encoding, so a token exchange that sent the secret
// unencoded would not read back as this value.
constexpr const char* CLIENT_SECRET = "gh-secret/+=";
// Contains the value of CLIENT_ID; change both together or the scripted grant replies no longer
// match the path the plugin calls.
constexpr const char* GRANT_PATH = "/applications/Iv1.gh-client/grant";

// Yields decoded pairs in URL order, duplicates included, so comparing whole lists also checks
// order and the absence of extra parameters.
Pairs query_of(const std::string& url) {
  Pairs out;
  auto parsed = boost::urls::parse_uri_reference(url);
  for (const auto& p : parsed->params()) out.emplace_back(p.key, p.value);
  return out;
}
// First match wins. A missing key gives an empty string, the same as a key with an empty value.
std::string param(const std::string& url, const std::string& key) {
  for (auto& [k, v] : query_of(url))
    if (k == key) return v;
  return {};
}

class GithubPluginTest : public kivo::test_support::PluginTest {
 protected:
  // URLs and settings go in before the plugin is built, and the plugin before it is served. A
  // later change to a setting may not reach a plugin that already exists, which is why the
  // missing-token check builds a second one.
  GithubPluginTest() : PluginTest(true) {
    ::unsetenv("KIVO_WHITELISTED_KEYS");
    set_github_urls(fake_.base_url(), fake_.graphql_url());
    config_->set("GITHUB_WEB_URL", fake_.base_url());
    config_->set("GITHUB_CLIENT_ID", CLIENT_ID);
    config_->set("GITHUB_CLIENT_SECRET", CLIENT_SECRET);
    config_->set("GITHUB_API_KEY", "app-token");
    config_->set("KIVO_API_URL", base_url_);
    plugin_ = std::make_unique<GithubApiPlugin>(bundle());
    serve(*plugin_, kivo::test_support::Serving::HOST);
  }
  // The whitelist and the GitHub URLs live outside the fixture, so they are put back to their
  // defaults here; otherwise the next test in the process would inherit this fake's address.
  ~GithubPluginTest() override {
    ::unsetenv("KIVO_WHITELISTED_KEYS");
    set_github_urls(DEFAULT_GITHUB_API_URL, std::string(DEFAULT_GITHUB_API_URL) + "/graphql");
  }

  // A null caller stands for the host's default one, because a default argument cannot name a
  // non-static member.
  http::Response call(const std::string& method, const std::string& path,
                      const std::string& body = {}, const TestHost::Caller* caller = nullptr,
                      http::Headers extra = {}) {
    return send(method, path, body, caller ? caller : &host_.caller, std::move(extra));
  }
  // Uses EXPECT because ASSERT macros need a function returning void. On another status the test
  // is marked failed, but parsing still goes on.
  json::value data(const http::Response& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body).at("data");
  }
  // First half of linking: returns the consent page URL, whose redirect_uri and state consent()
  // needs. Each call starts a fresh authorization.
  std::string authorize(const std::string& callback_url = "https://app.example/linked") {
    const auto answer = call(
        "POST", "/api/github/integrations",
        json::serialize(json::object{{"auth_type", "oauth2"}, {"callback_url", callback_url}}));
    return std::string(data(answer).at("url").as_string());
  }
  // GitHub's redirect back from its consent page.
  http::Response consent(const std::string& authorization_url, Pairs extra) {
    // Target and state are taken from the authorization URL rather than from constants, so the
    // callback is reached just where the plugin told GitHub to send the browser.
    boost::urls::url target(param(authorization_url, "redirect_uri"));
    target.params().append({"state", param(authorization_url, "state")});
    for (auto& [k, v] : extra) target.params().append({k, v});
    return call("GET", std::string(target.buffer()));
  }
  // Scripts both answers a successful link needs, token exchange then user lookup. Clearing first
  // drops earlier requests, so a test can count from zero.
  void github_links(const std::string& token, const std::string& login,
                    const std::string& scope = "repo,project") {
    fake_.clear();
    fake_.reply(
        "POST", "/login/oauth/access_token",
        json_reply(200, {{"access_token", token}, {"scope", scope}, {"token_type", "bearer"}}));
    fake_.reply("GET", "/user", json_reply(200, {{"login", login}, {"id", 1}}));
  }
  std::size_t requests_to(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : fake_.requests()) n += r.path == path;
    return n;
  }
  std::optional<ThirdPartyIntegrationAuth> stored(const std::string& user_identifier) {
    return stored_record("github", user_identifier);
  }

  // Declared before the plugin so that it is destroyed after it: the fake outlives the object that
  // sends requests to it.
  FakeGithub fake_;
  std::unique_ptr<GithubApiPlugin> plugin_;
};

// Follows one link from start to finish, then reuses the account and the state to check what a
// repeat does. The callback URL has a query of its own on purpose.
TEST_F(GithubPluginTest, LinkingExchangesTheCodeAsAFormLooksUpTheLoginAndStoresTheToken) {
  const std::string url = authorize("https://app.example/linked?x=1");
  const std::string redirect_uri = base_url_ + CALLBACK_PATH;
  // Form encoding: colons and slashes of the redirect URI and scopes, "=" of the state.
  const std::string prefix =
      fake_.base_url() + "/login/oauth/authorize?client_id=Iv1.gh-client&redirect_uri=" +
      kivo::http::url_encode(redirect_uri) + "&scope=repo+project+read%3Auser+read%3Aorg&state=";
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  // Values are blanked so that one comparison fixes the names, their order and their number; the
  // random state could not be compared.
  Pairs keys;
  for (const auto& [k, v] : query_of(url)) keys.emplace_back(k, "");
  EXPECT_EQ(keys, (Pairs{{"client_id", ""}, {"redirect_uri", ""}, {"scope", ""}, {"state", ""}}));
  EXPECT_EQ(param(url, "scope"), "repo project read:user read:org");
  const std::string state = param(url, "state");
  // URL-safe base64 alphabet plus padding, so neither "+" nor "/" may occur in the state.
  EXPECT_EQ(
      state.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_="),
      std::string::npos);
  // The decoded text is kept as it is because the cache key below is built from those exact bytes;
  // parsing and serializing again might change them.
  const std::string state_json = kivo::common::helper::urlsafe_b64decode(state);
  const json::object args = json::parse(state_json).as_object();
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args.at("client_id"), json::value(host_.caller.client_id));
  EXPECT_EQ(args.at("user_id"), json::value(host_.caller.user_id));
  EXPECT_TRUE(args.at("state_code").is_string());
  // The callback URL waits in the cache under the state and is not part of the state itself, which
  // holds just the three fields checked above.
  EXPECT_EQ(host_.cache->get("github-cache-state-" + state_json), "https://app.example/linked?x=1");

  github_links("gho_token1", "octo-cat");
  const auto back = consent(url, {{"code", "code-1"}});
  ASSERT_EQ(back.status, 307) << back.body;
  const auto location = back.header("Location").value_or("");
  // The callback URL already contains "?x=1", so the identifier has to be joined with "&"; a
  // second "?" would spoil the caller's own parameter.
  EXPECT_TRUE(location.starts_with("https://app.example/linked?x=1&")) << location;
  EXPECT_EQ(param(location, "user_identifier"), "octo-cat");

  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& exchange = requests[0];
  EXPECT_EQ(exchange.method, "POST");
  // Client secret and code belong in the form body, never in the URL.
  EXPECT_EQ(exchange.raw_query, "");
  EXPECT_EQ(exchange.header("Accept"), "application/json");
  EXPECT_EQ(kivo::testing::oauth_form(exchange.body), (Pairs{{"client_id", CLIENT_ID},
                                                             {"client_secret", CLIENT_SECRET},
                                                             {"code", "code-1"},
                                                             {"redirect_uri", redirect_uri}}));
  const auto& user = requests[1];
  EXPECT_EQ(user.method + " " + user.path, "GET /user");
  EXPECT_EQ(user.header("Authorization"), "Bearer gho_token1");
  EXPECT_EQ(user.header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(user.header("X-GitHub-Api-Version"), "2022-11-28");

  const auto record = stored("octo-cat");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->auth_string, "gho_token1");
  // The fake answered "repo,project", which is split at the comma into two scopes.
  EXPECT_EQ(record->auth_scopes, (std::vector<std::string>{"repo", "project"}));

  // A used state is refused before GitHub is asked.
  fake_.clear();
  // Reuses the first URL, whose state was spent by the successful callback. The answer is a plain
  // 400, not a redirect with an error parameter.
  EXPECT_EQ(consent(url, {{"code", "code-2"}}).status, 400);
  EXPECT_TRUE(fake_.requests().empty());

  // The same account again: nothing changes, the caller hears of a duplicate.
  github_links("gho_token2", "octo-cat", "");
  // Needs a new authorize() since the old state is spent. The exchange does yield gho_token2, yet
  // the stored gho_token1 has to survive.
  const auto again = consent(authorize(), {{"code", "code-3"}});
  ASSERT_EQ(again.status, 302) << again.body;
  EXPECT_EQ(param(again.header("Location").value_or(""), "error"), "duplicate_user_error");
  EXPECT_EQ(stored("octo-cat")->auth_string, "gho_token1");

  // An empty scope is stored as one empty text.
  github_links("gho_token3", "hubot", "");
  ASSERT_EQ(consent(authorize(), {{"code", "code-4"}}).status, 307);
  EXPECT_EQ(stored("hubot")->auth_scopes, (std::vector<std::string>{""}));
}

TEST_F(GithubPluginTest, FailedCallbacksStoreNothingAndNameTheError) {
  // An empty token or user reply means that endpoint is not scripted for the case; query is what
  // GitHub adds to the redirect besides the state.
  const struct {
    const char* name;
    kivo::testing::GithubReply token;
    kivo::testing::GithubReply user;
    Pairs query;
    const char* error;
  } cases[] = {
      {"code refused (GitHub answers 200)",
       json_reply(200, {{"error", "bad_verification_code"}}),
       {},
       {{"code", "c"}},
       "integration_error"},
      {"token endpoint fails",
       json_reply(500, {{"message", "boom"}}),
       {},
       {{"code", "c"}},
       "integration_error"},
      {"user lookup refused",
       json_reply(200, {{"access_token", "t"}, {"scope", "repo"}}),
       json_reply(401, {{"message", "Bad credentials"}}),
       {{"code", "c"}},
       "integration_error"},
      {"user without login",
       json_reply(200, {{"access_token", "t"}, {"scope", "repo"}}),
       json_reply(200, {{"id", 3}}),
       {{"code", "c"}},
       "integration_error"},
      {"user denied", {}, {}, {{"error", "access_denied"}}, "cancelled_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.clear();
    if (c.token.status) fake_.reply("POST", "/login/oauth/access_token", c.token);
    // Judged by the body while the token reply is judged by its status; a user reply given without
    // a body would be left out.
    if (!c.user.body.empty()) fake_.reply("GET", "/user", c.user);
    const auto back = consent(authorize(), c.query);
    ASSERT_EQ(back.status, 302) << back.body;
    const auto location = back.header("Location").value_or("");
    EXPECT_EQ(param(location, "error"), c.error);
    // The redirect passes through the user's browser, so the secret used in the exchange must not
    // show up in it.
    EXPECT_EQ(location.find(CLIENT_SECRET), std::string::npos);
  }
  // One check after the loop covers all cases, as they share the same caller and nothing removes
  // records in between.
  EXPECT_FALSE(host_.store.third_party_integration_service->has_integration(
      host_.caller.client_id, host_.caller.user_id, "github"));
}

TEST_F(GithubPluginTest, CredentialsOfARequest) {
  using kivo::auth::BearerTokenAuthentication;
  // Resolves credentials without HTTP, so exceptions arrive here as thrown instead of as a status.
  auto token_of = [&](const ExposedDefaultHeaders& headers) {
    return plugin_->routes->_get_auth_scheme(headers)->get_token();
  };
  ExposedDefaultHeaders headers;
  headers.x_api_key = host_.caller.api_key;
  headers.authorization = "Bearer " + host_.caller.token;

  // No whitelist: no key is a master key, an empty one neither.
  ExposedDefaultHeaders empty;
  EXPECT_THROW(token_of(empty), kivo_core::InvalidClientException);

  // Caught by hand because status and text both matter. "None" in the message stands for the
  // integration header that was not set.
  try {
    token_of(headers);
    ADD_FAILURE() << "no integration, yet credentials";
  } catch (const kivo_core::KivoException& e) {
    EXPECT_EQ(e.status_code(), 404);
    EXPECT_EQ(
        e.message(),
        "Integration does not exist: No None account found on github. Please integrate first.");
  }
  // The first record stored becomes the default, so without an integration header octo-cat is
  // chosen, not hubot.
  store_record("github", "octo-cat", " gho_stored ", {"repo"});
  store_record("github", "hubot", "gho_hubot", {"repo"});
  EXPECT_EQ(token_of(headers), " gho_stored ");  // the default one, verbatim
  headers.x_kivo_integration = "hubot";
  EXPECT_EQ(token_of(headers), "gho_hubot");
  headers.x_kivo_integration = "nobody";
  try {
    token_of(headers);
    ADD_FAILURE() << "unknown integration, yet credentials";
  } catch (const kivo_core::KivoException& e) {
    EXPECT_EQ(
        e.message(),
        "Integration does not exist: No nobody account found on github. Please integrate first.");
  }
  // Still names the unknown "nobody", yet the error is about authorization: the header's scheme is
  // checked before any integration is looked up.
  ExposedDefaultHeaders basic = headers;
  basic.authorization = "Basic abc";
  EXPECT_THROW(token_of(basic), kivo_core::UnauthorizedException);

  // Master keys: trimmed entries, exact case; no other header is read.
  ::setenv("KIVO_WHITELISTED_KEYS", " other , master-1,", 1);
  ExposedDefaultHeaders master;
  // Names a linked account whose token is gho_hubot; getting app-token instead shows that a master
  // key bypasses stored integrations.
  master.x_kivo_integration = "hubot";
  for (const char* key : {"master-1", "other"}) {
    master.x_api_key = key;
    EXPECT_EQ(token_of(master), "app-token") << key;
  }
  master.x_api_key = "Master-1";
  EXPECT_THROW(token_of(master), kivo_core::InvalidClientException);
  master.x_api_key = "master-1";
  plugin_->with_authentication_scheme(std::make_shared<BearerTokenAuthentication>("replaced"));
  EXPECT_EQ(token_of(master), "replaced");

  // Without GITHUB_API_KEY a master key is refused naming the setting; no empty token is sent.
  config_->set("GITHUB_API_KEY", "");
  GithubApiPlugin without_key(bundle());
  try {
    // The refusal comes while the scheme is chosen, before a token is requested from it.
    without_key.routes->_get_auth_scheme(master);
    ADD_FAILURE() << "an empty token";
  } catch (const kivo_core::KivoException& e) {
    EXPECT_NE(e.message().find("GITHUB_API_KEY"), std::string::npos) << e.message();
  }
}

// The local record goes only once GitHub no longer holds the grant. 204 and 404 both mean that; on
// 401 or 500 the record stays so that removal can be tried again.
TEST_F(GithubPluginTest, RemovalRevokesTheGrantFirst) {
  const struct {
    const char* name;
    int status;
    bool removed;
  } cases[] = {{"revoked", 204, true},
               {"unknown to GitHub", 404, true},
               {"refused", 401, false},
               {"GitHub fails", 500, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.clear();
    store_record("github", "octo-cat", "gho_1", {"repo"});
    fake_.reply("DELETE", GRANT_PATH, {c.status, c.status == 204 ? "" : R"({"message":"x"})", {}});
    // A refused revocation still answers HTTP 200, which data() expects; the outcome is in the
    // success field.
    const auto answer = data(call("DELETE", "/api/github/integrations/octo-cat"));
    EXPECT_EQ(answer.at("success"), c.removed) << answer;
    EXPECT_EQ(stored("octo-cat").has_value(), !c.removed);
    const auto requests = fake_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].json(), json::parse(R"({"access_token": "gho_1"})"));
    // Clears the record that was kept, so the next case stores the same account afresh.
    if (!c.removed)
      host_.store.third_party_integration_service->delete_integration(
          host_.caller.client_id, host_.caller.user_id, "github", "octo-cat");
  }
  fake_.clear();
  EXPECT_EQ(
      data(call("DELETE", "/api/github/integrations/nobody")).at("error"),
      "Integration does not exist: No nobody account found on github. Please integrate first.");
  // An account that is not stored is turned down locally, without a call to GitHub.
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(GithubPluginTest, AdminRevocationKeepsWhatGithubRefusedToRevoke) {
  const auto path = "/api/github/admin/revoke_integrations";
  const auto refused = call("POST", path);
  EXPECT_EQ(refused.status, 401);
  EXPECT_NE(refused.body.find("you are not allowed to access this endpoint"), std::string::npos);

  ::setenv("KIVO_WHITELISTED_KEYS", "master-1", 1);
  // Carries just the whitelisted key, no client or user, so the route cannot depend on a caller's
  // own integrations.
  TestHost::Caller master{"master-1", "", "", ""};
  EXPECT_EQ(data(call("POST", path, {}, &master)),
            json::parse(R"({"result": "no integrations found"})"));

  // A second client owns one of the three records, so revocation has to reach across clients.
  const auto other = host_.add_caller("client-b", false);
  store_record("github", "a", "gho_a");
  store_record("github", "b", "gho_b");
  host_.store.third_party_integration_service->create_integration(
      {std::nullopt, other.client_id, other.user_id, "github", "c", "gho_c", {}});
  // Replies are used up in request order: a gets 404 and counts as revoked, b gets 500 and is
  // kept, c gets 204. Placing the failure in the middle shows that the run carries on after it.
  fake_.reply("DELETE", GRANT_PATH, {404, R"({"message":"Not Found"})", {}});
  fake_.reply("DELETE", GRANT_PATH, {500, R"({"message":"boom"})", {}});
  fake_.reply("DELETE", GRANT_PATH, {204, "", {}});
  const auto partly = call("POST", path, {}, &master);
  EXPECT_EQ(partly.status, 502);
  EXPECT_NE(partly.body.find("Failed to revoke 1 of 3 GitHub integrations; they were kept"),
            std::string::npos)
      << partly.body;
  const auto left =
      host_.store.third_party_integration_service->get_integrations_by_connector("github");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].user_identifier, "b");
  // It became the caller's default.
  EXPECT_EQ(host_.store.third_party_integration_service
                ->get_specific_or_default_integration(host_.caller.client_id, host_.caller.user_id,
                                                      "github", std::nullopt)
                ->user_identifier,
            "b");

  // The second run finds just b left and revokes it, so the result turns to ok.
  EXPECT_EQ(data(call("POST", path, {}, &master)), json::parse(R"({"result": "ok"})"));
  EXPECT_TRUE(
      host_.store.third_party_integration_service->get_integrations_by_connector("github").empty());
  std::vector<std::string> tokens;
  for (const auto& r : fake_.requests())
    tokens.emplace_back(r.json().at("access_token").as_string());
  // Requests pile up over both runs because the fake is not cleared: a, b, c from the first, then
  // b alone.
  EXPECT_EQ(tokens, (std::vector<std::string>{"gho_a", "gho_b", "gho_c", "gho_b"}));
}

TEST_F(GithubPluginTest, RoutesComeAfterTheManagementRoutesAndAdminIsHttpOnly) {
  const auto routes = plugin_->context.router->get_routes();
  // Stops the test here on an empty list, since front() and back() need at least one element.
  ASSERT_FALSE(routes.empty());
  EXPECT_EQ(routes.front().path, "/integrations");
  EXPECT_EQ(routes.back().path, "/admin/revoke_integrations");
  // The marker keeps this administrative route out of the MCP tools while it stays reachable over
  // HTTP.
  EXPECT_TRUE(routes.back().handler->marker(kivo::handler::MARKER_EXCLUDE_FROM_MCP));

  const auto custom = call("POST", "/api/github/integrations",
                           R"({"auth_type": "custom", "configuration": {}})", nullptr);
  EXPECT_NE(custom.body.find("Custom configuration not supported by this plugin"),
            std::string::npos)
      << custom.body;
}

}  // namespace
}  // namespace kivo::github
