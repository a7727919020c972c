// How much credential work one request costs: the key is hashed once at most and its client and
// the user of its token are looked up once, whether the check ran before the body or not, over
// HTTP and over MCP.
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "kivo_server_plugins/handler/auth/api_key.h"
#include "kivo_server_plugins/handler/mcp/auth/token_verifier.h"
#include "kivo_server_plugins/handler/mcp/mcp_fastapi_handler.h"
#include "kivo_server_plugins/handler/mcp/mcp_generator.h"
#include "kivo_server_plugins/handler/route_handler.h"
#include "platform/kivo_core/users.h"
#include "platform/mcp/auth.h"
#include "platform/web/app.h"
#include "tests/support/common/plugin_test.h"
#include "tests/support/common/test_plugin.h"
#include "tests/support/raw_http/raw_http.h"

namespace {

namespace json = boost::json;
using kivo::test_support::Serving;
using kivo::test_support::TestIntegrationPlugin;

struct Work {
  std::uint64_t digests, clients, users;
  bool operator==(const Work&) const = default;
};

Work work_now() {
  const auto& w = kivo_core::credential_work();
  return {w.digests.load(), w.client_lookups.load(), w.user_lookups.load()};
}

Work work_since(const Work& before) {
  const Work now = work_now();
  return {now.digests - before.digests, now.clients - before.clients, now.users - before.users};
}

std::ostream& operator<<(std::ostream& out, const Work& w) {
  return out << "{digests " << w.digests << ", clients " << w.clients << ", users " << w.users
             << "}";
}

constexpr Work ONCE{1, 1, 1};

// The look-ups as many as wanted, the key hashed at most so often: a thread that hashed a key
// lately does not hash it again.
::testing::AssertionResult is_work(const Work& got, const Work& want) {
  if (got.digests <= want.digests && got.clients == want.clients && got.users == want.users)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << got << ", wanted " << want;
}

class CallerWorkTest : public kivo::test_support::PluginTest {
 protected:
  void SetUp() override {
    ::unsetenv("KIVO_WHITELISTED_KEYS");
    plugin_ = std::make_unique<TestIntegrationPlugin>(bundle());
    serve(*plugin_, Serving::HOST);
  }
  void TearDown() override { ::unsetenv("KIVO_WHITELISTED_KEYS"); }

  std::uint16_t port() const {
    return static_cast<std::uint16_t>(std::stoi(base_url_.substr(base_url_.rfind(':') + 1)));
  }

  // POST `path` with the host caller's credentials, its body sent only once the server has
  // checked the head and asked for it.
  kivo::testing::WireResponse post_after_head(const std::string& path, const std::string& body,
                                              const std::string& api_key) const {
    kivo::testing::RawClient client(port());
    EXPECT_TRUE(client.send("POST /api/test_plugin" + path + " HTTP/1.1\r\nHost: t\r\nX-Api-Key: " +
                            api_key + "\r\nAuthorization: Bearer " + host_.caller.token +
                            "\r\nContent-Type: application/json\r\nExpect: 100-continue"
                            "\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n"));
    auto first = client.read_response();
    if (!first || first->status != 100) return first.value_or(kivo::testing::WireResponse{});
    EXPECT_TRUE(client.send(body));
    return client.read_response().value_or(kivo::testing::WireResponse{});
  }

  std::unique_ptr<TestIntegrationPlugin> plugin_;
};

TEST_F(CallerWorkTest, APluginRouteIdentifiesItsCallerOnce) {
  get("/integration-exists", host_.caller);  // the first request of the process pays for setup

  Work before = work_now();
  kivo::test_support::Answer exists = get("/integration-exists", host_.caller);
  EXPECT_EQ(exists.status, 200) << exists.body;
  EXPECT_TRUE(is_work(work_since(before), ONCE)) << "answered without a body";

  const std::string config =
      json::serialize(json::object{{"auth_type", "custom"}, {"configuration", {{"api_key", "k"}}}});
  before = work_now();
  kivo::testing::WireResponse stored =
      post_after_head("/integrations", config, host_.caller.api_key);
  EXPECT_EQ(stored.status, 200) << stored.body;
  EXPECT_TRUE(is_work(work_since(before), ONCE))
      << "the key checked before the body and again after it";

  // A refused key is still answered before its body, at the cost of one look-up.
  before = work_now();
  kivo::testing::WireResponse refused = post_after_head("/integrations", config, "kivo_unknown");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(json::parse(refused.body).at("detail"), "Invalid API key.");
  EXPECT_TRUE(is_work(work_since(before), (Work{1, 1, 0})));
}

// The master keys are split again only when the setting's text changes, and a change takes
// effect from the next request on.
TEST_F(CallerWorkTest, MasterKeysFollowTheSetting) {
  using kivo::handler::auth::ApiKeyAuthenticationSchema;
  const kivo::test_support::TestHost::Caller master{"m2", "", "", ""};
  auto detail = [&] { return get("/integration-exists", master).detail(); };

  ::setenv("KIVO_WHITELISTED_KEYS", " m1 ,m2,,", 1);
  const auto first = ApiKeyAuthenticationSchema::master_keys();
  EXPECT_EQ(*first, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(detail(), "Not a valid client (are you using a master key?)") << "passed the check";
  EXPECT_EQ(ApiKeyAuthenticationSchema::master_keys(), first) << "the same text is not split again";

  ::setenv("KIVO_WHITELISTED_KEYS", "m3", 1);
  EXPECT_EQ(detail(), "Invalid API key.");
  const auto second = ApiKeyAuthenticationSchema::master_keys();
  EXPECT_NE(second, first);
  EXPECT_EQ(*second, (std::vector<std::string>{"m3"}));
  EXPECT_EQ(ApiKeyAuthenticationSchema().whitelisted_keys(), *second);

  ::setenv("KIVO_WHITELISTED_KEYS", "m1 ,m2", 1);
  EXPECT_EQ(detail(), "Not a valid client (are you using a master key?)");
}

// The plugin's MCP server, behind the transport's key-and-token check when asked, with a key
// check that counts what it asks the host.
struct Tools {
  Tools(kivo::test_support::TestHost& host, kivo_core::Plugin& plugin, bool behind_transport) {
    if (behind_transport)
      generator.google_auth_provider = std::make_shared<kivo::mcp::BearerAuthProvider>(
          std::make_shared<kivo::handler::mcp::auth::KivoTokenVerifier>());
    generator.generate_fastmcp({&plugin});
    handler = std::make_unique<kivo::handler::mcp::McpFastApiHandler>(
        app, generator.mcps, generator.mcp_apps, nullptr, "/api/",
        std::make_shared<const kivo::handler::auth::ApiKeyAuthenticationSchema>(
            [this, clients = host.store.verify_client_service](std::string_view key) {
              ++keys_checked;
              return clients->is_api_key_valid(key);
            }),
        host.cache, "kivo", host.store.verify_token_service);
    kivo::handler::mcp::McpFastApiHandler::initialize_plugin(handler.get(), plugin);
  }
  kivo::web::Response call(const std::string& tool,
                           const kivo::test_support::TestHost::Caller& who) {
    kivo::web::Request request = kivo::web::make_request(
        "POST", "/test_plugin/mcp",
        {{"Content-Type", "application/json"},
         {"Accept", "application/json, text/event-stream"},
         {"X-Api-Key", who.api_key},
         {"Authorization", "Bearer " + who.token}},
        R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": ")" + tool +
            R"(", "arguments": {}}})");
    return app->dispatch(request);
  }

  std::shared_ptr<kivo::web::App> app = std::make_shared<kivo::web::App>();
  kivo::handler::mcp::McpGenerator generator;
  std::unique_ptr<kivo::handler::mcp::McpFastApiHandler> handler;
  int keys_checked = 0;
};

TEST_F(CallerWorkTest, AToolCallIdentifiesItsCallerOnce) {
  struct Case {
    const char* tool;
    bool behind_transport;
    int keys_checked;  // by the host
  };
  // A route tool that names its user as the plugins' routes do.
  plugin_->context.router->get("/caller")(kivo::handler::make_route_handler(
      "caller",
      [this](const kivo::handler::ExposedDefaultHeaders& headers) {
        return json::value(
            plugin_->context.header_helper.get_client_and_user_id_from_http_headers(headers)
                .second);
      },
      {"headers"}, "The caller's user."));
  const Case cases[] = {
      {"check_user_has_test_plugin_integration", false, 0},  // the tool asks the store itself
      {"test_plugin_caller", false, 1},
      {"test_plugin_caller", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + (c.behind_transport ? ", behind the transport" : ""));
    Tools tools(host_, *plugin_, c.behind_transport);
    tools.call(c.tool, host_.caller);
    const Work before = work_now();
    tools.keys_checked = 0;
    kivo::web::Response answer = tools.call(c.tool, host_.caller);
    EXPECT_EQ(answer.status, 200);
    EXPECT_NE(answer.body.find(R"("isError":false)"), std::string::npos) << answer.body;
    EXPECT_TRUE(is_work(work_since(before), ONCE));
    EXPECT_EQ(tools.keys_checked, c.keys_checked);
  }
}

}  // namespace
