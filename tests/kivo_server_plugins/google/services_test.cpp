/*
 * Checks the layer that builds Google API clients from credentials, and the record that describes
 * a result page. Each service object takes its client from the credentials when it is constructed
 * and uses it for later calls, so the tests count the credentials calls and the requests that
 * reach the fake. The pagination test needs neither: it validates plain JSON and turns Google
 * answers into page metadata.
 */
#include "kivo_server_plugins/google/services/base.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "kivo_server_plugins/auth/bearer.h"
#include "kivo_server_plugins/google/auth/auth.h"
#include "kivo_server_plugins/google/response/pagination.h"
#include "kivo_server_plugins/google/services/user_info.h"
#include "platform/kivo_core/config.h"
#include "platform/record/record.h"
#include "tests/support/fake_google/fake_google.h"

namespace kivo::google {
namespace {

namespace json = boost::json;

// Counts the client objects it hands out.
class CountingCredentials : public auth::GoogleCredentials {
 public:
  using GoogleCredentials::GoogleCredentials;
  // Counts before handing on to the real implementation. The method is const, as in the base
  // class, so the counter has to be mutable.
  std::shared_ptr<google_api::TokenSource> get_credentials() const override {
    ++calls;
    return GoogleCredentials::get_credentials();
  }
  mutable int calls = 0;
};

// Shows the intended layering: one base fixes the API name, and a class per version passes only
// the version on.
class DriveServiceBase : public services::GoogleServiceBase {
 protected:
  DriveServiceBase(const kivo::auth::AuthenticationScheme& c, std::string_view version)
      : GoogleServiceBase(c, "drive", version) {}
};
class DriveV3Service : public DriveServiceBase {
 public:
  explicit DriveV3Service(const kivo::auth::AuthenticationScheme& c) : DriveServiceBase(c, "v3") {}
};
// Names a version that the service base does not accept, for the constructor's error case.
class UnknownService : public services::GoogleServiceBase {
 public:
  explicit UnknownService(const kivo::auth::AuthenticationScheme& c)
      : GoogleServiceBase(c, "drive", "v9") {}
};

class ServicesTest : public ::testing::Test {
 protected:
  // Only the root URL is configured; the credentials made below carry a token and neither a
  // refresh token nor an expiry.
  ServicesTest() {
    fake_.serve_userinfo();
    config_ = std::make_shared<kivo_core::ConfigService>(
        std::map<std::string, std::string>{{"GOOGLE_API_ROOT_URL", fake_.root_url()}});
  }
  // Returned as a temporary, so the object the test holds is the one constructed here, with its
  // count at zero.
  CountingCredentials credentials(std::string token) {
    return CountingCredentials(token, std::nullopt, std::nullopt, config_);
  }

  kivo::testing::FakeGoogle fake_;
  std::shared_ptr<kivo_core::ConfigService> config_;
};

// A null at the top level means the parameter was not given and is dropped. False, zero, empty
// text, empty containers and nested nulls are real values and stay.
TEST_F(ServicesTest, FilterNoneParamsDropsOnlyTopLevelNulls) {
  const auto c = credentials("t");
  const services::GoogleUserInfoService service(c);
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"{}", "{}"},
      {R"({"a": null, "b": null})", "{}"},
      {R"({"f": false, "z": 0, "s": "", "l": [], "m": {}})",
       R"({"f": false, "z": 0, "s": "", "l": [], "m": {}})"},
      {R"({"q": "x", "n": null, "nested": {"inner": null}, "list": [null]})",
       R"({"q": "x", "nested": {"inner": null}, "list": [null]})"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.in);
    const auto input = json::parse(row.in).as_object();
    const auto copy = input;
    const auto result = service.filter_none_params(input);
    EXPECT_EQ(json::value(result), json::parse(row.out));
    // JSON objects compare equal whatever their key order, so the order is checked separately.
    std::vector<std::string> keys;
    for (const auto& [k, v] : result) keys.emplace_back(k);
    const json::value out = json::parse(row.out);
    std::vector<std::string> expected;
    for (const auto& [k, v] : out.as_object()) expected.emplace_back(k);
    EXPECT_EQ(keys, expected);
    // The filter must return a new object and leave the caller's arguments alone.
    EXPECT_EQ(input, copy);
  }
}

TEST_F(ServicesTest, EachServiceBuildsOneClientFromOneCredentialsCall) {
  const auto c = credentials(fake_.issue_access_token("ana@example.com"));
  const DriveV3Service drive(c);
  // The single call already happens in the constructor.
  EXPECT_EQ(c.calls, 1);
  EXPECT_EQ(drive.name, "drive");
  EXPECT_EQ(drive.version, "v3");
  EXPECT_THROW(UnknownService{c}, std::logic_error);
  // A plain bearer token is an authentication scheme but cannot supply a Google client, so
  // construction fails rather than a later request.
  EXPECT_THROW(services::GoogleUserInfoService{kivo::auth::BearerTokenAuthentication("x")},
               std::logic_error);
}

TEST_F(ServicesTest, UserInfoAsksGoogleAtEveryCallWithoutParameters) {
  const auto c = credentials(fake_.issue_access_token("ana@example.com"));
  services::GoogleUserInfoService service(c);
  const auto first = service.get_user_info();
  EXPECT_EQ(first.at("email"), "ana@example.com");
  EXPECT_EQ(first.at("verified_email"), true);
  EXPECT_EQ(services::GoogleUserInfoService(c).get_user_info(), first);
  const auto seen = fake_.requests_to("/oauth2/v2/userinfo");
  // Two calls gave two requests, so the equal answers did not come from a cache.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/oauth2/v2/userinfo");
  EXPECT_EQ(c.calls, 2);
}

TEST(PaginationMeta, RecordAndPageRule) {
  namespace rec = kivo::record;
  using response::PaginationMeta;
  // Both members are required, although the cursor may be null: a missing cursor is an error, a
  // null one marks the last page.
  EXPECT_THROW(rec::validate<PaginationMeta>(json::parse(R"({"forwards_cursor": null})")),
               rec::ValidationError);
  EXPECT_THROW(rec::validate<PaginationMeta>(json::parse(R"({"has_next": false})")),
               rec::ValidationError);
  const auto last =
      rec::validate<PaginationMeta>(json::parse(R"({"has_next": false, "forwards_cursor": null})"));
  EXPECT_EQ(json::value(rec::dump(last)),
            json::parse(R"({"has_next": false, "forwards_cursor": null})"));

  const auto schema = rec::json_schema<PaginationMeta>();
  EXPECT_EQ(schema.at("title"), "PaginationMeta");
  EXPECT_EQ(schema.at("description"), "Pagination metadata.");
  EXPECT_EQ(schema.at("required"), json::parse(R"(["has_next", "forwards_cursor"])"));
  EXPECT_EQ(schema.at("properties").at("has_next").at("description"),
            "Whether there are more data to fetch");
  EXPECT_EQ(schema.at("properties").at("forwards_cursor").at("description"),
            "Cursor for forward pagination");

  // What counts is whether nextPageToken is there and not null. An empty token therefore still
  // means another page, and it is passed on as an empty cursor.
  const struct {
    const char* answer;
    const char* meta;
  } pages[] = {
      {R"({"files": []})", R"({"has_next": false, "forwards_cursor": null})"},
      {R"({"nextPageToken": null})", R"({"has_next": false, "forwards_cursor": null})"},
      {R"({"nextPageToken": "p2~x"})", R"({"has_next": true, "forwards_cursor": "p2~x"})"},
      {R"({"nextPageToken": ""})", R"({"has_next": true, "forwards_cursor": ""})"},
  };
  for (const auto& p : pages) {
    SCOPED_TRACE(p.answer);
    EXPECT_EQ(json::value(response::page_meta(json::parse(p.answer).as_object())),
              json::parse(p.meta));
  }
}

}  // namespace
}  // namespace kivo::google
