/*
 * Runs the Google connector plugin over HTTP against a fake Google and checks both what the caller
 * gets back and what the fake was asked. The fixture fills the configuration with the fake's root
 * URL, then builds, initializes and serves the plugin, so a request goes from route to plugin to
 * fake and back. The tests meet in the stored integration record: linking writes it, reads and
 * Google calls may refresh it, and removal deletes it. A few tests call plugin or router methods
 * directly, where they need an exception, a waiter count or a credentials object that an HTTP
 * answer would hide.
 */
#include "kivo_server_plugins/google/plugin.h"
#include "platform/fiber/fiber.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "kivo_server_plugins/common/helper/integration.h"
#include "kivo_server_plugins/google/auth/auth.h"
#include "kivo_server_plugins/google/router.h"
#include "kivo_server_plugins/handler/auth/api_key.h"
#include "kivo_server_plugins/handler/fastapi.h"
#include "platform/http_client/client.h"
#include "platform/kivo_core/config.h"
#include "platform/kivo_core/error_mapping.h"
#include "platform/kivo_core/integration.h"
#include "platform/web/server.h"
#include "tests/support/common/plugin_test.h"
#include "tests/support/common/test_plugin.h"
#include "tests/support/fake_google/fake_google.h"
#include "tests/support/fiber_thread.h"

namespace kivo::google {
namespace {

namespace json = boost::json;
using kivo::test_support::TestHost;
using kivo::testing::FakeGoogle;
using kivo_core::ThirdPartyIntegrationAuth;

// Joined to base_url_, this must equal the redirect_uri in both the authorization URL and the
// token request.
constexpr const char* CALLBACK_PATH = "/connectors/google/success-authorize-callback";
constexpr const char* ACCOUNT = "ana@example.com";

// Collects the decoded query parameters; a repeated key keeps its last value. An empty string is a
// valid URI reference, so a missing Location header passed as "" yields an empty map and the
// caller's comparison fails with a readable mismatch.
std::map<std::string, std::string> query_of(const std::string& url) {
  std::map<std::string, std::string> out;
  auto parsed = boost::urls::parse_uri_reference(url);
  for (const auto& p : parsed->params()) out[p.key] = p.value;
  return out;
}

// Gives each test its own fake, plugin and linked-account helpers. Tests that need master keys set
// KIVO_WHITELISTED_KEYS themselves, because the constructor clears it.
class GooglePluginTest : public kivo::test_support::PluginTest {
 protected:
  // The configuration has to hold the fake's URL and the client credentials before the plugin is
  // built from the bundle. Clearing the key list keeps a value inherited from the environment from
  // turning an ordinary caller into a master key.
  GooglePluginTest() : PluginTest(true) {
    fake_.serve_userinfo();
    config_->set("GOOGLE_API_ROOT_URL", fake_.root_url());
    config_->set("GOOGLE_CLIENT_ID", "fake-client-id");
    config_->set("GOOGLE_CLIENT_SECRET", "fake-client-secret");
    config_->set("KIVO_API_URL", base_url_);
    plugin_ = std::make_unique<GoogleApiPlugin>(bundle());
    plugin_->initialize();
    serve(*plugin_, kivo::test_support::Serving::HOST);
    ::unsetenv("KIVO_WHITELISTED_KEYS");
  }
  // The variable belongs to the whole process, so without this a key set by one test would still
  // be in force in the next one.
  ~GooglePluginTest() override { ::unsetenv("KIVO_WHITELISTED_KEYS"); }

  // A null caller means the host's default caller, not an anonymous one. A test that wants missing
  // credentials has to pass a Caller with empty fields.
  http::Response call(const std::string& method, const std::string& path,
                      const std::string& body = {}, const TestHost::Caller* caller = nullptr) {
    return send(method, path, body, caller ? caller : &host_.caller);
  }
  // Unwraps the "data" member. Refusals such as a missing integration also arrive with status 200,
  // as data holding success false, so they pass through here too. The status check does not stop
  // the test; an error body without "data" then makes at() throw.
  json::value data(const http::Response& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body).at("data");
  }

  // Starts a linking and returns the authorization URL.
  std::string authorize(const std::string& callback_url) {
    // The callback URL given here is where the user ends up after linking, which is different from
    // the redirect URI that Google is told.
    const auto answer = call(
        "POST", "/api/google/integrations",
        json::serialize(json::object{{"auth_type", "oauth2"}, {"callback_url", callback_url}}));
    return std::string(data(answer).at("url").as_string());
  }
  // What the browser does after the consent screen: back to the redirect URI with code and state.
  http::Response consent(const std::string& authorization_url, const std::string& code) {
    auto params = query_of(authorization_url);
    // The fake has to know the code before the callback runs, since the plugin exchanges it during
    // that request. The refresh token is derived from the code, so "code-1" later shows up in the
    // record as "refresh-code-1".
    fake_.add_authorization_code(code, params["redirect_uri"], "refresh-" + code, ACCOUNT);
    boost::urls::url target(params["redirect_uri"]);
    // The state goes back exactly as the authorization URL carried it; the plugin accepts it once,
    // so a second consent with the same URL is refused.
    target.params().append({"state", params["state"]});
    target.params().append({"code", code});
    target.params().append({"scope", params["scope"]});
    return call("GET", std::string(target.buffer()));
  }

  // Reads the record straight from the host's store, so a test can tell what was saved from what a
  // route answered.
  std::optional<ThirdPartyIntegrationAuth> stored(const std::string& user_identifier = ACCOUNT) {
    return stored_record("google", user_identifier);
  }
  // Puts a record in place without going through linking. The token JSON is stored as given, which
  // lets tests use shapes that linking does not write, such as one without an expiry.
  ThirdPartyIntegrationAuth store(const std::string& auth_string,
                                  const std::string& user_identifier = ACCOUNT,
                                  const std::string& connector = "google") {
    return store_record(connector, user_identifier, auth_string, plugin_->scope);
  }
  // Builds the default caller's headers for tests that call the plugin or a router directly
  // instead of through HTTP.
  ExposedDefaultHeaders headers() const {
    ExposedDefaultHeaders h;
    h.x_api_key = host_.caller.api_key;
    h.authorization = "Bearer " + host_.caller.token;
    return h;
  }

  // Declared before plugin_, so the plugin is destroyed while the fake it points to still exists.
  FakeGoogle fake_;
  std::unique_ptr<GoogleApiPlugin> plugin_;
};

// Follows one linking from the authorization URL to the stored tokens, then tries the same account
// and the same state again.
TEST_F(GooglePluginTest, LinkingStoresTheAccountAndRedirectsToTheCaller) {
  const std::string url = authorize("https://app.example/linked?x=1");
  ASSERT_TRUE(url.starts_with(fake_.root_url() + "/o/oauth2/auth?")) << url;
  auto params = query_of(url);
  const std::string redirect_uri = base_url_ + CALLBACK_PATH;
  EXPECT_EQ(params["response_type"], "code");
  EXPECT_EQ(params["client_id"], "fake-client-id");
  EXPECT_EQ(params["redirect_uri"], redirect_uri);
  EXPECT_EQ(params["scope"],
            "openid https://www.googleapis.com/auth/userinfo.email "
            "https://www.googleapis.com/auth/userinfo.profile");
  // Offline access is what makes Google hand out a refresh token, and prompt=consent makes it do
  // so again for an account that has agreed before. Without them a linked account would stop
  // working when its access token runs out.
  EXPECT_EQ(params["access_type"], "offline");
  EXPECT_EQ(params["include_granted_scopes"], "false");
  EXPECT_EQ(params["prompt"], "consent");
  EXPECT_EQ(params.count("code_challenge"), 0u);
  // The state is URL-safe base64 over a JSON object. It names the client and user who began the
  // linking, and a state_code sets one attempt apart from another.
  const auto state =
      json::parse(kivo::common::helper::urlsafe_b64decode(params["state"])).as_object();
  ASSERT_EQ(state.size(), 3u);
  EXPECT_EQ(state.at("client_id"), json::value(host_.caller.client_id));
  EXPECT_EQ(state.at("user_id"), json::value(host_.caller.user_id));
  EXPECT_EQ(state.at("state_code").as_string().size(), 22u);

  const auto back = consent(url, "code-1");
  // Success answers 307 with the account added to the caller's URL. The caller's own query must
  // survive, so "?x=1" is followed by "&" and not by a second "?".
  ASSERT_EQ(back.status, 307) << back.body;
  const auto location = back.header("Location").value_or("");
  EXPECT_TRUE(location.starts_with("https://app.example/linked?x=1&")) << location;
  EXPECT_EQ(query_of(location)["user_identifier"], ACCOUNT);

  // OAuth requires the redirect URI of the code exchange to match the one used for authorization,
  // so the form must repeat it unchanged.
  const auto exchange = fake_.requests_to("/token");
  ASSERT_EQ(exchange.size(), 1u);
  const auto form = exchange[0].form();
  EXPECT_NE(std::find(form.begin(), form.end(),
                      std::pair<std::string, std::string>{"redirect_uri", redirect_uri}),
            form.end());

  const auto record = stored();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->auth_scopes, plugin_->scope);
  const auto tokens = json::parse(record->auth_string).as_object();
  std::vector<std::string> keys;
  // A boost::json object iterates in insertion order, so comparing the key list also pins the
  // order in which the tokens are written.
  for (const auto& [k, v] : tokens) keys.emplace_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"access_token", "refresh_token", "expiry"}));
  EXPECT_EQ(tokens.at("refresh_token"), "refresh-code-1");
  const std::string expiry(tokens.at("expiry").as_string());
  // The expiry is written as UTC without a zone mark, in the style of "2999-01-01T00:00:00". The
  // parser reads such text as UTC, which makes the comparison with utc_now() valid.
  EXPECT_EQ(expiry.find_first_of("Z+"), std::string::npos) << expiry;
  EXPECT_GT(google_api::parse_iso8601_utc(expiry), google_api::utc_now());

  // /userinfo answers for the linked account.
  EXPECT_EQ(data(call("POST", "/api/google/userinfo")).at("email"), ACCOUNT);

  // The same account again: the host refuses, the caller hears of a duplicate.
  const auto again = consent(authorize("https://app.example/linked"), "code-2");
  // A duplicate is also reported through the caller's URL, but with status 302 and an error
  // parameter. The tokens obtained for "code-2" are dropped and the first record stays as it was.
  ASSERT_EQ(again.status, 302) << again.body;
  EXPECT_EQ(query_of(again.header("Location").value_or(""))["error"], "duplicate_user_error");
  EXPECT_EQ(stored()->auth_string, record->auth_string);

  // A used state cannot come back.
  EXPECT_EQ(consent(url, "code-3").status, 400);
}

// Google may leave out the refresh token or the lifetime. Both keys must then still be present
// with a null value, since readers of the record look them up by name.
TEST_F(GooglePluginTest, LinkingWithoutRefreshTokenOrExpiryStoresNulls) {
  fake_.set_token_lifetime(std::nullopt);
  const std::string url = authorize("https://app.example/cb");
  auto params = query_of(url);
  // The code's answer carries a refresh token: have the fake forget it for this answer.
  fake_.route("POST", "/token", [this](web::Request&) {
    return web::json_response(
        200, {{"access_token", fake_.issue_access_token(ACCOUNT)}, {"token_type", "Bearer"}});
  });
  // The callback is put together by hand because no code needs registering: the replaced /token
  // route answers any code with the same tokens.
  boost::urls::url target(params["redirect_uri"]);
  target.params().append({"state", params["state"]});
  target.params().append({"code", "c"});
  ASSERT_EQ(call("GET", std::string(target.buffer())).status, 307);
  const auto tokens = json::parse(stored()->auth_string);
  // at() throws on a missing key, so these lines tell a stored null from an absent member.
  EXPECT_EQ(tokens.at("refresh_token"), nullptr);
  EXPECT_EQ(tokens.at("expiry"), nullptr);
}

// A read refreshes when the access token is null or the expiry has passed. A null, empty or
// missing expiry counts as not expired, so those tokens are handed out untouched.
TEST_F(GooglePluginTest, ReadingAnIntegrationRefreshesOnlyWhatIsNotUsable) {
  fake_.add_refresh_token("rt", ACCOUNT);
  const struct {
    const char* name;
    const char* auth_string;
    bool refreshed;
  } cases[] = {
      {"live", R"({"access_token": "at", "refresh_token": "rt", "expiry": "2999-01-01T00:00:00"})",
       false},
      {"null expiry", R"({"access_token": "at", "refresh_token": "rt", "expiry": null})", false},
      {"empty expiry", R"({"access_token": "at", "refresh_token": "rt", "expiry": ""})", false},
      {"missing expiry", R"({"access_token": "at", "refresh_token": "rt"})", false},
      {"expired",
       R"({"access_token": "at", "refresh_token": "rt", "expiry": "2020-01-01T00:00:00.500000"})",
       true},
      {"no access token",
       R"({"access_token": null, "refresh_token": "rt", "expiry": "2999-01-01T00:00:00"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("acct-") + std::to_string(&c - cases) + "@example.com";
    store(c.auth_string, id);
    // The fake keeps its requests for the whole test, so the check has to be on the difference
    // from this count.
    const auto before = fake_.requests_to("/token").size();
    const auto answer = data(call("GET", "/api/google/integrations/" + id));
    EXPECT_EQ(answer.at("user_identifier"), json::value(id));
    EXPECT_EQ(fake_.requests_to("/token").size(), before + (c.refreshed ? 1 : 0));
    if (!c.refreshed) {
      // The text comes back exactly as stored, not parsed and written again; a record without an
      // expiry does not gain one by being read.
      EXPECT_EQ(answer.at("auth_string"), c.auth_string);
      continue;
    }
    const auto tokens = json::parse(answer.at("auth_string").as_string()).as_object();
    std::vector<std::string> keys;
    for (const auto& [k, v] : tokens) keys.emplace_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"access_token", "refresh_token", "expiry"}));
    EXPECT_NE(tokens.at("access_token"), "at");
    // The refresh token must outlive the refresh, or the next expiry could not be handled.
    EXPECT_EQ(tokens.at("refresh_token"), "rt");
    // The answer has to match the record, which shows that the new tokens were saved and not
    // merely returned.
    EXPECT_EQ(json::value(stored(id)->auth_string), answer.at("auth_string"));
  }
}

// The fake has no refresh token called "unknown" and answers invalid_grant. The read still
// succeeds with the old tokens, and the failure shows only in the output.
TEST_F(GooglePluginTest, AFailedRefreshAnswersTheRecordAsItWasAndSaysSoOnStandardOutput) {
  const std::string auth =
      R"({"access_token": "at", "refresh_token": "unknown", "expiry": "2020-01-01T00:00:00"})";
  store(auth);
  ::testing::internal::CaptureStdout();
  const auto answer = data(call("GET", std::string("/api/google/integrations/") + ACCOUNT));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(answer.at("auth_string"), json::value(auth));
  // The test process's default logger also writes to standard output (the fake's access line
  // among them): the printed line is one of its own.
  EXPECT_NE(("\n" + out)
                .find("\nError refreshing token Google OAuth error 400 invalid_grant: "
                      "Token has been expired or revoked.\n"),
            std::string::npos)
      << out;
  // Besides the printed line, the logger writes a warning of its own; both are expected.
  EXPECT_NE(out.find("[warning] Error refreshing the token of a google integration"),
            std::string::npos);
  // "unknown" is the value of the refresh token here, so finding it would mean that a token had
  // been written to the output.
  EXPECT_EQ(out.find("unknown"), std::string::npos);
  EXPECT_EQ(stored()->auth_string, auth);

  // A client that may not read integrations is refused before any look-up.
  const auto other = host_.add_caller("client-b", false);
  EXPECT_EQ(data(call("GET", "/api/google/integrations/nobody", {}, &other)),
            json::parse(
                R"({"success": false, "error": "Client is not authorized to get integrations"})"));
  // The same path with a permitted caller does reach the look-up, which is why its error names the
  // account and the connector.
  EXPECT_EQ(
      data(call("GET", "/api/google/integrations/nobody")),
      json::parse(
          R"({"success": false, "error": "Integration does not exist: No nobody account found on google. Please integrate first."})"));
}

// Holds the first refresh inside the fake's token endpoint, starts a second read, and releases the
// first once the second is waiting on it. One token request must then serve both.
TEST_F(GooglePluginTest, ConcurrentReadsOfAnExpiredIntegrationRefreshOnce) {
  fake_.add_refresh_token("rt", ACCOUNT);
  const auto record =
      store(R"({"access_token": "at", "refresh_token": "rt", "expiry": "2020-01-01T00:00:00"})");
  std::mutex m;
  kivo::fiber::CondVar cv;  // the held token request suspends its fiber
  bool arrived = false;
  bool release = false;
  // Runs while the fake handles the token request: it reports that the refresh has arrived, then
  // keeps the answer back until release is set.
  fake_.set_token_hook([&](const web::Params&) {
    std::unique_lock lock(m);
    arrived = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  // Each thread writes one of these, and they are read after both joins, so they need no lock.
  json::value first, second;
  std::thread a = kivo::test_support::fiber_thread(
      [&] { first = plugin_->get_integration(ACCOUNT, headers()); });
  {
    std::unique_lock lock(m);
    // The second read may start only once the first refresh is under way; otherwise it could
    // become the one that refreshes.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrived; }));
  }
  std::thread b = kivo::test_support::fiber_thread(
      [&] { second = plugin_->get_integration(ACCOUNT, headers()); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waits until the second read has joined the running refresh. If the first were released
  // earlier, the second could simply read the renewed record, and the test would pass without any
  // sharing. The deadline keeps a failure from hanging the run.
  while (plugin_->refresh_waiters(record) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  // The result is kept and asserted after the joins. Returning from the test here would destroy
  // running std::thread objects, which ends the process through std::terminate, and the hook would
  // still be waiting.
  const bool joined = plugin_->refresh_waiters(record) == 1;
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  a.join();
  b.join();
  ASSERT_TRUE(joined);
  // Two requests here would mean that each reader had spent the refresh token itself, which fails
  // with a provider that accepts it once.
  EXPECT_EQ(fake_.requests_to("/token").size(), 1u);
  EXPECT_EQ(first.at("auth_string"), second.at("auth_string"));
  EXPECT_NE(json::parse(first.at("auth_string").as_string()).at("access_token"), "at");
}

// Covers both ways into a refresh: reading the integration, and using it for a Google call.
TEST_F(GooglePluginTest, ARefusedRefreshUsesTokensAnotherProcessStoredMeanwhile) {
  // Another process spends the refresh token while this one's refresh is on its way: Google
  // refuses it, and the tokens the other process stored are used.
  for (const std::string path : {"read", "use"}) {
    SCOPED_TRACE(path);
    const std::string id = path + "@example.com";
    // "spent" is not registered with the fake, so the refresh is refused whatever the hook does.
    const auto spent = store(
        R"({"access_token": "dead", "refresh_token": "spent", "expiry": "2020-01-01T00:00:00"})",
        id);
    // The other process's access token is one the fake really issued, because the "use" path sends
    // it to /userinfo. The far-off expiry keeps it from being refreshed again.
    const std::string other =
        json::serialize(json::object{{"access_token", fake_.issue_access_token(id)},
                                     {"refresh_token", "rt-new"},
                                     {"expiry", "2999-01-01T00:00:00"}});
    // The hook writes the newer tokens after the plugin has read the old ones and before the
    // refusal comes back, which is the moment the test is about.
    fake_.set_token_hook([&](const web::Params&) {
      host_.store.third_party_integration_service->update_integration_auth(spent, other,
                                                                           plugin_->scope);
    });
    if (path == "read") {
      EXPECT_EQ(data(call("GET", "/api/google/integrations/" + id)).at("auth_string"),
                json::value(other));
    } else {
      // The x-kivo-integration header picks the account; without it the default integration would
      // be used, and by now several are stored.
      const auto info =
          send("POST", "/api/google/userinfo", {}, &host_.caller, {{"x-kivo-integration", id}});
      EXPECT_EQ(info.status, 200) << info.body;
      EXPECT_EQ(json::parse(info.body).at("data").at("email"), json::value(id));
    }
    // The hook refers to variables of this loop pass, so it must be removed before they go out of
    // scope.
    fake_.set_token_hook({});
    EXPECT_EQ(stored(id)->auth_string, other);
  }

  // Nothing newer stored: the caller of a Google route is told to sign in again.
  store(R"({"access_token": "dead", "refresh_token": "spent", "expiry": null})",
        "gone@example.com");
  const auto refused = send("POST", "/api/google/userinfo", {}, &host_.caller,
                            {{"x-kivo-integration", "gone@example.com"}});
  // The null expiry lets "dead" be tried first; Google's refusal then leads to the refresh, which
  // fails too. Unlike the read route, which answers the old record, a Google route cannot go on
  // and answers 401.
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(json::parse(refused.body).at("detail"),
            "Failed to refresh token, the integration needs a new sign-in: Google OAuth error 400 "
            "invalid_grant: Token has been expired or revoked.");
}

// Revocation has to come first because the record holds the token to be revoked; once it is
// deleted there is nothing left to send.
TEST_F(GooglePluginTest, RemovalRevokesTheAccessTokenBeforeDeleting) {
  const std::string access = fake_.issue_access_token(ACCOUNT);
  store(json::serialize(
      json::object{{"access_token", access}, {"refresh_token", "rt"}, {"expiry", nullptr}}));
  std::vector<std::pair<std::string, bool>> revocations;  // token, record still stored
  fake_.route("POST", "/revoke", [&](web::Request& r) {
    // The token travels in the query string and the body stays empty. Looking at the store from
    // inside the handler shows whether the record still existed when the revocation arrived.
    revocations.emplace_back(r.query_param("token").value_or(""), stored().has_value());
    EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_TRUE(r.body.empty());
    // Google refuses tokens it no longer knows; the removal goes on.
    return web::json_response(400, {{"error", "invalid_token"}});
  });
  EXPECT_EQ(data(call("DELETE", std::string("/api/google/integrations/") + ACCOUNT)),
            json::parse(R"({"success": true})"));
  ASSERT_EQ(revocations.size(), 1u);
  EXPECT_EQ(revocations[0], std::make_pair(access, true));
  EXPECT_FALSE(stored());

  // The second removal fails at the look-up, so the number of revocations stays at one.
  EXPECT_EQ(
      data(call("DELETE", std::string("/api/google/integrations/") + ACCOUNT)),
      json::parse(
          R"({"success": false, "error": "Integration does not exist: No ana@example.com account found on google. Please integrate first."})"));
  EXPECT_EQ(revocations.size(), 1u);

  // An unreachable revocation endpoint keeps the record.
  store(R"({"access_token": "at", "refresh_token": "rt", "expiry": null})");
  // Nothing is expected to listen on this port, so the connection itself fails, unlike the 400
  // above, which was an answer. The second plugin shares the host's services and therefore sees
  // the same record.
  config_->set("GOOGLE_API_ROOT_URL", "http://127.0.0.1:1");
  auto bundle = host_.bundle();
  bundle.put<kivo_core::ConfigService>(config_);
  GoogleApiPlugin unreachable(bundle);
  unreachable.initialize();
  // Called directly so that the exception reaches the test. It must leave before the delete, so
  // that the removal can be tried again.
  EXPECT_ANY_THROW(unreachable.remove_integration(ACCOUNT, headers()));
  EXPECT_TRUE(stored());
}

// Integrations are kept per connector: a google_drive record neither counts as a google
// integration nor can be selected as one.
TEST_F(GooglePluginTest, SelectionExistenceAndCustomConfiguration) {
  EXPECT_EQ(data(call("GET", "/api/google/integration-exists")),
            json::parse(R"({"has_integration": false})"));
  store(R"({"access_token": "d", "refresh_token": null, "expiry": null})", "drive@example.com",
        "google_drive");
  EXPECT_EQ(data(call("GET", "/api/google/integration-exists")),
            json::parse(R"({"has_integration": false})"));
  EXPECT_EQ(
      data(call("POST", "/api/google/integrations/drive@example.com")),
      json::parse(
          R"({"success": false, "error": "Integration does not exist: No drive@example.com account found on google. Please integrate first."})"));

  store(R"({"access_token": "a", "refresh_token": null, "expiry": null})", "a@example.com");
  store(R"({"access_token": "b", "refresh_token": null, "expiry": null})", "b@example.com");
  EXPECT_EQ(data(call("GET", "/api/google/integration-exists")),
            json::parse(R"({"has_integration": true})"));
  // A POST on an account makes it the default for this caller.
  EXPECT_EQ(data(call("POST", "/api/google/integrations/b@example.com")),
            json::parse(R"({"success": true})"));
  const auto chosen =
      host_.store.third_party_integration_service->get_specific_or_default_integration(
          host_.caller.client_id, host_.caller.user_id, "google", std::nullopt);
  // No account is named in the look-up, so it returns the default. Both accounts are stored, and
  // the answer is the one selected, not the first one stored.
  EXPECT_EQ(chosen->user_identifier, "b@example.com");

  const auto custom =
      call("POST", "/api/google/integrations", R"({"auth_type": "custom", "configuration": {}})");
  EXPECT_EQ(custom.status, 501) << custom.body;
  EXPECT_EQ(json::parse(custom.body).at("detail"),
            "Custom configuration not supported by this plugin");
}

// An ordinary caller is served from its stored integration, a master key from credentials set on
// the plugin. The master-key part needs both the environment variable and
// with_authentication_scheme.
TEST_F(GooglePluginTest, UserinfoUsesTheCallersIntegrationOrTheDefaultCredentialsForAMasterKey) {
  // No integration: refused before anything reaches Google.
  const auto none = call("POST", "/api/google/userinfo");
  EXPECT_EQ(none.status, 404);
  // Without the integration header there is no account name, and the message shows that as "None".
  EXPECT_EQ(json::parse(none.body).at("detail"),
            "Integration does not exist: No None account found on google. Please integrate first.");
  EXPECT_TRUE(fake_.requests_to("/oauth2/v2/userinfo").empty());

  // A stored token with a null expiry that Google no longer takes: renewed on the 401.
  fake_.add_refresh_token("rt", ACCOUNT);
  store(R"({"access_token": "dead", "refresh_token": "rt", "expiry": null})");
  const auto info = data(call("POST", "/api/google/userinfo"));
  EXPECT_EQ(info.at("email"), ACCOUNT);
  EXPECT_EQ(info.at("verified_email"), true);
  // One request with "dead" that was refused, and one repeated with the renewed token.
  EXPECT_EQ(fake_.requests_to("/oauth2/v2/userinfo").size(), 2u);
  EXPECT_EQ(fake_.requests_to("/token").size(), 1u);
  // The renewed tokens are stored, so the next request or another process uses them.
  const auto renewed = json::parse(stored()->auth_string);
  EXPECT_NE(renewed.at("access_token"), "dead");
  EXPECT_EQ(renewed.at("refresh_token"), "rt");
  EXPECT_EQ(data(call("POST", "/api/google/userinfo")).at("email"), ACCOUNT);
  // Still one token request: the second call began with the stored, renewed token.
  EXPECT_EQ(fake_.requests_to("/token").size(), 1u);

  // Master keys get the plugin's default credentials: the latest given, no caller needed.
  ::setenv("KIVO_WHITELISTED_KEYS", " other , master-1,", 1);
  TestHost::Caller master{"master-1", "", "", ""};
  // The blanks around the keys in the list do not count, so "master-1" is recognised. With no
  // default credentials given yet the answer is 403, where an unrecognised key gets 401.
  EXPECT_EQ(call("POST", "/api/google/userinfo", {}, &master).status, 403);
  // The second pass shows that newer credentials replace the earlier ones; each answer names the
  // account last given.
  for (const char* account : {"admin@example.com", "second@example.com"}) {
    plugin_->with_authentication_scheme(std::make_shared<auth::GoogleCredentials>(
        fake_.issue_access_token(account), std::nullopt, std::nullopt, config_));
    EXPECT_EQ(data(call("POST", "/api/google/userinfo", {}, &master)).at("email"), account);
  }
  // An empty key is never a master key.
  TestHost::Caller empty{"", "", "", ""};
  // The key list ends in a comma, which leaves an empty entry. An empty key must not match it, or
  // a request without a key would use the default credentials.
  EXPECT_EQ(call("POST", "/api/google/userinfo", {}, &empty).status, 401);
}

// A service account can supply the default credentials in place of a fixed token, and master keys
// then act as the configured subject.
TEST_F(GooglePluginTest, AConfiguredServiceAccountServesMasterKeysWithThePluginsScopes) {
  ::setenv("KIVO_WHITELISTED_KEYS", "master-1", 1);
  TestHost::Caller master{"master-1", "", "", ""};
  // Without a service account the refusal stays.
  config_->set("GOOGLE_SERVICE_ACCOUNT_CREDENTIAL", " ");
  // A blank setting counts as not set: the method reports false and master keys keep getting 403.
  EXPECT_FALSE(plugin_->use_service_account_defaults());
  EXPECT_EQ(call("POST", "/api/google/userinfo", {}, &master).status, 403);

  // The fake gets the public key first, because the /userinfo request below makes the plugin send
  // it a signed assertion.
  fake_.set_service_account_key(kivo::testing::test_rsa_key_pair().public_pem,
                                "https://oauth2.googleapis.com/token");
  config_->set("GOOGLE_SERVICE_ACCOUNT_CREDENTIAL", kivo::testing::test_service_account_key());
  config_->set("GOOGLE_SERVICE_ACCOUNT_SUBJECT", "boss@example.com");
  ASSERT_TRUE(plugin_->use_service_account_defaults());
  EXPECT_EQ(data(call("POST", "/api/google/userinfo", {}, &master)).at("email"),
            "boss@example.com");
  const json::object claims = fake_.last_assertion_claims();
  EXPECT_EQ(claims.at("sub"), "boss@example.com");
  // OAuth writes scopes as one string separated by single spaces, so the list is joined in the
  // plugin's own order before comparing.
  std::string scopes;
  for (const auto& s : plugin_->scope) scopes += (scopes.empty() ? "" : " ") + s;
  EXPECT_EQ(claims.at("scope").as_string(), scopes);
  // A caller with a key and a token still uses its own linked account.
  EXPECT_EQ(call("POST", "/api/google/userinfo").status, 404);
}

// Checks how the base router publishes /userinfo: method, name, documentation text, parameters and
// visibility.
TEST_F(GooglePluginTest, UserinfoRouteIsTheOnlyRouteOfTheBaseRouter) {
  const auto routes = plugin_->router->get_routes();
  const auto it = std::find_if(routes.begin(), routes.end(),
                               [](const auto& r) { return r.path == "/userinfo"; });
  ASSERT_NE(it, routes.end());
  EXPECT_EQ(it->method, kivo::handler::HttpMethod::POST);
  EXPECT_EQ(it->handler->name(), "userinfo");
  // The text is compared with its line breaks and indentation, so reformatting it counts as a
  // change.
  EXPECT_EQ(it->handler->doc(),
            "Get user information from Google OAuth2 API.\n\n            Args:\n                "
            "http_headers: The HTTP "
            "headers object.\n            ");
  ASSERT_EQ(it->handler->params().size(), 1u);
  EXPECT_EQ(it->handler->params()[0].name, "http_headers");
  EXPECT_FALSE(it->handler->is_public());
  EXPECT_FALSE(it->handler->is_excluded_from_mcp());
}

// A derived router: its own connector and route groups, no /userinfo.
class DriveRoutes : public GoogleApiRoutes {
 public:
  using GoogleApiRoutes::GoogleApiRoutes;
  // The name decides whose records the router reads, which is what lets it share the base class's
  // look-up.
  static constexpr std::string_view INTEGRATION_NAME = "google_drive";
  std::string_view integration_name() const override { return INTEGRATION_NAME; }
  // Takes the place of the base's registration, so no route is added. create() has to call it on
  // the finished object, since a virtual call made in the base constructor would not reach this
  // override.
  void _init_routes() override { ++init_calls; }
  int init_calls = 0;
};

// Uses one account name under two connectors to show that a derived router finds its own record
// and leaves the base router's look-up unchanged.
TEST_F(GooglePluginTest, DerivedRoutersReadTheirOwnConnectorAndRegisterNoUserinfo) {
  auto bundle = host_.bundle();
  bundle.put<kivo_core::ConfigService>(config_);
  const kivo::common::PluginContext context(bundle);
  const auto table = context.router;
  const auto drive = GoogleApiRoutes::create<DriveRoutes>(
      context, [] { return std::shared_ptr<kivo::auth::AuthenticationScheme>(); });
  EXPECT_EQ(drive->init_calls, 1);
  EXPECT_TRUE(table->get_routes().empty());

  store(R"({"access_token": "g", "refresh_token": null, "expiry": null})", "both@example.com");
  auto h = headers();
  h.x_kivo_integration = "both@example.com";
  // Only the google record exists at this point, and the account name alone must not be enough to
  // find it.
  EXPECT_THROW(drive->_get_auth_scheme(h), kivo::common::IntegrationDoesNotExistException);
  store(R"({"access_token": "d", "refresh_token": null, "expiry": "2020-01-01T00:00:00"})",
        "both@example.com", "google_drive");
  const auto credentials =
      std::dynamic_pointer_cast<auth::GoogleCredentials>(drive->_get_auth_scheme(h));
  ASSERT_TRUE(credentials);
  EXPECT_EQ(credentials->token(), "d");  // expired, handed on as it is
  // The google_drive record with the same account name has not replaced the google one.
  EXPECT_EQ(plugin_->routes->_get_auth_scheme(h)->get_token(), "g");
}

}  // namespace
}  // namespace kivo::google
