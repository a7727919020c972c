// The integration-management routes of the test plugin, served over real HTTP on loopback.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "kivo_server_plugins/handler/auth/api_key.h"
#include "kivo_server_plugins/utils/request.h"
#include "platform/http_client/client.h"
#include "platform/kivo_core/config.h"
#include "platform/record/record.h"
#include "platform/web/server.h"
#include "tests/support/common/ajv.h"
#include "tests/support/common/serve_routes.h"
#include "tests/support/common/test_plugin.h"

namespace json = boost::json;
using kivo::test_support::TestHost;

namespace {

// Already has a query string, so tests can see that results are appended with "&" and that keep=1
// survives.
constexpr const char* CALLBACK_URL = "https://app.example/done?keep=1";

// Runs the test plugin behind a real HTTP server. The plugin's routes sit under /api/test_plugin,
// and the authorization callback is mounted a second time at the address given to the provider.
// The usual path through a test is start_oauth(), which returns a state, then callback() with that
// state, then send() to see what was stored. Each test gets its own host and plugin, so nothing
// stored carries over.
class RoutesTest : public ::testing::Test {
 protected:
  RoutesTest() : plugin(host.bundle()) {
    app = std::make_shared<kivo::web::App>();
    // One API-key check serves both mounts; it looks keys up in the same host store that created
    // the callers.
    auto check = std::make_shared<kivo::handler::auth::ApiKeyAuthenticationSchema>(
        host.store.verify_client_service);
    kivo::test_support::mount_routes(*app, "/api/test_plugin", plugin.router->get_routes(), check);
    // The address the provider sends the browser to, served by the same handler.
    for (const auto& route : plugin.router->get_routes())
      if (route.path == "/success-authorize-callback")
        kivo::test_support::mount_route(*app, "GET", plugin.authorize_callback_url(), route.handler,
                                        check);
    // The server starts last, when every route is mounted.
    server = std::make_unique<kivo::web::Server>(app, kivo::web::ServerOptions{});
    server->start();
  }
  // Stops the server while the plugin, the app and the host still exist, because running requests
  // use them.
  ~RoutesTest() override { server->stop(); }

  // A caller adds both the API key and the bearer token; nullptr sends neither, as a browser or an
  // anonymous client would. Cases with only one of the two have to build their request by hand.
  kivo::http::Response send(const std::string& method, const std::string& path,
                            const TestHost::Caller* caller, const std::string& body = {}) {
    kivo::http::Request r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(server->port()) + path;
    if (caller) {
      r.headers.emplace_back("X-Api-Key", caller->api_key);
      r.headers.emplace_back("Authorization", "Bearer " + caller->token);
    }
    // A request without a body carries no Content-Type either.
    if (!body.empty()) {
      r.body = body;
      r.headers.emplace_back("Content-Type", "application/json");
    }
    r.connect_timeout = std::chrono::seconds(2);
    r.timeout = std::chrono::seconds(10);
    return kivo::http::default_client().send(r);
  }
  // The envelope's data of a 200 answer.
  json::value data(const kivo::http::Response& response) {
    // EXPECT is used because the ASSERT macros need a function returning void. After a wrong
    // status the next line still runs and throws if the body has no "data".
    EXPECT_EQ(response.status, 200) << response.body;
    return response.json().at("data");
  }
  // Starts an OAuth authorization for the default caller; the state of the provider URL.
  std::string start_oauth(const std::string& callback_url = CALLBACK_URL) {
    const json::value answer =
        data(send("POST", "/api/test_plugin/integrations", &host.caller,
                  json::serialize(json::object{{"callback_url", callback_url}})));
    const std::string url(answer.at("url").as_string());
    // The answer to an OAuth start holds the URL and nothing else.
    EXPECT_EQ(answer.as_object().size(), 1u);
    // 6 is the length of "state=". All text behind it is taken, so state has to be the last
    // parameter of the provider URL.
    return url.substr(url.find("state=") + 6);
  }
  // Goes to the provider-facing address without key or token, since the browser coming back has
  // neither. The state alone ties the request to the caller who started it.
  kivo::http::Response callback(const std::string& query) {
    return send("GET", "/connectors/test_plugin/success-authorize-callback?" + query, nullptr);
  }
  // Encodes a value for the query string, so that characters such as "+", "=" or "&" in a state
  // arrive unchanged.
  static std::string q(const std::string& value) { return kivo::utils::quote_plus(value); }

  // The host is declared first because the plugin is built from its bundle.
  TestHost host;
  kivo::test_support::TestIntegrationPlugin plugin;
  std::shared_ptr<kivo::web::App> app;
  std::unique_ptr<kivo::web::Server> server;
};

TEST_F(RoutesTest, SevenRoutesInTheirOrder) {
  // One row per route, in registration order. auth_schema is the only one excluded from MCP, and
  // it shares being public with the callback.
  const struct {
    const char* method;
    const char* path;
    const char* handler;
    const char* doc;
    bool is_public;
    bool excluded;
  } expected[] = {
      {"POST", "/integrations", "_handle_initialize_authorization",
       "Handle integration initialization request.", false, false},
      {"POST", "/integrations/{user_identifier}", "_handle_select_integration",
       "Handle integration selection request.", false, false},
      {"DELETE", "/integrations/{user_identifier}", "_handle_remove_integration",
       "Handle integration removal request.", false, false},
      {"GET", "/integrations/{user_identifier}", "_handle_get_integration",
       "Handle get integration request.", false, false},
      {"GET", "/integration-exists", "_handle_user_has_integration",
       "Handle user integration existence check.", false, false},
      {"GET", "/auth-schema", "auth_schema", "Handle authentication schema request.", true, true},
      {"GET", "/success-authorize-callback", "success_authorize_callback",
       "Handle successful authorization callback.", true, false},
  };
  const auto routes = plugin.router->get_routes();
  // ASSERT, because the loop indexes the expected table and must not run past its end.
  ASSERT_EQ(routes.size(), std::size(expected));
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const auto& e = expected[i];
    EXPECT_EQ(kivo::handler::method_name(routes[i].method), e.method) << i;
    EXPECT_EQ(routes[i].path, e.path) << i;
    EXPECT_EQ(routes[i].handler->name(), e.handler) << i;
    EXPECT_EQ(routes[i].handler->doc(), e.doc) << i;
    EXPECT_EQ(routes[i].handler->is_public(), e.is_public) << i;
    EXPECT_EQ(routes[i].handler->is_excluded_from_mcp(), e.excluded) << i;
  }
  EXPECT_EQ(plugin.authorize_callback_url(), "/connectors/test_plugin/success-authorize-callback");
  // The setting comes from a map made here, so the result does not depend on the environment. The
  // redirect address is this base URL followed by the callback path.
  kivo_core::ConfigService config(
      std::map<std::string, std::string>{{"KIVO_API_URL", "https://kivo.example"}});
  EXPECT_EQ(plugin.oauth_redirect_uri(config),
            "https://kivo.example/connectors/test_plugin/success-authorize-callback");
  // The default of the base: one OAuth 2.0 scheme.
  EXPECT_EQ(json::value(plugin.IntegrationOperations::available_auth_schemes().serialize_model()),
            json::parse(R"({"supported_auth_types": [{"type": "oauth2"}]})"));
}

TEST_F(RoutesTest, OAuthRoundTripRedirectsOnceAndRefusesReplay) {
  const std::string state = start_oauth();
  // code is sent twice with the same value; the completion below must still see it as one plain
  // string.
  const auto done = callback("state=" + q(state) + "&code=abc&scope=read&code=abc");
  ASSERT_EQ(done.status, 307) << done.body;
  // The test plugin derives the identifier from the code, so abc gives acct-abc. It joins the
  // existing query with "&".
  EXPECT_EQ(done.header("Location"), "https://app.example/done?keep=1&user_identifier=acct-abc");

  // The completion got the decoded state data and every other parameter.
  const json::object params = plugin.last_callback_params();
  EXPECT_EQ(params.at("code"), "abc");
  EXPECT_EQ(params.at("scope"), "read");
  // What the plugin receives as state is the decoded object, not the text sent in the URL. It
  // names the client and user who started the flow, which is how a request without credentials is
  // stored for the right account.
  const auto& state_data = params.at("state").as_object();
  EXPECT_EQ(state_data.at("client_id"), json::value(host.caller.client_id));
  EXPECT_EQ(state_data.at("user_id"), json::value(host.caller.user_id));
  EXPECT_EQ(state_data.at("state_code").as_string().size(), 86u);

  // Asked with the starting caller's credentials, so this shows that the integration was stored
  // for that caller.
  EXPECT_EQ(data(send("GET", "/api/test_plugin/integration-exists", &host.caller)),
            json::parse(R"({"has_integration": true})"));

  // The same state again is refused, and nothing more is stored.
  const auto replay = callback("state=" + q(state) + "&code=other");
  EXPECT_EQ(replay.status, 400);
  EXPECT_EQ(replay.json(), json::parse(R"({"detail": "invalid_request"})"));
  // A refused state must not redirect at all, since the callback URL belongs to a flow that is no
  // longer valid.
  EXPECT_FALSE(replay.header("Location"));
  // The replay used another code on purpose. Had it been accepted, acct-other would now exist.
  EXPECT_EQ(
      data(send("GET", "/api/test_plugin/integrations/acct-other", &host.caller)).at("success"),
      false);
}

TEST_F(RoutesTest, FailedCallbacksSendTheBrowserBack) {
  // The provider's access_denied becomes cancelled_error, and another provider error becomes
  // integration_error even when a code comes with it. The codes dup and boom make the test plugin
  // itself fail, the first as a duplicate user and the second in a general way.
  const struct {
    const char* query;  // after the state
    const char* location;
  } cases[] = {
      {"&error=access_denied", "https://app.example/done?keep=1&error=cancelled_error"},
      {"&error=invalid_scope&code=abc", "https://app.example/done?keep=1&error=integration_error"},
      {"&code=dup", "https://app.example/done?keep=1&error=duplicate_user_error"},
      {"&code=boom", "https://app.example/done?keep=1&error=integration_error"},
  };
  for (const auto& c : cases) {
    // Each case needs a new state, because a callback uses up its state whether it succeeds or
    // not.
    const std::string state = start_oauth();
    const auto sent = callback("state=" + q(state) + c.query);
    // Failures redirect with 302, while a completed authorization uses 307.
    EXPECT_EQ(sent.status, 302) << c.query << ": " << sent.body;
    EXPECT_EQ(sent.header("Location"), c.location) << c.query;
    // The state was used up by the failed callback too.
    EXPECT_EQ(callback("state=" + q(state) + c.query).status, 400) << c.query;
  }

  // An empty identifier leaves the callback URL as it was.
  const auto unchanged = callback("state=" + q(start_oauth()) + "&code=empty");
  // Still a success, so the status is 307; only the user_identifier parameter is missing.
  EXPECT_EQ(unchanged.status, 307);
  EXPECT_EQ(unchanged.header("Location"), CALLBACK_URL);

  // The state is checked first, also when the provider reports an error.
  for (const char* query :
       {"error=access_denied", "state=&error=access_denied", "state=bm9wZQ%3D%3D&code=x"})
    EXPECT_EQ(callback(query).status, 400) << query;
}

TEST_F(RoutesTest, CustomConfigurationAndSoftFailures) {
  const auto stored =
      send("POST", "/api/test_plugin/integrations", &host.caller,
           R"({"auth_type": "custom", "configuration": {"api_key": "k1", "org": "o1"}})");
  EXPECT_EQ(data(stored), json::parse(R"({"result": {}, "success": true})"));
  // A configuration the plugin refuses, and a body that fits neither request.
  EXPECT_EQ(send("POST", "/api/test_plugin/integrations", &host.caller,
                 R"({"auth_type": "custom", "configuration": {"api_key": ""}})")
                .status,
            422);
  EXPECT_EQ(send("POST", "/api/test_plugin/integrations", &host.caller, R"({"auth_type": "basic"})")
                .status,
            422);

  // The table below keeps pointers into this string, so it must live as long as the table is used.
  const std::string missing =
      R"({"success": false, "error": "Integration does not exist: No nope account found on test_plugin. Please integrate first."})";
  // The rows run in order and build on each other: o1, named after the org stored above, is
  // selected and read, then deleted, and only then does the existence check give false. Failures
  // come back as success: false inside a 200 answer, which data() insists on.
  const struct {
    const char* method;
    const char* path;
    const char* answer;
  } cases[] = {
      {"POST", "/api/test_plugin/integrations/o1", R"({"success": true})"},
      {"POST", "/api/test_plugin/integrations/nope", missing.c_str()},
      {"DELETE", "/api/test_plugin/integrations/nope", missing.c_str()},
      {"GET", "/api/test_plugin/integrations/nope", missing.c_str()},
      {"GET", "/api/test_plugin/integrations/expired",
       R"({"success": false, "error": "Token expired and failed to refresh, please re-login"})"},
      // The stored secret is left out for a client that may not read integrations.
      {"GET", "/api/test_plugin/integrations/o1",
       R"({"user_identifier": "o1", "connector": "test_plugin"})"},
      {"DELETE", "/api/test_plugin/integrations/o1", R"({"success": true})"},
      {"GET", "/api/test_plugin/integration-exists", R"({"has_integration": false})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(data(send(c.method, c.path, &host.caller)), json::parse(c.answer))
        << c.method << " " << c.path;

  // A client allowed to read integrations gets the secret.
  const auto reader = host.add_caller("client-b", true);
  // Leaves out auth_type. The configuration alone is enough for the request to be taken as a
  // custom one.
  send("POST", "/api/test_plugin/integrations", &reader,
       R"({"configuration": {"api_key": "k2", "org": "o2"}})");
  // The same kind of read left out auth_string for the default caller above.
  EXPECT_EQ(data(send("GET", "/api/test_plugin/integrations/o2", &reader)).at("auth_string"), "k2");

  // Without an API key a non-public route is refused before the plugin runs; with a key but no
  // bearer token the plugin refuses, and the existence check does not soften it.
  EXPECT_EQ(send("GET", "/api/test_plugin/integration-exists", nullptr).status, 401);
  // A copy, so host.caller keeps its token for the last request. Only the key is sent, because
  // send() would add an Authorization header even for an empty token.
  TestHost::Caller key_only = host.caller;
  key_only.token.clear();
  kivo::http::Request r;
  r.url =
      "http://127.0.0.1:" + std::to_string(server->port()) + "/api/test_plugin/integration-exists";
  r.headers = {{"X-Api-Key", key_only.api_key}};
  r.connect_timeout = std::chrono::seconds(2);
  r.timeout = std::chrono::seconds(10);
  const auto unauthorized = kivo::http::default_client().send(r);
  EXPECT_EQ(unauthorized.status, 401);
  // A real 401 with a detail text. Turning it into has_integration: false would tell a caller who
  // is not logged in that nothing is connected.
  EXPECT_EQ(unauthorized.json(), json::parse(R"({"detail": "Unauthorized"})"));
  // The bearer scheme is case-insensitive.
  r.headers = {{"X-Api-Key", host.caller.api_key},
               {"Authorization", "bEARER " + host.caller.token}};
  // False is right here: o1 has been deleted, and o2 was stored for the other client.
  EXPECT_EQ(data(kivo::http::default_client().send(r)),
            json::parse(R"({"has_integration": false})"));
}

TEST_F(RoutesTest, AuthSchemaIsPublicAndAValidJsonSchema) {
  // Sent without a caller, so the route has to answer without key or token.
  const json::value answer = data(send("GET", "/api/test_plugin/auth-schema", nullptr));
  const auto& entries = answer.at("supported_auth_types").as_array();
  // The test plugin offers a custom configuration first and OAuth second, unlike the base default
  // with OAuth alone.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1], json::parse(R"({"type": "oauth2"})"));
  EXPECT_EQ(entries[0].at("type"), "custom");
  // Served exactly as exported: keywords such as maxLength and anyOf keep their names.
  const json::value& config = entries[0].at("config");
  // The schema is compared with a direct export of TestConfig, so the HTTP layer must not rename
  // or drop a keyword.
  EXPECT_EQ(config, json::value(kivo::record::json_schema<kivo::test_support::TestConfig>()));
  // Makes sure the sample with an empty api_key meets a real length rule in the published schema.
  ASSERT_NE(json::serialize(config).find("\"minLength\""), std::string::npos) << config;

  // Covers a minimal configuration, a null org, a missing key, an empty key and an org of 41
  // characters.
  const json::array samples =
      json::parse(
          R"([{"api_key": "k"}, {"api_key": "k", "org": null}, {}, {"api_key": ""}, {"api_key": "k", "org": "0123456789012345678901234567890123456789x"}])")
          .as_array();
  const auto verdicts = kivo::test_support::ajv_check({{"TestConfig", config, samples}});
  ASSERT_TRUE(verdicts.at(0).compiled) << verdicts[0].error;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    bool ours = true;
    // Only ValidationError counts as a refusal; another exception escapes the loop and fails the
    // test.
    try {
      kivo::record::validate<kivo::test_support::TestConfig>(samples[i]);
    } catch (const kivo::record::ValidationError&) {
      ours = false;
    }
    // Checks that Ajv, working from the schema, and the record validator agree on each sample.
    // Clients that check a form against the published schema then get the same verdict as the
    // server.
    EXPECT_EQ(verdicts[0].accepted.at(i), ours) << samples[i];
  }
}

}  // namespace
