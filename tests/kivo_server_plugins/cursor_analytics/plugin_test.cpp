// The Cursor analytics plugin over HTTP: its routes on a real web server, a real host store
// and the fake Cursor API.
#include "kivo_server_plugins/cursor_analytics/plugin.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <mutex>

#include "kivo_server_plugins/cursor_analytics/routes/analytics.h"
#include "platform/http_client/client.h"
#include "platform/web/response.h"
#include "platform/web/server.h"
#include "tests/platform/http_client/fake_server.h"
#include "tests/support/common/plugin_test.h"
#include "tests/support/common/test_plugin.h"
#include "tests/support/fake_cursor/fake_cursor.h"

namespace kivo::cursor_analytics {
namespace {

namespace json = boost::json;
using kivo::test_support::TestHost;
using Caller = TestHost::Caller;
using kivo::test_support::Answer;

// Builds the failure text the tests expect and puts the argument in as it stands. That lets it
// cover an identifier such as "nope" as well as the fixed phrases "None" and "Master key not
// supported".
std::string not_found(const std::string& account) {
  return "Integration does not exist: No " + account +
         " account found on cursor_analytics. Please integrate first.";
}

// Each test gets its own fake API, host store and plugin. The plugin talks to the fake through the
// CURSOR_API_URL setting, so a test can check both the answer the caller sees and the request that
// went out. Derived fixtures change how the plugin is served or where the URL points and reuse the
// rest of the setup.
class CursorPluginTest : public kivo::test_support::PluginTest {
 protected:
  CursorPluginTest() : PluginTest(true) {}
  // The steps depend on one another: the URL is in the config before the plugin is built from the
  // bundle, and serving needs the built plugin. The environment variable is cleared first, so a
  // value from the surrounding shell cannot change which callers are refused.
  void SetUp() override {
    ::unsetenv("KIVO_WHITELISTED_KEYS");
    // Two accepted keys let a test tell from the recorded request which stored integration was
    // used.
    fake_.add_api_key("cur_key_one");
    fake_.add_api_key("cur_key_two");
    // api_url() is virtual, and the call works here because SetUp runs on the complete object. In
    // the constructor it would resolve to this class and miss the override in CursorRawAnswerTest.
    config_->set("CURSOR_API_URL", api_url());
    plugin_ = std::make_unique<CursorAnalyticsPlugin>(bundle());
    serve(*plugin_, how_);
  }
  // The environment belongs to the whole process, so a list set by one test would otherwise reach
  // the next. TearDown also runs after a fatal assertion, which a line at the end of a test body
  // would not.
  void TearDown() override { ::unsetenv("KIVO_WHITELISTED_KEYS"); }
  // The trailing slash is deliberate. The plugin reports the URL with it, while the outbound
  // targets checked below still have a single slash, as in "/teams/daily-usage-data".
  virtual std::string api_url() const { return fake_.base_url() + "/"; }

  // Hides the base overload and fixes the caller to host_.caller. A test that needs another caller
  // uses call() or the three-argument store().
  Answer post(const std::string& path, const json::value& body,
              kivo::http::Headers headers = {}) const {
    return PluginTest::post(path, body, host_.caller, std::move(headers));
  }
  // Sends the configuration in the shape the plugin's schema requires, with both api_key and
  // user_identifier. The key is not checked against the fake here; a key such as "k" can be passed
  // too.
  Answer store(const std::string& identifier, const std::string& key, const Caller& caller) const {
    return PluginTest::store(json::object{{"api_key", key}, {"user_identifier", identifier}},
                             caller);
  }
  Answer store(const std::string& identifier, const std::string& key) const {
    return store(identifier, key, host_.caller);
  }
  // Counts through the host's service instead of a route, so a refused request can be shown to
  // have left no record. It sees the default caller's integrations and not those of callers added
  // by a test.
  std::size_t stored_count() const {
    return host_.store.third_party_integration_service
        ->get_integrations(host_.caller.client_id, host_.caller.user_id, "cursor_analytics")
        .size();
  }
  // The two dates are written with different offsets to prove that the offset is applied.
  // 2021-01-02T07:00:00+07:00 is midnight UTC on 2 January, so the pair becomes 1609459200000 and
  // 1609545600000, exactly 86400000 ms apart.
  json::value usage_body() const {
    return json::object{{"start_date", "2021-01-01T00:00:00Z"},
                        {"end_date", "2021-01-02T07:00:00+07:00"}};
  }

  // Declared before plugin_, so it is destroyed after it and the plugin does not outlive the
  // server it points at.
  kivo::testing::FakeCursor fake_;
  std::unique_ptr<CursorAnalyticsPlugin> plugin_;
  // SetUp passes this to serve(), so a derived fixture has to change it in its constructor. A
  // change in a test body would come too late.
  kivo::test_support::Serving how_ = kivo::test_support::Serving::ROUTES;
};

// Served as `kivo serve` serves it: the answers' exact bytes.
class CursorServedTest : public CursorPluginTest {
 protected:
  CursorServedTest() { how_ = kivo::test_support::Serving::HOST; }
};

TEST_F(CursorPluginTest, IdentityRoutesAndAuthSchema) {
  EXPECT_EQ(plugin_->name, "cursor_analytics");
  EXPECT_EQ(plugin_->version, "0.1.0");
  EXPECT_EQ(plugin_->description, "Cursor Analytics API plugin for usage and spending data");
  EXPECT_EQ(plugin_->icon, "//cursor.svg");
  EXPECT_EQ(plugin_->routes->_get_api_url({}), fake_.base_url() + "/");

  const auto routes = plugin_->router->get_routes();
  // Fatal on purpose: with fewer than two routes, size() - 2 below would wrap around to a huge
  // unsigned index.
  ASSERT_GE(routes.size(), 2u);
  EXPECT_EQ(routes.front().path, "/integrations");
  // The plugin's own two routes are looked up from the end of the list, and the shared ones such
  // as /integrations come first. A route added after them would shift both lookups.
  const auto& usage = routes[routes.size() - 2];
  const auto& spend = routes.back();
  EXPECT_EQ(usage.path, "/get_daily_usage");
  EXPECT_EQ(spend.path, "/get_team_spend");
  // Both data routes need an identified caller and stay visible to MCP, so a flag changed on one
  // of them alone is caught.
  for (const auto* r : {&usage, &spend}) {
    EXPECT_EQ(r->method, kivo::handler::HttpMethod::POST);
    EXPECT_FALSE(r->handler->is_public());
    EXPECT_FALSE(r->handler->is_excluded_from_mcp());
  }
  EXPECT_EQ(usage.handler->name(), "get_daily_usage");
  EXPECT_EQ(spend.handler->name(), "get_team_spend");
  EXPECT_TRUE(usage.handler->doc().starts_with("Get daily usage data from Cursor API.\n"));
  EXPECT_TRUE(spend.handler->doc().starts_with("Get team spending data from Cursor API.\n"));
  EXPECT_NE(spend.handler->doc().find("The team spend request"), std::string::npos);

  const Answer schema = call("GET", "/auth-schema", nullptr, host_.caller);
  ASSERT_EQ(schema.status, 200) << json::serialize(schema.body);
  const json::array& types = schema.data().at("supported_auth_types").as_array();
  ASSERT_EQ(types.size(), 1u);
  EXPECT_EQ(types[0].at("type"), "custom");
  EXPECT_EQ(types[0].at("config").at("title"), "CursorAnalyticsConfig");
  // JSON arrays compare element by element in order, so this pins the order of the required fields
  // and not just the set.
  EXPECT_EQ(types[0].at("config").at("required"), json::parse(R"(["api_key", "user_identifier"])"));

  const Answer oauth =
      post("/integrations",
           json::object{{"auth_type", "oauth2"}, {"callback_url", "https://a.example/cb"}});
  EXPECT_EQ(oauth.status, 501);
  EXPECT_EQ(oauth.detail(),
            "OAuth2 authorization not supported by this plugin. Provide a custom configuration "
            "with API key instead.");
  // A try block is used because the message matters as well as the type. It differs from the HTTP
  // answer above in its second sentence.
  try {
    plugin_->success_authorize_callback({});
    FAIL() << "callback accepted";
  } catch (const kivo_core::NotImplementedError& e) {
    EXPECT_STREQ(e.what(),
                 "OAuth2 authorization not supported by this plugin. Use "
                 "initialize_custom_configuration instead.");
  }
}

// One integration is followed from creation to deletion, and the steps build on each other. The
// record "work" stays in place until the DELETE near the end, which is why the refusals in between
// expect a count of one.
TEST_F(CursorPluginTest, IntegrationLifecycle) {
  EXPECT_EQ(call("GET", "/integration-exists", nullptr, host_.caller).data(),
            json::parse(R"({"has_integration": false})"));

  const Answer stored = store("work", "cur_key_one");
  ASSERT_EQ(stored.status, 200) << json::serialize(stored.body);
  const json::object& result = stored.data().at("result").as_object();
  // Two members with integration_id first: the size and begin() checks together pin the member
  // order of the answer.
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result.begin()->key(), "integration_id");
  EXPECT_FALSE(result.at("integration_id").as_string().empty());
  EXPECT_EQ(result.at("user_identifier"), "work");
  EXPECT_EQ(stored.data().at("success"), true);

  // Reads the record past the HTTP layer, since the read route leaves the key out and could not
  // show what was stored.
  const auto record = host_.store.third_party_integration_service->get_integration(
      host_.caller.client_id, host_.caller.user_id, "cursor_analytics", "work");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->auth_string, "cur_key_one");
  EXPECT_TRUE(record->auth_scopes.empty());
  EXPECT_EQ(call("GET", "/integration-exists", nullptr, host_.caller).data().at("has_integration"),
            true);

  // The read route never shows the key, even to a client that may read integrations.
  const Answer read = call("GET", "/integrations/work", nullptr, host_.caller);
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(read.data().at("connector"), "cursor_analytics");
  EXPECT_EQ(read.data().at("user_identifier"), "work");
  EXPECT_FALSE(read.data().as_object().contains("auth_string"));
  // Searching the whole serialised body also catches the key under another member name, which the
  // check for auth_string alone would miss.
  EXPECT_EQ(json::serialize(read.body).find("cur_key_one"), std::string::npos);

  // A second key under the same identifier: the host refuses, answered as the plugin's value error.
  const Answer duplicate = store("work", "cur_key_two");
  // The key differs but the identifier is the same, so it is the identifier that has to be unique
  // for a caller. The text after the prefix comes from the host and is left open.
  EXPECT_EQ(duplicate.status, 400);
  EXPECT_TRUE(duplicate.detail().starts_with("Failed to create Cursor Analytics integration: "))
      << duplicate.detail();

  // Invalid configurations fail validation and store nothing.
  const json::value no_key =
      json::object{{"auth_type", "custom"}, {"configuration", {{"user_identifier", "x"}}}};
  // The configuration lacks api_key, so validation answers 422, in contrast to the 400 for a
  // duplicate.
  EXPECT_EQ(call("POST", "/integrations", &no_key, host_.caller).status, 422);
  // Still one: neither the duplicate nor the invalid configuration left a record behind.
  EXPECT_EQ(stored_count(), 1u);

  // An API key that names no client fails in caller identification first.
  const Answer master = store("m", "k", Caller{"master-1", host_.caller.token, {}, {}});
  // The bearer token is that of the normal caller, so the 401 comes from the API key "master-1"
  // and not from a missing token.
  EXPECT_EQ(master.status, 401);
  EXPECT_EQ(master.detail(), "Not a valid client (are you using a master key?)");

  // Unknown identifiers: soft failures naming them.
  for (const std::string method : {"POST", "DELETE", "GET"}) {
    // The three methods share one path, and an unknown identifier gives status 200 with success
    // false for each. A client has to read the body to notice the failure.
    const Answer a = call(method, "/integrations/nope", nullptr, host_.caller);
    ASSERT_EQ(a.status, 200) << method;
    EXPECT_EQ(a.data(), (json::object{{"success", false}, {"error", not_found("nope")}})) << method;
  }
  // With an existing identifier the same POST answers success alone, without an error member.
  EXPECT_EQ(call("POST", "/integrations/work", nullptr, host_.caller).data(),
            json::parse(R"({"success": true})"));
  EXPECT_EQ(call("DELETE", "/integrations/work", nullptr, host_.caller).data(),
            json::parse(R"({"success": true})"));
  // Checked through the service, so the DELETE is known to have removed the record and not merely
  // to have answered success.
  EXPECT_EQ(stored_count(), 0u);
}

TEST_F(CursorPluginTest, DailyUsageWithTheStoredKey) {
  // The order of these two calls matters: "work" is stored first and so becomes the default that
  // the request without a header uses.
  ASSERT_EQ(store("work", "cur_key_one").status, 200);
  ASSERT_EQ(store("home", "cur_key_two").status, 200);

  const Answer answer = post("/get_daily_usage", usage_body());
  ASSERT_EQ(answer.status, 200) << json::serialize(answer.body);
  EXPECT_TRUE(answer.body.at("meta").is_null());
  // The Cursor API's camelCase member names reach the caller in snake_case.
  EXPECT_EQ(answer.data().at("period"),
            json::parse(R"({"start_date": 1609459200000, "end_date": 1609545600000})"));
  EXPECT_EQ(answer.data().at("data").at(0).at("total_lines_added"), 42);
  const auto sent = fake_.requests().back();
  EXPECT_EQ(sent.target, "/teams/daily-usage-data");
  EXPECT_EQ(sent.api_key, "cur_key_one");  // the default integration: the first one stored
  // Comparing the serialised text pins the member order and shows that the instants go out as
  // whole milliseconds, not as the date strings the caller sent.
  EXPECT_EQ(json::serialize(sent.body), R"({"startDate":1609459200000,"endDate":1609545600000})");

  // x-kivo-integration picks another stored key.
  const Answer home = post("/get_daily_usage", usage_body(), {{"x-kivo-integration", "home"}});
  ASSERT_EQ(home.status, 200);
  EXPECT_EQ(fake_.requests().back().api_key, "cur_key_two");
  // The fake builds the address from the key it received, so the answer itself shows which
  // integration was used.
  EXPECT_EQ(home.data().at("data").at(0).at("email"), "cur_key_two@team.example");

  // response_fields narrow the answer, never the outbound call.
  json::value narrowed = usage_body();
  // The path uses the snake_case name the caller sees, so the narrowing applies to the renamed
  // answer.
  narrowed.as_object()["response_fields"] = json::array{"period.start_date"};
  const Answer trimmed = post("/get_daily_usage", narrowed);
  ASSERT_EQ(trimmed.status, 200) << json::serialize(trimmed.body);
  EXPECT_EQ(trimmed.data(), json::parse(R"({"period": {"start_date": 1609459200000}})"));
  // The body equals that of the full request, so response_fields is not passed on either.
  EXPECT_EQ(json::serialize(fake_.requests().back().body),
            R"({"startDate":1609459200000,"endDate":1609545600000})");
}

// Each refusal has to happen before the plugin contacts Cursor, which the empty request log proves
// at the end. The whitelist is set with spaces around its entries, so "master-1" is matched only
// if they are trimmed.
TEST_F(CursorPluginTest, RefusedCallersMakeNoOutboundCall) {
  ASSERT_EQ(store("work", "cur_key_one").status, 200);
  // This client is known to the host but has stored nothing, so its refusal is about the missing
  // integration and not about who it is.
  const Caller other = host_.add_caller("client-b", false);
  ::setenv("KIVO_WHITELISTED_KEYS", " x , master-1", 1);

  struct Case {
    const char* name;
    Caller caller;
    kivo::http::Headers headers;
    long status;
    std::string detail;
  };
  // The master key case has no bearer token and still gets 404, while a known client without a
  // token gets 401. The whitelist check therefore comes before the token check.
  const Case cases[] = {
      // Refused before any identification, also without a bearer token.
      {"master key",
       Caller{"master-1", "", {}, {}},
       {},
       404,
       not_found("Master key not supported")},
      {"no integration", other, {}, 404, not_found("None")},
      {"unknown identifier",
       host_.caller,
       {{"x-kivo-integration", "nope"}},
       404,
       not_found("nope")},
      {"no bearer token", Caller{host_.caller.api_key, "", {}, {}}, {}, 401, "Unauthorized"},
  };
  for (const auto& c : cases) {
    // Every case runs against both routes, so a check dropped from one of them shows up with its
    // name and path.
    for (const char* path : {"/get_team_spend", "/get_daily_usage"}) {
      const json::value body =
          std::string(path) == "/get_team_spend" ? json::object{} : usage_body();
      const Answer a = call("POST", path, &body, c.caller, c.headers);
      EXPECT_EQ(a.status, c.status) << c.name << " " << path;
      EXPECT_EQ(a.detail(), c.detail) << c.name << " " << path;
    }
  }
  // Four cases on two routes make eight refused calls, and none of them may have reached the fake.
  EXPECT_TRUE(fake_.requests().empty());

  // Bodies the request models refuse never reach a handler.
  ::unsetenv("KIVO_WHITELISTED_KEYS");
  const Answer bad_date =
      post("/get_daily_usage", json::object{{"start_date", "2021/01/01"}, {"end_date", "x"}});
  // Both dates are malformed, but only the start_date message is required, so the test does not
  // depend on how the second error is reported.
  EXPECT_EQ(bad_date.status, 422);
  EXPECT_NE(json::serialize(bad_date.body)
                .find("Invalid date format for start_date: Date must be in ISO 8601 format"),
            std::string::npos)
      << json::serialize(bad_date.body);
  // The value is case-sensitive: "Amount" is refused while "amount" is an accepted sort key.
  EXPECT_EQ(post("/get_team_spend", json::object{{"sort_by", "Amount"}}).status, 422);
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(CursorPluginTest, TeamSpend) {
  ASSERT_EQ(store("work", "cur_key_one").status, 200);
  const Answer empty = post("/get_team_spend", json::object{});
  ASSERT_EQ(empty.status, 200) << json::serialize(empty.body);
  // Members the caller did not give are left out altogether and are not sent as null.
  EXPECT_EQ(json::serialize(fake_.requests().back().body), "{}");
  EXPECT_EQ(empty.data().at("team_member_spend").at(0).at("spend_cents"), 1250);
  EXPECT_EQ(empty.data().at("total_pages"), 1);

  // An empty string and a zero count as given and must go out. Page is sent before sort_direction
  // here, yet the outbound text has it last, so the order comes from the model and not from the
  // caller.
  ASSERT_EQ(post("/get_team_spend",
                 json::object{{"search_term", ""}, {"page", 0}, {"sort_direction", "asc"}})
                .status,
            200);
  EXPECT_EQ(json::serialize(fake_.requests().back().body),
            R"({"searchTerm":"","sortDirection":"asc","page":0})");

  // An error status of the Cursor API is a 502 naming it; its body is not shown.
  fake_.set_answer("/teams/spend", kivo::web::json_response(500, {{"error", "secret internals"}}));
  const Answer failed = post("/get_team_spend", json::object{});
  // Cursor's 500 is not passed through as the plugin's own status. The caller gets 502, and the
  // upstream number appears only in the text.
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.detail(), "Cursor API request failed with status 500");
}

TEST_F(CursorServedTest, AnswersKeepTheirBytesAndHeaders) {
  ASSERT_EQ(store("work", "cur_key_one").status, 200);
  // A second client without an integration, so the same routes can be shown to answer per client.
  const Caller stranger = host_.add_caller("client-b", true);
  // The caller is a pointer so that nullptr can stand for a request without credentials, which the
  // third case expects to be answered with 401.
  const struct {
    const char* method;
    const char* path;
    const char* body;  // sent as JSON when not empty
    const Caller* caller;
    long status;
    std::string answer;
  } cases[] = {
      {"GET", "/integration-exists", "", &host_.caller, 200,
       R"({"data":{"has_integration":true},"meta":null})"},
      {"GET", "/integration-exists", "", &stranger, 200,
       R"({"data":{"has_integration":false},"meta":null})"},
      {"GET", "/integration-exists", "", nullptr, 401, R"({"detail":"Invalid API key."})"},
      {"POST", "/get_team_spend", "{}", &host_.caller, 200,
       R"({"data":{"team_member_spend":[{"email":"cur_key_one@team.example","spend_cents":1250,)"
       R"("fast_premium_requests":3}],"total_members":1,"total_pages":1,"received_body":{}},)"
       R"("meta":null})"},
      {"POST", "/get_team_spend", "{}", &stranger, 404,
       R"({"detail":")" + not_found("None") + R"("})"},
  };
  for (const auto& c : cases) {
    const auto response =
        send(c.method, "/api/cursor_analytics" + std::string(c.path), c.body, c.caller);
    // The loop uses EXPECT throughout, so one changed answer does not hide the rest.
    EXPECT_EQ(response.status, c.status) << c.path;
    EXPECT_EQ(response.body, c.answer) << c.path;
    // Joining name and value pairs into one text checks the exact set, spelling and order of the
    // headers. The request id changes with each request, so it is left out here and its presence
    // checked separately.
    std::string headers;  // but the request's own id
    for (const auto& [name, value] : response.headers)
      if (name != "X-Request-Id") headers += name + ": " + value + "\n";
    // The length is taken from the expected body in bytes, which ties the header to the exact text
    // compared above.
    EXPECT_EQ(headers, "content-type: application/json\nContent-Length: " +
                           std::to_string(c.answer.size()) + "\n")
        << c.path;
    EXPECT_TRUE(response.header("X-Request-Id")) << c.path;
  }
}

// Cursor as a raw server, so a test chooses every byte of its answers.
class CursorRawAnswerTest : public CursorPluginTest {
 protected:
  // SetUp calls this after raw_ has been constructed, so the server's address is already known.
  // The inherited fake_ still runs but receives nothing in these tests.
  std::string api_url() const override { return raw_.url("/"); }
  // Takes the same lock as the server's handler, so a reply is swapped as a whole and a request
  // cannot see it half assigned.
  void answer_with(kivo::http::testing::Reply reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }

  // mutex_ and reply_ come before raw_ because the server's handler uses both. They exist before
  // it can be called and are destroyed after it.
  std::mutex mutex_;
  kivo::http::testing::Reply reply_;
  // The handler returns a copy made under the lock, and the same reply serves every request until
  // answer_with() replaces it.
  kivo::http::testing::FakeServer raw_{[this](const auto&) {
    std::lock_guard lock(mutex_);
    return reply_;
  }};
};

TEST_F(CursorRawAnswerTest, AnswersThatAreNoJsonOrOfAnotherShapeAre502NamingCursor) {
  ASSERT_EQ(store("work", "cur_key_one").status, 200);
  using kivo::http::testing::Reply;
  // Takes the reply by value and returns the changed copy, so the calls can be nested inside the
  // table below.
  const auto with = [](Reply reply, std::string name, std::string value) {
    reply.headers.emplace_back(std::move(name), std::move(value));
    return reply;
  };
  // Bytes after an answer that has no body: the connection is not kept.
  const auto closing = [](Reply reply) {
    reply.close_after = true;
    return reply;
  };
  const std::string not_json = "Cursor sent an answer that is not valid JSON";
  const std::string shape = "Cursor sent an answer of an unexpected shape: ";
  // The length is given because the data contains zero bytes; without it the string would end at
  // the first one.
  const std::string gzip("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xab\xae\x05\x00", 14);
  // Each row pairs one bad answer with the exact text for the caller. The 204 and 304 rows carry
  // "{}", which would parse as a valid object, and still expect the not-JSON text, so bytes after
  // a status without a body must not be read as the answer.
  const struct {
    const char* name;
    const char* path;
    Reply reply;
    std::string detail;
  } cases[] = {
      {"html page", "/get_team_spend", Reply::text(200, "<html><body>Sign in</body></html>"),
       not_json},
      {"empty 200", "/get_team_spend", Reply::text(200, ""), not_json},
      {"204 with bytes", "/get_team_spend", closing(Reply::text(204, "{}")), not_json},
      {"304 with bytes", "/get_daily_usage", closing(Reply::text(304, "{}")), not_json},
      {"101", "/get_team_spend", closing(with(Reply::text(101, ""), "Upgrade", "websocket")),
       not_json},
      {"gzip cut short", "/get_team_spend",
       with(Reply::text(200, gzip), "Content-Encoding", "gzip"),
       "Cursor sent an answer that cannot be read"},
      {"a list", "/get_team_spend", Reply::text(200, "[]"),
       shape + "The answer should be an object"},
      {"null", "/get_daily_usage", Reply::text(200, "null"),
       shape + "The answer should be an object"},
      {"spend not a list", "/get_team_spend", Reply::text(200, R"({"teamMemberSpend":5})"),
       shape + "teamMemberSpend should be a list"},
      {"spend entries not objects", "/get_team_spend",
       Reply::text(200, R"({"teamMemberSpend":[1]})"),
       shape + "teamMemberSpend entries should be an object"},
      {"usage not a list", "/get_daily_usage", Reply::text(200, R"({"data":{}})"),
       shape + "data should be a list"},
      {"period not an object", "/get_daily_usage", Reply::text(200, R"({"data":[],"period":3})"),
       shape + "period should be an object"},
  };
  for (const auto& c : cases) {
    answer_with(c.reply);
    // Each route gets a body its request model accepts, so a failure can be put down to the
    // upstream answer and not to validation.
    const json::value body =
        std::string(c.path) == "/get_daily_usage" ? usage_body() : json::value(json::object());
    const Answer answer = post(c.path, body);
    EXPECT_EQ(answer.status, 502) << c.name << ": " << json::serialize(answer.body);
    EXPECT_EQ(answer.detail(), c.detail) << c.name;
  }
  // Answers of the shape read pass, members left out and members unknown alike.
  for (const char* ok : {"{}", R"({"teamMemberSpend":[],"more":"x"})"}) {
    // An empty object passes, so missing members are accepted, while a member that is present with
    // the wrong type is refused above.
    answer_with(Reply::text(200, ok));
    EXPECT_EQ(post("/get_team_spend", json::object{}).status, 200) << ok;
  }
}

}  // namespace
}  // namespace kivo::cursor_analytics
