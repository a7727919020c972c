// How the MCP handler mounts the plugins' servers and the central OAuth application on the
// host application: one endpoint per plugin, one metadata route, the OAuth routes copied to the
// root ahead of the proxy routes.
#include <gtest/gtest.h>

#include <cstdlib>

#include <boost/json/parse.hpp>

#include "kivo_server_plugins/handler/interface.h"
#include "kivo_server_plugins/handler/mcp/mcp_fastapi_handler.h"
#include "kivo_server_plugins/handler/mcp/mcp_generator.h"
#include "kivo_server_plugins/handler/router.h"
#include "platform/kivo_core/cache.h"
#include "platform/kivo_core/plugin.h"
#include "platform/mcp/oauth/provider.h"
#include "platform/web/app.h"

namespace json = boost::json;
using namespace kivo;
using namespace kivo::handler::mcp;

namespace {

constexpr const char* BASE = "https://kivo.example";

class NamedPlugin : public kivo_core::Plugin, public kivo::handler::PluginRouter {
 public:
  explicit NamedPlugin(std::string plugin_name) : kivo_core::Plugin(kivo_core::ServiceBundle{}) {
    name = std::move(plugin_name);
    router = std::make_shared<kivo::handler::Router>();
  }
};

class McpMountingTest : public ::testing::Test {
 protected:
  McpMountingTest() {
    ::setenv("GOOGLE_CLIENT_ID", "gid", 1);
    ::setenv("GOOGLE_CLIENT_SECRET", "gsecret", 1);
    ::setenv("KIVO_API_URL", BASE, 1);
    McpGenerator::set_oauth_provider_factory([cache = cache_](const OAuthProviderSettings& s) {
      mcp::oauth::OAuthProxyOptions options;
      options.upstream_authorization_endpoint = "https://accounts.example/auth";
      options.upstream_token_endpoint = "https://oauth2.example/token";
      options.upstream_client_id = s.upstream_client_id;
      options.upstream_client_secret = s.upstream_client_secret;
      options.token_verifier = s.token_verifier;
      options.base_url = s.base_url;
      options.valid_scopes = s.valid_scopes;
      options.cache = cache;
      return std::make_shared<mcp::oauth::OAuthProxy>(options);
    });
    generator_ = std::make_unique<McpGenerator>(cache_);  // reads the settings above
  }
  ~McpMountingTest() override {
    McpGenerator::set_oauth_provider_factory(nullptr);
    for (const char* name : {"GOOGLE_CLIENT_ID", "GOOGLE_CLIENT_SECRET", "KIVO_API_URL"})
      ::unsetenv(name);
  }

  web::Response send(const std::string& method, const std::string& target, web::Headers h = {}) {
    h.emplace_back("Host", "kivo.example");
    web::Request request = web::make_request(method, target, std::move(h));
    request.scheme = "https";
    return app_->dispatch(request);
  }
  static std::string error_of(const web::Response& r) {
    json::error_code ec;
    const json::value v = json::parse(r.body, ec);
    const json::value* e = !ec && v.is_object() ? v.get_object().if_contains("error") : nullptr;
    return e && e->is_string() ? std::string(e->get_string()) : std::string();
  }

  std::shared_ptr<kivo_core::CacheService> cache_ = kivo_core::make_memory_cache_service();
  std::shared_ptr<web::App> app_ = std::make_shared<web::App>();
  std::unique_ptr<McpGenerator> generator_;
};

TEST_F(McpMountingTest, TwoPluginsOneMetadataRouteAndCopiedOAuthRoutesFirst) {
  NamedPlugin a("a"), b("b");
  const auto generated = generator_->generate_fastmcp(std::vector<kivo_core::Plugin*>{&a, &b});
  ASSERT_TRUE(generated.oauth_app);
  McpFastApiHandler handler(app_, generated.mcps, generated.mcp_apps, generated.oauth_app, "/api/");
  McpFastApiHandler::initialize_plugin(&handler, a);
  McpFastApiHandler::initialize_plugin(&handler, b);

  // Each plugin's endpoint, guarded by the provider and naming its own resource.
  const web::Headers json_post{{"Content-Type", "application/json"},
                               {"Accept", "application/json, text/event-stream"}};
  for (const char* name : {"a", "b"}) {
    const auto refused = send("POST", std::string("/") + name + "/mcp", json_post);
    EXPECT_EQ(refused.status, 401) << name << " " << refused.body;
    const std::string challenge = refused.header("www-authenticate").value_or("");
    EXPECT_NE(challenge.find(std::string("kivo.example%2F") + name + "%2Fmcp"), std::string::npos)
        << challenge;
    // One metadata route at the root serves both, each with its own resource.
    const auto metadata =
        send("GET", std::string("/.well-known/oauth-protected-resource/mcp?resource=") +
                        "https%3A%2F%2Fkivo.example%2F" + name + "%2Fmcp");
    ASSERT_EQ(metadata.status, 200) << name << " " << metadata.body;
    EXPECT_EQ(json::parse(metadata.body).at("resource").as_string(),
              std::string(BASE) + "/" + name + "/mcp");
  }
  EXPECT_EQ(send("POST", "/c/mcp", json_post).status, 404);

  // The provider's own protected-resource route is not copied; its other routes are.
  EXPECT_EQ(send("GET", "/.well-known/oauth-protected-resource").status, 404);
  const auto server = send("GET", "/.well-known/oauth-authorization-server");
  ASSERT_EQ(server.status, 200) << server.body;
  EXPECT_EQ(json::parse(server.body).at("issuer").as_string(), BASE);

  // POST /token is the copied OAuth route, not the referer-following proxy route; /callback,
  // which the provider does not serve at the root, is the proxy route.
  const web::Headers form{{"Content-Type", "application/x-www-form-urlencoded"}};
  const auto token = send("POST", "/token", form);
  EXPECT_NE(error_of(token), "Could not determine plugin from referer") << token.body;
  EXPECT_NE(token.status, 404) << token.body;
  EXPECT_EQ(error_of(send("POST", "/callback", form)), "Could not determine plugin from referer");
}

// Every route a browser posts to, at the root and under each plugin's mount, answers a foreign
// page or a rebound host name 403 before anything is done; the server's own pages pass.
TEST_F(McpMountingTest, OAuthRoutesUnderAPluginKeepTheOriginAndHostPolicy) {
  NamedPlugin a("a");
  set_listen_address("127.0.0.1");
  McpGenerator generator(cache_);  // takes the listen address into its policy
  const auto generated = generator.generate_fastmcp(std::vector<kivo_core::Plugin*>{&a});
  ASSERT_TRUE(generated.oauth_app);
  McpFastApiHandler handler(app_, generated.mcps, generated.mcp_apps, generated.oauth_app, "/api/");
  McpFastApiHandler::initialize_plugin(&handler, a);
  set_listen_address("");

  auto post = [&](const std::string& path, const char* host, const char* origin) {
    web::Headers h{{"Host", host}, {"Content-Type", "application/x-www-form-urlencoded"}};
    if (*origin) h.emplace_back("Origin", origin);
    web::Request request = web::make_request("POST", path, std::move(h), "x=1");
    request.scheme = "https";
    request.remote_address = "127.0.0.1";
    return app_->dispatch(request);
  };
  struct Case {
    const char* host;
    const char* origin;  // "" sends none
    bool refused;
  };
  const Case cases[] = {{"kivo.example", "http://evil.example", true},
                        {"evil.example", "", true},
                        {"evil.example", "http://evil.example", true},
                        {"kivo.example", "https://kivo.example", false},
                        {"127.0.0.1:8080", "", false}};
  for (const char* path : {"/register", "/token", "/authorize", "/consent/submit", "/a/register",
                           "/a/token", "/a/authorize", "/a/consent/submit"}) {
    for (const Case& c : cases) {
      const auto r = post(path, c.host, c.origin);
      if (c.refused) {
        EXPECT_EQ(r.status, 403) << path << " " << c.host << " " << c.origin << " " << r.body;
        EXPECT_EQ(error_of(r), "Forbidden: origin not allowed") << path;
      } else {
        EXPECT_NE(r.status, 403) << path << " " << c.host << " " << c.origin << " " << r.body;
      }
    }
  }
}

TEST_F(McpMountingTest, APluginWithoutAnApplicationFailsAndRegistersNothing) {
  NamedPlugin a("a"), stray("stray");
  const auto generated = generator_->generate_fastmcp(std::vector<kivo_core::Plugin*>{&a});
  McpFastApiHandler handler(app_, generated.mcps, generated.mcp_apps, nullptr, "/api/");
  EXPECT_THROW(McpFastApiHandler::initialize_plugin(&handler, stray), std::out_of_range);
  const web::Headers json_post{{"Content-Type", "application/json"},
                               {"Accept", "application/json, text/event-stream"}};
  EXPECT_EQ(send("POST", "/stray/mcp", json_post).status, 404);
  EXPECT_EQ(send("GET",
                 "/.well-known/oauth-protected-resource/mcp?resource=https%3A%2F%2Fkivo.example"
                 "%2Fa%2Fmcp")
                .status,
            404);
  EXPECT_EQ(send("POST", "/token", {{"Content-Type", "application/x-www-form-urlencoded"}}).status,
            404);

  // The plugin that has one is then served as usual, the metadata route with it.
  McpFastApiHandler::initialize_plugin(&handler, a);
  EXPECT_EQ(send("GET",
                 "/.well-known/oauth-protected-resource/mcp?resource=https%3A%2F%2Fkivo.example"
                 "%2Fa%2Fmcp")
                .status,
            200);
}

}  // namespace
