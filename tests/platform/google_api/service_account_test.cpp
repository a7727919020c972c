#include "platform/google_api/service_account.h"

#include <memory>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "platform/codec/codec.h"
#include "platform/google_api/api_client.h"
#include "platform/http_client/client.h"
#include "tests/support/fake_google/fake_google.h"

namespace kivo::google_api {
namespace {

using kivo::testing::test_ec_private_key;
using kivo::testing::verify_rs256;

const kivo::testing::PemKeyPair& rsa_pair() { return kivo::testing::test_rsa_key_pair(); }

std::string base64url_decode(std::string_view text) {
  return kivo::codec::base64_decode(text).value();
}

ServiceAccountKey test_key() {
  boost::json::object info{{"type", "service_account"},
                           {"client_email", "robot@project.iam.gserviceaccount.com"},
                           {"private_key", rsa_pair().private_pem},
                           {"private_key_id", "kid-1"},
                           {"token_uri", "https://oauth2.googleapis.com/token"}};
  return ServiceAccountKey::from_json(info);
}

TEST(ServiceAccount, AssertionIsAnRs256JwtWithTheClaimsGoogleWants) {
  const auto now = parse_iso8601_utc("2025-01-01T00:00:00Z");
  for (const std::string subject : {"", "admin@example.com"}) {
    SCOPED_TRACE(subject);
    const std::string jwt = make_service_account_assertion(
        test_key(), {"https://www.googleapis.com/auth/admin.directory.group.readonly", "openid"},
        subject, now);
    const auto first = jwt.find('.');
    const auto second = jwt.find('.', first + 1);
    ASSERT_NE(second, std::string::npos);
    EXPECT_TRUE(verify_rs256(rsa_pair().public_pem, jwt.substr(0, second),
                             base64url_decode(jwt.substr(second + 1))));
    EXPECT_FALSE(verify_rs256(rsa_pair().public_pem, jwt.substr(0, second) + "x",
                              base64url_decode(jwt.substr(second + 1))));

    EXPECT_EQ(boost::json::parse(base64url_decode(jwt.substr(0, first))),
              boost::json::parse(R"({"alg": "RS256", "typ": "JWT", "kid": "kid-1"})"));
    auto claims =
        boost::json::parse(base64url_decode(jwt.substr(first + 1, second - first - 1))).as_object();
    EXPECT_EQ(claims.at("iss"), "robot@project.iam.gserviceaccount.com");
    EXPECT_EQ(claims.at("scope"),
              "https://www.googleapis.com/auth/admin.directory.group.readonly openid");
    EXPECT_EQ(claims.at("aud"), "https://oauth2.googleapis.com/token");
    EXPECT_EQ(claims.at("iat"), 1735689600);
    EXPECT_EQ(claims.at("exp"), 1735689600 + 3600);
    if (subject.empty()) {
      EXPECT_FALSE(claims.contains("sub"));
    } else {
      EXPECT_EQ(claims.at("sub").as_string(), subject);
    }
    EXPECT_EQ(jwt.find('='), std::string::npos);  // base64url without padding
  }
}

TEST(ServiceAccount, KeyMustHoldWhatTheFlowNeeds) {
  try {
    ServiceAccountKey::from_json(boost::json::parse(R"({"private_key": "x"})"));
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "Service account info was not in the expected format, missing fields "
                 "client_email, token_uri.");
  }
  EXPECT_THROW(ServiceAccountKey::from_json(boost::json::value("text")), std::invalid_argument);

  auto key = test_key();
  key.private_key = "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n";
  EXPECT_THROW(make_service_account_assertion(key, {}, "", utc_now()), std::invalid_argument);
  key.private_key = test_ec_private_key();
  EXPECT_THROW(make_service_account_assertion(key, {}, "", utc_now()), std::invalid_argument);
}

TEST(ServiceAccount, TokenSourceGrantsThroughTheRewrittenTokenEndpoint) {
  testing::FakeGoogle fake;
  fake.set_service_account_key(rsa_pair().public_pem, "https://oauth2.googleapis.com/token");
  fake.route("GET", "/admin/directory/v1/groups", [&fake](web::Request& r) {
    if (auto denied = fake.check_bearer(r)) return *denied;
    return web::json_response(200,
                              {{"groups", boost::json::array{{{"email", "team@example.com"}}}}});
  });
  http::Client http;
  const Endpoints endpoints(std::optional<std::string_view>(fake.root_url()));
  auto tokens = std::make_shared<ServiceAccountTokenSource>(
      test_key(),
      std::vector<std::string>{"https://www.googleapis.com/auth/admin.directory.group.readonly"},
      "admin@example.com", endpoints, http);
  ApiClient api(endpoints, tokens, http);

  const auto answer =
      api.execute(methods::admin_groups_list,
                  {{"userKey", "ana@example.com"}, {"maxResults", 200}, {"pageToken", nullptr}});
  EXPECT_EQ(answer.at("groups").as_array().size(), 1u);
  const auto claims = fake.last_assertion_claims();
  EXPECT_EQ(claims.at("sub"), "admin@example.com");
  EXPECT_EQ(fake.requests_to("/token").at(0).form().at(0),
            (std::pair<std::string, std::string>{"grant_type",
                                                 "urn:ietf:params:oauth:grant-type:jwt-bearer"}));
  const auto call = fake.requests_to("/admin/directory/v1/groups").at(0);
  EXPECT_EQ(call.target, "/admin/directory/v1/groups?userKey=ana%40example.com&maxResults=200");

  // The token is reused until Google refuses it; then a new assertion is signed.
  api.execute(methods::admin_groups_list, {{"userKey", "ana@example.com"}});
  EXPECT_EQ(fake.requests_to("/token").size(), 1u);
  fake.revoke_all_access_tokens();
  api.execute(methods::admin_groups_list, {{"userKey", "ana@example.com"}});
  EXPECT_EQ(fake.requests_to("/token").size(), 2u);
}

}  // namespace
}  // namespace kivo::google_api
