#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "platform/fiber/run.h"
#include "platform/mcp/auth.h"
#include "platform/mcp/server.h"
#include "platform/mcp/streamable_http.h"
#include "platform/web/app.h"
#include "tests/platform/mcp/demo_tools.h"

namespace kivo::mcp {
namespace {

namespace json = boost::json;

constexpr const char* MODERN = "2026-07-28";

struct Reply {
  int status = 0;
  web::Response raw;
  json::value body;  // null when the body is empty or not JSON
};

web::Headers base_headers() {
  return {{"Host", "127.0.0.1:8080"},
          {"Content-Type", "application/json"},
          {"Accept", "application/json, text/event-stream"}};
}

Reply send(const web::App& app, std::string method, web::Headers headers, std::string body,
           std::string path = "/demo/mcp") {
  web::Request request =
      web::make_request(std::move(method), std::move(path), std::move(headers), std::move(body));
  Reply reply;
  reply.raw = app.dispatch(request);
  web::collect_stream(reply.raw);
  reply.status = reply.raw.status;
  json::error_code ec;
  json::value parsed = json::parse(reply.raw.body, ec);
  if (!ec) reply.body = std::move(parsed);
  return reply;
}

std::shared_ptr<web::App> mounted(std::shared_ptr<web::App> mcp_app) {
  auto root = std::make_shared<web::App>();
  root->mount("/demo", std::move(mcp_app));
  return root;
}

// Follows a "/"-separated path of object keys ("~1" for a "/" inside one) and array indexes;
// null when it leads nowhere.
json::value at(const json::value& v, std::string_view path) {
  const json::value* cur = &v;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string key(path.substr(0, slash));
    for (std::size_t t = key.find("~1"); t != std::string::npos; t = key.find("~1"))
      key.replace(t, 2, "/");
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (const json::object* o = cur->if_object()) {
      cur = o->if_contains(key);
    } else if (const json::array* a = cur->if_array()) {
      std::size_t i = std::stoul(key);
      cur = i < a->size() ? &(*a)[i] : nullptr;
    } else {
      cur = nullptr;
    }
    if (!cur) return nullptr;
  }
  return *cur;
}

std::string rpc(std::string_view method, std::string_view params = "{}",
                std::string_view id = "1") {
  return R"({"jsonrpc": "2.0", "id": )" + std::string(id) + R"(, "method": ")" +
         std::string(method) + R"(", "params": )" + std::string(params) + "}";
}

std::string modern_meta(std::string_view version = MODERN) {
  return R"("_meta": {"io.modelcontextprotocol/protocolVersion": ")" + std::string(version) +
         R"(", "io.modelcontextprotocol/clientCapabilities": {}})";
}

web::Headers modern_headers(std::string_view method, std::optional<std::string> name = {},
                            std::string version = MODERN) {
  web::Headers h = base_headers();
  h.emplace_back("MCP-Protocol-Version", version);
  h.emplace_back("Mcp-Method", std::string(method));
  if (name) h.emplace_back("Mcp-Name", *name);
  return h;
}

web::Headers with(web::Headers h, std::string name, std::string value) {
  h.emplace_back(std::move(name), std::move(value));
  return h;
}

// One row: what is sent, the status expected, and either the JSON-RPC error code or a
// member of the answer with its expected value.
struct Case {
  const char* name;
  web::Headers headers;
  std::string body;
  int status;
  int error_code = 0;          // 0: no error expected
  const char* path = nullptr;  // member of the answer to compare
  json::value expected = nullptr;
};

void run_table(const web::App& app, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = send(app, "POST", c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << r.raw.body;
    if (c.status == 202) {
      EXPECT_EQ(r.raw.body, "");
    }
    if (c.error_code != 0) {
      EXPECT_EQ(at(r.body, "error/code"), json::value(c.error_code)) << r.raw.body;
    } else if (c.status == 200) {
      EXPECT_TRUE(at(r.body, "error").is_null()) << r.raw.body;
    }
    if (c.path) {
      EXPECT_EQ(at(r.body, c.path), c.expected) << r.raw.body;
    }
  }
}

class McpTest : public ::testing::Test {
 protected:
  std::shared_ptr<Server> server = demo::make_demo_server();
  std::shared_ptr<web::App> app = mounted(make_streamable_http_app(server));
};

TEST_F(McpTest, LegacyEra) {
  web::Headers v0618 = with(base_headers(), "MCP-Protocol-Version", "2025-06-18");
  run_table(
      *app,
      {
          {"initialize echoes a supported version", base_headers(),
           rpc("initialize", R"({"protocolVersion": "2025-06-18", "capabilities": {},
                            "clientInfo": {"name": "t", "version": "1"}})"),
           200, 0, "result/protocolVersion", "2025-06-18"},
          {"initialize offers the newest legacy version for an unknown one", base_headers(),
           rpc("initialize", R"({"protocolVersion": "2024-01-01"})"), 200, 0,
           "result/protocolVersion", "2025-11-25"},
          {"initialize names the server", base_headers(), rpc("initialize"), 200, 0,
           "result/serverInfo/name", "kivo_demo"},
          {"initialize has no resultType", base_headers(), rpc("initialize"), 200, 0,
           "result/resultType", nullptr},
          {"notification is accepted", v0618,
           R"({"jsonrpc": "2.0", "method": "notifications/initialized"})", 202},
          {"client response is accepted", v0618, R"({"jsonrpc": "2.0", "id": 7, "result": {}})",
           202},
          {"ping", v0618, rpc("ping"), 200, 0, "result", json::object{}},
          {"tools/list without initialize", v0618, rpc("tools/list"), 200, 0, "result/tools/0/name",
           "echo"},
          {"tools/list carries no cache hints", v0618, rpc("tools/list"), 200, 0, "result/ttlMs",
           nullptr},
          {"string id is kept", v0618, rpc("ping", "{}", R"("abc")"), 200, 0, "id", "abc"},
          {"unknown method", v0618, rpc("resources/list"), 200, METHOD_NOT_FOUND},
          {"server/discover is not a legacy method", v0618, rpc("server/discover"), 200,
           METHOD_NOT_FOUND},
          {"unknown tool", v0618, rpc("tools/call", R"({"name": "nope"})"), 200, INVALID_PARAMS},
          {"tool name missing", v0618, rpc("tools/call", R"({})"), 200, INVALID_PARAMS},
          {"arguments not an object", v0618,
           rpc("tools/call", R"({"name": "echo", "arguments": [1]})"), 200, INVALID_PARAMS},
          {"params not an object", v0618, rpc("ping", "[1]"), 200, INVALID_PARAMS},
          {"unsupported version header", with(base_headers(), "MCP-Protocol-Version", "1999-01-01"),
           rpc("ping"), 400, UNSUPPORTED_PROTOCOL_VERSION},
          {"invalid JSON", v0618, "{\"jsonrpc\": ", 400, PARSE_ERROR},
          {"jsonrpc member missing", v0618, R"({"id": 1, "method": "ping"})", 400, INVALID_REQUEST},
          {"null id", v0618, R"({"jsonrpc": "2.0", "id": null, "method": "ping"})", 400,
           INVALID_REQUEST},
          {"method not a string", v0618, R"({"jsonrpc": "2.0", "id": 1, "method": 5})", 400,
           INVALID_REQUEST},
          {"batch refused after 2025-03-26", v0618, "[" + rpc("ping") + "]", 400, INVALID_REQUEST},
      });
}

TEST_F(McpTest, BatchesOnlyUnderTheFirstRevision) {
  Reply r = send(*app, "POST", base_headers(),
                 "[" + rpc("ping", "{}", "1") +
                     R"(, {"jsonrpc": "2.0", "method": "notifications/initialized"}, )" +
                     rpc("tools/list", "{}", "2") + ", " + rpc("initialize", "{}", "3") + "]");
  ASSERT_EQ(r.status, 200) << r.raw.body;
  ASSERT_TRUE(r.body.is_array());
  ASSERT_EQ(r.body.get_array().size(), 3u);
  EXPECT_EQ(at(r.body, "0/id"), json::value(1));
  EXPECT_EQ(at(r.body, "1/result/tools/0/name"), json::value("echo"));
  EXPECT_EQ(at(r.body, "2/error/code"), json::value(INVALID_REQUEST));

  EXPECT_EQ(send(*app, "POST", base_headers(), "[]").status, 400);
}

TEST_F(McpTest, ToolResultsAndFailures) {
  auto call = [&](std::string_view tool, std::string_view arguments) {
    return send(*app, "POST", base_headers(),
                rpc("tools/call", R"({"name": ")" + std::string(tool) + R"(", "arguments": )" +
                                      std::string(arguments) + "}"));
  };
  Reply echo = call("echo", R"({"text": "hi"})");
  EXPECT_EQ(at(echo.body, "result/structuredContent"), json::parse(R"({"text": "hi"})"));
  EXPECT_EQ(json::parse(at(echo.body, "result/content/0/text").as_string()),
            json::parse(R"({"text": "hi"})"));
  EXPECT_EQ(at(echo.body, "result/isError"), json::value(false));

  EXPECT_EQ(at(call("add", R"({"a": 2, "b": 0.5})").body, "result/structuredContent/sum"),
            json::value(2.5));
  Reply bad_args = call("add", R"({"a": "x", "b": 1})");
  EXPECT_EQ(at(bad_args.body, "result/isError"), json::value(true));
  EXPECT_EQ(at(bad_args.body, "result/content/0/text"), json::value("a must be a number"));

  Reply kivo = call("fail", R"({"mode": "kivo"})");
  EXPECT_EQ(at(kivo.body, "result/isError"), json::value(true));
  EXPECT_EQ(at(kivo.body, "result/content/0/text"), json::value("Invalid API key."));

  Reply internal = call("fail", R"({"mode": "internal"})");
  EXPECT_EQ(at(internal.body, "result/isError"), json::value(true));
  EXPECT_EQ(at(internal.body, "result/content/0/text"), json::value("Internal error"));
  EXPECT_EQ(internal.raw.body.find("step 3"), std::string::npos);

  Reply protocol = call("fail", R"({"mode": "protocol"})");
  EXPECT_EQ(protocol.status, 200);
  EXPECT_EQ(at(protocol.body, "error/code"), json::value(1001));
  EXPECT_EQ(at(protocol.body, "error/message"), json::value("Demo protocol failure"));
  EXPECT_TRUE(at(protocol.body, "result").is_null());

  Reply text = call("test_simple_text", "{}");
  EXPECT_EQ(at(text.body, "result/content/0/text"),
            json::value("This is a simple text response for testing."));
  EXPECT_TRUE(at(text.body, "result/structuredContent").is_null());
}

TEST_F(McpTest, ModernEra) {
  auto params = [](std::string extra = "") {
    return "{" + extra + (extra.empty() ? "" : ", ") + modern_meta() + "}";
  };
  std::string call_echo =
      rpc("tools/call", params(R"("name": "echo", "arguments": {"text": "x"})"));
  web::Headers no_version = base_headers();
  no_version.emplace_back("Mcp-Method", "server/discover");
  web::Headers no_method = base_headers();
  no_method.emplace_back("MCP-Protocol-Version", MODERN);

  run_table(
      *app,
      {
          {"discover", modern_headers("server/discover"), rpc("server/discover", params()), 200, 0,
           "result/resultType", "complete"},
          {"discover lists the modern version first", modern_headers("server/discover"),
           rpc("server/discover", params()), 200, 0, "result/supportedVersions/0", MODERN},
          {"discover names the server", modern_headers("server/discover"),
           rpc("server/discover", params()), 200, 0,
           "result/_meta/io.modelcontextprotocol~1serverInfo/name", "kivo_demo"},
          {"discover carries a cache scope", modern_headers("server/discover"),
           rpc("server/discover", params()), 200, 0, "result/cacheScope", "public"},
          {"tools/list carries a ttl", modern_headers("tools/list"), rpc("tools/list", params()),
           200, 0, "result/ttlMs", 60000},
          {"tools/list carries resultType", modern_headers("tools/list"),
           rpc("tools/list", params()), 200, 0, "result/resultType", "complete"},
          {"tools/call", modern_headers("tools/call", "echo"), call_echo, 200, 0,
           "result/structuredContent/text", "x"},
          {"tools/call with a base64 name", modern_headers("tools/call", "=?base64?ZWNobw==?="),
           call_echo, 200, 0, "result/resultType", "complete"},
          {"base64 name without padding", modern_headers("tools/call", "=?base64?ZWNobw?="),
           call_echo, 200, 0, "result/resultType", "complete"},
          {"version header missing", no_version, rpc("server/discover", params()), 400,
           HEADER_MISMATCH},
          {"discover without _meta", modern_headers("server/discover"), rpc("server/discover"), 400,
           INVALID_PARAMS},
          {"modern header without _meta", modern_headers("tools/list"), rpc("tools/list"), 400,
           INVALID_PARAMS},
          {"client capabilities missing", modern_headers("tools/list"),
           rpc("tools/list",
               R"({"_meta": {"io.modelcontextprotocol/protocolVersion": "2026-07-28"}})"),
           400, INVALID_PARAMS},
          {"header and _meta versions differ", modern_headers("tools/list", {}, "2025-11-25"),
           rpc("tools/list", params()), 400, HEADER_MISMATCH},
          {"unsupported version", modern_headers("tools/list", {}, "2099-01-01"),
           rpc("tools/list", "{" + modern_meta("2099-01-01") + "}"), 400,
           UNSUPPORTED_PROTOCOL_VERSION, "error/data/requested", "2099-01-01"},
          {"Mcp-Method missing", no_method, rpc("tools/list", params()), 400, HEADER_MISMATCH},
          {"Mcp-Method differs", modern_headers("tools/list"), call_echo, 400, HEADER_MISMATCH},
          {"Mcp-Method differs at length", modern_headers(std::string(5000, 'm')), call_echo, 400,
           HEADER_MISMATCH, "error/message",
           json::value("Header mismatch: Mcp-Method header value '" + std::string(200, 'm') +
                       "...' does not match body value 'tools/call'")},
          {"Mcp-Name missing", modern_headers("tools/call"), call_echo, 400, HEADER_MISMATCH},
          {"Mcp-Name differs", modern_headers("tools/call", "add"), call_echo, 400,
           HEADER_MISMATCH},
          // A long header is quoted in part only.
          {"Mcp-Name differs at length", modern_headers("tools/call", std::string(5000, 'n')),
           call_echo, 400, HEADER_MISMATCH, "error/message",
           json::value("Header mismatch: Mcp-Name header value '" + std::string(200, 'n') +
                       "...' does not match body value 'echo'")},
          {"Mcp-Name badly encoded", modern_headers("tools/call", "=?base64?***?="), call_echo, 400,
           HEADER_MISMATCH},
          {"Mcp-Name base64 not canonical", modern_headers("tools/call", "=?base64?ZWNobx==?="),
           call_echo, 400, HEADER_MISMATCH},
          {"ping is gone", modern_headers("ping"), rpc("ping", params()), 404, METHOD_NOT_FOUND},
          {"initialize is not a modern method", modern_headers("initialize"),
           rpc("initialize", params()), 404, METHOD_NOT_FOUND},
          {"unknown tool", modern_headers("tools/call", "nope"),
           rpc("tools/call", params(R"("name": "nope")")), 200, INVALID_PARAMS},
          {"notification", modern_headers("notifications/x"),
           R"({"jsonrpc": "2.0", "method": "notifications/x", "params": {)" + modern_meta() + "}}",
           202},
      });
}

TEST_F(McpTest, HttpRules) {
  Reply get = send(*app, "GET", base_headers(), "");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.raw.header("allow"), "POST");
  EXPECT_EQ(send(*app, "DELETE", base_headers(), "").status, 405);

  Reply foreign =
      send(*app, "POST", with(base_headers(), "Origin", "https://evil.example"), rpc("ping"));
  EXPECT_EQ(foreign.status, 403);
  EXPECT_TRUE(at(foreign.body, "id").is_null());
  EXPECT_EQ(send(*app, "POST", with(base_headers(), "Origin", "null"), rpc("ping")).status, 403);
  // The Origin naming the Host it was sent to proves nothing: a rebound name is both.
  EXPECT_EQ(send(*app, "POST",
                 {{"Host", "evil.example"},
                  {"Origin", "http://evil.example"},
                  {"Content-Type", "application/json"}},
                 rpc("ping"))
                .status,
            403);

  StreamableHttpOptions options;
  options.origin_policy = OriginPolicy::make("", {"https://app.example"}, "");
  auto listed = mounted(make_streamable_http_app(server, options));
  EXPECT_EQ(
      send(*listed, "POST", with(base_headers(), "Origin", "https://app.example"), rpc("ping"))
          .status,
      200);

  web::Headers sse_only = {{"Content-Type", "application/json"}, {"Accept", "text/event-stream"}};
  Reply sse = send(*app, "POST", sse_only, rpc("ping"));
  EXPECT_EQ(sse.status, 200);
  EXPECT_EQ(sse.raw.header("content-type"), "text/event-stream");
  EXPECT_EQ(sse.raw.body, "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\n");

  EXPECT_EQ(send(*app, "POST", {{"Content-Type", "application/json"}, {"Accept", "text/html"}},
                 rpc("ping"))
                .status,
            406);
  EXPECT_EQ(send(*app, "POST", {{"Content-Type", "text/plain"}}, rpc("ping")).status, 415);

  Reply with_session =
      send(*app, "POST", with(base_headers(), "Mcp-Session-Id", "abc"), rpc("initialize"));
  EXPECT_EQ(with_session.status, 200);
  EXPECT_FALSE(with_session.raw.header("mcp-session-id"));

  StreamableHttpOptions root_path;
  root_path.path = "";
  auto at_root = make_streamable_http_app(server, root_path);
  EXPECT_EQ(send(*at_root, "POST", base_headers(), rpc("ping"), "/").status, 200);
  StreamableHttpOptions stateful;
  stateful.stateless = false;
  EXPECT_THROW(make_streamable_http_app(server, stateful), std::invalid_argument);
}

TEST(OriginPolicyTest, OriginAndHostPairs) {
  // Public URL https://kivo.example.com, one extra origin; listening on loopback or on all.
  const OriginPolicy loopback = OriginPolicy::make("https://kivo.example.com/base",
                                                   {"https://app.example:8443"}, "127.0.0.1");
  const OriginPolicy everywhere =
      OriginPolicy::make("https://kivo.example.com", {"https://app.example:8443"}, "0.0.0.0");
  struct Case {
    const char* host;    // "" sends none
    const char* origin;  // "" sends none
    const char* peer;
    bool on_loopback;
    bool everywhere;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "", "127.0.0.1", true, true},
      {"localhost:8080", "http://localhost:8080", "127.0.0.1", true, true},
      {"127.0.0.1:8080", "http://127.0.0.1:8080", "::1", true, true},
      {"[::1]:8080", "http://[::1]:8080", "::ffff:127.0.0.1", true, true},
      // A loopback origin from a peer that is not on loopback is someone else's page.
      {"kivo.example.com", "http://localhost:8080", "203.0.113.9", false, false},
      {"evil.example.com", "http://evil.example.com", "127.0.0.1", false, false},
      {"evil.example.com", "", "127.0.0.1", false, true},
      {"127.0.0.1:8080", "http://evil.example.com", "127.0.0.1", false, false},
      {"kivo.example.com", "https://kivo.example.com", "203.0.113.9", true, true},
      {"KIVO.example.com:443", "HTTPS://Kivo.Example.com:443", "203.0.113.9", true, true},
      {"kivo.example.com", "http://kivo.example.com", "203.0.113.9", false, false},
      {"127.0.0.1:8080", "https://app.example:8443", "127.0.0.1", true, true},
      {"app.example:8443", "https://app.example:8443", "203.0.113.9", false, true},
      {"127.0.0.1:8080", "https://app.example", "127.0.0.1", false, false},
      {"127.0.0.1:8080", "null", "127.0.0.1", false, false},
      {"127.0.0.1:8080", "http://localhost.evil.example", "127.0.0.1", false, false},
      {"", "", "127.0.0.1", true, true},
      {"bad host", "", "127.0.0.1", false, true},
  };
  for (const Case& c : cases) {
    web::Headers headers;
    if (*c.host) headers.emplace_back("Host", c.host);
    if (*c.origin) headers.emplace_back("Origin", c.origin);
    web::Request request = web::make_request("POST", "/mcp", headers, "");
    request.remote_address = c.peer;
    EXPECT_EQ(loopback.allows(request), c.on_loopback) << c.host << " / " << c.origin;
    EXPECT_EQ(everywhere.allows(request), c.everywhere) << c.host << " / " << c.origin;
  }
}

TEST(OriginPolicyTest, ConfiguredOriginsAreCheckedAtStart) {
  for (const char* bad : {"app.example", "https://app.example/path", "https://user@app.example",
                          "https://app.example:99999", "https://", "*"})
    EXPECT_THROW(OriginPolicy::make("", {bad}, ""), std::invalid_argument) << bad;
  EXPECT_EQ(
      OriginPolicy::make("http://kivo.test:80/x", {"HTTP://App.Example:8080"}, "").allowed_origins,
      (std::vector<std::string>{"http://kivo.test", "http://app.example:8080"}));
  for (const char* address : {"127.0.0.1", "127.0.0.2", "::1", "localhost"})
    EXPECT_TRUE(OriginPolicy::make("", {}, address).loopback_only) << address;
  for (const char* address : {"0.0.0.0", "::", "192.0.2.1", ""})
    EXPECT_FALSE(OriginPolicy::make("", {}, address).loopback_only) << address;
}

TEST_F(McpTest, SameIdFromTwoCallersAtOnce) {
  // Both calls are inside the tool at the same time; each must get its own answer.
  auto call = [&](std::string tag) {
    return send(
        *app, "POST", base_headers(),
        rpc("tools/call", R"({"name": "rendezvous", "arguments": {"tag": ")" + tag + "\"}}", "1"));
  };
  // Each from a thread of its own, in a fiber there as a served request is.
  auto in_fiber = [&](std::string tag) { return kivo::fiber::run([&] { return call(tag); }); };
  auto first = std::async(std::launch::async, in_fiber, "first");
  auto second = std::async(std::launch::async, in_fiber, "second");
  Reply a = first.get();
  Reply b = second.get();
  EXPECT_EQ(at(a.body, "result/structuredContent/tag"), json::value("first")) << a.raw.body;
  EXPECT_EQ(at(b.body, "result/structuredContent/tag"), json::value("second")) << b.raw.body;
}

TEST_F(McpTest, ToolRegistration) {
  Tool bad{"bad", "", json::parse(R"({"type": "string"})"), std::nullopt,
           [](const json::object&, CallContext&) { return ToolResult::text(""); }};
  EXPECT_THROW(server->add_tool(bad), std::invalid_argument);
  bad.input_schema = json::parse(R"({"type": "object"})");
  bad.handler = nullptr;
  EXPECT_THROW(server->add_tool(bad), std::invalid_argument);

  // Added after the application exists, as remote plugins do; a repeated name keeps its place.
  // A tool found before a change stays whole; a look-up after it finds the new list, on any thread.
  const std::shared_ptr<const Tool> before = server->find_tool("echo");
  ASSERT_TRUE(before);
  EXPECT_FALSE(server->find_tool("late"));
  server->add_tool(Tool{"late", "Added late.", json::parse(R"({"type": "object"})"), std::nullopt,
                        [](const json::object&, CallContext&) { return ToolResult::text("1"); }});
  server->add_tool(Tool{"echo", "Replaced.", json::parse(R"({"type": "object"})"), std::nullopt,
                        [](const json::object&, CallContext&) { return ToolResult::text("2"); }});
  EXPECT_NE(before->description, "Replaced.");
  EXPECT_EQ(server->find_tool("echo")->description, "Replaced.");
  std::thread([&] { EXPECT_EQ(server->find_tool("late")->description, "Added late."); }).join();
  Reply list = send(*app, "POST", base_headers(), rpc("tools/list"));
  json::value listed = at(list.body, "result/tools");
  const json::array& tools = listed.as_array();
  EXPECT_EQ(tools.front().at("name"), "echo");
  EXPECT_EQ(tools.front().at("description"), "Replaced.");
  EXPECT_EQ(tools.back().at("name"), "late");
  EXPECT_EQ(tools.size(), server->tools().size());
}

class FixedVerifier : public TokenVerifier {
 public:
  FixedVerifier() : TokenVerifier(std::vector<std::string>{"mcp"}) {}
  std::optional<AccessToken> verify_token(const std::string& token, const web::Request&) override {
    if (token == "good") return AccessToken{"good", "client-1", {"mcp"}, {}, std::nullopt};
    if (token == "noscope") return AccessToken{"noscope", "client-2", {}, {}, std::nullopt};
    if (token == "expired") return AccessToken{"expired", "client-3", {"mcp"}, {}, 1};
    if (token == "outsider") throw std::invalid_argument("Email domain not allowed.");
    return std::nullopt;
  }
};

TEST(McpAuthTest, BearerProviderAndHook) {
  ServerOptions options;
  options.auth = std::make_shared<BearerAuthProvider>(std::make_shared<FixedVerifier>(),
                                                      "https://api.example/.well-known/x");
  auto server = std::make_shared<Server>("secure", options);
  server->add_tool(Tool{"whoami", "Names the caller.", json::parse(R"({"type": "object"})"),
                        std::nullopt, [](const json::object&, CallContext& ctx) {
                          return ToolResult::text(ctx.access_token ? ctx.access_token->client_id
                                                                   : "nobody");
                        }});
  StreamableHttpOptions http;
  bool hook_saw_token = false;
  http.before_dispatch = [&](web::Request& request,
                             CallContext& ctx) -> std::optional<web::Response> {
    hook_saw_token = ctx.access_token.has_value();
    if (request.header("x-block")) return web::error_response(429, "blocked");
    return std::nullopt;
  };
  auto app = mounted(make_streamable_http_app(server, http));
  std::string whoami = rpc("tools/call", R"({"name": "whoami"})");

  struct Row {
    const char* name;
    std::optional<std::string> authorization;
    int status;
    const char* error;
  };
  for (const Row& row : std::vector<Row>{
           {"missing", std::nullopt, 401, "invalid_token"},
           {"not bearer", "Basic abc", 401, "invalid_token"},
           {"unknown token", "Bearer bad", 401, "invalid_token"},
           {"expired", "Bearer expired", 401, "invalid_token"},
           {"refused with a reason", "Bearer outsider", 401, "invalid_token"},
           {"scope missing", "Bearer noscope", 403, "insufficient_scope"},
           {"accepted", "bearer good", 200, nullptr},
       }) {
    SCOPED_TRACE(row.name);
    web::Headers h = base_headers();
    if (row.authorization) h.emplace_back("Authorization", *row.authorization);
    Reply r = send(*app, "POST", h, whoami);
    EXPECT_EQ(r.status, row.status) << r.raw.body;
    if (row.error) {
      EXPECT_EQ(at(r.body, "error"), json::value(row.error));
      ASSERT_TRUE(r.raw.header("www-authenticate"));
      EXPECT_NE(r.raw.header("www-authenticate")->find("resource_metadata="), std::string::npos);
    } else {
      EXPECT_EQ(at(r.body, "result/content/0/text"), json::value("client-1"));
      EXPECT_TRUE(hook_saw_token);
    }
  }
  Reply outsider =
      send(*app, "POST", with(base_headers(), "Authorization", "Bearer outsider"), whoami);
  EXPECT_EQ(at(outsider.body, "error_description"), json::value("Email domain not allowed."));

  web::Headers blocked = with(with(base_headers(), "Authorization", "Bearer good"), "X-Block", "1");
  EXPECT_EQ(send(*app, "POST", blocked, whoami).status, 429);
}

}  // namespace
}  // namespace kivo::mcp
