// The ACI.dev client against the loopback platform: paging, error mapping, retries, encoding.
#include "kivo_server_plugins/acidev/client.h"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "platform/kivo_core/path_segment.h"
#include "tests/support/fake_acidev/fake_acidev.h"

namespace kivo::acidev {
namespace {

namespace json = boost::json;
using kivo::testing::AcidevAppSpec;
using kivo::testing::FakeAcidev;

// Each test gets its own loopback platform holding the sample apps, and a client pointed at it.
// fake_ must stay declared before aci_, because members are built in declaration order and aci_
// reads fake_.base_url() in its initializer.
class AcidevClientTest : public ::testing::Test {
 protected:
  AcidevClientTest() {
    for (auto& app : kivo::testing::sample_acidev_apps()) fake_.add_app(std::move(app));
  }
  FakeAcidev fake_;
  ACI aci_{FakeAcidev::API_KEY, fake_.base_url() + "/"};  // a trailing "/" is joined once
};

TEST_F(AcidevClientTest, ListingsReadEveryPage) {
  // 250 functions do not fill whole pages: offsets 0 and 100 give 100 each and offset 200 gives
  // the last 50.
  AcidevAppSpec big{"BIG", "Many functions", std::nullopt, {"no_auth"}, {}};
  for (int i = 0; i < 250; ++i)
    big.functions.push_back(json::object{{"name", "BIG__F" + std::to_string(i)},
                                         {"description", "f"},
                                         {"input_schema", json::object{{"type", "object"}}}});
  // The false keeps BIG out of the configurations, so the count of 200 below is made of the sample
  // apps and the loop alone.
  fake_.add_app(std::move(big), false);
  // The two sample apps are configured already, so 198 more make 200. That fills two pages of 100
  // exactly, and a full page cannot show that it is the last, so a third request is needed to see
  // the end.
  for (int i = 0; i < 198; ++i) fake_.configure("MY_APP");  // 200 configurations: 3 pages

  const json::array functions =
      aci_.functions.search(std::vector<std::string>{"BIG"}, FunctionDefinitionFormat::ANTHROPIC);
  ASSERT_EQ(functions.size(), 250u);
  EXPECT_EQ(functions.back().at("name"), "BIG__F249");
  EXPECT_EQ(aci_.app_configurations.list().size(), 200u);

  // The offsets are gathered in the order of arrival, so the comparison checks the step of 100 and
  // also that the listing stops after the short page.
  std::vector<std::string> offsets;
  for (const auto& r : fake_.requests()) {
    if (r.path != "/functions/search") continue;
    for (const auto& [k, v] : r.query)
      if (k == "offset") offsets.push_back(v);
  }
  EXPECT_EQ(offsets, (std::vector<std::string>{"0", "100", "200"}));
  EXPECT_EQ(fake_.count("GET", "/app-configurations"), 3u);
}

TEST_F(AcidevClientTest, SearchSendsOneParameterPerApp) {
  const json::array functions = aci_.functions.search(std::vector<std::string>{"MY_APP", "App2Go"},
                                                      FunctionDefinitionFormat::ANTHROPIC);
  EXPECT_EQ(functions.size(), 3u);
  const auto request = fake_.requests().back();
  // Every app_names pair of the query is collected; one joined value such as "MY_APP,App2Go" would
  // give a single entry and fail.
  std::vector<std::string> apps;
  for (const auto& [k, v] : request.query)
    if (k == "app_names") apps.push_back(v);
  EXPECT_EQ(apps, (std::vector<std::string>{"MY_APP", "App2Go"}));
}

TEST_F(AcidevClientTest, PlatformStatusesMapToCallerStatuses) {
  struct Case {
    int platform;
    int caller;
  };
  // 400, 404, 409 and 422 concern what the caller asked for and pass through. The others, among
  // them 401 and 403 for the server's own key, reach the caller as 502.
  for (const Case c : {Case{400, 400},
                       {404, 404},
                       {409, 409},
                       {422, 422},
                       {401, 502},
                       {403, 502},
                       {500, 502},
                       {429, 502}}) {
    SCOPED_TRACE(c.platform);
    // The client gives up on 429 and 5xx after three attempts, so three failures are queued; with
    // fewer, a later attempt would succeed and no error would come. The other statuses are not
    // retried, and a surplus failure would spill into the next case.
    const bool retried = c.platform == 429 || c.platform >= 500;
    fake_.fail_next("/apps/", c.platform, "platform says no", retried ? 3 : 1);
    try {
      aci_.apps.get("MY_APP");
      // ADD_FAILURE lets the remaining cases run, where FAIL would return from the test.
      ADD_FAILURE() << "no error";
    } catch (const AcidevApiError& e) {
      EXPECT_EQ(e.status(), c.platform);
      EXPECT_EQ(e.status_code(), c.caller);
      EXPECT_EQ(e.error(), "platform says no");
      EXPECT_EQ(e.message(),
                "ACI.dev answered " + std::to_string(c.platform) + ": platform says no");
    }
  }
}

// Dot segments would be resolved to another path: refused before the platform is asked.
TEST_F(AcidevClientTest, DotSegmentsNeverReachThePlatform) {
  const std::size_t before = fake_.requests().size();
  for (const std::string value : {".", ".."}) {
    SCOPED_TRACE(value);
    EXPECT_THROW(aci_.apps.get(value), kivo_core::PathSegmentException);
    EXPECT_THROW(aci_.linked_accounts.get(value), kivo_core::PathSegmentException);
    EXPECT_THROW(aci_.linked_accounts.delete_(value), kivo_core::PathSegmentException);
    EXPECT_THROW(aci_.functions.execute(value, std::nullopt, "owner"),
                 kivo_core::PathSegmentException);
  }
  EXPECT_EQ(fake_.requests().size(), before);
}

TEST_F(AcidevClientTest, RefusedKeyIsNeverQuoted) {
  ACI wrong("not-the-key-123", fake_.base_url());
  try {
    wrong.apps.get("MY_APP");
    FAIL() << "no error";
  } catch (const AcidevApiError& e) {
    EXPECT_EQ(e.status_code(), 502);
    EXPECT_EQ(std::string(e.what()).find("not-the-key-123"), std::string::npos);
  }
}

TEST_F(AcidevClientTest, GetsAreRetriedButLinksAndExecutionsAreNot) {
  // One queued 503 is used up by the first GET and the second succeeds, hence two requests.
  fake_.fail_next("/apps/", 503, "busy", 1);
  EXPECT_EQ(aci_.apps.get("MY_APP").at("logo"), "https://logos.example/my_app.svg");
  EXPECT_EQ(fake_.count("GET", "/apps/MY_APP"), 2u);

  // An execution may have taken effect before its answer failed, so a repeat could run the
  // function twice; one queued failure is enough to surface as an error.
  fake_.fail_next("/functions/", 503, "busy", 1);
  EXPECT_THROW(aci_.functions.execute("MY_APP__LIST_NOTES", std::nullopt, "owner"), AcidevApiError);
  EXPECT_EQ(fake_.count("POST", "/functions/MY_APP__LIST_NOTES/execute"), 1u);

  // Starting an OAuth link is a GET as well, yet it is sent once, so the retry rule cannot be
  // decided by the HTTP method alone.
  fake_.fail_next("/linked-accounts/oauth2", 503, "busy", 1);
  EXPECT_THROW(aci_.linked_accounts.link("App2Go", "owner", "oauth2", "https://back.example"),
               AcidevApiError);
  EXPECT_EQ(fake_.count("GET", "/linked-accounts/oauth2"), 1u);
}

TEST_F(AcidevClientTest, UnreachablePlatformIs502) {
  // The test counts on nothing listening on port 1, so the connection fails. Status 0 then means
  // that no HTTP answer came, while the caller still gets a 502.
  ACI closed(FakeAcidev::API_KEY, "http://127.0.0.1:1/v1");
  try {
    closed.app_configurations.list();
    FAIL() << "no error";
  } catch (const AcidevApiError& e) {
    EXPECT_EQ(e.status(), 0);
    EXPECT_EQ(e.status_code(), 502);
  }
}

TEST_F(AcidevClientTest, PathSegmentsAreEncoded) {
  // "/" and "?" become %2F and %3F, so the value stays one path segment and cannot start a query.
  // The platform is asked and answers with an error, as it has no such app.
  EXPECT_THROW(aci_.apps.get("a/b?c"), AcidevApiError);
  EXPECT_EQ(fake_.requests().back().target, "/v1/apps/a%2Fb%3Fc");
  // "../apps" is not itself a dot segment, so it is sent; with its slash encoded it stays below
  // /linked-accounts.
  EXPECT_THROW(aci_.linked_accounts.get("../apps"), AcidevApiError);
  EXPECT_EQ(fake_.requests().back().target, "/v1/linked-accounts/..%2Fapps");
}

TEST_F(AcidevClientTest, LinkAndExecuteBodies) {
  // A no_auth link answers with the account object at once, and its body carries just the app and
  // the owner, with no callback.
  const json::value account = aci_.linked_accounts.link("MY_APP", "owner-1", "no_auth");
  EXPECT_EQ(account.at("linked_account_owner_id"), "owner-1");
  EXPECT_EQ(json::parse(fake_.requests().back().body),
            json::parse(R"({"app_name": "MY_APP", "linked_account_owner_id": "owner-1"})"));

  // An oauth2 link answers with a JSON string, the address the user must visit, so callers have to
  // tell the two kinds of answer apart.
  const json::value url =
      aci_.linked_accounts.link("App2Go", "owner-1", "oauth2", "https://b.example/?x=1");
  ASSERT_TRUE(url.is_string());
  EXPECT_TRUE(url.get_string().starts_with(fake_.root_url() + "/oauth2/authorize?flow="));
  // The client cannot link with api_key and refuses it as a caller's mistake, with
  // std::invalid_argument rather than an AcidevApiError.
  EXPECT_THROW(aci_.linked_accounts.link("MY_APP", "owner-1", "api_key"), std::invalid_argument);

  // An absent input reaches the platform as an empty object, not as null.
  const FunctionExecutionResult run =
      aci_.functions.execute("MY_APP__LIST_NOTES", std::nullopt, "owner-1");
  EXPECT_TRUE(run.success);
  EXPECT_EQ(fake_.executions().back().function_input, json::object());
}

TEST(AcidevExecutionResult, ReadsSuccessByItsTruthValue) {
  struct Case {
    const char* answer;
    bool success;
  };
  // "success" is read by truthiness, not as a strict boolean: 1 counts as true, while an empty
  // string or a missing member counts as false.
  for (const Case c : {Case{R"({"success": true, "data": 1})", true},
                       {R"({"success": false, "error": "x"})", false},
                       {R"({"success": 1})", true},
                       {R"({"success": ""})", false},
                       {R"({"data": 1})", false}}) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(parse_execution_result(json::parse(c.answer)).success, c.success);
  }
  // An answer that is not a JSON object has no members to read, so it is an error and not a failed
  // run.
  EXPECT_THROW(parse_execution_result(json::parse("[1]")), AcidevApiError);
}

}  // namespace
}  // namespace kivo::acidev
