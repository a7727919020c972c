// The root routes that serve each plugin's protected-resource metadata and forward the OAuth
// flow's root requests to the plugin application named by the referring page.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "kivo_server_plugins/handler/mcp/oauth_routes.h"
#include "platform/web/app.h"

namespace json = boost::json;
using namespace kivo;
using namespace kivo::handler::mcp;

namespace {

class OAuthRoutesTest : public ::testing::Test {
 protected:
  OAuthRoutesTest() {
    for (const char* name : {"github", "drive"}) {
      auto app = std::make_shared<web::App>();
      app->route("GET", "/.well-known/oauth-protected-resource/mcp", [](web::Request&) {
        // The payload names an internal host and repeats a resource one level down, so a test can
        // tell whether rewriting replaces the host and descends into nested objects. The
        // authorization server has no /mcp path and must come through unchanged.
        return web::json_response(
            200, json::object{{"resource", "http://mcp.internal/mcp"},
                              {"authorization_servers", json::array{"https://kivo.example"}},
                              {"nested", json::object{{"resource", "/mcp"}}}});
      });
      app->route("GET", "/.well-known/oauth-protected-resource/broken",
                 [](web::Request&) { return web::text_response(200, "not json"); });
      std::string plugin = name;
      // Echoes the plugin's name, the Cookie header and the body into the redirect target, so what
      // reached the application can be read from the response alone. The name is captured by
      // value, so each application reports itself.
      app->route("POST", "/consent/submit", [plugin](web::Request& r) {
        web::Response out =
            web::redirect("/next?from=" + plugin + "&cookie=" + r.header("cookie").value_or("") +
                              "&body=" + r.body,
                          302);
        out.add_header("Set-Cookie", "a=1");
        return out;
      });
      apps_.assign(name, app);
    }
  }

  // Adds the Host header and the https scheme, which together give the request the same base as
  // the one routes_ was built with.
  web::Request request(std::string target, web::Headers headers = {}) {
    headers.emplace_back("Host", "kivo.example");
    web::Request r = web::make_request("GET", std::move(target), std::move(headers));
    r.scheme = "https";
    return r;
  }

  // Must be declared before routes_, which is built from it. The constructor body assigns the
  // plugins afterwards, so the tests also rely on routes_ seeing names added after its own
  // construction.
  McpApps apps_;
  McpOAuthRoutes routes_{apps_, "https://kivo.example"};
};

TEST_F(OAuthRoutesTest, RewritesMcpUrls) {
  const std::string b = "https://kivo.example";
  const std::string t = "/github/mcp";
  const std::string own = b + t;
  struct Case {
    std::string in, out;
  };
  // The match is on a whole path segment: /mcp/extra becomes /github/mcp/extra, but /mcpx stays.
  // An address that already holds /github/mcp is returned as it is, so a second rewrite adds
  // nothing, and in /mcp/mcp only the first segment gains the plugin name.
  for (const Case& c : std::vector<Case>{{"http://mcp.internal/mcp", b + t},
                                         {"https://mcp.internal/mcp?x=1", b + t + "?x=1"},
                                         {"/mcp", own},
                                         {"mcp", own},
                                         {b + t, b + t},
                                         {b + "/mcp/extra", b + t + "/extra"},
                                         {b + "/mcpx", b + "/mcpx"},
                                         {"http://mcp.internal/", "http://mcp.internal/"},
                                         {b + "/mcp/mcp", b + t + "/mcp"}}) {
    EXPECT_EQ(McpOAuthRoutes::_rewrite_mcp_url(c.in, "github", b, own), c.out) << c.in;
  }
}

TEST_F(OAuthRoutesTest, ResourceParsing) {
  // The name is the segment right before the final /mcp and has to be a registered plugin:
  // /prefix/drive/mcp gives drive, while /prefix/mcp gives no value because prefix is not in
  // apps_.
  EXPECT_EQ(routes_._extract_plugin_name_from_resource("https://kivo.example/github/mcp"),
            "github");
  EXPECT_EQ(routes_._extract_plugin_name_from_resource("https://kivo.example/prefix/drive/mcp"),
            "drive");
  EXPECT_FALSE(routes_._extract_plugin_name_from_resource("https://kivo.example/prefix/mcp"));
  EXPECT_FALSE(routes_._extract_plugin_name_from_resource(std::nullopt));
  // The base is scheme, host and port; a path on its own has none of these and gives no value.
  EXPECT_EQ(McpOAuthRoutes::_derive_base_url("https://kivo.example:8443/github/mcp"),
            "https://kivo.example:8443");
  EXPECT_FALSE(McpOAuthRoutes::_derive_base_url("/github/mcp"));
}

TEST_F(OAuthRoutesTest, ServesRewrittenMetadataForOwnOriginsOnly) {
  web::Response ok = routes_._handle_oauth_protected_resource(
      request("/.well-known/oauth-protected-resource/"
              "mcp?resource=https%3A%2F%2Fkivo.example%2Fgithub%2Fmcp"),
      "mcp");
  ASSERT_EQ(ok.status, 200) << ok.body;
  json::object doc = json::parse(ok.body).as_object();
  EXPECT_EQ(doc.at("resource").as_string(), "https://kivo.example/github/mcp");
  EXPECT_EQ(doc.at("authorization_servers"), (json::array{"https://kivo.example"}));
  EXPECT_EQ(doc.at("nested").at("resource").as_string(), "https://kivo.example/github/mcp");

  // A bare path takes the request's own base URL.
  doc = json::parse(
            routes_._handle_oauth_protected_resource(request("/x?resource=%2Fdrive%2Fmcp"), "mcp")
                .body)
            .as_object();
  // The top-level resource comes back in the form the client asked with, a path without a host,
  // although the application's payload held an absolute URL.
  EXPECT_EQ(doc.at("resource").as_string(), "/drive/mcp");

  struct Case {
    std::string target, path;
    int status;
    std::string error;
  };
  // The error text tells which step refused. A missing parameter, a foreign origin and an unknown
  // plugin all read "Plugin not found"; a known plugin without such a document reads "Not found";
  // a document that is not JSON turns the plugin's 200 into a 500.
  for (const Case& c : std::vector<Case>{
           {"/x", "mcp", 404, "Plugin not found"},
           {"/x?resource=https%3A%2F%2Fevil.example%2Fgithub%2Fmcp", "mcp", 404,
            "Plugin not found"},
           {"/x?resource=https%3A%2F%2Fkivo.example%2Funknown%2Fmcp", "mcp", 404,
            "Plugin not found"},
           {"/x?resource=https%3A%2F%2Fkivo.example%2Fgithub%2Fmcp", "other", 404, "Not found"},
           {"/x?resource=https%3A%2F%2Fkivo.example%2Fgithub%2Fmcp", "broken", 500,
            "Invalid well-known payload"}}) {
    web::Response r = routes_._handle_oauth_protected_resource(request(c.target), c.path);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(json::parse(r.body).at("error").as_string(), c.error) << c.target;
  }
}

TEST_F(OAuthRoutesTest, PathFormNamesThePluginWithoutAResourceParameter) {
  // What a client asks for when it has no challenge header: the metadata URL built from the
  // MCP URL alone.
  web::Response ok = routes_._handle_oauth_protected_resource(
      request("/.well-known/oauth-protected-resource/github/mcp"), "github/mcp");
  ASSERT_EQ(ok.status, 200) << ok.body;
  json::object doc = json::parse(ok.body).as_object();
  EXPECT_EQ(doc.at("resource").as_string(), "https://kivo.example/github/mcp");
  EXPECT_EQ(doc.at("authorization_servers"), (json::array{"https://kivo.example"}));
  // The path has to be exactly a registered plugin followed by mcp: an unknown name, another
  // second segment, no second segment, an empty name and a trailing segment are each refused.
  for (const char* path : {"unknown/mcp", "github/other", "github", "/mcp", "github/mcp/x"}) {
    web::Response r = routes_._handle_oauth_protected_resource(request("/x"), path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(json::parse(r.body).at("error").as_string(), "Plugin not found") << path;
  }
}

TEST_F(OAuthRoutesTest, ProxyRoutesRefuseForeignPagesAndRebindingHosts) {
  // Unlike routes_, this object gets an origin policy. The Referer names drive in every case
  // below, so Host and Origin alone decide: 302 is the plugin's own redirect, 403 means the
  // request was not answered by the plugin.
  McpOAuthRoutes guarded{apps_, "https://kivo.example",
                         kivo::mcp::OriginPolicy::make("https://kivo.example", {}, "127.0.0.1")};
  struct Case {
    const char* host;
    const char* origin;  // "" sends none
    int status;
  };
  // An Origin that agrees with its Host is not enough, as the evil.example pair shows; the host
  // itself has to be accepted. The loopback address passes with its port even though the public
  // URL is another one.
  for (const Case& c : std::vector<Case>{{"kivo.example", "https://kivo.example", 302},
                                         {"kivo.example", "", 302},
                                         {"127.0.0.1:8080", "http://127.0.0.1:8080", 302},
                                         {"kivo.example", "https://evil.example", 403},
                                         {"evil.example", "http://evil.example", 403},
                                         {"evil.example", "", 403}}) {
    web::Headers headers{{"Host", c.host},
                         {"Content-Type", "application/x-www-form-urlencoded"},
                         {"Referer", "https://kivo.example/drive/consent?txn_id=t"}};
    if (*c.origin) headers.emplace_back("Origin", c.origin);
    web::Request r = web::make_request("POST", "/consent/submit", headers, "txn_id=t");
    r.remote_address = "127.0.0.1";
    EXPECT_EQ(guarded._handle_proxy_routes(r).status, c.status) << c.host << " " << c.origin;
  }
}

TEST_F(OAuthRoutesTest, ProxyRoutesFollowTheReferer) {
  // Sends neither Host nor Origin, and routes_ was given no policy, so the outcome depends on the
  // Referer alone.
  auto post = [&](std::string referer) {
    web::Headers headers{{"Content-Type", "application/x-www-form-urlencoded"}, {"Cookie", "c=1"}};
    if (!referer.empty()) headers.emplace_back("Referer", referer);
    web::Request r =
        web::make_request("POST", "/consent/submit?ignored=1", headers, "txn_id=t&action=approve");
    return routes_._handle_proxy_routes(r);
  };
  web::Response forwarded = post("https://kivo.example/drive/consent?txn_id=t");
  EXPECT_EQ(forwarded.status, 302);
  EXPECT_EQ(forwarded.header("location").value_or(""),
            "/next?from=drive&cookie=c=1&body=txn_id=t&action=approve");
  EXPECT_EQ(forwarded.header("set-cookie").value_or(""), "a=1");
  // Seventeen characters cover "/next?from=github" exactly and leave out the echoed cookie and
  // body.
  EXPECT_EQ(
      post("https://kivo.example/github/authorize?x").header("location").value_or("").substr(0, 17),
      "/next?from=github");
  // The plugin is looked for in the first path segment only: in /nope/consent/github/token the
  // later github does not rescue the unknown nope.
  for (const char* referer :
       {"", "https://kivo.example/consent", "https://kivo.example/nope/consent/github/token",
        "https://kivo.example/other/page"}) {
    web::Response r = post(referer);
    EXPECT_EQ(r.status, 404) << referer;
    EXPECT_EQ(json::parse(r.body).at("error").as_string(),
              "Could not determine plugin from referer");
  }
}

}  // namespace
