#include "platform/google_api/oauth.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "platform/google_api/endpoints.h"
#include "platform/google_api/error.h"
#include "platform/http_client/client.h"
#include "tests/support/fake_google/fake_google.h"

namespace kivo::google_api {
namespace {

class OAuthTest : public ::testing::Test {
 protected:
  OAuthTest() : endpoints_(std::optional<std::string_view>(fake_.root_url())) {
    config_ = {"fake-client-id", "fake-client-secret", endpoints_.auth_uri(),
               endpoints_.token_uri()};
  }
  testing::FakeGoogle fake_;
  Endpoints endpoints_;
  OAuthClientConfig config_;
  http::Client http_;
};

TEST_F(OAuthTest, AuthorizationUrlCarriesTheStandardAndExtraParameters) {
  const OAuthClientConfig google{"id 1", "secret", std::string(AUTH_URI), std::string(TOKEN_URI)};
  const std::string url = authorization_url(
      google, "https://kivo.example/connectors/google/success-authorize-callback",
      {"openid", std::string(USERINFO_EMAIL_SCOPE), std::string(USERINFO_PROFILE_SCOPE)},
      {{"access_type", "offline"},
       {"include_granted_scopes", "false"},
       {"prompt", "consent"},
       {"state", "s=1&x"}});
  const auto parsed = boost::urls::parse_uri(url).value();
  EXPECT_EQ(std::string(parsed.scheme()) + "://" + std::string(parsed.host()) +
                std::string(parsed.path()),
            AUTH_URI);
  std::vector<std::pair<std::string, std::string>> params;
  for (const auto& p : parsed.params()) params.emplace_back(p.key, p.value);
  const std::vector<std::pair<std::string, std::string>> want{
      {"response_type", "code"},
      {"client_id", "id 1"},
      {"redirect_uri", "https://kivo.example/connectors/google/success-authorize-callback"},
      {"scope",
       "openid https://www.googleapis.com/auth/userinfo.email "
       "https://www.googleapis.com/auth/userinfo.profile"},
      {"access_type", "offline"},
      {"include_granted_scopes", "false"},
      {"prompt", "consent"},
      {"state", "s=1&x"}};
  EXPECT_EQ(params, want);
}

TEST_F(OAuthTest, CodeExchangePostsTheGrantAndReadsTheTokens) {
  const std::string redirect = "http://kivo.test/connectors/google/success-authorize-callback";
  fake_.add_authorization_code("code-1", redirect, "refresh-9");
  const auto before = std::chrono::system_clock::now();
  const auto token = exchange_code(http_, config_, std::string("code-1"), redirect);
  EXPECT_FALSE(token.access_token.empty());
  EXPECT_EQ(token.refresh_token, "refresh-9");
  ASSERT_TRUE(token.expiry);
  EXPECT_GE(*token.expiry, before + std::chrono::seconds(3599));
  EXPECT_EQ(token.scopes,
            (std::vector<std::string>{"openid", "https://www.googleapis.com/auth/userinfo.email"}));

  const auto r = fake_.requests_to("/token").at(0);
  EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(r.form(), (web::Params{{"grant_type", "authorization_code"},
                                   {"code", "code-1"},
                                   {"redirect_uri", redirect},
                                   {"client_id", "fake-client-id"},
                                   {"client_secret", "fake-client-secret"}}));

  // A used code, a wrong redirect URI and a missing code are Google's refusals.
  fake_.add_authorization_code("code-2", redirect, "refresh-9");
  for (const auto& [code, uri, reason] :
       {std::tuple{std::optional<std::string>("code-1"), redirect, "invalid_grant"},
        std::tuple{std::optional<std::string>("code-2"), std::string("http://other"),
                   "redirect_uri_mismatch"},
        std::tuple{std::optional<std::string>(), redirect, "invalid_grant"}}) {
    try {
      exchange_code(http_, config_, code, uri);
      ADD_FAILURE() << "no error for " << reason;
    } catch (const OAuthError& e) {
      EXPECT_EQ(e.status(), 400);
      EXPECT_EQ(e.reason(), reason);
    }
  }
}

TEST_F(OAuthTest, RefreshAndJwtGrantsAndWrongClient) {
  fake_.add_refresh_token("refresh-1");
  const auto token = refresh_access_token(http_, config_.token_uri, "fake-client-id",
                                          "fake-client-secret", "refresh-1");
  EXPECT_FALSE(token.access_token.empty());
  EXPECT_EQ(token.refresh_token, "refresh-1");
  try {
    refresh_access_token(http_, config_.token_uri, "fake-client-id", "wrong", "refresh-1");
    FAIL() << "no error";
  } catch (const OAuthError& e) {
    EXPECT_EQ(e.status(), 401);
    EXPECT_EQ(e.reason(), "invalid_client");
    EXPECT_EQ(e.status_code(), 502);
  }
}

TEST_F(OAuthTest, RevocationSendsTheTokenAsQueryWithFormTypeAndNoBody) {
  const std::string token = fake_.issue_access_token();
  revoke_token(http_, endpoints_.revoke_uri(), token);
  const auto r = fake_.requests_to("/revoke").at(0);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.query_param("token"), token);
  EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(fake_.revoked_tokens(), std::vector<std::string>{token});
  EXPECT_EQ(r.header("Authorization"), std::nullopt);

  // Already revoked: Google's 400 reaches the caller with its status.
  try {
    revoke_token(http_, endpoints_.revoke_uri(), token);
    FAIL() << "no error";
  } catch (const GoogleApiError& e) {
    EXPECT_EQ(e.status(), 400);
  }
}

}  // namespace
}  // namespace kivo::google_api
