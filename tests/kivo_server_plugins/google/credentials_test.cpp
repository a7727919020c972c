/*
 * Checks how Google credentials, for a user's tokens and for a service account, are held, written
 * as JSON, read back and turned into client objects that talk to a fake Google server. The JSON
 * form carries a copy of some settings, but credentials read back work with the configuration
 * handed to from_json. That configuration is shared by pointer and consulted at each call, so a
 * value set later shows up in the next to_json or get_credentials. Bad expiry text fails at
 * construction, whereas a missing or broken service account key fails only in get_credentials.
 */
#include "kivo_server_plugins/google/auth/auth.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/google/auth/service_account.h"
#include "platform/http_client/client.h"
#include "platform/kivo_core/config.h"
#include "tests/support/fake_google/fake_google.h"

namespace kivo::google::auth {
namespace {

namespace json = boost::json;
using kivo::testing::FakeGoogle;

// Returns a shared pointer so that a test can change a setting after the credentials have taken
// hold of the same object.
std::shared_ptr<kivo_core::ConfigService> settings(std::map<std::string, std::string> values) {
  return std::make_shared<kivo_core::ConfigService>(std::move(values));
}

// Text without an offset is read as UTC, and all text is written at +07:00. For example, 21:30 at
// +01:00 is 20:30 UTC, and seven hours later it is 03:30 on the next day, here also in the next
// year. Fractions of a second appear only where the input has them.
TEST(GoogleCredentials, ExpiryIsHeldAsTheSameInstantAtPlusSeven) {
  const struct {
    const char* stored;
    const char* written;
  } cases[] = {
      {"2025-03-01T20:15:00.250000", "2025-03-02T03:15:00.250000+07:00"},
      {"2025-03-02T03:15:00.250000+07:00", "2025-03-02T03:15:00.250000+07:00"},
      {"2025-12-31T20:30:00", "2026-01-01T03:30:00+07:00"},  // the date moves on
      {"2025-12-31T20:30:00Z", "2026-01-01T03:30:00+07:00"},
      {"2025-12-31T21:30:00+01:00", "2026-01-01T03:30:00+07:00"},
      {"2025-12-31T20:30:00.000001", "2026-01-01T03:30:00.000001+07:00"},
  };
  const auto config = settings({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    const GoogleCredentials credentials("at", "rt", std::string(c.stored), config);
    EXPECT_EQ(credentials.expiry_text(), c.written);
    const auto rebuilt = GoogleCredentials::from_json(credentials.to_json(), config);
    // The instant and its text are compared separately, since one instant can be written with
    // several offsets.
    EXPECT_EQ(rebuilt->expiry(), credentials.expiry());
    EXPECT_EQ(rebuilt->expiry_text(), c.written);
  }
  EXPECT_THROW(GoogleCredentials("at", "rt", std::string("yesterday"), config),
               std::invalid_argument);
}

TEST(GoogleCredentials, JsonFormIsOneAsciiLineWithTheSettingsAtWritingTime) {
  const auto config =
      settings({{"GOOGLE_CLIENT_ID", "cid"}, {"GOOGLE_CLIENT_SECRET", "s\xc3\xa9"}});
  const GoogleCredentials credentials("t\xc3\xb6k\xf0\x9f\x94\x91", std::nullopt,
                                      std::string("2025-12-31T20:30:00"), config);
  // Compared as text, so member order and the space after each colon and comma belong to the form.
  // A setting that is not set, such as GOOGLE_TOKEN_URI, is written as null.
  EXPECT_EQ(
      credentials.to_json(),
      R"({"type": "GoogleCredentials", "token": "t\u00f6k\ud83d\udd11", "refresh_token": null, )"
      R"("expiry": "2026-01-01T03:30:00+07:00", "config_data": {"GOOGLE_TOKEN_URI": null, )"
      R"("GOOGLE_CLIENT_ID": "cid", "GOOGLE_CLIENT_SECRET": "s\u00e9"}})");
  config->set("GOOGLE_CLIENT_ID", "cid-2");
  EXPECT_EQ(json::parse(credentials.to_json()).at("config_data").at("GOOGLE_CLIENT_ID"), "cid-2");

  const auto rebuilt = GoogleCredentials::from_json(credentials.to_json(), config);
  EXPECT_EQ(rebuilt->token(), credentials.token());
  // A null refresh token is read back as absent; the member itself must still be there, as the
  // next test shows.
  EXPECT_EQ(rebuilt->refresh_token(), std::nullopt);
  EXPECT_EQ(rebuilt->to_json(), credentials.to_json());
}

TEST(GoogleCredentials, FromJsonDispatchesOnTypeAndNeedsEveryTokenMember) {
  const auto config = settings({});
  // No type, the class's own type, an unknown type and a wrongly cased one all give plain user
  // credentials. Only the exact spelling used further down selects the service account class.
  for (const char* type : {"", R"("type": "GoogleCredentials", )", R"("type": "Other", )",
                           R"("type": "serviceaccountgooglecredentials", )"}) {
    SCOPED_TRACE(type);
    const auto c = GoogleCredentials::from_json(
        std::string("{") + type +
            R"("token": "a", "refresh_token": "r", "expiry": "2025-01-01T00:00:00"})",
        config);
    EXPECT_EQ(dynamic_cast<ServiceAccountGoogleCredentials*>(c.get()), nullptr);
    EXPECT_EQ(c->token(), "a");
  }
  // The service account form needs no token, refresh_token or expiry member.
  const auto sa = GoogleCredentials::from_json(
      R"({"type": "ServiceAccountGoogleCredentials", "scopes": ["s1", "s2"], "config_data": {}})",
      config);
  ASSERT_NE(dynamic_cast<ServiceAccountGoogleCredentials*>(sa.get()), nullptr);
  EXPECT_EQ(dynamic_cast<ServiceAccountGoogleCredentials&>(*sa).scopes(),
            (std::vector<std::string>{"s1", "s2"}));
  // Compares pointers: the result holds the very configuration passed in, not one made from
  // config_data.
  EXPECT_EQ(sa->config(), config);

  // Leaving out refresh_token is an error, and so is leaving out expiry on the next line, although
  // null is accepted for either.
  EXPECT_ANY_THROW(
      GoogleCredentials::from_json(R"({"token": "a", "expiry": "2025-01-01T00:00:00"})", config));
  EXPECT_ANY_THROW(GoogleCredentials::from_json(R"({"token": "a", "refresh_token": "r"})", config));
  EXPECT_ANY_THROW(GoogleCredentials::from_json("[1]", config));
  EXPECT_ANY_THROW(GoogleCredentials::from_json("not json", config));
}

TEST(GoogleCredentials, NullExpiryMeansUnknownAndIsWrittenAsNull) {
  const auto config = settings({});
  const GoogleCredentials credentials("at", "rt", std::nullopt, config);
  EXPECT_EQ(credentials.expiry(), std::nullopt);
  // The member is written with null and not dropped, because from_json rejects a form without
  // expiry.
  EXPECT_EQ(json::parse(credentials.to_json()).at("expiry"), nullptr);
  EXPECT_EQ(GoogleCredentials::from_json(credentials.to_json(), config)->expiry(), std::nullopt);
}

TEST(GoogleCredentials, ClientObjectTakesTheSettingsOfEachCallAndNeverTheClock) {
  FakeGoogle fake;
  // The fake knows only the second client, while the settings start with the first, so the refresh
  // below depends on the later change being picked up.
  fake.set_client("cid-2", "secret-2");
  fake.add_refresh_token("rt");
  const auto config = settings({{"GOOGLE_API_ROOT_URL", fake.root_url()},
                                {"GOOGLE_CLIENT_ID", "cid-1"},
                                {"GOOGLE_CLIENT_SECRET", "secret-1"}});
  // Worker-side: the JSON form carries other settings than the worker's own.
  const auto parked =
      R"({"type": "GoogleCredentials", "token": "at", "refresh_token": "rt", )"
      R"("expiry": "2001-01-01T00:00:00+07:00", "config_data": {"GOOGLE_TOKEN_URI": "http://elsewhere", )"
      R"("GOOGLE_CLIENT_ID": "other", "GOOGLE_CLIENT_SECRET": "other"}})";
  const auto credentials = GoogleCredentials::from_json(parked, config);

  // Long expired, but the client object has no expiry: the token goes out as it is.
  EXPECT_EQ(credentials->get_credentials()->access_token(), "at");
  // Neither making the client object nor reading its token contacts the server.
  EXPECT_TRUE(fake.requests().empty());

  config->set("GOOGLE_CLIENT_ID", "cid-2");
  config->set("GOOGLE_CLIENT_SECRET", "secret-2");
  // Asks for a new client object after the settings changed; the credentials themselves are the
  // ones made before the change.
  const auto tokens = credentials->get_credentials();
  ASSERT_TRUE(tokens->refresh("at"));
  const auto token_calls = fake.requests_to("/token");
  ASSERT_EQ(token_calls.size(), 1u);
  const auto form = token_calls[0].form();
  // Finding cid-2 in the form rules out both the starting cid-1 and the "other" carried in the
  // JSON.
  EXPECT_NE(std::find(form.begin(), form.end(),
                      std::pair<std::string, std::string>{"client_id", "cid-2"}),
            form.end());
  EXPECT_NE(tokens->access_token(), "at");

  // While this setting is absent, the refresh goes to /token under the API root. Once set, it
  // takes the place of that address, and the "custom" token proves which route answered.
  config->set("GOOGLE_TOKEN_URI", fake.root_url() + "/custom-token");
  fake.route("POST", "/custom-token", [](web::Request&) {
    return web::json_response(200, {{"access_token", "custom"}});
  });
  const auto custom = credentials->get_credentials();
  ASSERT_TRUE(custom->refresh("at"));
  EXPECT_EQ(custom->access_token(), "custom");
}

// ---- service account --------------------------------------------------------------------

std::string key_text(const std::string& token_uri = "https://oauth2.googleapis.com/token") {
  // The private key is the partner of the public key the fixture gives to the fake, and the
  // default token_uri equals the one registered there. The two must stay in step for the signed
  // assertions to be accepted.
  return json::serialize(
      json::object{{"type", "service_account"},
                   {"client_email", "robot@project.iam.gserviceaccount.com"},
                   {"private_key_id", "k1"},
                   {"private_key", kivo::testing::test_rsa_key_pair().private_pem},
                   {"token_uri", token_uri}});
}

class ServiceAccountTest : public ::testing::Test {
 protected:
  ServiceAccountTest() {
    fake_.set_service_account_key(kivo::testing::test_rsa_key_pair().public_pem,
                                  "https://oauth2.googleapis.com/token");
  }
  FakeGoogle fake_;
};

TEST_F(ServiceAccountTest, SettingsAreTrimmedFromTheConfigurationAndUsedAsTheyStandFromAMapping) {
  const auto config =
      settings({{"GOOGLE_API_ROOT_URL", fake_.root_url()},
                {"GOOGLE_SERVICE_ACCOUNT_CREDENTIAL", "\n  " + key_text() + "  \n\n"},
                {"GOOGLE_SERVICE_ACCOUNT_SUBJECT", "  admin@example.com \n"}});
  const ServiceAccountGoogleCredentials from_config(config, {"scope-a", "scope-b"});
  // Unlike user credentials, a service account has no stored token, so reading access_token()
  // sends a signed assertion, whose claims the fake then reports.
  EXPECT_FALSE(from_config.get_credentials()->access_token().empty());
  auto claims = fake_.last_assertion_claims();
  EXPECT_EQ(claims.at("sub"), "admin@example.com");
  EXPECT_EQ(claims.at("scope"), "scope-a scope-b");
  EXPECT_EQ(claims.at("iss"), "robot@project.iam.gserviceaccount.com");

  // From a mapping the key is a parsed object and not text, and the subject keeps its spaces: "
  // padded " arrives as " padded ".
  const ServiceAccountGoogleCredentials from_mapping(
      json::object{{"GOOGLE_API_ROOT_URL", fake_.root_url()},
                   {"GOOGLE_SERVICE_ACCOUNT_CREDENTIAL", json::parse(key_text())},
                   {"GOOGLE_SERVICE_ACCOUNT_SUBJECT", " padded "}},
      {"scope-a"});
  // The token is ignored; the call is needed because it sends the assertion inspected next.
  from_mapping.get_credentials()->access_token();
  EXPECT_EQ(fake_.last_assertion_claims().at("sub"), " padded ");

  // No subject: the account acts as itself.
  config->set("GOOGLE_SERVICE_ACCOUNT_SUBJECT", "");
  // The same credentials object is used again, so the emptied subject is noticed without building
  // a new one. An empty subject leaves the claim out altogether.
  from_config.get_credentials()->access_token();
  EXPECT_FALSE(fake_.last_assertion_claims().contains("sub"));
}

TEST_F(ServiceAccountTest, MissingOrUnusableKeysFailOnlyWhenCredentialsAreMade) {
  const auto config = settings({{"GOOGLE_API_ROOT_URL", fake_.root_url()}});
  const ServiceAccountGoogleCredentials unset(config, {"s"});
  // Settings that are not set are written here as empty strings, whereas user credentials write
  // null.
  EXPECT_EQ(unset.to_json(),
            R"({"type": "ServiceAccountGoogleCredentials", "scopes": ["s"], "config_data": )"
            R"({"GOOGLE_SERVICE_ACCOUNT_CREDENTIAL": "", "GOOGLE_SERVICE_ACCOUNT_SUBJECT": ""}})");
  EXPECT_ANY_THROW(unset.get_credentials());

  config->set("GOOGLE_SERVICE_ACCOUNT_CREDENTIAL", "{not json");
  EXPECT_ANY_THROW(unset.get_credentials());
  // This parses, but lacks the members of a usable key, so the failure comes from checking the
  // content and not from the JSON parser.
  config->set("GOOGLE_SERVICE_ACCOUNT_CREDENTIAL", R"({"type": "service_account"})");
  EXPECT_THROW(unset.get_credentials(), std::invalid_argument);

  const ServiceAccountGoogleCredentials empty_mapping(json::object{}, {"s"});
  EXPECT_THROW(empty_mapping.get_credentials(), std::invalid_argument);
  // The key text itself is good, but a mapping must hold the parsed object; only text from the
  // configuration is parsed.
  const ServiceAccountGoogleCredentials text_key(
      json::object{{"GOOGLE_SERVICE_ACCOUNT_CREDENTIAL", key_text()}}, {"s"});
  EXPECT_THROW(text_key.get_credentials(), std::invalid_argument);
}

TEST_F(ServiceAccountTest,
       JsonFormCarriesScopesAndSettingsAndIsReadBackWithTheWorkersConfiguration) {
  const std::string key = key_text();
  // The space and newline around the key are trimmed on reading, so the JSON form below holds
  // exactly the key.
  const auto config = settings({{"GOOGLE_SERVICE_ACCOUNT_CREDENTIAL", " " + key + "\n"}});
  const ServiceAccountGoogleCredentials credentials(config, {"s1"});
  const auto written = json::parse(credentials.to_json());
  EXPECT_EQ(written.at("config_data").at("GOOGLE_SERVICE_ACCOUNT_CREDENTIAL"),
            json::value(key));  // text, not parsed
  EXPECT_EQ(written.at("config_data").at("GOOGLE_SERVICE_ACCOUNT_SUBJECT"), "");

  // A mapping is written back as it stands: the spaces stay, and no empty entry is added for the
  // missing key.
  const json::object mapping{{"GOOGLE_SERVICE_ACCOUNT_SUBJECT", " s "}};
  EXPECT_EQ(json::parse(ServiceAccountGoogleCredentials(mapping, {}).to_json()).at("config_data"),
            mapping);

  const auto worker = settings({});
  // The JSON holds a full key, yet the rebuilt credentials take their settings from the worker,
  // which has none.
  const auto rebuilt = ServiceAccountGoogleCredentials::from_json(credentials.to_json(), worker);
  EXPECT_EQ(rebuilt->scopes(), std::vector<std::string>{"s1"});
  EXPECT_EQ(rebuilt->config(), worker);
  EXPECT_ANY_THROW(rebuilt->get_credentials());  // the worker's configuration has no key

  const GoogleCredentials user("a", "r", std::string("2025-01-01T00:00:00"), worker);
  // This from_json does not fall back to user credentials: a form of the other type is an error.
  EXPECT_ANY_THROW(ServiceAccountGoogleCredentials::from_json(user.to_json(), worker));
}

}  // namespace
}  // namespace kivo::google::auth
