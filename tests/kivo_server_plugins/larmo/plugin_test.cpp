/*
 * Drives the Larmo plugin over HTTP, with a fake Larmo server behind it, through account linking,
 * user info, token refresh and the management of stored integrations. A linking test first calls
 * authorize() for the consent URL and then consent(), which reads the state and redirect address
 * out of that URL and plays the browser's return. Other tests skip this and place a record with
 * store(). Results are checked from three sides: the HTTP answer, the record in the host's store
 * and the log of requests the fake received. That log grows during a test, so counts are either
 * totals since its start or differences from an earlier reading.
 */
#include "kivo_server_plugins/larmo/plugin.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "kivo_server_plugins/auth/bearer.h"
#include "kivo_server_plugins/handler/auth/api_key.h"
#include "kivo_server_plugins/handler/fastapi.h"
#include "platform/http_client/client.h"
#include "platform/kivo_core/config.h"
#include "platform/kivo_core/error_mapping.h"
#include "platform/kivo_core/exceptions.h"
#include "platform/kivo_core/integration.h"
#include "platform/web/server.h"
#include "tests/support/common/plugin_test.h"
#include "tests/support/common/test_plugin.h"
#include "tests/support/fake_larmo/fake_larmo.h"

namespace kivo::larmo {
namespace {

namespace json = boost::json;
using kivo::test_support::TestHost;
using kivo::testing::FakeLarmo;
using kivo_core::ThirdPartyIntegrationAuth;

constexpr const char* CALLBACK_PATH = "/connectors/larmo/success-authorize-callback";
constexpr const char* ACCOUNT = "ana@example.com";
// The identifier of a linked account is its email, an underscore and the tenant, so one email can
// be linked once for each tenant.
constexpr const char* IDENTIFIER = "ana@example.com_acme";

// Returns the decoded parameters as a list, not a map, because the linking test also checks the
// order of the keys.
std::vector<std::pair<std::string, std::string>> query_of(const std::string& url) {
  std::vector<std::pair<std::string, std::string>> out;
  auto parsed = boost::urls::parse_uri_reference(url);
  for (const auto& p : parsed->params()) out.emplace_back(p.key, p.value);
  return out;
}
// Returns the first value for the key. A missing key gives an empty string, so this cannot tell an
// absent parameter from an empty one.
std::string param(const std::string& url, const std::string& key) {
  for (auto& [k, v] : query_of(url)) {
    if (k == key) return v;
  }
  return {};
}

class LarmoPluginTest : public kivo::test_support::PluginTest {
 protected:
  LarmoPluginTest() : PluginTest(true) {
    // Both Larmo addresses point at the fake server, and the settings are filled in before the
    // plugin is constructed, so a value it reads at that moment is already there.
    config_->set("LARMO_AUTHORIZATION_URL", fake_.root_url() + "/oauth2/authorize");
    config_->set("LARMO_BASE_URL", fake_.root_url());
    config_->set("LARMO_CLIENT_ID", FakeLarmo::CLIENT_ID);
    config_->set("LARMO_CLIENT_SECRET", FakeLarmo::CLIENT_SECRET);
    config_->set("KIVO_API_URL", base_url_);
    plugin_ = std::make_unique<LarmoPlugin>(bundle());
    serve(*plugin_, kivo::test_support::Serving::HOST);
    ::unsetenv("KIVO_WHITELISTED_KEYS");
  }
  // The environment belongs to the whole process, so a key list left behind by one test would
  // reach the tests that run after it.
  ~LarmoPluginTest() override { ::unsetenv("KIVO_WHITELISTED_KEYS"); }

  // A null caller stands for the host's default caller; a test passes its own to act as another
  // client or with a master key.
  http::Response call(const std::string& method, const std::string& path,
                      const std::string& body = {}, const TestHost::Caller* caller = nullptr,
                      http::Headers extra = {}) {
    return send(method, path, body, caller ? caller : &host_.caller, std::move(extra));
  }
  // Unwraps the "data" member of a successful answer. The check is EXPECT because ASSERT cannot be
  // used in a function that returns a value; after a wrong status the parsing still runs and may
  // throw, which also fails the test.
  json::value data(const http::Response& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body).at("data");
  }
  // Starts a link and returns the consent page's URL, whose query holds the state and redirect_uri
  // that consent() needs.
  std::string authorize(const std::string& callback_url = "https://app.example/linked") {
    const auto answer = call(
        "POST", "/api/larmo/integrations",
        json::serialize(json::object{{"auth_type", "oauth2"}, {"callback_url", callback_url}}));
    return std::string(data(answer).at("url").as_string());
  }
  // The browser's return from Larmo's consent page; `tenant` nullptr sends none.
  http::Response consent(const std::string& authorization_url, const std::string& code,
                         const char* tenant = "acme") {
    const std::string redirect_uri = param(authorization_url, "redirect_uri");
    // The code has to be known to the fake before the callback is called, because the plugin
    // exchanges it while handling that request.
    fake_.add_authorization_code(code, redirect_uri, tenant ? tenant : "", ACCOUNT);
    boost::urls::url target(redirect_uri);
    target.params().append({"state", param(authorization_url, "state")});
    target.params().append({"code", code});
    // An empty tenant still adds the parameter without a value, which is a different case from
    // leaving it out; FailedCallbacksStoreNothing uses both.
    if (tenant) target.params().append({"tenant", tenant});
    return call("GET", std::string(target.buffer()));
  }
  std::optional<ThirdPartyIntegrationAuth> stored(const std::string& user_identifier = IDENTIFIER) {
    return stored_record("larmo", user_identifier);
  }
  // Puts a record in place without the linking flow. Its scopes are just "all", so a test can
  // notice when a refresh replaces them.
  ThirdPartyIntegrationAuth store(const std::string& auth_string,
                                  const std::string& user_identifier = IDENTIFIER) {
    return store_record("larmo", user_identifier, auth_string, {"all"});
  }
  // Stored tokens that Larmo accepts, for `tenant`.
  std::string live_tokens(const std::string& tenant = "acme", const std::string& email = ACCOUNT) {
    const std::string refresh = "rt-" + email + "-" + tenant;
    fake_.add_refresh_token(refresh, tenant, email);
    return json::serialize(json::object{{"access_token", fake_.issue_access_token(tenant, email)},
                                        {"refresh_token", refresh},
                                        {"tenant", tenant}});
  }

  FakeLarmo fake_;
  std::unique_ptr<LarmoPlugin> plugin_;
};

TEST_F(LarmoPluginTest, LinkingExchangesTheCodeStoresTheTenantAccountAndRedirectsToTheCaller) {
  const std::string url = authorize("https://app.example/linked?x=1");
  const std::string redirect_uri = base_url_ + CALLBACK_PATH;
  // The compared prefix stops right before the port, which is not a fixed number; the whole
  // redirect address is compared in decoded form further down.
  ASSERT_TRUE(url.starts_with(fake_.root_url() +
                              "/oauth2/authorize?response_type=code&client_id=larmo-client"
                              "&redirect_uri=http%3A%2F%2F127.0.0.1%3A"))
      << url;
  std::vector<std::string> keys;
  for (const auto& [k, v] : query_of(url)) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"response_type", "client_id", "redirect_uri", "scope",
                                            "state"}));
  EXPECT_EQ(param(url, "redirect_uri"), redirect_uri);
  EXPECT_EQ(param(url, "scope"), "all");

  const auto back = consent(url, "code-1");
  ASSERT_EQ(back.status, 307) << back.body;
  const auto location = back.header("Location").value_or("");
  // The caller's own query survives: the result is appended after x=1 with an ampersand instead of
  // starting a second query.
  EXPECT_TRUE(location.starts_with("https://app.example/linked?x=1&")) << location;
  EXPECT_EQ(param(location, "user_identifier"), IDENTIFIER);

  const auto exchange = fake_.requests_to("/oauth/token");
  ASSERT_EQ(exchange.size(), 1u);
  EXPECT_EQ(exchange[0].header("Tenant"), "acme");
  // The tenant travels as a header, so the form holds these three fields and nothing else.
  EXPECT_EQ(exchange[0].form(), (web::Params{{"grant_type", "authorization_code"},
                                             {"code", "code-1"},
                                             {"redirect_uri", redirect_uri}}));
  const auto me = fake_.requests_to("/v1/users/me");
  ASSERT_EQ(me.size(), 1u);
  EXPECT_EQ(me[0].header("Tenant"), "acme");

  const auto record = stored();
  ASSERT_TRUE(record);
  // The authorization request asked for "all" alone; the stored scopes are those the token answer
  // granted.
  EXPECT_EQ(record->auth_scopes, (std::vector<std::string>{"all", "profile"}));
  const auto tokens = json::parse(record->auth_string).as_object();
  keys.clear();
  for (const auto& [k, v] : tokens) keys.emplace_back(k);
  // These are the members of the token answer with the callback's tenant added at the end. Later
  // calls depend on it, since it supplies their Tenant header.
  EXPECT_EQ(keys, (std::vector<std::string>{"access_token", "refresh_token", "token_type",
                                            "expires_in", "scope", "tenant"}));
  // The profile that names the account was fetched with the same access token that ended up in the
  // record.
  EXPECT_EQ(me[0].header("Authorization"),
            "Bearer " + std::string(tokens.at("access_token").as_string()));

  // /userinfo answers for the linked account.
  const auto info = data(call("POST", "/api/larmo/userinfo"));
  EXPECT_EQ(info, json::parse(R"({"id": "u-1", "email": "ana@example.com", "username": "someone",
                                  "employee": null, "roles": []})"));

  // The same account and tenant again: the host refuses, the caller hears of a duplicate.
  const auto again = consent(authorize(), "code-2");
  // A fresh state and code do not help when the identifier already exists. The failure is a 302 to
  // the caller's address with an error parameter, where success is a 307, and the first record
  // keeps its tokens.
  ASSERT_EQ(again.status, 302) << again.body;
  EXPECT_EQ(param(again.header("Location").value_or(""), "error"), "duplicate_user_error");
  EXPECT_EQ(stored()->auth_string, record->auth_string);
  // A used state cannot come back.
  EXPECT_EQ(consent(url, "code-3").status, 400);
}

TEST_F(LarmoPluginTest, FailedCallbacksStoreNothing) {
  const struct {
    const char* name;
    const char* tenant;
    bool bad_code;
    // Number of token requests the case may cause. Without a usable tenant the callback stops
    // before contacting Larmo; a refused code costs one request.
    std::size_t token_requests;
  } cases[] = {
      {"no tenant", nullptr, false, 0},
      {"empty tenant", "", false, 0},
      {"code refused", "acme", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = authorize();
    // The fake's log is kept across the loop, so each case compares against the count at its own
    // start.
    const auto before = fake_.requests_to("/oauth/token").size();
    http::Response back;
    // The callback is put together by hand here because consent() would register the code with the
    // fake and so make it valid.
    if (c.bad_code) {
      boost::urls::url target(param(url, "redirect_uri"));
      target.params().append({"state", param(url, "state")});
      target.params().append({"code", "unknown"});
      target.params().append({"tenant", "acme"});
      back = call("GET", std::string(target.buffer()));
    } else {
      back = consent(url, "c", c.tenant);
    }
    ASSERT_EQ(back.status, 302) << back.body;
    EXPECT_EQ(param(back.header("Location").value_or(""), "error"), "integration_error");
    EXPECT_EQ(fake_.requests_to("/oauth/token").size(), before + c.token_requests);
    EXPECT_TRUE(fake_.requests_to("/v1/users/me").empty());
  }
  EXPECT_FALSE(host_.store.third_party_integration_service->has_integration(
      host_.caller.client_id, host_.caller.user_id, "larmo"));
}

TEST_F(LarmoPluginTest, ATokenAnswerWithItsOwnTenantAndSpacedScopesIsStoredWithTheCallbacksTenant) {
  fake_.set_extra_token_members({{"tenant", "elsewhere"}, {"scope", "all, read"}});
  ASSERT_EQ(consent(authorize(), "code-1").status, 307);
  const auto record = stored();
  ASSERT_TRUE(record);
  // The token answer's own tenant, "elsewhere", is overwritten, because the account was linked
  // under the tenant named in the callback.
  EXPECT_EQ(json::parse(record->auth_string).at("tenant"), "acme");
  // The scope text is split at the comma and the pieces are not trimmed, so "all, read" gives
  // "all" and " read" with its leading blank.
  EXPECT_EQ(record->auth_scopes, (std::vector<std::string>{"all", " read"}));
}

TEST_F(LarmoPluginTest, UserinfoUsesTheSelectedIntegrationAndRefreshesARefusedToken) {
  const auto none = call("POST", "/api/larmo/userinfo");
  EXPECT_EQ(none.status, 404);
  // With no x-kivo-integration header there is no identifier to show, and the message prints None
  // in its place.
  EXPECT_EQ(json::parse(none.body).at("detail"),
            "Integration does not exist: No None account found on larmo. Please integrate first.");
  EXPECT_TRUE(fake_.requests().empty());

  // Default integration: its access token is refused, refreshed once and the call repeated.
  fake_.add_refresh_token("rt-a", "acme", ACCOUNT);
  // The fake never issued "dead", so the first call is refused, while rt-a is registered above and
  // can be exchanged.
  store(R"({"access_token": "dead", "refresh_token": "rt-a", "tenant": "acme"})");
  fake_.set_user(
      ACCOUNT, json::parse(R"({"id": "u", "email": "ana@example.com", "username": "ana", "extra": 1,
      "employee": {"id": "e", "name": "Ana"}, "roles": [{"id": "r", "name": "admin", "active": false}]})")
                   .as_object());
  // The answer holds only the known members: "extra" from the fake's user is dropped, and the
  // nested employee and role objects are kept.
  EXPECT_EQ(data(call("POST", "/api/larmo/userinfo")),
            json::parse(R"({"id": "u", "email": "ana@example.com", "username": "ana",
                            "employee": {"id": "e", "name": "Ana"}, "roles": [{"id": "r", "name": "admin", "active": false}]})"));
  EXPECT_EQ(fake_.requests_to("/oauth/token").size(), 1u);
  // The new access token is also written back to the store, so the next call does not begin with
  // the refused one again.
  EXPECT_NE(json::parse(stored()->auth_string).at("access_token"), "dead");

  // x-kivo-integration names another one, of another tenant.
  store(live_tokens("beta", "bo@example.com"), "bo@example.com_beta");
  const auto named = data(call("POST", "/api/larmo/userinfo", {}, nullptr,
                               {{"x-kivo-integration", "bo@example.com_beta"}}));
  EXPECT_EQ(named.at("email"), "bo@example.com");
  // The tenant header follows the selected record: its stored tokens say beta, whereas the default
  // integration belongs to acme.
  EXPECT_EQ(fake_.requests().back().header("Tenant"), "beta");
  const auto unknown =
      call("POST", "/api/larmo/userinfo", {}, nullptr, {{"x-kivo-integration", "zed_acme"}});
  EXPECT_EQ(
      json::parse(unknown.body).at("detail"),
      "Integration does not exist: No zed_acme account found on larmo. Please integrate first.");

  // A Larmo answer without roles fails the request; nothing of it is answered.
  fake_.set_user(
      ACCOUNT,
      json::parse(R"({"id": "u", "email": "ana@example.com", "username": "ana"})").as_object());
  const auto bad = call("POST", "/api/larmo/userinfo");
  EXPECT_EQ(bad.status, 502) << bad.body;
  EXPECT_EQ(bad.body.find("ana@example.com"), std::string::npos);
}

TEST_F(LarmoPluginTest, MasterKeysGetTheLatestDefaultScheme) {
  ::setenv("KIVO_WHITELISTED_KEYS", " other , master-1,", 1);
  TestHost::Caller master{"master-1", "", "", ""};
  // Being on the key list is not enough: until a default scheme has been registered, a master key
  // is answered with 403. The match also shows that the list's entries are trimmed, as " master-1"
  // has a leading blank there.
  const auto refused = call("POST", "/api/larmo/userinfo", {}, &master);
  EXPECT_EQ(refused.status, 403);
  EXPECT_NE(refused.body.find("Master keys are not supported here"), std::string::npos)
      << refused.body;
  // Each registration replaces the one before, so the second round has to answer for the second
  // account and not for the first.
  for (const char* account : {"admin@example.com", "second@example.com"}) {
    plugin_->with_authentication_scheme(std::make_shared<kivo::auth::BearerTokenAuthentication>(
        fake_.issue_access_token("", account)));
    EXPECT_EQ(data(call("POST", "/api/larmo/userinfo", {}, &master)).at("email"), account);
  }
  EXPECT_EQ(fake_.requests().back().header("Content-Type"), "application/json");
  // A master key with a leading blank is not one (HTTP trims header values, so ask the router).
  ExposedDefaultHeaders blank;
  blank.x_api_key = " other";
  // Only the list is trimmed, not the key that is presented: the entry " other " matches "other"
  // but not " other".
  EXPECT_THROW(plugin_->routes->_get_auth_scheme(blank), kivo_core::InvalidClientException);
  blank.x_api_key = "other";
  EXPECT_TRUE(std::dynamic_pointer_cast<const auth::DefaultSchemeCredentials>(
      plugin_->routes->_get_auth_scheme(blank)));
}

TEST_F(LarmoPluginTest, ReadingAnIntegrationRefreshesItEveryTime) {
  store(live_tokens());
  const auto answer = data(call("GET", std::string("/api/larmo/integrations/") + IDENTIFIER));
  EXPECT_EQ(answer.at("user_identifier"), IDENTIFIER);
  // The stored access token was still valid, so this one token request comes from the read itself
  // and not from a refused call.
  EXPECT_EQ(fake_.requests_to("/oauth/token").size(), 1u);
  EXPECT_EQ(json::value(stored()->auth_string), answer.at("auth_string"));
  EXPECT_EQ(json::parse(answer.at("auth_string").as_string()).at("tenant"), "acme");
  // The record was stored with "all" alone; the refresh brought in the scopes of the new token
  // answer.
  EXPECT_EQ(answer.at("auth_scopes"), json::parse(R"(["all", "profile"])"));

  // An answer without an access token: the record comes back as it was read.
  const std::string before = stored()->auth_string;
  // Registering the route again takes the place of the fake's own token endpoint, which lets the
  // test choose the next answer.
  fake_.route("POST", "/oauth/token", [](web::Request&) {
    return web::json_response(200, {{"token_type", "Bearer"}});
  });
  EXPECT_EQ(
      data(call("GET", std::string("/api/larmo/integrations/") + IDENTIFIER)).at("auth_string"),
      json::value(before));

  // An expired refresh token: the integration goes, the caller is told to log in again.
  fake_.route("POST", "/oauth/token",
              [](web::Request&) { return kivo::testing::larmo_error(401, "jwt expired"); });
  // The failure is reported inside a 200 answer with success set to false, which is why data() can
  // still unwrap it.
  EXPECT_EQ(
      data(call("GET", std::string("/api/larmo/integrations/") + IDENTIFIER)),
      json::parse(
          R"({"success": false, "error": "Token expired and failed to refresh, please re-login"})"));
  EXPECT_FALSE(stored());

  const auto other = host_.add_caller("client-b", false);
  const auto calls = fake_.requests().size();
  EXPECT_EQ(data(call("GET", "/api/larmo/integrations/nobody", {}, &other)),
            json::parse(
                R"({"success": false, "error": "Client is not authorized to get integrations"})"));
  // The unauthorized client is turned away before any request goes to Larmo.
  EXPECT_EQ(fake_.requests().size(), calls);
}

TEST_F(LarmoPluginTest, ExistenceSelectionRemovalAndCustomConfiguration) {
  EXPECT_EQ(data(call("GET", "/api/larmo/integration-exists")),
            json::parse(R"({"has_integration": false})"));
  // The fake knows neither of these tokens, so a refresh or a call to Larmo would fail. The steps
  // below must work on the store alone, which the empty request log confirms later on.
  store(R"({"access_token": "dead", "refresh_token": "gone", "tenant": "acme"})",
        "a@example.com_acme");
  store(R"({"access_token": "dead", "refresh_token": "gone", "tenant": "acme"})",
        "b@example.com_acme");
  EXPECT_EQ(data(call("GET", "/api/larmo/integration-exists")),
            json::parse(R"({"has_integration": true})"));

  EXPECT_EQ(data(call("POST", "/api/larmo/integrations/b@example.com_acme")),
            json::parse(R"({"success": true})"));
  // Looking up with no identifier returns the default integration, which proves that the POST
  // above made b the selected one.
  EXPECT_EQ(host_.store.third_party_integration_service
                ->get_specific_or_default_integration(host_.caller.client_id, host_.caller.user_id,
                                                      "larmo", std::nullopt)
                ->user_identifier,
            "b@example.com_acme");
  // Selecting and removing an unknown identifier give the same message, again as a 200 with
  // success set to false.
  const char* missing =
      R"({"success": false, "error": "Integration does not exist: No zed_acme account found on larmo. Please integrate first."})";
  EXPECT_EQ(data(call("POST", "/api/larmo/integrations/zed_acme")), json::parse(missing));
  EXPECT_EQ(data(call("DELETE", "/api/larmo/integrations/zed_acme")), json::parse(missing));

  EXPECT_EQ(data(call("DELETE", "/api/larmo/integrations/a@example.com_acme")),
            json::parse(R"({"success": true})"));
  EXPECT_FALSE(stored("a@example.com_acme"));
  // Removal takes out the named record only, and the caller's other integration stays.
  EXPECT_TRUE(stored("b@example.com_acme"));
  EXPECT_TRUE(fake_.requests().empty());

  const auto custom =
      call("POST", "/api/larmo/integrations", R"({"auth_type": "custom", "configuration": {}})");
  EXPECT_EQ(custom.status, 501) << custom.body;
  EXPECT_EQ(json::parse(custom.body).at("detail"),
            "Custom configuration not supported by this plugin");

  // A key of no client is refused before any look-up.
  TestHost::Caller stranger{"nobody", host_.caller.token, "", ""};
  const auto refused = call("GET", "/api/larmo/integration-exists", {}, &stranger);
  EXPECT_EQ(refused.status, 401) << refused.body;
}

TEST_F(LarmoPluginTest, UserinfoRouteIsDescribedForMcp) {
  const auto routes = plugin_->router->get_routes();
  // The router keeps paths without the /api/larmo prefix under which the other tests call them.
  const auto it = std::find_if(routes.begin(), routes.end(),
                               [](const auto& r) { return r.path == "/userinfo"; });
  ASSERT_NE(it, routes.end());
  EXPECT_EQ(it->method, kivo::handler::HttpMethod::POST);
  EXPECT_EQ(it->handler->name(), "userinfo");
  // The text is compared character by character, including the line breaks and indentation, so
  // reformatting the description in the plugin fails this check.
  EXPECT_EQ(it->handler->doc(),
            "Get user information from Larmo.\n\n            Args:\n                http_headers: "
            "The HTTP headers "
            "object.\n\n            Returns:\n                UserInfo: User information from "
            "Larmo API\n            ");
  ASSERT_EQ(it->handler->params().size(), 1u);
  EXPECT_EQ(it->handler->params()[0].name, "http_headers");
  EXPECT_FALSE(it->handler->is_public());
  EXPECT_FALSE(it->handler->is_excluded_from_mcp());
  EXPECT_EQ(plugin_->name, "larmo");
  EXPECT_EQ(plugin_->description, "Larmo API plugin");
  EXPECT_EQ(plugin_->icon, "//larmo.png");
}

}  // namespace
}  // namespace kivo::larmo
