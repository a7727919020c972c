/*
 * Tests the Google Admin plugin, which lists directory groups through a service account instead of
 * accounts linked by users. A request passes the caller check, then the plugin gets a token from
 * the fake by a signed assertion for the configured subject, calls the directory endpoint and
 * converts the page. The fixture's answer() decides what that endpoint returns next. Further tests
 * cover refusals, malformed answers, the management routes that need no stored integration, and
 * the same route offered as an MCP tool.
 */
#include "kivo_server_plugins/google_admin/plugin.h"

#include <cstdlib>
#include <mutex>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/google_admin/routes/groups.h"
#include "kivo_server_plugins/handler/auth/api_key.h"
#include "kivo_server_plugins/handler/fastapi.h"
#include "kivo_server_plugins/handler/mcp/mcp_fastapi_handler.h"
#include "kivo_server_plugins/handler/mcp/mcp_generator.h"
#include "kivo_server_plugins/handler/schema.h"
#include "platform/http_client/client.h"
#include "platform/kivo_core/config.h"
#include "platform/kivo_core/error_mapping.h"
#include "platform/web/server.h"
#include "tests/support/common/plugin_mcp.h"
#include "tests/support/common/plugin_test.h"
#include "tests/support/common/test_plugin.h"
#include "tests/support/fake_google/fake_google.h"

namespace kivo::google_admin {
namespace {

namespace json = boost::json;
using kivo::test_support::TestHost;
using kivo::testing::FakeGoogle;

// Used both to install the fake's answer and to count the requests that got past the caller check.
constexpr const char* GROUPS_PATH = "/admin/directory/v1/groups";
constexpr const char* SUBJECT = "admin@example.com";

namespace routes {
// The published tool description.
constexpr const char* LIST_GROUPS_DOC =
    "List groups in a Google Admin SDK.\n"
    "\n"
    "            Args:\n"
    "                request: The request object.\n"
    "                http_headers: The HTTP headers.\n"
    "\n"
    "            Returns:\n"
    "                The list of groups.\n"
    "            ";
}  // namespace routes

// Google's group resource, camelCase, with a member the published record does not list.
json::object google_group(const std::string& id) {
  return json::object{{"kind", "admin#directory#group"},
                      {"id", id},
                      {"etag", "\"etag-" + id + "\""},
                      {"email", id + "@example.com"},
                      {"name", "Group " + id},
                      {"directMembersCount", "7"},
                      {"description", ""},
                      {"adminCreated", true},
                      {"nonEditableAliases", json::array{id + "@example.test.google.com"}},
                      {"extraMember", 1}};
}

// The service account settings stay in config_, so a test can change them while the plugin is
// running.
class GoogleAdminPluginTest : public kivo::test_support::PluginTest {
 protected:
  GoogleAdminPluginTest() {
    fake_.set_service_account_key(kivo::testing::test_rsa_key_pair().public_pem,
                                  "https://oauth2.googleapis.com/token");
    // The bearer check comes first, so a page is returned only when the plugin has really obtained
    // a token from the fake. The lock is needed because the test thread changes the answer while
    // the fake may be serving.
    fake_.route("GET", GROUPS_PATH, [this](web::Request& request) {
      if (auto denied = fake_.check_bearer(request)) return *denied;
      std::lock_guard lock(mutex_);
      return web::json_response(directory_status_, directory_answer_);
    });
    // The settings are in place before the plugin is built from the bundle.
    config_->set("GOOGLE_API_ROOT_URL", fake_.root_url());
    config_->set("GOOGLE_SERVICE_ACCOUNT_CREDENTIAL", kivo::testing::test_service_account_key());
    config_->set("GOOGLE_SERVICE_ACCOUNT_SUBJECT", SUBJECT);
    plugin_ = std::make_unique<GoogleAdminApiPlugin>(bundle());
    plugin_->initialize();
    serve(*plugin_, kivo::test_support::Serving::HOST);
    ::setenv("KIVO_WHITELISTED_KEYS", "master-1, master-2,,", 1);
    // The default answer has two groups and a next page token; the tests that do not call answer()
    // rely on these values.
    answer(json::object{{"kind", "admin#directory#groups"},
                        {"groups", json::array{google_group("g1"), google_group("g2")}},
                        {"nextPageToken", "page-2"}});
  }
  ~GoogleAdminPluginTest() override { ::unsetenv("KIVO_WHITELISTED_KEYS"); }

  // Replaces body and status together under the lock, so the endpoint cannot pair a new body with
  // an old status. Leaving the status out sets it back to 200.
  void answer(json::object body, int status = 200) {
    std::lock_guard lock(mutex_);
    directory_answer_ = std::move(body);
    directory_status_ = status;
  }

  // A request with the given headers; nullopt leaves a header out.
  http::Response call(const std::string& method, const std::string& path, const std::string& body,
                      std::optional<std::string> api_key, std::optional<std::string> bearer) {
    http::Headers headers;
    if (api_key) headers.emplace_back("X-Api-Key", *api_key);
    if (bearer) headers.emplace_back("Authorization", "Bearer " + *bearer);
    return send(method, "/api/google_admin" + path, body, nullptr, std::move(headers));
  }
  // Uses the second key of the list, which is written after a blank, and sends no bearer token: a
  // master key has to be enough by itself.
  http::Response as_master(const std::string& body) {
    return call("POST", "/list_groups", body, "master-2", std::nullopt);
  }
  // Sends both the API key and the token, which a caller without a master key needs to be
  // identified.
  http::Response as_client(const std::string& method, const std::string& path,
                           const std::string& body = {}) {
    return call(method, path, body, host_.caller.api_key, host_.caller.token);
  }
  // Returns the whole body and not just "data", because the page information stands beside it in
  // "meta".
  static json::object envelope(const http::Response& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body).as_object();
  }

  FakeGoogle fake_;
  std::mutex mutex_;
  json::object directory_answer_;  // guarded by mutex_
  int directory_status_ = 200;     // guarded by mutex_
  std::unique_ptr<GoogleAdminApiPlugin> plugin_;
};

// Follows one listing all the way: the query sent to Google, the claims used to get the token, and
// the converted page.
TEST_F(GoogleAdminPluginTest, MasterKeyGetsAPageReadAsTheSubjectWithKeysInSnakeCase) {
  const auto body = envelope(as_master(R"({"email": "Ana@Example.com "})"));

  const auto calls = fake_.requests_to(GROUPS_PATH);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "GET");
  // The address goes out exactly as given, with its capitals and the trailing blank.
  EXPECT_EQ(calls[0].query_param("userKey"), "Ana@Example.com ");
  EXPECT_EQ(calls[0].query_param("maxResults"), "200");
  EXPECT_EQ(calls[0].query_param("pageToken"), std::nullopt);
  // Just userKey and maxResults: a cursor that was not given adds no empty pageToken.
  EXPECT_EQ(calls[0].query.size(), 2u);
  const auto claims = fake_.last_assertion_claims();
  // The assertion names the subject, so Google answers with what that administrator may see, and
  // it asks for read access to groups only.
  EXPECT_EQ(claims.at("sub"), SUBJECT);
  EXPECT_EQ(claims.at("scope"), "https://www.googleapis.com/auth/admin.directory.group.readonly");

  EXPECT_EQ(body.at("meta"), (json::object{{"has_next", true}, {"forwards_cursor", "page-2"}}));
  const auto& groups = body.at("data").as_array();
  ASSERT_EQ(groups.size(), 2u);
  const auto& first = groups[0].as_object();
  EXPECT_EQ(first.at("id"), "g1");
  // Only the keys change to snake case, adminCreated becoming admin_created; values such as the
  // text "7" stay as Google sent them.
  EXPECT_EQ(first.at("admin_created"), true);
  EXPECT_EQ(first.at("direct_members_count"), "7");
  EXPECT_EQ(first.at("non_editable_aliases"), json::array{"g1@example.test.google.com"});
  // A member missing from the published record is converted and kept as well, not dropped.
  EXPECT_EQ(first.at("extra_member"), 1);
  EXPECT_FALSE(first.contains("adminCreated"));

  // Response fields narrow the items.
  const auto narrowed =
      envelope(as_master(R"({"email": "a@example.com", "response_fields": ["email"]})"));
  // Fields that were not asked for are left out altogether, not set to null.
  EXPECT_EQ(narrowed.at("data").as_array()[1], (json::object{{"email", "g2@example.com"}}));
}

// Each row pairs a request with a Google answer and checks the token sent as well as the page
// returned. An absent or null cursor sends no pageToken, while an empty one sends an empty
// pageToken.
TEST_F(GoogleAdminPluginTest, CursorsAndPageEndsAreHandedOnAsTheyStand) {
  const struct {
    const char* name;
    const char* request;
    std::optional<std::string> page_token;  // as Google received it
    json::object google_answer;
    json::value data;
    json::value meta;
  } cases[] = {
      {"first page, no cursor",
       R"({"email": "a@x"})",
       std::nullopt,
       {{"groups", json::array{json::object{{"id", "g"}}}}, {"nextPageToken", "t2"}},
       json::array{json::object{{"id", "g"}}},
       json::object{{"has_next", true}, {"forwards_cursor", "t2"}}},
      {"null cursor, last page",
       R"({"email": "a@x", "cursor": null})",
       std::nullopt,
       {{"groups", json::array{}}},
       json::array{},
       json::object{{"has_next", false}, {"forwards_cursor", nullptr}}},
      {"cursor sent unchanged",
       R"({"email": "a@x", "cursor": "t2/+ ="})",
       std::string("t2/+ ="),
       {{"groups", json::array{}}, {"nextPageToken", nullptr}},
       json::array{},
       json::object{{"has_next", false}, {"forwards_cursor", nullptr}}},
      {"empty cursor and empty token kept",
       R"({"email": "a@x", "cursor": ""})",
       std::string(""),
       {{"groups", json::array{}}, {"nextPageToken", ""}},
       json::array{},
       json::object{{"has_next", true}, {"forwards_cursor", ""}}},
      {"a user in no group",
       R"({"email": "a@x"})",
       std::nullopt,
       {{"kind", "admin#directory#groups"}},
       json::array{},
       json::object{{"has_next", false}, {"forwards_cursor", nullptr}}},
  };
  // Counts the requests expected so far. Each row must add exactly one, which is also what makes
  // calls.back() the request of the current row.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.google_answer);
    const auto body = envelope(as_master(c.request));
    EXPECT_EQ(body.at("data"), c.data);
    EXPECT_EQ(body.at("meta"), c.meta);
    const auto calls = fake_.requests_to(GROUPS_PATH);
    ASSERT_EQ(calls.size(), ++seen);
    // Comparing optionals keeps "not sent" apart from "sent empty". For "t2/+ =" it also shows
    // that the characters with a meaning in URLs were escaped on the way.
    EXPECT_EQ(calls.back().query_param("pageToken"), c.page_token);
  }
}

TEST_F(GoogleAdminPluginTest, CallersOtherThanMasterKeysMustBeIdentifiedFirst) {
  const std::string request = R"({"email": "a@example.com"})";
  const auto master = envelope(as_master(request));
  const auto client = envelope(as_client("POST", "/list_groups", request));
  // The caller's identity decides only whether it is let in; the groups are read as the service
  // account's subject in both cases.
  EXPECT_EQ(client, master);

  // A null detail means that the text is not checked for that row. The last row shows that master
  // keys are compared with regard to letter case.
  const struct {
    const char* name;
    std::optional<std::string> api_key;
    std::optional<std::string> bearer;
    int status;
    json::value detail;
  } refused[] = {
      {"client key without a token", host_.caller.api_key, std::nullopt, 401, nullptr},
      {"client key with a bad token", host_.caller.api_key, std::string("not-a-token"), 401,
       nullptr},
      {"unknown key", std::string("someone"), host_.caller.token, 401,
       json::value("Invalid API key.")},
      {"no key", std::nullopt, host_.caller.token, 401, json::value("Invalid API key.")},
      {"master key in another letter case", std::string("Master-2"), std::nullopt, 401,
       json::value("Invalid API key.")},
  };
  // The two accepted calls above have already reached Google, so the refusals are measured from
  // here.
  const auto before = fake_.requests_to(GROUPS_PATH).size();
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const auto r = call("POST", "/list_groups", request, c.api_key, c.bearer);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.detail.is_null()) {
      EXPECT_EQ(json::parse(r.body).at("detail"), c.detail);
    }
  }
  // Unchanged, so the refusals were made before any request to the directory.
  EXPECT_EQ(fake_.requests_to(GROUPS_PATH).size(), before);

  // Without master keys a master key is an unknown key.
  ::unsetenv("KIVO_WHITELISTED_KEYS");
  // The variable is removed after the plugin has started and the change still takes effect, so the
  // list is not fixed at start-up.
  EXPECT_EQ(as_master(request).status, 401);
}

// Shows the order of the failures: input and caller errors come from the plugin itself, a Google
// error keeps its status, and a missing setting is reported only to callers who were let in.
TEST_F(GoogleAdminPluginTest, MissingKeyOrGoogleErrorsFailTheRequestAfterTheCallerChecks) {
  const std::string request = R"({"email": "a@example.com"})";
  // The address is required, so an empty object fails validation with 422.
  EXPECT_EQ(as_master("{}").status, 422);

  const auto not_found =
      kivo::testing::google_error(404, "Resource Not Found: userKey", "notFound", "NOT_FOUND");
  answer(json::parse(not_found.body).as_object(), 404);
  const auto failed = as_master(request);
  // Google's 404 is handed on as 404, and the detail joins its status, reason and message into one
  // line.
  EXPECT_EQ(failed.status, 404) << failed.body;
  EXPECT_EQ(
      json::parse(failed.body),
      (json::object{{"detail", "Google API error 404 notFound: Resource Not Found: userKey"}}));

  // Blank text counts as not set. The setting changes while the plugin is running, after a listing
  // that had obtained a token.
  config_->set("GOOGLE_SERVICE_ACCOUNT_CREDENTIAL", "  ");
  const auto before = fake_.requests().size();
  // An unset key is the operator's to fix: 503 naming the setting, as unconfigured OAuth
  // clients answer.
  const auto unset = as_master(request);
  EXPECT_EQ(unset.status, 503);
  EXPECT_EQ(json::parse(unset.body),
            (json::object{{"detail",
                           "The Google service account is not configured: set "
                           "GOOGLE_SERVICE_ACCOUNT_CREDENTIAL"}}));
  // An identified client learns of the missing setting. The next call, with the same key but no
  // token, gets 401, so the caller check comes before the look at the configuration.
  EXPECT_EQ(as_client("POST", "/list_groups", request).status, 503);
  EXPECT_EQ(call("POST", "/list_groups", request, host_.caller.api_key, std::nullopt).status, 401);
  EXPECT_EQ(fake_.requests().size(), before);  // neither the token endpoint nor the API was asked
}

// An answer that cannot be read is the upstream's failure, so the caller gets 502 with a detail
// that names the unexpected part.
TEST_F(GoogleAdminPluginTest, AnAnswerOfAnotherShapeIsGooglesFault) {
  const std::string prefix = "Google sent an answer of an unexpected shape: ";
  // The rows go from text that is not JSON, through JSON that is not an object, to single members
  // of the wrong type.
  const struct {
    const char* body;
    std::string detail;
  } cases[] = {
      {"<html>", "Google sent an answer that is not valid JSON"},
      {"[]", "Google sent an answer that is not a JSON object"},
      {"null", "Google sent an answer that is not a JSON object"},
      {R"({"groups": 5})", prefix + "groups should be a list"},
      {R"({"groups": {"id": "g1"}})", prefix + "groups should be a list"},
      {R"({"groups": [{"id": "g1"}, "g2"]})", prefix + "an item of groups should be an object"},
      {R"({"groups": [], "nextPageToken": 7})", prefix + "nextPageToken should be text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The body is copied into the handler, since the route stays installed after this statement.
    fake_.route("GET", GROUPS_PATH, [body = std::string(c.body)](web::Request&) {
      return web::raw_response(200, body, "application/json");
    });
    // Each answer is tried with and without response_fields: narrowing the items must not bypass
    // the check of their shape.
    for (const char* request : {R"({"email": "a@example.com"})",
                                R"({"email": "a@example.com", "response_fields": ["email"]})"}) {
      const auto r = as_master(request);
      EXPECT_EQ(r.status, 502) << r.body;
      EXPECT_EQ(json::parse(r.body), (json::object{{"detail", c.detail}}));
    }
  }
  // Google leaves the list out of an empty page.
  fake_.route("GET", GROUPS_PATH,
              [](web::Request&) { return web::raw_response(200, "{}", "application/json"); });
  // A missing list is read as an empty one and is not an error, in contrast to a groups member of
  // the wrong type.
  EXPECT_EQ(json::value(envelope(as_master(R"({"email": "a@example.com"})"))),
            json::parse(R"({"data": [], "meta": {"has_next": false, "forwards_cursor": null}})"));
}

// The plugin works through its service account, so it keeps no integrations. The management routes
// remain for clients that expect them and give fixed answers.
TEST_F(GoogleAdminPluginTest, ManagementRoutesAnswerAsIfEveryCallerHadAnIntegration) {
  std::vector<std::string> routes;
  for (const auto& r : plugin_->router->get_routes())
    routes.push_back(std::string(kivo::handler::method_name(r.method)) + " " + r.path);
  // The list is compared in order: the shared management routes come first and the plugin's own
  // route last.
  EXPECT_EQ(routes,
            (std::vector<std::string>{"POST /integrations", "POST /integrations/{user_identifier}",
                                      "DELETE /integrations/{user_identifier}",
                                      "GET /integrations/{user_identifier}",
                                      "GET /integration-exists", "GET /auth-schema",
                                      "GET /success-authorize-callback", "POST /list_groups"}));

  // The GET of a single integration answers null, and an OAuth linking gives a null URL, because
  // there is nothing to link.
  const struct {
    const char* method;
    const char* path;
    const char* body;
    json::value data;
  } cases[] = {
      {"GET", "/integration-exists", "", json::object{{"has_integration", true}}},
      {"POST", "/integrations/anyone@example.com", "", json::object{{"success", true}}},
      {"DELETE", "/integrations/anyone@example.com", "", json::object{{"success", true}}},
      {"GET", "/integrations/anyone@example.com", "", nullptr},
      {"POST", "/integrations",
       R"({"auth_type": "oauth2", "callback_url": "https://app.example/cb"})",
       json::object{{"url", nullptr}}},
      {"POST", "/integrations", R"({"auth_type": "custom", "configuration": {"a": 1}})",
       json::object{{"result", nullptr}, {"success", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    EXPECT_EQ(envelope(as_client(c.method, c.path, c.body)).at("data"), c.data);
  }
  // Callers no host knows get the same answer: nothing is looked up.
  EXPECT_EQ(envelope(call("GET", "/integration-exists", "", "master-1", std::nullopt)).at("data"),
            (json::object{{"has_integration", true}}));

  // The schema is served without a key or a token.
  const auto schema = envelope(call("GET", "/auth-schema", "", std::nullopt, std::nullopt));
  const auto& types = schema.at("data").at("supported_auth_types").as_array();
  ASSERT_EQ(types.size(), 1u);
  EXPECT_EQ(types[0].at("type"), "oauth2");

  // No linking can have been started, so the callback refuses a request without parameters, one
  // with only a state and one with both.
  for (const char* query : {"", "?state=abc", "?state=abc&code=c"}) {
    SCOPED_TRACE(query);
    const auto r = call("GET", std::string("/success-authorize-callback") + query, "", std::nullopt,
                        std::nullopt);
    EXPECT_EQ(r.status, 400) << r.body;
  }
}

// Construction must not need the service account, so that the route and its schema can be
// published before the settings exist.
TEST_F(GoogleAdminPluginTest, PluginStartsWithoutServiceAccountSettingsAndPublishesTheRoute) {
  auto bundle = host_.bundle();
  bundle.put<kivo_core::ConfigService>(
      std::make_shared<kivo_core::ConfigService>(std::map<std::string, std::string>{}));
  const GoogleAdminApiPlugin bare(bundle);
  EXPECT_EQ(bare.name, "google_admin");
  EXPECT_EQ(bare.version, "0.1.0");
  EXPECT_EQ(bare.description, "Google Admin API plugin");
  EXPECT_EQ(bare.icon, "//google.png");

  kivo::handler::RouteHandler handler;
  // If the route is not found the handler stays empty, and the assertion below stops the test
  // before it is used.
  for (const auto& r : bare.router->get_routes())
    if (r.path == "/list_groups") handler = r.handler;
  ASSERT_TRUE(handler);
  EXPECT_EQ(handler->name(), "list_groups");
  EXPECT_EQ(handler->doc(),
            "List groups in a Google Admin SDK.\n\n            Args:\n                request: The "
            "request object.\n"
            "                http_headers: The HTTP headers.\n\n            Returns:\n             "
            "   The list of "
            "groups.\n            ");
  // The schema describes the wrapped answer, so it has to list "data" and "meta" and refer to the
  // group type.
  const auto response = kivo::handler::BaseSchemaExtractor().get_response_schema(handler);
  const auto& properties = response.at("properties").as_object();
  EXPECT_TRUE(properties.contains("data"));
  EXPECT_TRUE(properties.contains("meta"));
  EXPECT_NE(json::serialize(response).find("Group"), std::string::npos)
      << json::serialize(response);
}

// Goes through the MCP side of the same plugin: which tools are offered, their input, and calls
// made with a master key.
TEST_F(GoogleAdminPluginTest, McpOffersTheListToolAndTheIntegrationCheck) {
  const kivo::test_support::PluginMcp mcp(*plugin_, host_.store.verify_client_service);
  auto& server = mcp.server();
  std::vector<std::string> names;
  for (const auto& t : server.tools()) names.push_back(t->name);
  // The order is part of the check: the two integration tools precede the plugin's own.
  EXPECT_EQ(names, (std::vector<std::string>{"initiate_google_admin_integration",
                                             "check_user_has_google_admin_integration",
                                             "google_admin_list_groups"}));
  const auto tool = server.find_tool("google_admin_list_groups");
  EXPECT_EQ(tool->description, routes::LIST_GROUPS_DOC);
  // Only the request is required of the caller; http_headers, which the handler's text also names,
  // is not in this list.
  EXPECT_EQ(tool->input_schema.at("required"), json::array{"request"});

  // Hides the fixture's call() inside this test and makes each tool call with the first master
  // key.
  auto call = [&](const std::string& name, json::object arguments) {
    return mcp.call_tool(name, std::move(arguments), "master-1");
  };
  // The arguments are nested under "request", the name of the handler's parameter. The result
  // comes from the fixture's default answer, hence the cursor "page-2".
  const auto listed = call("google_admin_list_groups", {{"request", {{"email", "a@example.com"}}}});
  EXPECT_EQ(listed.at("isError"), false) << json::serialize(listed);
  EXPECT_EQ(listed.at("structuredContent").at("meta").at("forwards_cursor"), "page-2");
  EXPECT_EQ(listed.at("structuredContent").at("data").at(0).at("admin_created"), true);
  const auto check = call("check_user_has_google_admin_integration", {});
  EXPECT_EQ(check.at("isError"), false) << json::serialize(check);
  // The check's result is searched as text, so the test does not depend on how the content items
  // are arranged.
  EXPECT_NE(json::serialize(check.at("content")).find("true"), std::string::npos)
      << json::serialize(check);
}

}  // namespace
}  // namespace kivo::google_admin
