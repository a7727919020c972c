/*
 * Runs the Larmo user service against a fake Larmo server and a test store, and checks when a
 * refused request leads to a token refresh. A test puts an integration record in the store, builds
 * credentials around it and calls the service; the fake's routes decide which request is refused.
 * The outcome is then read from three places: the service's answer or exception, the requests the
 * fake recorded, and the record left in the store. Fake, store and settings live as long as one
 * test, so table-driven tests clear the record between cases and compare request counts with a
 * count taken beforehand.
 */
#include "kivo_server_plugins/larmo/services/user.h"

#include <atomic>
#include <exception>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/common/exception.h"
#include "platform/kivo_core/config.h"
#include "platform/kivo_core/integration.h"
#include "tests/support/common/test_plugin.h"
#include "tests/support/fake_larmo/fake_larmo.h"

namespace kivo::larmo::services {
namespace {

namespace json = boost::json;
using kivo::testing::FakeLarmo;
using kivo::testing::larmo_error;
using kivo_core::ThirdPartyIntegrationAuth;

// The message of the innermost failure, joined to each outer one.
std::string message_chain(const std::exception& e) {
  std::string out = e.what();
  // Throws the nested exception if there is one and does nothing otherwise, which is what ends the
  // recursion. An inner failure "b" under an outer "a" gives "a <- b".
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    out += " <- " + message_chain(inner);
  }
  return out;
}

// Holds the fake server, the test host with its store, and the settings that point the service at
// the fake. The member order matters: config_ is built from fake_.root_url(), so fake_ must be
// declared before it.
class LarmoServiceTest : public ::testing::Test {
 protected:
  LarmoServiceTest()
      : config_(std::make_shared<kivo_core::ConfigService>(std::map<std::string, std::string>{
            {"LARMO_BASE_URL", fake_.root_url()},
            {"LARMO_CLIENT_ID", FakeLarmo::CLIENT_ID},
            {"LARMO_CLIENT_SECRET", FakeLarmo::CLIENT_SECRET}})) {}

  // A stored integration of tenant "acme" with these tokens, and credentials read from it.
  std::shared_ptr<auth::LarmoCredentials> stored(const std::string& access,
                                                 const std::string& auth_string) {
    // The client, user, connector and user identifier set here are the same four values record()
    // looks up, so a change to one must be made in both places.
    ThirdPartyIntegrationAuth r;
    r.client_id = host_.caller.client_id;
    r.user_id = host_.caller.user_id;
    r.connector = "larmo";
    r.user_identifier = "ana@example.com_acme";
    r.auth_string = auth_string;
    r.auth_scopes = {"all"};
    // The credentials share the record that the store returned on creation, not the local one
    // filled in above.
    auto record =
        std::make_shared<ThirdPartyIntegrationAuth>(integrations()->create_integration(r));
    return std::make_shared<auth::LarmoCredentials>(access, "rt", "acme", record);
  }
  // Reads the store afresh on each call, so it shows what was really saved; it is empty once the
  // integration has been deleted.
  std::optional<ThirdPartyIntegrationAuth> record() {
    return integrations()->get_integration(host_.caller.client_id, host_.caller.user_id, "larmo",
                                           "ana@example.com_acme");
  }
  std::shared_ptr<kivo_core::ThirdPartyIntegrationService> integrations() {
    return host_.store.third_party_integration_service;
  }
  LarmoUserInfoService service(std::shared_ptr<auth::LarmoCredentials> credentials) {
    return LarmoUserInfoService(std::move(credentials), config_, integrations());
  }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  FakeLarmo fake_;
  kivo::test_support::TestHost host_;
  std::shared_ptr<kivo_core::ConfigService> config_;
};

// A refused status alone does not start a refresh; the error message must mention a token or
// bearer, in upper or lower case. So "Token revoked" on a 403 refreshes, while "Forbidden" or a
// 401 without a message goes straight to the caller.
TEST_F(LarmoServiceTest, RefusedTokensAreRefreshedOnceOnlyWhenTheMessageNamesATokenOrBearer) {
  const struct {
    const char* name;
    int status;
    const char* message;  // nullptr: an error answer without "message"
    bool refreshed;
  } cases[] = {
      {"bearer in capitals", 401, "Invalid Bearer header", true},
      {"token on a 403", 403, "Token revoked", true},
      {"forbidden", 403, "Forbidden", false},
      {"no message on a 401", 401, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.add_refresh_token("rt", "acme", "ana@example.com");
    // The store outlives a case, so a record left by the previous one is removed before stored()
    // creates another under the same key.
    if (record())
      integrations()->delete_integration(host_.caller.client_id, host_.caller.user_id, "larmo",
                                         record()->user_identifier);
    std::atomic<int> calls = 0;
    // The first request is refused as the case says and later ones succeed. The handler refers to
    // this iteration's calls and c, so each case must register its own before the service makes a
    // request.
    fake_.route("GET", "/v1/users/me", [&](web::Request& r) {
      if (++calls == 1) {
        return c.message ? larmo_error(c.status, c.message)
                         : web::json_response(c.status, json::object{});
      }
      EXPECT_EQ(r.header("Tenant"), "acme");
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      // The repeated request must carry the new token. The old one, "dead", lacks the "at-" prefix
      // and would fail here.
      EXPECT_TRUE(r.header("Authorization").value_or("").starts_with("Bearer at-"));
      return web::json_response(200, {{"id", "u"}, {"again", true}});
    });
    auto svc = service(
        stored("dead", R"({"access_token": "dead", "refresh_token": "rt", "tenant": "acme"})"));
    // The fake keeps the requests of earlier cases, so the checks below count from this number and
    // not from zero.
    const auto before = fake_.requests_to("/oauth/token").size();
    if (!c.refreshed) {
      try {
        svc.get_user_info();
        ADD_FAILURE() << "no status error";
      } catch (const HTTPStatusError& e) {
        EXPECT_EQ(e.response().status, c.status);
      }
      EXPECT_EQ(fake_.requests_to("/oauth/token").size(), before);
      continue;
    }
    EXPECT_EQ(svc.get_user_info(), json::parse(R"({"id": "u", "again": true})"));
    const auto tokens = fake_.requests_to("/oauth/token");
    ASSERT_EQ(tokens.size(), before + 1);
    const auto& refresh = tokens.back();
    EXPECT_EQ(refresh.form(),
              (web::Params{{"grant_type", "refresh_token"}, {"refresh_token", "rt"}}));
    EXPECT_EQ(refresh.header("Tenant"), "acme");
    // The access token that was just refused must not accompany the refresh. The header may be
    // missing or use another scheme; only Bearer is ruled out.
    EXPECT_FALSE(refresh.header("Authorization").value_or("").starts_with("Bearer"));
    EXPECT_EQ(calls.load(), 2);

    // The refreshed answer is stored whole, with the stored tenant last, and its scopes split.
    const auto now = record();
    const auto text = json::parse(now->auth_string).as_object();
    // Comparing JSON objects ignores member order, so the keys are copied into a vector to check
    // that "tenant" really comes last.
    std::vector<std::string> keys;
    for (const auto& [k, v] : text) keys.emplace_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"access_token", "refresh_token", "token_type",
                                              "expires_in", "scope", "tenant"}));
    EXPECT_EQ(text.at("tenant"), "acme");
    EXPECT_EQ(now->auth_scopes, (std::vector<std::string>{"all", "profile"}));
  }
}

// The user endpoint refuses each request with a message that would normally cause a refresh. The
// exact list of requests shows one refresh and one repeat, after which the second refusal reaches
// the caller instead of starting a loop.
TEST_F(LarmoServiceTest, ARepeatedRequestThatFailsAgainIsNotRefreshedTwice) {
  fake_.add_refresh_token("rt", "acme", "ana@example.com");
  fake_.route("GET", "/v1/users/me",
              [](web::Request&) { return larmo_error(401, "Invalid token"); });
  auto svc = service(
      stored("dead", R"({"access_token": "dead", "refresh_token": "rt", "tenant": "acme"})"));
  EXPECT_THROW(svc.get_user_info(), HTTPStatusError);
  EXPECT_EQ(paths(), (std::vector<std::string>{"GET /v1/users/me", "POST /oauth/token",
                                               "GET /v1/users/me"}));
}

// Each case starts with a refused user request and then makes the refresh itself fail. The case
// order matters, because the checks after the loop read the record that the last case leaves
// behind.
TEST_F(LarmoServiceTest, RefreshFailures) {
  const struct {
    const char* name;
    const char* auth_string;
    std::function<web::Response()> token_answer;  // empty: the fake's own endpoint
    const char* message;
    bool deleted;
    bool expired;
    std::size_t token_requests;
  } cases[] = {
      {"expired refresh token", R"({"refresh_token": "old", "tenant": "acme"})",
       [] { return larmo_error(401, "JWT Expired"); }, "Refresh token has expired: JWT Expired",
       true, true, 1},
      {"other refusal", R"({"refresh_token": "old", "tenant": "acme"})",
       [] { return larmo_error(400, "invalid_grant"); },
       "Failed to refresh integration token: invalid_grant", false, false, 1},
      {"no tenant stored",
       R"({"refresh_token": "old"})",
       {},
       "Failed to refresh integration token: The stored Larmo credentials have no \"tenant\"",
       false,
       false,
       0},
      {"no access token in the answer", R"({"refresh_token": "old", "tenant": "acme"})",
       [] {
         // The answer succeeds but brings no access token. That counts as a failed refresh, not as
         // an expired one, so the integration is kept.
         return web::json_response(200, {{"token_type", "Bearer"}});
       },
       "Failed to automatically refresh integration token. Errors: Invalid Bearer token", false,
       false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (record())
      integrations()->delete_integration(host_.caller.client_id, host_.caller.user_id, "larmo",
                                         record()->user_identifier);
    // The case without a token answer leaves the previous route in place. This has no effect on
    // it, since a missing tenant stops the refresh before a token request is made.
    if (c.token_answer) {
      fake_.route("POST", "/oauth/token", [&](web::Request&) { return c.token_answer(); });
    }
    auto svc = service(stored("dead", c.auth_string));
    const auto before = fake_.requests_to("/oauth/token").size();
    try {
      svc.get_user_info();
      ADD_FAILURE() << "no failure";
    } catch (const kivo::common::ExpiredTokenError& e) {
      EXPECT_TRUE(c.expired);
      EXPECT_EQ(std::string(e.what()), c.message);
    } catch (const RequestError& e) {
      EXPECT_FALSE(c.expired);
      EXPECT_EQ(std::string(e.what()), c.message) << message_chain(e);
    }
    // Only the expired refresh token removes the integration; after the other failures the record
    // is still there.
    EXPECT_EQ(record().has_value(), !c.deleted);
    EXPECT_EQ(fake_.requests_to("/oauth/token").size(), before + c.token_requests);
  }
  // An answer without an access token was stored all the same, keeping the refresh token.
  const auto last = record();
  ASSERT_TRUE(last);
  // The tenant and the refresh token were absent from the answer and come from the stored
  // credentials. The old access token is not carried over.
  EXPECT_EQ(json::parse(last->auth_string),
            json::parse(R"({"token_type": "Bearer", "tenant": "acme", "refresh_token": "old"})"));
  // An answer without "scope" gives a list with one empty string, not an empty list.
  EXPECT_EQ(last->auth_scopes, (std::vector<std::string>{""}));
}

TEST_F(LarmoServiceTest, ARefusedRefreshUsesTokensAnotherProcessStoredMeanwhile) {
  // Another process spent the refresh token while this one's refresh was on its way.
  for (const auto& [status, message] :
       {std::pair{401, "JWT Expired"}, std::pair{400, "invalid_grant"}}) {
    SCOPED_TRACE(message);
    if (record())
      integrations()->delete_integration(host_.caller.client_id, host_.caller.user_id, "larmo",
                                         record()->user_identifier);
    // Kept in a variable because the token route below needs the same integration record that the
    // service is using.
    auto credentials =
        stored("dead", R"({"access_token": "dead", "refresh_token": "spent", "tenant": "acme"})");
    const std::string other = json::serialize(
        json::object{{"access_token", fake_.issue_access_token("acme", "ana@example.com")},
                     {"refresh_token", "rt-new"},
                     {"tenant", "acme"}});
    // The handler plays the other process: it saves new tokens first and only then refuses the
    // refresh. The structured bindings are copied into named captures, while other and credentials
    // are used by reference and live until the case ends.
    fake_.route("POST", "/oauth/token", [&, status = status, message = message](web::Request&) {
      integrations()->update_integration_auth(*credentials->integration, other, {"all"});
      return larmo_error(status, message);
    });
    fake_.route("GET", "/v1/users/me", [](web::Request& r) {
      // Only the old token is refused, so success means that the request was repeated with the
      // tokens found in the store.
      if (r.header("Authorization") == "Bearer dead") return larmo_error(401, "Invalid token");
      return web::json_response(200, {{"id", "u"}});
    });
    EXPECT_EQ(service(credentials).get_user_info(), json::parse(R"({"id": "u"})"));
    ASSERT_TRUE(record());
    // The record must stay as the other process wrote it. Even "JWT Expired", which deletes the
    // integration in RefreshFailures, must not delete it here.
    EXPECT_EQ(record()->auth_string, other);
  }
}

TEST_F(LarmoServiceTest, UrlsFollowTheSettingsAndAnswerWithoutRefreshTokenKeepsTheStoredOne) {
  FakeLarmo v2("v2");
  config_->set("LARMO_BASE_URL", v2.root_url());
  config_->set("LARMO_API_VERSION", "v2");
  v2.add_refresh_token("rt", "acme", "ana@example.com");
  v2.route("POST", "/oauth/token", [](web::Request&) {
    // The answer names another tenant and has no refresh token. The stored tenant wins and the
    // stored refresh token is kept, while the extra stored member "x" is dropped.
    return web::json_response(200, {{"access_token", "fresh"}, {"tenant", "other"}});
  });
  auto svc = service(
      stored("at", R"({"access_token": "at", "refresh_token": "rt", "tenant": "acme", "x": 1})"));
  const auto refreshed = svc.refresh_token();
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(json::value(*refreshed),
            json::parse(R"({"access_token": "fresh", "tenant": "acme", "refresh_token": "rt"})"));
  EXPECT_EQ(record()->auth_scopes, (std::vector<std::string>{""}));
  // The refresh updates the record held by the credentials as well as the one in the store, so the
  // two must agree.
  EXPECT_EQ(svc.credentials->integration->auth_string, record()->auth_string);
  // "fresh" was made up by the route above, so the request below needs a token issued by the fake.
  // These credentials have no integration record, which is enough as long as no refresh is needed.
  const std::string at = v2.issue_access_token("acme", "ana@example.com");
  LarmoUserInfoService direct(std::make_shared<auth::LarmoCredentials>(at, "rt", "acme"), config_,
                              integrations());
  EXPECT_EQ(direct.get_user_info().at("email"), "ana@example.com");
  EXPECT_EQ(v2.requests().back().path, "/v2/users/me");
  // The match may lie anywhere in the path and is case-sensitive.
  EXPECT_TRUE(LarmoServiceBase::is_oauth_endpoint("/x/oauth/y"));
  EXPECT_FALSE(LarmoServiceBase::is_oauth_endpoint("/OAuth"));
}

}  // namespace
}  // namespace kivo::larmo::services
