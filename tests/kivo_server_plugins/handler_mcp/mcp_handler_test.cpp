// The MCP server generator and the MCP serving handler: tool eligibility, tool calls through the
// response wrapper, and the integration tools.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "kivo_server_plugins/handler/auth/api_key.h"
#include "kivo_server_plugins/handler/decorators.h"
#include "kivo_server_plugins/handler/input.h"
#include "kivo_server_plugins/handler/mcp/auth/auth_tool.h"
#include "kivo_server_plugins/handler/mcp/mcp_fastapi_handler.h"
#include "kivo_server_plugins/handler/mcp/mcp_generator.h"
#include "kivo_server_plugins/handler/mcp/tool_result.h"
#include "kivo_server_plugins/handler/model.h"
#include "platform/kivo_core/exceptions.h"
#include "tests/support/common/test_plugin.h"
#include "tests/support/process.h"

namespace {

namespace json = boost::json;
namespace rec = kivo::record;
using namespace kivo::handler;
using namespace kivo::handler::mcp;

// The file field is optional and sits one level below the request. A route that takes this model
// stays a tool, and the nested schema still offers the attachment.
struct Leaf : rec::Model {
  std::optional<InputFile> attachment;
  std::string label;
  static void describe(rec::Binder<Leaf>& b) {
    b.name("Leaf");
    b.field("attachment", &Leaf::attachment);
    b.field("label", &Leaf::label).default_value("");
  }
};

// The counterpart of Leaf with a file that must be given. A tool call cannot supply it, so a route
// whose request needs this model is not offered as a tool.
struct RequiredLeaf : rec::Model {
  InputFile attachment;
  static void describe(rec::Binder<RequiredLeaf>& b) {
    b.name("RequiredLeaf");
    b.field("attachment", &RequiredLeaf::attachment);
  }
};

// Mixes the field kinds that matter for a tool's schema: a plain required field, an optional file
// that is left out of the offered model, and optional nested models that are kept. The minimum
// length of 1 lets a test provoke a validation error with an empty query.
struct QueryRequest : BaseRequestModel {
  std::string query;
  std::optional<InputFile> upload;
  std::optional<std::vector<Leaf>> leaves;
  static void describe(rec::Binder<QueryRequest>& b) {
    b.inherit<BaseRequestModel>().name("QueryRequest");
    b.field("query", &QueryRequest::query).min_length(1);
    b.field("upload", &QueryRequest::upload);
    b.field("leaves", &QueryRequest::leaves);
  }
};

// A required file at the top level of the request, which keeps the route from becoming a tool.
struct FileRequest : BaseRequestModel {
  InputFile file;
  static void describe(rec::Binder<FileRequest>& b) {
    b.inherit<BaseRequestModel>().name("FileRequest");
    b.field("file", &FileRequest::file);
  }
};

// The required file is reached only through a list of models, so eligibility has to look below the
// request's own fields.
struct NestedFileRequest : BaseRequestModel {
  std::vector<RequiredLeaf> items;
  static void describe(rec::Binder<NestedFileRequest>& b) {
    b.inherit<BaseRequestModel>().name("NestedFileRequest");
    b.field("items", &NestedFileRequest::items);
  }
};

// The smallest plugin with routes, built on an empty service bundle. Its name is both the first
// part of the MCP path and the prefix of its tool names. The tests add their routes before they
// build Served, whose constructor turns them into tools.
class RoutePlugin : public kivo_core::Plugin, public PluginRouter {
 public:
  RoutePlugin() : kivo_core::Plugin(kivo_core::ServiceBundle{}) {
    name = "sql";
    router = std::make_shared<Router>();
  }
};

// The result of the look-up is dereferenced unchecked, so the name must be one the generator has
// already made a server for.
kivo::mcp::Server& server_of(McpGenerator& generator, const std::string& name) {
  return **generator.mcps.find(name);
}

std::vector<std::string> tool_names(const kivo::mcp::Server& server) {
  std::vector<std::string> out;
  for (const auto& t : server.tools()) out.push_back(t->name);
  return out;
}

// Wires generator and handler together for a set of plugins and lets a test call their tools. The
// plugins are held by the test and passed as plain pointers. The handler is declared after the app
// and the generator it was built from, so it is destroyed before them.
struct Served {
  explicit Served(
      std::vector<kivo_core::Plugin*> plugins,
      std::shared_ptr<const kivo::handler::auth::AuthenticationSchema> schema = nullptr) {
    // The servers must exist first: the handler takes the generator's maps, and initialize_plugin
    // then adds each plugin's tools to its server.
    generator.generate_fastmcp(plugins);
    handler = std::make_unique<McpFastApiHandler>(app, generator.mcps, generator.mcp_apps, nullptr,
                                                  "/api/", schema);
    for (auto* p : plugins) McpFastApiHandler::initialize_plugin(handler.get(), *p);
  }
  // A tools/call as the MCP library serves it.
  json::object call(const std::string& plugin, const std::string& tool, json::object arguments,
                    kivo::web::Headers headers = {}) {
    // The caller's headers travel on the request, which the call context refers to, and not among
    // the tool's arguments.
    kivo::web::Request request =
        kivo::web::make_request("POST", "/" + plugin + "/mcp", std::move(headers));
    kivo::mcp::CallContext ctx(request);
    // The server is called directly and not through the app, so no HTTP middleware touches the
    // headers. A "key:token" value therefore has to be split within the tool call itself.
    return server_of(generator, plugin)
        .handle_request("tools/call",
                        json::object{{"name", tool}, {"arguments", std::move(arguments)}},
                        kivo::mcp::Era::legacy, ctx);
  }
  std::shared_ptr<kivo::web::App> app = std::make_shared<kivo::web::App>();
  McpGenerator generator;
  std::unique_ptr<McpFastApiHandler> handler;
};

// The answer echoes the key the handler saw and whether an upload arrived, so a test can tell what
// became of the headers and the file field. The name parameter lets several routes share this body
// under different tool names.
RouteHandler query_handler(std::string name = "query") {
  return make_route_handler(
      std::move(name),
      [](const QueryRequest& request, const ExposedDefaultHeaders& headers) {
        return json::value(json::object{{"query", request.query},
                                        {"key", headers.x_api_key},
                                        {"upload", request.upload.has_value()}});
      },
      {"request", "headers"}, "Run a query.");
}

// Three entries give two servers, because "github" occurs twice and the name is the key. The
// server's own name gets the prefix "kivo_".
TEST(McpGenerator, OneServerPerPluginInOrder) {
  McpGenerator generator;
  EXPECT_FALSE(generator.google_auth_provider);
  auto generated = generator.generate_fastmcp(
      {{"github", "GithubPlugin"}, {"sql", "SqlPlugin"}, {"github", "Other"}});
  // No auth provider is set on this generator, so there is no OAuth app either.
  EXPECT_FALSE(generated.oauth_app);
  ASSERT_EQ(generated.mcps.size(), 2u);
  EXPECT_EQ(generated.mcps.begin()->first, "github");
  EXPECT_EQ(server_of(generator, "github").name(), "kivo_github");
  // The result refers to the generator's own map and is not a copy of it, hence the comparison of
  // addresses.
  EXPECT_EQ(&generated.mcps, &generator.mcps);
  try {
    // An empty name is reported with the class name, as the plugin has no other label. Entries are
    // handled in order, so "ok" already has its server when the second one throws.
    generator.generate_fastmcp({{"ok", "Ok"}, {"", "Nameless"}});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Plugin class Nameless does not have a 'name' attribute.");
  }
  EXPECT_TRUE(generator.mcps.find("ok"));
}

// The nodes pass cancel notices on through the cache's Redis, else the broker's.
TEST(McpGenerator, RelaysCancelNoticesThroughTheSharedRedis) {
  const char* url = std::getenv("KIVO_TEST_REDIS_URL");
  if (url == nullptr || *url == '\0') GTEST_SKIP() << "KIVO_TEST_REDIS_URL is not set";
  // The first round names the Redis as cache and leaves the broker empty. The second sets the
  // cache to "memory", so the relay can only come from the broker's URL.
  for (const auto& [cache, broker] :
       std::vector<std::pair<std::string, std::string>>{{url, ""}, {"memory", url}}) {
    ::setenv("KIVO_CACHE_URL", cache.c_str(), 1);
    ::setenv("KIVO_BROKER_URL", broker.c_str(), 1);
    // Built inside the loop, after both variables are set, so that each round gets a generator
    // made under its own pair of settings.
    McpGenerator generator;
    // The relay is polled for up to ten seconds, so it need not be up by the time the constructor
    // returns.
    EXPECT_TRUE(kivo::test_support::eventually([&] { return generator.calls->relaying(); },
                                               std::chrono::seconds(10)))
        << cache << " " << broker;
  }
  ::unsetenv("KIVO_CACHE_URL");
  ::unsetenv("KIVO_BROKER_URL");
}

// A tool is named after the plugin and the handler, whatever the path is: "/Integrations" with the
// handler "capital" becomes "sql_capital". The list is compared in order, so tools must also
// follow the order in which routes were added.
TEST(McpFastApiHandler, EligibleRoutesBecomeToolsNamedAfterTheirHandlers) {
  RoutePlugin plugin;
  auto& r = *plugin.router;
  r.post("/query")(query_handler());
  // The integration management paths give no tool, whether or not they have a leading or trailing
  // slash. All four share one handler name, so a single "sql_management" in the result would show
  // that one slipped through.
  for (const char* path : {"/integrations", "integrations/{user_identifier}",
                           "/integration-exists/", "/success-authorize-callback"})
    r.post(path)(query_handler("management"));
  // The match is on the whole path and is case-sensitive. A longer name, a capital letter or a
  // path nested below another one is an ordinary route.
  r.post("/integrations_extra")(query_handler("integrations_extra"));
  r.post("/Integrations")(query_handler("capital"));
  r.post("/x/integrations")(query_handler("nested_path"));
  r.post("/")(query_handler("root"));
  // The mark is put on the route after registration, so this one is left out although its handler
  // would otherwise qualify.
  exclude_from_mcp(r.post("/excluded")(query_handler("excluded")));
  r.post("/file")(
      make_route_handler("file", [](const FileRequest&) { return json::value(); }, {"request"}));
  r.post("/nested_file")(make_route_handler(
      "nested_file", [](const NestedFileRequest&) { return json::value(); }, {"request"}));
  // A bare string parameter is neither a request model nor the headers record, and such a route is
  // not offered.
  r.post("/plain")(
      make_route_handler("plain", [](const std::string&) { return json::value(); }, {"value"}));
  // The headers record alone is enough for a tool. The caller does not pass it as an argument,
  // which is why the schema checked at the end has no properties.
  r.post("/headers_only")(make_route_handler(
      "headers_only", [](const ExposedDefaultHeaders&) { return json::value(1); }, {"headers"}));
  Served served({&plugin});

  EXPECT_EQ(tool_names(server_of(served.generator, "sql")),
            (std::vector<std::string>{"sql_query", "sql_integrations_extra", "sql_capital",
                                      "sql_nested_path", "sql_root", "sql_headers_only"}));
  auto tool = server_of(served.generator, "sql").find_tool("sql_query");
  EXPECT_EQ(tool->description, "Run a query.");
  const json::object& schema = tool->input_schema.as_object();
  // The handler's headers parameter is not listed: the one argument asked of the caller is the
  // request model.
  EXPECT_EQ(schema.at("required"), json::parse(R"(["request"])"));
  // Optional file fields are dropped from the offered model; nested models stay as they are.
  const json::object& offered = schema.at("$defs").at("QueryRequestMcpFiltered").as_object();
  EXPECT_FALSE(offered.at("properties").as_object().contains("upload"));
  EXPECT_TRUE(schema.at("$defs").at("Leaf").at("properties").as_object().contains("attachment"));
  EXPECT_EQ(server_of(served.generator, "sql").find_tool("sql_headers_only")->input_schema,
            json::parse(R"({"type": "object", "properties": {}})"));
}

// The check looks through optional, list, mapping and union types, and one file or bytes member is
// enough to exclude a union. It does not open a record: Leaf has a file field and still gives
// false, which is why "leaves" survives in the offered query model.
TEST(McpFastApiHandler, ExcludedFieldTypesAreFoundStructurally) {
  const rec::Type file = InputFile::record_type();
  for (const auto& [type, expected] : std::vector<std::pair<rec::Type, bool>>{
           {file, true},
           {rec::type::optional(rec::type::list(file)), true},
           {rec::type::mapping(rec::type::bytes()), true},
           {rec::type::union_of({rec::type::text(), rec::type::bytes()}), true},
           {rec::type::text(), false},
           {rec::type::list(rec::type::integer()), false},
           {rec::type::record(rec::record_type<Leaf>()), false}}) {
    EXPECT_EQ(McpFastApiHandler::_is_excluded_mcp_request_field(type), expected)
        << type->printed_name();
  }
}

// Covers how each kind of handler outcome is turned into a tool result: a plain value, a response
// object, an exception, a redirect, a stream, and a payload that itself reports a failure. The key
// check accepts only "good" while the calls send "good:tok", so they pass only if the token part
// is cut off first.
TEST(McpFastApiHandler, ToolCallsRunTheHandlerThroughTheWrapper) {
  RoutePlugin plugin;
  auto& r = *plugin.router;
  // Atomic because the background task that raises it may run on another thread than the one that
  // reads it.
  std::atomic<int> runs{0};
  r.post("/query")(query_handler());
  // A response with an error status counts as a failed call, yet its body is kept under "data"
  // like that of a success.
  r.post("/missing")(make_route_handler("missing", [] {
    return std::make_shared<JsonResponse>(json::object{{"detail", "no rows"}}, 404);
  }));
  // The message becomes the "error" text, and the status 409 does not show up in the result.
  r.post("/fail")(make_route_handler(
      "fail", []() -> json::value { throw kivo_core::KivoException("refused", 409); }));
  // The extra object's members are set beside the message, so "details" appears next to "error"
  // and not inside it.
  r.post("/detailed")(make_route_handler("detailed", []() -> json::value {
    throw kivo_core::KivoException(
        "bad query", 400, std::make_shared<const json::object>(json::object{{"details", {1}}}));
  }));
  // A redirect is not followed. The caller gets the target and the status as data, and the call
  // counts as a success.
  r.post("/go")(make_route_handler(
      "go", [] { return std::make_shared<RedirectResponse>("https://x.invalid/", 302); }));
  // The wrapper does not turn a stream into a tool result, so even this empty one ends as an error
  // with a fixed message.
  r.post("/stream")(make_route_handler("stream", [] {
    return std::make_shared<StreamingResponse>(
        []() -> std::optional<std::string> { return std::nullopt; });
  }));
  // The task list is supplied by the wrapper and is not an argument of the tool, which is why the
  // call below passes none.
  r.post("/later")(make_route_handler("later",
                                      [&runs](BackgroundTasks tasks) {
                                        tasks.add_task([&runs] { ++runs; });
                                        return json::value("ok");
                                      },
                                      {"background_tasks"}));
  // The payload is a string that holds JSON, not an object. It must be read to find the failure,
  // but it is returned as the same string.
  r.post("/sandbox_down")(make_route_handler("sandbox_down", [] {
    return json::value("{\n  \"status\": \"error\",\n  \"error\": \"no sandbox\"\n}");
  }));
  r.post("/refused")(make_route_handler("refused", [] {
    return json::value(json::object{{"success", false}, {"error", "no"}});
  }));
  // Marked public, so the call further down succeeds without headers although a key schema is in
  // force.
  public_route(r.post("/open")(make_route_handler("open", [] { return json::value("open"); })));
  auto schema = std::make_shared<const kivo::handler::auth::ApiKeyAuthenticationSchema>(
      [](std::string_view k) { return k == "good"; });
  Served served({&plugin}, schema);
  const kivo::web::Headers good{{"x-api-key", "good:tok"}};

  // The upload is not part of the offered model, and a text in its place does not fail the call.
  // The handler returns three members, but response_fields names two, so "upload" is missing from
  // the expected data.
  auto ok = served.call(
      "sql", "sql_query",
      {{"request", {{"query", "q"}, {"upload", "ignored"}, {"response_fields", {"query", "key"}}}}},
      good);
  EXPECT_EQ(ok.at("structuredContent"),
            json::parse(R"({"data": {"query": "q", "key": "good"}, "meta": null})"));
  EXPECT_EQ(ok.at("isError"), false);

  struct Case {
    const char* tool;
    json::object arguments;
    json::value structured;
    bool is_error;
  };
  for (
      const Case& c : {
          Case{"sql_missing",
               {},
               json::parse(R"({"data": {"detail": "no rows"}, "meta": null})"),
               true},
          Case{"sql_fail", {}, json::parse(R"({"error": "refused"})"), true},
          Case{"sql_detailed", {}, json::parse(R"({"error": "bad query", "details": [1]})"), true},
          // Failures by their payload's own shape, the payload kept as it is.
          Case{
              "sql_sandbox_down",
              {},
              json::parse(
                  R"({"data": "{\n  \"status\": \"error\",\n  \"error\": \"no sandbox\"\n}", "meta": null})"),
              true},
          Case{"sql_refused",
               {},
               json::parse(R"({"data": {"success": false, "error": "no"}, "meta": null})"),
               true},
          Case{"sql_go",
               {},
               json::parse(R"({"redirect": "https://x.invalid/", "status": 302})"),
               false},
          Case{
              "sql_stream",
              {},
              json::parse(
                  R"({"error": "Request is correct and response is fetched, but we do not know how to handle it."})"),
              true},
      }) {
    auto result = served.call("sql", c.tool, c.arguments, good);
    EXPECT_EQ(result.at("structuredContent"), c.structured) << c.tool;
    EXPECT_EQ(result.at("isError"), c.is_error) << c.tool;
  }

  // The empty query breaks the minimum length. The error has to name the field, so that the caller
  // can tell what to correct.
  auto invalid = served.call("sql", "sql_query", {{"request", {{"query", ""}}}}, good);
  EXPECT_EQ(invalid.at("isError"), true);
  EXPECT_NE(std::string(invalid.at("structuredContent").at("error").as_string()).find("query"),
            std::string::npos);
  // Here the request argument itself is missing, which is reported as a tool error and does not
  // throw out of the call.
  auto absent = served.call("sql", "sql_query", {}, good);
  EXPECT_NE(
      std::string(absent.at("structuredContent").at("error").as_string()).find("Field required"),
      std::string::npos);

  auto refused =
      served.call("sql", "sql_query", {{"request", {{"query", "q"}}}}, {{"x-api-key", "bad:tok"}});
  EXPECT_EQ(refused.at("isError"), true);
  // The refused key is read from the text content of the result, in the same words the HTTP routes
  // use.
  EXPECT_EQ(refused.at("content").at(0).at("text"), "Invalid API key.");
  EXPECT_EQ(served.call("sql", "sql_open", {}).at("structuredContent").at("data"), "open");

  served.call("sql", "sql_later", {}, good);
  // The tool answers without promising that its background task has finished. The count is read
  // only after the drain, as it could still be 0 before.
  served.handler->drain_background_tasks();
  EXPECT_EQ(runs.load(), 1);
}

// A failure is either "success" with the boolean false or "status" with the text "error", at the
// top level or directly under "data". The text "false" does not count, nor does a failure inside a
// list or under "result". A string under "data" is parsed first: leading space is accepted, while
// JSON cut short or plain words are just text.
TEST(McpFastApiHandler, PayloadsThatReportAFailureByTheirShape) {
  for (const auto& [payload, fails] : std::vector<std::pair<const char*, bool>>{
           {R"({"success": false, "error": "refused"})", true},
           {R"({"status": "error", "error": "down"})", true},
           {R"({"data": {"success": false}, "meta": null})", true},
           {R"({"data": {"status": "error"}, "meta": {"page": 1}})", true},
           {R"({"data": " {\"status\": \"error\"}", "meta": null})", true},
           {R"({"success": true, "result": {}})", false},
           {R"({"url": "https://provider.invalid/authorize"})", false},
           {R"({"data": {"status": "ok"}, "meta": null})", false},
           {R"({"data": {"success": "false"}, "meta": null})", false},
           {R"({"data": "{\"status\": \"error\"", "meta": null})", false},
           {R"({"data": "status: error", "meta": null})", false},
           {R"({"data": [{"success": false}], "meta": null})", false},
           {R"({"result": {"success": false}, "success": true})", false},
           {R"({"redirect": "https://x.invalid/", "status": 302})", false},
           {R"([{"success": false}])", false},
           {R"(false)", false},
       }) {
    EXPECT_EQ(reports_failure(json::parse(payload)), fails) << payload;
    // The flag on the finished result must agree with the check on its own, as this is the value
    // the caller acts on.
    EXPECT_EQ(tool_result(json::parse(payload)).is_error, fails) << payload;
  }
}

// A model that contains itself cannot become a tool. The fault must stay with its own route:
// building the server does not throw, and a route added later still gets its tool.
TEST(McpFastApiHandler, RecursiveRequestModelFailsOnlyItsTool) {
  auto node = std::make_shared<rec::RecordType>();
  node->name = "Node";
  // The lazy type lets the record name itself as the element of its own list. The lambda holds a
  // shared pointer to the node that owns it, which makes an ownership cycle.
  node->fields.push_back(rec::FieldDesc{
      .name = "children",
      .type = rec::type::list(rec::type::record_lazy([node] { return rec::RecordTypePtr(node); })),
      .default_value = json::array()});
  auto recursive = make_route_handler("tree", [] { return json::value(); });
  // The parameter is described by hand, because the self-referring record has no C++ struct from
  // which make_route_handler could derive it.
  ParamInfo p;
  p.name = "request";
  p.kind = ParamKind::RequestModel;
  auto t = std::make_shared<TypeDesc>();
  t->kind = TypeKind::TypedRecord;
  t->name = "Node";
  t->record = node;
  p.type = t;
  auto handler =
      std::make_shared<RouteHandlerObject>("tree", "", std::vector<ParamInfo>{p}, nullptr,
                                           [](std::span<const Arg>) { return HandlerResult(); });
  RoutePlugin plugin;
  plugin.router->post("/tree")(handler);
  plugin.router->post("/query")(query_handler());
  Served served({&plugin});
  EXPECT_EQ(tool_names(server_of(served.generator, "sql")),
            (std::vector<std::string>{"sql_query"}));
  node->fields.clear();  // breaks the cycle so the record can be freed
}

// The calls at the end form a sequence on one host: no integration yet, an OAuth2 start, a stored
// custom configuration, a repeat of it, and then a positive check. Each answer depends on what the
// calls before it left in the store.
TEST(IntegrationTools, OfferedTypesGiveSchemaDescriptionAndResults) {
  kivo::test_support::TestHost host;
  kivo::test_support::TestIntegrationPlugin plugin(host.bundle());
  Served served({&plugin});
  auto& server = server_of(served.generator, "test_plugin");
  auto names = tool_names(server);
  // An assertion that stops the test, since the names are indexed right after it. The two
  // integration tools come ahead of those made from the plugin's own routes.
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[0], "initiate_test_plugin_integration");
  EXPECT_EQ(names[1], "check_user_has_test_plugin_integration");

  const auto initiate = server.find_tool(names[0]);
  const json::object& schema = initiate->input_schema.as_object();
  // The name of the enum is built from the plugin's name with its first letter raised, so
  // "test_plugin" gives "Test_pluginAuthType".
  EXPECT_EQ(schema.at("$defs").at("Test_pluginAuthType").at("enum"),
            json::parse(R"(["custom", "oauth2"])"));
  EXPECT_EQ(schema.at("properties").at("auth_type").at("default"), "custom");
  // auth_type has a default and is therefore not required, so a caller that leaves it out gets
  // "custom".
  EXPECT_EQ(schema.at("required"), json::parse(R"(["configuration", "callback_url"])"));
  EXPECT_NE(initiate->description.find("authentication methods: [custom,oauth2]."),
            std::string::npos);
  // The description is compared down to its white space, including the carriage return, so tidying
  // up the text would break this check.
  EXPECT_NE(initiate->description.find("        \r\n\n            With custom configurations"),
            std::string::npos);

  // With OAuth2 as the only method, the section on custom configurations is left out, but the
  // blank lines around the optional sections stay.
  const std::string expected_oauth2 =
      "\n        Initiates the integration flow for the current user when no valid integration "
      "exists for this plugin.\n"
      "    \n        This tool SHOULD be called only after check_user_has_x_integration returns "
      "False.\n\n"
      "        This tool supports the following authentication methods: [oauth2].\n        \n      "
      "  \n"
      "            With OAuth2, this tool returns an authorization URL that the user must open\n"
      "            to complete the authentication flow.\n\n            When OAuth2 is available:\n"
      "            - The agent MUST present the URL to the user and stop invoking other\n"
      "            integration-dependent tools until authentication is completed.\n"
      "            - If no explicit credentials or configuration are provided by the user,\n"
      "            the agent MUST prioritize the OAuth2 flow over custom configurations.\n        "
      "\n    ";
  EXPECT_EQ(
      kivo::handler::mcp::auth::_generate_initiate_integration_tool_description("x", {"oauth2"}),
      expected_oauth2);

  const kivo::web::Headers caller{{"x-api-key", host.caller.api_key + ":" + host.caller.token}};
  auto check = served.call("test_plugin", names[1], {}, caller);
  EXPECT_EQ(check.at("content").at(0).at("text"), "false");
  // This only starts the flow and returns the address to open, with a state value that varies,
  // hence the comparison by prefix. It leaves no finished integration behind, as the custom one
  // below can still be stored.
  auto url = served.call("test_plugin", names[0],
                         {{"auth_type", "oauth2"},
                          {"callback_url", "https://app/cb"},
                          {"configuration", {{"api_key", "k"}}}},
                         caller);
  EXPECT_TRUE(url.at("structuredContent")
                  .at("url")
                  .as_string()
                  .starts_with("https://provider.invalid/authorize?state="));
  // No auth_type is given, so the default "custom" applies and the configuration is stored at
  // once.
  auto stored = served.call(
      "test_plugin", names[0],
      {{"callback_url", "https://app/cb"}, {"configuration", {{"api_key", "k"}}}}, caller);
  EXPECT_EQ(stored.at("structuredContent"), json::parse(R"({"result": {}, "success": true})"));
  EXPECT_EQ(stored.at("isError"), false);
  // The very same arguments again: the integration now exists, so the repeat reports a failure
  // instead of overwriting it silently.
  auto duplicate = served.call(
      "test_plugin", names[0],
      {{"callback_url", "https://app/cb"}, {"configuration", {{"api_key", "k"}}}}, caller);
  EXPECT_EQ(duplicate.at("structuredContent").at("success"), false);
  EXPECT_EQ(duplicate.at("isError"), true) << "a failure answered as a success";
  // The check that said "false" at the start now finds the stored integration, and the failed
  // repeat has not removed it.
  EXPECT_EQ(served.call("test_plugin", names[1], {}, caller).at("content").at(0).at("text"),
            "true");
  EXPECT_EQ(served.call("test_plugin", names[0], {{"auth_type", "nope"}}, caller).at("isError"),
            true);
}

}  // namespace
