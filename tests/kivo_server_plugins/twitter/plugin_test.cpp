/*
 * Drives the Twitter plugin over HTTP through a served test host, with FakeTwitter playing both
 * Twitter's API and its consent page. The fixture points the settings at the fake, then builds and
 * serves the plugin. Tests link an account, either by the whole authorization round trip or by
 * storing a record directly, call a route, and look at the answer, the requests the fake recorded
 * and the stored record. When a test ends, the fixture compares the fake's violations with the
 * number expected, so a malformed request fails even a test that was not looking for it. Separate
 * fake servers give unreadable or stalled answers.
 */
#include "kivo_server_plugins/twitter/plugin.h"

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include "kivo_server_plugins/common/helper/integration.h"
#include "kivo_server_plugins/twitter/auth/auth.h"
#include "platform/http_client/client.h"
#include "platform/kivo_core/config.h"
#include "platform/kivo_core/integration.h"
#include "tests/platform/http_client/fake_server.h"
#include "tests/support/common/plugin_test.h"
#include "tests/support/fake_twitter/fake_twitter.h"
#include "tests/support/fiber_thread.h"

namespace kivo::twitter {
namespace {

namespace json = boost::json;
using kivo::test_support::TestHost;
using kivo::testing::FakeTwitter;
using kivo_core::ThirdPartyIntegrationAuth;

// Lies outside the /api/twitter prefix that call() adds, so callbacks are sent with send().
constexpr const char* CALLBACK_PATH = "/connectors/twitter/success-authorize-callback";

// Gives the parameters decoded and in the order of the URL, so tests compare plain values such as
// "ana" and not their escaped form.
std::vector<std::pair<std::string, std::string>> query_of(const std::string& url) {
  std::vector<std::pair<std::string, std::string>> out;
  auto parsed = boost::urls::parse_uri_reference(url);
  for (const auto& p : parsed->params()) out.emplace_back(p.key, p.value);
  return out;
}
std::string param(const std::string& url, const std::string& key) {
  // The first match wins. A missing parameter and an empty one both give an empty string.
  for (auto& [k, v] : query_of(url)) {
    if (k == key) return v;
  }
  return {};
}
// Boost.JSON objects iterate in insertion order, so the result shows the order in which the record
// was written, and tests can check that expires_at comes last.
std::vector<std::string> keys_of(const std::string& auth_string) {
  std::vector<std::string> out;
  const json::value parsed = json::parse(auth_string);
  for (const auto& m : parsed.as_object()) out.emplace_back(m.key());
  return out;
}

class TwitterPluginTest : public kivo::test_support::PluginTest {
 protected:
  // `api_url`: the API root the plugin is built with (default: the fake Twitter).
  explicit TwitterPluginTest(const std::string& api_url = {}) : PluginTest(true) {
    // The settings are in place before the plugin is built. An empty api_url means the fake, whose
    // address is known only at run time and so cannot be a default argument.
    config_->set("TWITTER_API_URL", api_url.empty() ? fake_.root_url() : api_url);
    config_->set("TWITTER_WEB_URL", fake_.root_url());
    config_->set("TWITTER_CLIENT_ID", FakeTwitter::CLIENT_ID);
    config_->set("TWITTER_CLIENT_SECRET", FakeTwitter::CLIENT_SECRET);
    // The redirect_uri sent to Twitter is built from this address, so the consent page's redirect
    // comes back to the host under test.
    config_->set("KIVO_API_URL", base_url_);
    plugin_ = std::make_unique<TwitterApiPlugin>(bundle());
    serve(*plugin_, kivo::test_support::Serving::HOST);
    ::unsetenv("KIVO_WHITELISTED_KEYS");
    // Consent is given as "ana" unless a test calls set_consenting_user, and tweet "1" is the one
    // the lookups ask for.
    fake_.add_user({{"id", "10"}, {"name", "Ana"}, {"username", "ana"}});
    fake_.add_user({{"id", "20"}, {"name", "Bo"}, {"username", "bo"}});
    fake_.add_tweet({{"id", "1"}, {"text", "hello"}});
  }
  // The environment belongs to the process and outlives the fixture, so a key list set by one test
  // has to be cleared before the next.
  ~TwitterPluginTest() override {
    ::unsetenv("KIVO_WHITELISTED_KEYS");
    const auto violations = fake_.violations();
    // Runs after the test body, so a test may set expected_violations_ at any point, even after
    // the request that causes the violation. The first violation is printed to show what was
    // wrong.
    EXPECT_EQ(violations.size(), expected_violations_)
        << (violations.empty() ? std::string() : violations.front());
  }

  http::Response call(const std::string& method, const std::string& path,
                      const std::string& body = {}, const TestHost::Caller* caller = nullptr,
                      http::Headers extra = {}) {
    // A null caller stands for the host's default caller. The path is relative to the plugin's
    // prefix.
    return send(method, "/api/twitter" + path, body, caller ? caller : &host_.caller,
                std::move(extra));
  }
  json::value data(const http::Response& r) {
    // A wrong status is reported with its body but does not stop the helper; if the body then has
    // no "data", at() throws and the test ends there.
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body).at("data");
  }
  std::string detail(const http::Response& r) {
    return std::string(json::parse(r.body).at("detail").as_string());
  }
  // Only starts an authorization: the returned URL is the consent page, which nobody has visited
  // yet. This lets a test hold several open at once or look at the URL first.
  std::string authorize(const std::string& callback_url = "https://app.example/linked") {
    return std::string(data(call("POST", "/integrations",
                                 json::serialize(json::object{{"auth_type", "oauth2"},
                                                              {"callback_url", callback_url}})))
                           .at("url")
                           .as_string());
  }
  // The browser at Twitter's consent page and then back at the callback address.
  http::Response consent(const std::string& authorization_url) {
    const auto at_twitter = send("GET", authorization_url);
    // send() does not follow redirects, so both hops are made by hand, and what is returned is the
    // plugin's own answer to the callback.
    EXPECT_EQ(at_twitter.status, 302) << at_twitter.body;
    return send("GET", at_twitter.header("Location").value_or(""));
  }
  // A record of live tokens for `username`, expiring `lifetime` from now.
  ThirdPartyIntegrationAuth link(const std::string& username,
                                 std::chrono::seconds lifetime = std::chrono::hours(2)) {
    // The fake issues the tokens itself and so knows them as live. No token request is made, which
    // is why tests that count requests to the token endpoint see refreshes alone.
    json::object answer = fake_.issue_tokens(username);
    // A negative lifetime gives a token that has already expired: -60 s puts expires_at one minute
    // in the past.
    answer["expires_in"] = lifetime.count();
    const auto tokens = token_record(answer, local_now());
    return store_record("twitter", username, tokens.auth_string, tokens.auth_scopes);
  }
  std::string stored_member(const std::string& username, const char* member) {
    const auto record = stored_record("twitter", username);
    // A missing record and a missing member give different texts, so a failed comparison tells
    // which of the two happened. The member must be a string: as_string() throws on a number such
    // as expires_in.
    if (!record) return "(none)";
    const auto parsed = json::parse(record->auth_string);
    const auto* v = parsed.as_object().if_contains(member);
    return v ? std::string(v->as_string()) : "(absent)";
  }

  // Declared before plugin_, so the plugin is destroyed first, while the fake it calls still
  // exists.
  FakeTwitter fake_;
  std::unique_ptr<TwitterApiPlugin> plugin_;
  std::size_t expected_violations_ = 0;  // requests a test sends to be refused
};

TEST_F(TwitterPluginTest, LinkingRunsPkceStoresTheAccountAndRedirectsToTheCaller) {
  // The callback URL already has a query, so the redirect must add its own parameters with "&" and
  // not with a second "?".
  const std::string url = authorize("https://app.example/linked?x=1");
  const std::string state = param(url, "state");
  const std::string challenge = param(url, "code_challenge");
  // The exact query, as urllib.parse.urlencode writes these values.
  std::string encoded_state;
  // Base64 padding is the one part of the state that needs escaping in a query; the other
  // base64url characters stand as they are.
  for (char c : state) encoded_state += c == '=' ? std::string("%3D") : std::string(1, c);
  // Comparing the whole URL pins the order of the parameters and the encoding: spaces between
  // scopes become "+", and slashes and colons in redirect_uri are escaped. The port changes from
  // run to run, so it is taken from base_url_.
  EXPECT_EQ(url, fake_.root_url() +
                     "/i/oauth2/authorize?response_type=code&client_id=twitter-client"
                     "&redirect_uri=http%3A%2F%2F127.0.0.1%3A" +
                     base_url_.substr(base_url_.rfind(':') + 1) +
                     "%2Fconnectors%2Ftwitter%2Fsuccess-authorize-callback"
                     "&scope=tweet.read+users.email+users.read+follows.read+space.read+list.read"
                     "+offline.access&state=" +
                     encoded_state + "&code_challenge=" + challenge +
                     "&code_challenge_method=S256");
  // The verifier is in neither the state nor the URL.
  const auto state_data = json::parse(kivo::common::helper::urlsafe_b64decode(state)).as_object();
  std::vector<std::string> members;
  for (const auto& m : state_data) members.emplace_back(m.key());
  // The state passes through the browser and can be decoded by whoever sees it, so its members are
  // listed in full: one more would fail here.
  EXPECT_EQ(members, (std::vector<std::string>{"client_id", "user_id", "state_code"}));

  const std::string redirect_uri = base_url_ + CALLBACK_PATH;
  const auto back = consent(url);
  // Stops the test on another status, since the checks below would have no redirect to read.
  ASSERT_EQ(back.status, 307) << back.body;
  const auto location = back.header("Location").value_or("");
  EXPECT_TRUE(location.starts_with("https://app.example/linked?x=1&")) << location;
  EXPECT_EQ(param(location, "user_identifier"), "ana");

  const auto exchange = fake_.requests_to("/2/oauth2/token");
  ASSERT_EQ(exchange.size(), 1u);
  // OAuth requires the redirect_uri of the exchange to equal the one in the authorization request.
  // It is the fourth form field.
  EXPECT_EQ(exchange[0].form()[3],
            (std::pair<std::string, std::string>{"redirect_uri", redirect_uri}));
  const auto me = fake_.requests_to("/2/users/me");
  ASSERT_EQ(me.size(), 1u);
  // The account is read once with the new token, because the token answer does not say whose it
  // is. The username found here becomes the user_identifier and the key of the stored record.
  EXPECT_EQ(me[0].query_value("user.fields"), "id,name,username");

  const auto record = stored_record("twitter", "ana");
  ASSERT_TRUE(record);
  // The scopes are stored as a list in their own field, and so "scope" is missing from the members
  // checked next.
  EXPECT_EQ(record->auth_scopes,
            (std::vector<std::string>{"tweet.read", "users.email", "users.read", "follows.read",
                                      "space.read", "list.read", "offline.access"}));
  EXPECT_EQ(keys_of(record->auth_string),
            (std::vector<std::string>{"token_type", "expires_in", "access_token", "refresh_token",
                                      "expires_at"}));
}

TEST_F(TwitterPluginTest, AReplayedCallbackMakesNoSecondExchange) {
  const auto at_twitter = send("GET", authorize());
  const std::string back_to_kivo = at_twitter.header("Location").value_or("");
  // The first callback uses up the state, so the same URL sent again is refused before the plugin
  // talks to Twitter. The count of one token request below shows this.
  EXPECT_EQ(send("GET", back_to_kivo).status, 307);
  const auto again = send("GET", back_to_kivo);
  EXPECT_EQ(again.status, 400) << again.body;
  EXPECT_EQ(detail(again), "invalid_request");
  EXPECT_EQ(fake_.requests_to("/2/oauth2/token").size(), 1u);
}

TEST_F(TwitterPluginTest, TwoAuthorizationsOfOneUserCompleteInReverseOrder) {
  // Both authorizations are open at the same time. If pending state were kept per user instead of
  // per authorization, starting the second would overwrite the first, and the first could not
  // complete afterwards.
  const std::string first = authorize();
  const std::string second = authorize();
  // Consent is given by whoever is set at that moment, so the two usernames tell which
  // authorization ended in which redirect.
  fake_.set_consenting_user("bo");
  EXPECT_EQ(param(consent(second).header("Location").value_or(""), "user_identifier"), "bo");
  fake_.set_consenting_user("ana");
  EXPECT_EQ(param(consent(first).header("Location").value_or(""), "user_identifier"), "ana");
  EXPECT_TRUE(stored_record("twitter", "ana"));
  EXPECT_TRUE(stored_record("twitter", "bo"));
}

TEST_F(TwitterPluginTest, FailedCallbacksStoreNothingAndLeaveNoLiveTokens) {
  // Refused consent: back at the caller's URL with cancelled_error, no exchange.
  fake_.refuse_consent();
  const auto refused = consent(authorize());
  // A refusal goes back with 302, while a completed link uses 307.
  EXPECT_EQ(refused.status, 302);
  EXPECT_EQ(param(refused.header("Location").value_or(""), "error"), "cancelled_error");
  EXPECT_TRUE(fake_.requests_to("/2/oauth2/token").empty());
  // Switched off again, or the next steps would end at the consent page.
  fake_.refuse_consent(false);

  // A token answer other than 200.
  fake_.fail_next_token(201, R"({"access_token": "x"})");
  // The answer holds an access token, but a status of 201 is enough to make it a failure.
  const auto created = consent(authorize());
  EXPECT_EQ(param(created.header("Location").value_or(""), "error"), "integration_error");

  // The account cannot be read after the exchange: both new tokens are revoked first.
  fake_.fail("/2/users/me", 503, {{"title", "Service Unavailable"}});
  // The exchange itself works here and the failure comes one step later, when live tokens already
  // exist. They would stay valid at Twitter with no record to remove them by, hence the two
  // revocations.
  const auto unread = consent(authorize());
  EXPECT_EQ(param(unread.header("Location").value_or(""), "error"), "integration_error");
  const auto revoked = fake_.requests_to("/2/oauth2/revoke");
  ASSERT_EQ(revoked.size(), 2u);
  // Field 0 of the form is the token and field 1 the hint. The access token goes first, then the
  // refresh token.
  EXPECT_EQ(revoked[0].form()[1].second, "access_token");
  EXPECT_EQ(revoked[1].form()[1].second, "refresh_token");
  EXPECT_FALSE(fake_.access_token_live(revoked[0].form()[0].second));
  EXPECT_FALSE(fake_.refresh_token_live(revoked[1].form()[0].second));

  // Covers the three attempts together: none of them may leave a record behind.
  EXPECT_FALSE(stored_record("twitter", "ana"));
}

TEST_F(TwitterPluginTest, SearchUsesTheNamedOrDefaultIntegrationAndComposesTheLanguage) {
  // ana is linked first and is the one used when a request names no integration.
  const auto ana = link("ana");
  const auto bo = link("bo");
  fake_.set_search_answer({{"data", json::array{json::object{{"id", "7"}, {"text", "cats"}}}},
                           {"meta", json::object{{"result_count", 1}}}});
  const auto answer =
      json::parse(call("POST", "/tweet_search", R"({"query": "  cats  ", "lang": "en"})").body);
  // Twitter's whole answer sits unchanged under the plugin's "data", with its own "data" and
  // "meta" inside. The outer meta belongs to the plugin and is null.
  EXPECT_EQ(answer, json::parse(R"({"data": {"data": [{"id": "7", "text": "cats"}],
                                            "meta": {"result_count": 1}}, "meta": null})"));
  auto searches = fake_.requests_to("/2/tweets/search/recent");
  ASSERT_EQ(searches.size(), 1u);
  // Parameters that are null in the record are not sent, so just the composed query and the
  // default of 10 remain.
  EXPECT_EQ(searches[0].query(), (web::Params{{"query", "cats lang:en"}, {"max_results", "10"}}));
  EXPECT_EQ(searches[0].header("Authorization"),
            "Bearer " + std::string(json::parse(ana.auth_string).at("access_token").as_string()));

  // The header chooses the account for this one request. The null max_results drops the parameter
  // altogether instead of sending 10.
  data(call("POST", "/tweet_search", R"({"query": "cats", "max_results": null})", nullptr,
            {{"x-kivo-integration", "bo"}}));
  searches = fake_.requests_to("/2/tweets/search/recent");
  EXPECT_EQ(searches[1].query(), (web::Params{{"query", "cats"}}));
  EXPECT_EQ(searches[1].header("Authorization"),
            "Bearer " + std::string(json::parse(bo.auth_string).at("access_token").as_string()));

  const auto unknown = call("POST", "/tweet_search", R"({"query": "cats"})", nullptr,
                            {{"x-kivo-integration", "zed"}});
  // An unknown name is an error and does not fall back to the default account.
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(detail(unknown),
            "Integration does not exist: No zed account found on twitter. Please integrate first.");
}

TEST_F(TwitterPluginTest, WithoutAnIntegrationOrWithAMasterKeyTwitterIsNeverCalled) {
  // Every lookup route is tried, since each must look for an integration before it calls Twitter.
  // Note that get-users is spelled with a hyphen.
  for (const auto& [path, body] :
       {std::pair{"/tweet_search", R"({"query": "x"})"},
        std::pair{"/get_tweets", R"({"ids": ["1"]})"}, std::pair{"/get_thread", R"({"id": "1"})"},
        std::pair{"/get-users", R"({"id": "1"})"}}) {
    SCOPED_TRACE(path);
    const auto r = call("POST", path, body);
    EXPECT_EQ(r.status, 404) << r.body;
    // "None" stands where the account name would be, because no header named one.
    EXPECT_EQ(detail(r),
              "Integration does not exist: No None account found on twitter. Please integrate "
              "first.");
  }
  // With an account linked, the refusal below cannot come from a missing integration.
  link("ana");
  ::setenv("KIVO_WHITELISTED_KEYS", "master-1", 1);
  // The key is on the whitelist set just above, which makes this caller a master key rather than a
  // client.
  TestHost::Caller master{"master-1", host_.caller.token, "", ""};
  const auto refused = call("POST", "/get_tweets", R"({"ids": ["1"]})", &master);
  EXPECT_EQ(refused.status, 401) << refused.body;
  EXPECT_EQ(detail(refused), "Not a valid client (are you using a master key?)");
  // Requests to the token endpoints would be tolerated, but not one may go to a data endpoint.
  for (const auto& r : fake_.requests()) EXPECT_TRUE(r.path.starts_with("/2/oauth2")) << r.path;
}

TEST_F(TwitterPluginTest, ExpiryEqualToNowIsUsedALaterNowRefreshes) {
  const auto record = link("ana", std::chrono::seconds(0));
  // The expiry is read back from the stored text, so the clock below equals it exactly and a
  // rounding difference cannot blur the boundary.
  const auto expires_at =
      kivo::datetime::parse_iso8601(
          std::string(json::parse(record.auth_string).at("expires_at").as_string()))
          .instant;
  // Replaces the plugin's clock for the checks that follow. The lambda refers to the local
  // expires_at, which lives until the test ends.
  plugin_->routes->clock = [&] { return expires_at; };
  data(call("POST", "/get_tweets", R"({"ids": ["1"]})"));
  // At the exact instant of expiry the token is still used, so there was no refresh.
  EXPECT_TRUE(fake_.requests_to("/2/oauth2/token").empty());

  plugin_->routes->clock = [&] { return expires_at + std::chrono::microseconds(1); };
  data(call("POST", "/get_tweets", R"({"ids": ["1"]})"));
  ASSERT_EQ(fake_.requests_to("/2/oauth2/token").size(), 1u);
  const auto refreshed = stored_record("twitter", "ana");
  EXPECT_EQ(refreshed->auth_scopes,
            (std::vector<std::string>{"tweet.read", "users.read", "offline.access"}));
  // A refreshed record is built like a new one: the scopes are split into the list and expires_at
  // is written last.
  EXPECT_EQ(keys_of(refreshed->auth_string).back(), "expires_at");
  EXPECT_NE(refreshed->auth_string, record.auth_string);
}

TEST_F(TwitterPluginTest, FourConcurrentRequestsOnAnExpiredTokenRefreshItOnce) {
  link("ana", -std::chrono::seconds(60));
  // Holds the first refresh open for 300 ms, long enough for the other three requests to arrive
  // while it is running. Without the delay they might find the token already renewed and prove
  // nothing.
  fake_.set_refresh_delay(std::chrono::milliseconds(300));
  // Each thread writes its own element, and the vector is read after the joins, so no lock is
  // needed.
  std::vector<long> statuses(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // i is captured by value because the loop variable changes before the thread may run.
    threads.emplace_back(kivo::test_support::fiber_thread(
        [&, i] { statuses[i] = call("POST", "/get_tweets", R"({"ids": ["1"]})").status; }));
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(statuses, (std::vector<long>{200, 200, 200, 200}));
  // The requests that did not refresh must wait for the one that did and take its tokens. A
  // refresh token is good for one use, so a second refresh would be refused or would replace the
  // stored one.
  EXPECT_EQ(fake_.requests_to("/2/oauth2/token").size(), 1u);
  // The token left in the record must be one that Twitter still accepts, or the next expiry would
  // end the link.
  EXPECT_TRUE(fake_.refresh_token_live(stored_member("ana", "refresh_token")));
}

TEST_F(TwitterPluginTest, ARefusedRefreshUsesTokensAnotherProcessStoredMeanwhile) {
  const auto record = link("ana", -std::chrono::seconds(60));
  // Another process spends the refresh token and stores what it got while this refresh is on
  // its way; Twitter refuses the spent token.
  json::object answer = fake_.issue_tokens("ana");
  const auto newer = token_record(answer, local_now());
  // The hook runs when the token request arrives at the fake. By then the plugin has read the old
  // record and has not yet had its answer, which is the gap the other process falls into.
  fake_.on_token_request([&] {
    host_.store.third_party_integration_service->update_integration_auth(record, newer.auth_string,
                                                                         newer.auth_scopes);
  });
  fake_.fail_next_token(400, R"({"error":"invalid_request"})");
  const auto tweets = call("POST", "/get_tweets", R"({"ids": ["1"]})");
  // Cleared because the hook refers to locals of this test.
  fake_.on_token_request({});
  // After the refusal the plugin has to look at the record again. It finds tokens other than those
  // it tried to refresh and uses them instead of reporting 401.
  EXPECT_EQ(tweets.status, 200) << tweets.body;
  const auto lookups = fake_.requests_to("/2/tweets");
  // One lookup, sent with the newer token: the expired one was not tried first.
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups[0].header("Authorization"),
            "Bearer " + std::string(answer.at("access_token").as_string()));
  // The refused refresh must not write anything over what the other process stored.
  EXPECT_EQ(stored_record("twitter", "ana")->auth_string, newer.auth_string);
}

TEST_F(TwitterPluginTest, RefreshFailuresAndPartialAnswers) {
  const auto record = link("ana", -std::chrono::seconds(60));
  // Refused: a refresh failure (never the code-exchange text), the body verbatim, the record
  // as it was.
  fake_.fail_next_token(400, R"({"error":"invalid_request","error_description":"no"})");
  const auto refused = call("POST", "/get_tweets", R"({"ids": ["1"]})");
  // 401 tells the caller to sign in again, and Twitter's body follows the fixed text unchanged.
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(
      detail(refused),
      R"(Failed to refresh token, the integration needs a new sign-in: {"error":"invalid_request","error_description":"no"})");
  // The old refresh token stays in the record, so a passing failure does not end the link: the
  // next request below refreshes with it.
  EXPECT_EQ(stored_record("twitter", "ana")->auth_string, record.auth_string);

  // No refresh token in the answer: none stored afterwards.
  fake_.omit_from_refresh({"refresh_token"});
  data(call("POST", "/get_tweets", R"({"ids": ["1"]})"));
  // The spent refresh token is not carried over into the new record.
  EXPECT_EQ(stored_member("ana", "refresh_token"), "(absent)");

  // An empty access token: the new record is stored, then the request fails.
  const auto second = link("bo", -std::chrono::seconds(60));
  // Ends the omission set for ana, so that the prepared answer is the only thing unusual about
  // bo's refresh.
  fake_.omit_from_refresh({});
  fake_.fail_next_token(200, R"({"access_token": "", "expires_in": 60, "scope": "tweet.read"})");
  const auto empty =
      call("POST", "/get_tweets", R"({"ids": ["1"]})", nullptr, {{"x-kivo-integration", "bo"}});
  EXPECT_EQ(empty.status, 404);
  EXPECT_EQ(detail(empty), "Access token not found, failed to refresh token");
  // The new record is written before the access token is looked at, so the empty token and the new
  // scopes are both stored although the request fails.
  EXPECT_EQ(stored_member("bo", "access_token"), "");
  EXPECT_EQ(stored_record("twitter", "bo")->auth_scopes, std::vector<std::string>{"tweet.read"});
}

TEST_F(TwitterPluginTest, ApiErrorsBecomeTwitterExceptions) {
  link("ana");
  fake_.fail("/2/tweets/search/recent", 429,
             {{"title", "Too Many Requests"},
              {"detail", "Too Many Requests"},
              {"type", "about:blank"},
              {"status", 429}});
  const auto limited = call("POST", "/tweet_search", R"({"query": "cats"})");
  // Twitter's own status does not become the status of the answer: 429 turns into 400 and appears
  // in the text instead.
  EXPECT_EQ(limited.status, 400);
  // The text is built from a fixed prefix, the name of the operation and the description of the
  // answer, where a detail equal to the title is left out.
  EXPECT_EQ(detail(limited),
            "Invalid Twitter API response: Twitter API error for search recent tweets: status 429: "
            "Too Many Requests");
  EXPECT_EQ(limited.body.find("at-"), std::string::npos);

  // Parameters the description refuses: named by Twitter, answered as the same error kind.
  const auto unknown_field =
      call("POST", "/get_tweets", R"({"ids": ["1"], "tweet_fields": ["bogus"]})");
  // Validation lets the field name through, so it is Twitter that refuses it, with its own 400.
  EXPECT_EQ(unknown_field.status, 400);
  EXPECT_EQ(detail(unknown_field),
            "Invalid Twitter API response: Twitter API error for get multiple tweets: status 400: "
            "Invalid Request: One or more parameters to your request was invalid.");
  // The fake records the unknown field as a violation, and the fixture would fail the test without
  // this. The value is read when the fixture is destroyed, so setting it after the request is in
  // time.
  expected_violations_ = 1;
}

// {"n": {"n": ... {}}}: `depth` levels of objects.
json::object nested(std::size_t depth) {
  // Built from the inside out. The innermost empty object counts as one level, so the loop starts
  // at 1: a depth of 1 gives {}, and 3 gives {"n": {"n": {}}}.
  json::object inner;
  for (std::size_t i = 1; i < depth; ++i) inner = json::object{{"n", std::move(inner)}};
  return inner;
}

TEST_F(TwitterPluginTest, AnswersThatTwitterCannotGiveAre502NotTheCallersFault) {
  link("ana");
  // Deep answers: within the bound served (on the server's fiber), beyond it refused.
  fake_.fail(
      "/2/tweets", 200,
      {{"data", json::array{json::object{{"id", "1"}, {"text", "t"}}}}, {"includes", nested(200)}});
  // 200 levels inside "includes" must get through, and the 300 below must not, so the bound lies
  // between them.
  EXPECT_EQ(call("POST", "/get_tweets", R"({"ids": ["1"]})").status, 200);
  fake_.fail("/2/tweets", 200, {{"includes", nested(300)}});
  const auto deep = call("POST", "/get_tweets", R"({"ids": ["1"]})");
  // 502 says that the fault lies with the upstream answer; a 400 would blame a request that was in
  // order.
  EXPECT_EQ(deep.status, 502);
  EXPECT_EQ(detail(deep), "Twitter sent an answer that nests too deeply");
}

// A Twitter whose answers cannot be read.
kivo::http::testing::FakeServer& unreadable_twitter() {
  // Started on first use and then shared by the tests that need it, so its address stays the same
  // for the whole run. The path alone picks the kind of broken answer.
  static kivo::http::testing::FakeServer twitter([](const kivo::http::testing::RecordedRequest& r) {
    if (r.target.starts_with("/2/tweets/search")) {
      // The header promises 100 bytes, the body has 10, and then the connection closes, so the
      // client is left waiting for the rest of an answer that was cut off.
      auto cut = kivo::http::testing::Reply::text(200, R"({"data": [)");
      cut.headers = {{"Content-Length", "100"}};
      cut.close_after = true;
      return cut;
    }
    // A complete answer whose text is not JSON, which sets this case apart from the cut one above.
    if (r.target.starts_with("/2/users/by")) return kivo::http::testing::Reply::text(200, "{oops");
    // Beyond what one page of answers can be.
    return kivo::http::testing::Reply::text(200, std::string(std::size_t(17) << 20, ' '));
  });
  return twitter;
}

class TwitterUnreadableAnswersTest : public TwitterPluginTest {
 protected:
  // The server is started while the base class is being set up, so its address is ready before the
  // plugin is configured. Only the API root moves; the web address stays with the usual fake.
  TwitterUnreadableAnswersTest() : TwitterPluginTest(unreadable_twitter().url("")) {}
};

TEST_F(TwitterUnreadableAnswersTest, AnswersThatCannotBeReadAre502) {
  // The token lives for two hours, so no refresh is needed and the failure below comes from the
  // lookup itself.
  link("ana");
  // Each row reaches another branch of the server: search gets the cut answer, usernames lead to
  // /2/users/by and its broken JSON, and the tweet lookup falls through to 17 MiB of spaces.
  const struct {
    const char* path;
    const char* body;
    const char* detail;
  } cases[] = {
      {"/tweet_search", R"({"query": "cats"})", "Twitter sent an answer that cannot be read"},
      {"/get-users", R"({"usernames": ["ana"]})", "Twitter sent an answer that is not valid JSON"},
      {"/get_tweets", R"({"ids": ["1"]})", "Twitter sent an answer that is too large"},
  };
  for (const auto& c : cases) {
    const auto r = call("POST", c.path, c.body);
    EXPECT_EQ(r.status, 502) << c.path << ": " << r.body;
    EXPECT_EQ(detail(r), c.detail) << c.path;
  }
}

TEST(TwitterApiTimeouts, AStalledAnswerIs504) {
  kivo::http::testing::FakeServer stalled([](const kivo::http::testing::RecordedRequest&) {
    return kivo::http::testing::Reply::hang();
  });
  // Built directly, without the plugin, because the time limit is a constructor argument: 300 ms
  // keeps the test short.
  const TwitterApi api("token", stalled.url(""), std::chrono::milliseconds(300));
  try {
    api.get_tweets(json::object{{"ids", json::array{"1"}}});
    // Reached only if the call returns, which would otherwise let the test pass without checking
    // anything.
    ADD_FAILURE() << "answered";
  } catch (const kivo_core::KivoException& e) {
    EXPECT_EQ(e.status_code(), 504);
    EXPECT_EQ(e.message(), "Twitter did not answer in time");
  }
  stalled.stop();
}

TEST_F(TwitterPluginTest, UserLookupsPickTheirEndpointAndKeepIdsInOneSegment) {
  link("ana");
  // The target is compared in its raw form, because decoding would hide what matters: the commas
  // of a list are sent as %2C, a repeated field is sent once, and response_fields is not sent at
  // all.
  const struct {
    const char* body;
    const char* target;  // as Twitter receives it
  } cases[] = {
      {R"({"id": "10", "user_fields": ["id", "name", "id"]})", "/2/users/10?user.fields=id%2Cname"},
      {R"({"username": "bo"})", "/2/users/by/username/bo"},
      {R"({"ids": ["10", "20"]})", "/2/users?ids=10%2C20"},
      {R"({"usernames": ["ana"], "response_fields": ["data"]})", "/2/users/by?usernames=ana"},
      {R"({"username": "a/../../tweets"})", "/2/users/by/username/a%2F..%2F..%2Ftweets"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The answer is ignored on purpose. The last row names no existing user, and what counts is
    // where the request went.
    call("POST", "/get-users", c.body);
    EXPECT_EQ(fake_.requests().back().target, c.target);
  }
  // Had the slashes in the username been left raw, the path would have resolved to this endpoint.
  EXPECT_TRUE(fake_.requests_to("/2/tweets").empty());
  EXPECT_EQ(data(call("POST", "/get-users", R"({"ids": ["10"]})")),
            json::parse(R"({"data": [{"id": "10", "name": "Ana", "username": "ana"}]})"));

  // Counted before the loop, so that the check after it proves these values were refused without a
  // request to Twitter.
  const auto calls = fake_.requests().size();
  for (const char* body : {R"({"id": ""})", R"({"username": ""})", R"({"id": ".."})"}) {
    SCOPED_TRACE(body);
    const auto r = call("POST", "/get-users", body);
    // These values pass validation and fail when the path is built, so they come back as a Twitter
    // error with 400 and not as 422.
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_TRUE(detail(r).starts_with("Invalid Twitter API response: ")) << r.body;
  }
  EXPECT_EQ(fake_.requests().size(), calls);

  const auto two = call("POST", "/get-users", R"({"id": "1", "username": "a"})");
  // Two selectors are caught earlier, by the validation of the body.
  EXPECT_EQ(two.status, 422);
  EXPECT_NE(two.body.find("Only one of the four id(s) / username(s) fields must be provided."),
            std::string::npos);
  // The route exists with a hyphen and for POST alone, unlike get_tweets with its underscore.
  EXPECT_EQ(call("POST", "/get_users", R"({"id": "1"})").status, 404);
  EXPECT_NE(call("GET", "/get-users").status, 200);
}

TEST_F(TwitterPluginTest, RemovalRevokesAccessThenRefreshTokenAndDeletesEvenWhenRevocationFails) {
  const auto ana = link("ana");
  const auto tokens = json::parse(ana.auth_string);
  // Both revocations fail with 503, yet the removal reports success and the record is gone. A
  // Twitter outage must not keep a user from unlinking an account.
  fake_.set_revoke_status(503);
  EXPECT_EQ(data(call("DELETE", "/integrations/ana")), json::parse(R"({"success": true})"));
  const auto revoked = fake_.requests_to("/2/oauth2/revoke");
  // The second token is tried although revoking the first one failed.
  ASSERT_EQ(revoked.size(), 2u);
  EXPECT_EQ(revoked[0].form(),
            (web::Params{{"token", std::string(tokens.at("access_token").as_string())},
                         {"token_type_hint", "access_token"}}));
  EXPECT_EQ(revoked[1].form(),
            (web::Params{{"token", std::string(tokens.at("refresh_token").as_string())},
                         {"token_type_hint", "refresh_token"}}));
  // Revocation authenticates the client with its id and secret, not with the bearer token of the
  // account.
  EXPECT_EQ(revoked[0].header("Authorization"),
            http::basic_auth_header(FakeTwitter::CLIENT_ID, FakeTwitter::CLIENT_SECRET));
  EXPECT_FALSE(stored_record("twitter", "ana"));

  // An unknown account is reported inside "data" with status 200, unlike the lookup routes, which
  // answer 404.
  EXPECT_EQ(
      data(call("DELETE", "/integrations/zed")),
      json::parse(
          R"({"success": false, "error": "Integration does not exist: No zed account found on twitter. Please integrate first."})"));
  // Still the two requests from before: nothing was sent for the unknown account.
  EXPECT_EQ(fake_.requests_to("/2/oauth2/revoke").size(), 2u);
}

TEST_F(TwitterPluginTest, ExistenceReadingSelectionAndCustomConfiguration) {
  EXPECT_EQ(data(call("GET", "/integration-exists")), json::parse(R"({"has_integration": false})"));
  link("ana");
  link("bo");
  // The question is whether the client has an integration at all, so the name in the header plays
  // no part, even one that was never linked.
  EXPECT_EQ(data(call("GET", "/integration-exists", {}, nullptr, {{"x-kivo-integration", "zed"}})),
            json::parse(R"({"has_integration": true})"));
  // Makes bo the default. The next request names no account and goes out with bo's token, although
  // ana was linked first.
  EXPECT_EQ(data(call("POST", "/integrations/bo")), json::parse(R"({"success": true})"));
  data(call("POST", "/get_tweets", R"({"ids": ["1"]})"));
  EXPECT_EQ(fake_.requests().back().header("Authorization"),
            "Bearer " + stored_member("bo", "access_token"));
  EXPECT_EQ(data(call("GET", "/integrations/bo")).at("user_identifier"), "bo");

  // A second client without the rights of the first. The refusal arrives as a payload with status
  // 200, which is why data() can read it.
  const auto other = host_.add_caller("client-b", false);
  EXPECT_EQ(data(call("GET", "/integrations/bo", {}, &other)),
            json::parse(
                R"({"success": false, "error": "Client is not authorized to get integrations"})"));
  const auto custom =
      call("POST", "/integrations", R"({"auth_type": "custom", "configuration": {"a": 1}})");
  EXPECT_NE(custom.body.find("Custom configuration not supported by this plugin"),
            std::string::npos)
      << custom.body;
}

TEST_F(TwitterPluginTest, SettingsAreReadAtEachUse) {
  // Uses the original settings once, so a value kept from the first use would show up in the
  // checks below.
  EXPECT_EQ(param(authorize(), "client_id"), FakeTwitter::CLIENT_ID);
  link("ana");
  // Changed between two calls: the next one uses the new values.
  config_->set("TWITTER_WEB_URL", "https://elsewhere.example");
  config_->set("TWITTER_CLIENT_ID", "another-client");
  config_->set("TWITTER_CLIENT_SECRET", "another-secret");
  config_->set("KIVO_API_URL", "https://kivo.example");
  const std::string url = authorize();
  // The web address, the client id and the redirect address follow the new settings, though the
  // plugin was built with the old ones.
  EXPECT_TRUE(url.starts_with("https://elsewhere.example/i/oauth2/authorize?")) << url;
  EXPECT_EQ(param(url, "client_id"), "another-client");
  EXPECT_EQ(param(url, "redirect_uri"), std::string("https://kivo.example") + CALLBACK_PATH);
  // TWITTER_API_URL has not changed yet, so the revocations still reach the fake and their
  // credentials can be read there.
  EXPECT_EQ(data(call("DELETE", "/integrations/ana")), json::parse(R"({"success": true})"));
  const auto revoked = fake_.requests_to("/2/oauth2/revoke");
  ASSERT_EQ(revoked.size(), 2u);
  EXPECT_EQ(revoked[0].header("Authorization"),
            http::basic_auth_header("another-client", "another-secret"));

  link("bo");
  // One call through the old API root first, so that the change below has to take effect after the
  // root has been in use.
  EXPECT_EQ(call("POST", "/get-users", R"({"usernames": ["bo"]})").status, 200);
  config_->set("TWITTER_API_URL", unreadable_twitter().url(""));
  const auto elsewhere = call("POST", "/get-users", R"({"usernames": ["bo"]})");
  // The same request now meets the server with the broken JSON, which proves that the new root was
  // used.
  EXPECT_EQ(elsewhere.status, 502) << elsewhere.body;
  EXPECT_EQ(detail(elsewhere), "Twitter sent an answer that is not valid JSON");
}

}  // namespace
}  // namespace kivo::twitter
