// How much credential work one request costs: the key is hashed once at most and its client and
// the user of its token are looked up once, whether the check ran before the body or not, over
// HTTP and over MCP.
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "kivo_server_plugins/handler/auth/api_key.h"
#include "kivo_server_plugins/handler/mcp/mcp_fastapi_handler.h"
#include "kivo_server_plugins/handler/mcp/mcp_generator.h"
#include "platform/kivo_core/users.h"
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

TEST_F(CallerWorkTest, AToolCallIdentifiesItsCallerOnce) {
  kivo::handler::mcp::McpGenerator generator;
  generator.generate_fastmcp({plugin_.get()});
  auto app = std::make_shared<kivo::web::App>();
  kivo::handler::mcp::McpFastApiHandler handler(
      app, generator.mcps, generator.mcp_apps, nullptr, "/api/",
      std::make_shared<const kivo::handler::auth::ApiKeyAuthenticationSchema>(
          host_.store.verify_client_service),
      host_.cache, "kivo", host_.store.verify_token_service);
  kivo::handler::mcp::McpFastApiHandler::initialize_plugin(&handler, *plugin_);

  auto call = [&] {
    kivo::web::Request request = kivo::web::make_request(
        "POST", "/test_plugin/mcp",
        {{"Content-Type", "application/json"},
         {"Accept", "application/json, text/event-stream"},
         {"X-Api-Key", host_.caller.api_key},
         {"Authorization", "Bearer " + host_.caller.token}},
        R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": )"
        R"({"name": "check_user_has_test_plugin_integration", "arguments": {}}})");
    return app->dispatch(request);
  };
  call();
  const Work before = work_now();
  kivo::web::Response answer = call();
  EXPECT_EQ(answer.status, 200);
  EXPECT_NE(answer.body.find(R"("text":"false")"), std::string::npos) << answer.body;
  EXPECT_TRUE(is_work(work_since(before), ONCE));
}

}  // namespace
