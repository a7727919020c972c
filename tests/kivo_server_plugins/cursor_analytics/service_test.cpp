// The Cursor API client against the fake Cursor API.
#include "kivo_server_plugins/cursor_analytics/services/cursor_api.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/system/system_error.hpp>

#include "platform/http_client/client.h"
#include "platform/web/response.h"
#include "tests/support/fake_cursor/fake_cursor.h"

namespace kivo::cursor_analytics {
namespace {

namespace json = boost::json;
using kivo::auth::BasicAuthAuthentication;

// Calls the client directly, without a plugin, host or web server. Answers are therefore in
// Cursor's own camelCase and failures arrive as exceptions.
class CursorApiServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { fake_.add_api_key("key-1"); }
  // The suffix is added to the base URL so a test can vary the trailing slashes. The key matches
  // the one SetUp registers with the fake.
  CursorApiService service(const std::string& suffix = "") const {
    return CursorApiService(BasicAuthAuthentication("key-1"), fake_.base_url() + suffix);
  }
  kivo::testing::FakeCursor fake_;
};

TEST_F(CursorApiServiceTest, DailyUsageSendsBothInstantsUnchanged) {
  for (const std::string suffix : {"", "/", "///"}) {
    const auto s = service(suffix);
    // Any number of trailing slashes is removed on construction, so the paths appended later do
    // not produce a double slash.
    EXPECT_EQ(s.api_url, fake_.base_url());
    // A start after the end goes out as it is.
    const json::value answer = s.get_daily_usage_data(1609545600000, -500);
    // The fake returns the period it received under Cursor's names. The renaming to snake_case
    // seen over HTTP does not happen in this class.
    EXPECT_EQ(answer.at("period"), json::parse(R"({"startDate": 1609545600000, "endDate": -500})"));
  }
  const auto requests = fake_.requests();
  // One request for each of the three suffixes, and fatal so that the loop below cannot pass on an
  // empty list.
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/teams/daily-usage-data");
    EXPECT_EQ(r.authorization, "Basic a2V5LTE6");
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(json::serialize(r.body), R"({"startDate":1609545600000,"endDate":-500})");
  }
  EXPECT_EQ(CursorApiService::DEFAULT_TIMEOUT, std::chrono::seconds(10));
}

// Optional arguments decide which members are sent. An empty string or zero is a value and is
// sent; nullopt leaves the member out.
TEST_F(CursorApiServiceTest, TeamSpendSendsOnlyTheGivenMembers) {
  const auto s = service();
  // Each call is wrapped in a function so the table can mix argument counts, from none to all
  // five.
  struct Case {
    std::function<json::value()> call;
    const char* body;
  };
  const Case cases[] = {
      {[&] { return s.get_team_spend(); }, "{}"},
      {[&] { return s.get_team_spend("", std::nullopt, std::nullopt, 0); },
       R"({"searchTerm":"","page":0})"},
      {[&] { return s.get_team_spend(std::nullopt, std::nullopt, "asc", std::nullopt, 50); },
       R"({"sortDirection":"asc","pageSize":50})"},
      {[&] { return s.get_team_spend("ann", "amount", "desc", 2, 10); },
       R"({"searchTerm":"ann","sortBy":"amount","sortDirection":"desc","page":2,"pageSize":10})"},
  };
  for (const auto& c : cases) {
    const json::value answer = c.call();
    // The fake returns the body it received, so this checks what went out without searching the
    // request log.
    EXPECT_EQ(json::serialize(answer.at("receivedBody")), c.body);
    EXPECT_EQ(fake_.requests().back().target, "/teams/spend");
  }
}

TEST_F(CursorApiServiceTest, AnswersAndFailures) {
  const auto s = service();
  // An object passes unchanged, members Cursor adds included.
  for (const char* body : {R"({"camelCase":{"nestedKey":1}})", R"({"teamMemberSpend":[{}]})"}) {
    fake_.set_answer("/teams/spend", web::text_response(200, body, "application/json"));
    // An empty entry in teamMemberSpend is accepted, so the members of an entry are not required.
    EXPECT_EQ(s.get_team_spend(), json::parse(body)) << body;
  }
  // An answer that is no JSON, nests beyond the bound or is no object: 502 naming Cursor.
  const struct {
    std::string body;
    std::string message;
  } refused[] = {
      {"<html>", "Cursor sent an answer that is not valid JSON"},
      {std::string(300, '[') + std::string(300, ']'),
       "Cursor sent an answer that nests too deeply"},
      {"[1,2]", "Cursor sent an answer of an unexpected shape: The answer should be an object"},
      {"7", "Cursor sent an answer of an unexpected shape: The answer should be an object"},
  };
  for (const auto& c : refused) {
    fake_.set_answer("/teams/spend", web::text_response(200, c.body, "application/json"));
    try {
      s.get_team_spend();
      // Records the failure and carries on, where FAIL() would return and skip the remaining
      // cases.
      ADD_FAILURE() << "answered " << c.body.substr(0, 10);
    } catch (const kivo_core::KivoException& e) {
      EXPECT_EQ(e.status_code(), 502);
      EXPECT_EQ(e.message(), c.message);
    }
  }

  fake_.set_answer("/teams/spend", web::json_response(503, {{"error", "busy"}}));
  try {
    s.get_team_spend();
    FAIL() << "no status error";
  } catch (const CursorApiStatusError& e) {
    // status() holds what Cursor answered and status_code() what the plugin's caller gets. The two
    // must not be swapped.
    EXPECT_EQ(e.status(), 503);
    EXPECT_EQ(e.status_code(), 502);
    EXPECT_STREQ(e.what(), "Cursor API request failed with status 503");
    // The upstream body stays available to code that catches the error, although what() leaves it
    // out.
    EXPECT_EQ(json::parse(e.body()), json::parse(R"({"error": "busy"})"));
  }

  // The fake refuses a key it does not know.
  try {
    CursorApiService(BasicAuthAuthentication("other"), fake_.base_url()).get_daily_usage_data(0, 1);
    FAIL() << "no status error";
  } catch (const CursorApiStatusError& e) {
    EXPECT_EQ(e.status(), 401);
  }
  // Each call sends its own key, whatever the key of the call before.
  EXPECT_NO_THROW(s.get_daily_usage_data(0, 1));
  EXPECT_EQ(fake_.requests().back().authorization, "Basic a2V5LTE6");

  // Nothing listens: a transport error, answered naming Cursor.
  try {
    // The address is well formed but nothing answers there, so the call fails before there is a
    // status. That is why the error type is HttpError and not CursorApiStatusError.
    CursorApiService(BasicAuthAuthentication("key-1"), "http://127.0.0.1:1").get_team_spend();
    ADD_FAILURE() << "answered";
  } catch (const kivo::http::HttpError& e) {
    EXPECT_EQ(kivo::http::upstream_failure(e).message, "Cursor could not be reached");
  }
}

}  // namespace
}  // namespace kivo::cursor_analytics
