// Remote tool-server plugins: management routes, tool loading from a fake tool server on
// loopback, request models built from tool schemas, and the tool routes over real HTTP.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <boost/json.hpp>
#include <sstream>
#include <thread>

#include "kivo_server_plugins/handler/auth/api_key.h"
#include "platform/http_client/client.h"
#include "platform/record/record.h"
#include "platform/web/server.h"
#include "tests/support/common/ajv.h"
#include "tests/support/common/serve_routes.h"
#include "tests/support/common/test_plugin.h"

namespace json = boost::json;
namespace rec = kivo::record;
using kivo::common::remote::RemoteServerPlugin;
using kivo::test_support::FakeToolServer;
using kivo::test_support::TestHost;
using kivo::test_support::TestRemotePlugin;

namespace {

// Parses a JSON literal. Malformed text makes json::parse throw, so a typo in a test's literal
// fails that test instead of comparing against null.
json::value J(std::string_view text) { return json::parse(text); }

// An input schema nested `levels` objects deep.
json::value deep_schema(int levels) {
  // The string is the innermost value and each pass wraps one more object around it. With levels =
  // 2 the result is an object whose "inner" is an object whose "inner" is a string; with 0 it is
  // the bare string.
  json::value schema = json::object{{"type", "string"}};
  for (int i = 0; i < levels; ++i)
    schema = json::object{{"type", "object"},
                          {"properties", json::object{{"inner", std::move(schema)}}}};
  return schema;
}

// The tools the fake server offers, keyed by the name that becomes the route path. Five of the ten
// must load: create_order, ping, empty_doc, after and deep_enough. The other five each break one
// rule: a slash in the key, a key equal to a management path, an empty oneOf, no name, and too
// much nesting. "after" stands behind the broken ones to show that a skipped tool does not end the
// load.
json::object shop_tools() {
  json::object tools = J(R"({
    "create_order": {"name": "SHOP__CREATE_ORDER", "description": "Create an order.", "input_schema": {
      "type": "object",
      "properties": {
        "customer_id": {"type": "integer", "description": "The customer."},
        "note": {"type": ["string", "null"]},
        "priority": {"type": "integer", "default": 5},
        "shipping_address": {"properties": {"city": {"type": "string"},
                                            "geo": {"type": "object", "properties": {"lat": {"type": "number"}}}},
                             "required": ["city"]},
        "line_items": {"type": "array", "items": {"type": "object", "properties": {
          "sku": {"type": "string"}, "qty": {"type": "integer"}}, "required": ["sku"]}},
        "tags": {"type": "array"},
        "ref": {"oneOf": [{"type": "string"}, {"type": "integer"}]},
        "extra": {"type": "object"}
      },
      "required": ["customer_id"]}},
    "ping": {"name": "SHOP__PING"},
    "a/b": {"name": "SHOP__SLASH"},
    "integrations": {"name": "SHOP__INTEGRATIONS"},
    "bad_union": {"name": "SHOP__BAD", "input_schema": {"properties": {"x": {"oneOf": []}}}},
    "no_name": {"description": "nameless"},
    "empty_doc": {"name": "SHOP__EMPTY", "description": "", "input_schema": {"properties": {}}},
    "after": {"name": "SHOP__AFTER", "input_schema": {"properties": {"q": {"type": "string"}}, "required": ["q"]}}
  })")
                           .as_object();
  // The limit is 32 levels, so 40 lies above it and 30 below it. Both are appended last, and since
  // the object keeps insertion order, deep_enough becomes the last tool route.
  tools["too_deep"] = json::object{{"name", "SHOP__DEEP"}, {"input_schema", deep_schema(40)}};
  tools["deep_enough"] = json::object{{"name", "SHOP__DEEP_OK"}, {"input_schema", deep_schema(30)}};
  return tools;
}

// Captures what the root logger writes while it lives.
class RootLog {
 public:
  // Remembers the current default logger before replacing it, because the destructor has to put
  // that one back.
  RootLog() : previous_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>(
        "", std::make_shared<spdlog::sinks::ostream_sink_mt>(out_));
    // Level name, then message, with no timestamp. Tests can then search for fixed text such as
    // "warning ❌ Failed to generate tools".
    logger->set_pattern("%l %v");
    spdlog::set_default_logger(logger);
  }
  // Restoring the old logger here, before the members are destroyed, means that the default logger
  // no longer writes into out_ once the stream is gone.
  ~RootLog() { spdlog::set_default_logger(previous_); }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> previous_;
};

// Joins a fake tool server, the plugin that fetches from it and, after serve(), a real HTTP server
// in front of the plugin. Tests either look at the plugin's routes directly through paths() and
// handler_of(), or call serve() and go through post(). The fake server counts fetches and records
// tool calls, so a test can also check what did not happen.
class RemoteTest : public ::testing::Test {
 protected:
  // Relies on the member order below: the plugin needs the host's bundle and the address of a tool
  // server that already exists. No tools are fetched here.
  RemoteTest() : tool_server(shop_tools()), plugin(host.bundle(), tool_server.base_url()) {}

  // Serves the plugin's routes as they stand now.
  void serve() {
    // The routes are read once, when they are mounted. Tools loaded after this call get no HTTP
    // route, so a test of tool routes must load first.
    app = std::make_shared<kivo::web::App>();
    auto check = std::make_shared<kivo::handler::auth::ApiKeyAuthenticationSchema>(
        host.store.verify_client_service);
    kivo::test_support::mount_routes(*app, "/api/test_remote", plugin.get_routes(), check);
    server = std::make_unique<kivo::web::Server>(app, kivo::web::ServerOptions{});
    server->start();
  }
  // Sends to the server that serve() created; before that call the server pointer is null. With
  // with_key = false the X-Api-Key header is left out, which is how the 401 case is made.
  kivo::http::Response post(const std::string& path, const std::string& body,
                            bool with_key = true) {
    kivo::http::Request r;
    r.method = "POST";
    r.url = "http://127.0.0.1:" + std::to_string(server->port()) + "/api/test_remote" + path;
    if (with_key) r.headers.emplace_back("X-Api-Key", host.caller.api_key);
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = body;
    // Both limits are there so that a server that hangs fails the test instead of blocking the
    // run.
    r.connect_timeout = std::chrono::seconds(2);
    r.timeout = std::chrono::seconds(10);
    return kivo::http::default_client().send(r);
  }
  // Gives each route as "METHOD path" in the order the plugin lists them. Comparing the whole
  // vector therefore checks the order and finds extra routes as well as missing ones.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : plugin.get_routes())
      out.push_back(std::string(kivo::handler::method_name(r.method)) + " " + r.path);
    return out;
  }
  // Looks only at POST routes, since tools are registered as POST, and returns the first match.
  // The result is nullptr when there is none.
  kivo::handler::RouteHandler handler_of(const std::string& path) const {
    for (const auto& r : plugin.get_routes())
      if (r.path == path && r.method == kivo::handler::HttpMethod::POST) return r.handler;
    return nullptr;
  }

  // The order of these members matters. They are built from top to bottom, and destroyed in
  // reverse, so the web server goes first, then the plugin whose handlers it calls, then the tool
  // server and the host the plugin was built on.
  TestHost host;
  FakeToolServer tool_server;
  TestRemotePlugin plugin;
  std::shared_ptr<kivo::web::App> app;
  std::unique_ptr<kivo::web::Server> server;
};

// The seven routes a remote plugin has without any tools, in their exact order. Tool routes come
// after them, so tests build their expected list by appending to a copy of this one.
const std::vector<std::string> MANAGEMENT = {"POST /integrations",
                                             "GET /integration-exists",
                                             "GET /auth-schema",
                                             "POST /integrations/{user_identifier}",
                                             "DELETE /integrations/{user_identifier}",
                                             "GET /integrations/{user_identifier}",
                                             "GET /success-authorize-callback"};

TEST_F(RemoteTest, ManagementRoutesBeforeAnyLoad) {
  EXPECT_EQ(paths(), MANAGEMENT);
  EXPECT_TRUE(plugin.tools().empty());
  EXPECT_EQ(plugin.base_url, tool_server.base_url());  // set by the subclass after the base
  // The names below are matched to the routes by index, so they must follow the order of
  // MANAGEMENT.
  const auto routes = plugin.get_routes();
  const char* names[] = {"_handle_initialize_authorization",
                         "_handle_user_has_integration",
                         "auth_schema",
                         "select_integration",
                         "remove_integration",
                         "get_integration",
                         "success_authorize_callback"};
  for (std::size_t i = 0; i < routes.size(); ++i) {
    EXPECT_EQ(routes[i].handler->name(), names[i]);
    EXPECT_FALSE(routes[i].handler->is_excluded_from_mcp()) << names[i];
    // Index 2 is the auth schema and 6 the authorization callback; the other five need an API key.
    EXPECT_EQ(routes[i].handler->is_public(), i == 2 || i == 6) << names[i];
    // The first three handlers have a doc text and the last four have an empty one.
    EXPECT_EQ(routes[i].handler->doc().empty(), i >= 3) << names[i];
  }
  EXPECT_EQ(routes[2].handler->doc(), "Handle authentication schema request.");
  // Building the plugin and listing its routes must not contact the tool server.
  EXPECT_EQ(tool_server.fetches(), 0);

  serve();
  EXPECT_EQ(post("/integrations/acct", "").json().at("data"), J(R"({"success": true})"));
  // The read route softens every failure to one fixed answer.
  kivo::http::Request r;
  // The same path that just answered success to a POST is now read. No method is set on the
  // request, so this relies on the client's default being GET.
  r.url =
      "http://127.0.0.1:" + std::to_string(server->port()) + "/api/test_remote/integrations/acct";
  r.headers = {{"X-Api-Key", host.caller.api_key}};
  r.connect_timeout = std::chrono::seconds(2);
  r.timeout = std::chrono::seconds(10);
  EXPECT_EQ(kivo::http::default_client().send(r).json().at("data"),
            J(R"({"success": false, "error": "No Integration Found"})"));
  r.url = "http://127.0.0.1:" + std::to_string(server->port()) + "/api/test_remote/auth-schema";
  // Without the key header the answer must still come, because this route is public.
  r.headers.clear();
  EXPECT_EQ(kivo::http::default_client().send(r).json().at("data"),
            J(R"({"supported_auth_types": [{"type": "oauth2"}]})"));
}

TEST_F(RemoteTest, LoadRegistersGoodToolsAndSkipsTheRest) {
  // Has to exist before the load, or the skip messages would go to the previous logger.
  RootLog log;
  ASSERT_TRUE(plugin.ensure_tools_loaded());
  std::vector<std::string> expected = MANAGEMENT;
  // The accepted tools in the order the server listed them, with the skipped ones leaving no gap.
  for (const char* p :
       {"POST /create_order", "POST /ping", "POST /empty_doc", "POST /after", "POST /deep_enough"})
    expected.push_back(p);
  EXPECT_EQ(paths(), expected);
  EXPECT_EQ(plugin.tools().size(), shop_tools().size());  // the table holds every fetched tool
  const std::string text = log.text();
  // The first two messages do not repeat the offending key, while the others name the tool. For
  // bad_union and no_name only the start of the line is checked, so the wording of the reason may
  // change.
  for (const char* line :
       {"Skipping tool key of test_remote: characters outside [A-Za-z0-9_.-]",
        "Skipping tool key of test_remote: collides with a management path",
        "Skipping tool bad_union of test_remote: ", "Skipping tool no_name of test_remote: ",
        "Skipping tool too_deep of test_remote: schema nested deeper than 32 levels"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  // The management route keeps POST /integrations.
  EXPECT_EQ(handler_of("/integrations")->name(), "_handle_initialize_authorization");

  // Loaded: no second fetch.
  const int fetches = tool_server.fetches();
  EXPECT_TRUE(plugin.ensure_tools_loaded());
  EXPECT_EQ(tool_server.fetches(), fetches);

  const auto create = handler_of("/create_order");
  EXPECT_EQ(create->name(), "create_order");
  EXPECT_EQ(create->doc(), "Create an order.");
  // A tool with properties gets two parameters: the request headers and a body model. Tools
  // without usable properties, ping and empty_doc below, get only the headers.
  ASSERT_EQ(create->params().size(), 2u);
  EXPECT_EQ(create->params()[0].name, "http_headers");
  EXPECT_EQ(create->params()[1].name, "request");
  // The model name is the title-cased tool name plus "Request": SHOP__CREATE_ORDER becomes
  // Shop__Create_Order, then Shop__Create_OrderRequest.
  EXPECT_EQ(create->params()[1].type->name, "Shop__Create_OrderRequest");
  // A missing description is replaced by a text made from the tool name. A description that is
  // present but empty, as in empty_doc, stays empty.
  EXPECT_EQ(handler_of("/ping")->doc(), "Remote tool: SHOP__PING");
  EXPECT_EQ(handler_of("/ping")->params().size(), 1u);
  EXPECT_EQ(handler_of("/empty_doc")->doc(), "");
  EXPECT_EQ(handler_of("/empty_doc")->params().size(), 1u);
}

TEST_F(RemoteTest, RequestModelIsPublishedAndValidated) {
  ASSERT_TRUE(plugin.ensure_tools_loaded());
  // Index 1 is the body model, behind http_headers at index 0.
  const auto model = handler_of("/create_order")->params()[1].type;
  const json::value schema = model->export_schema();
  EXPECT_EQ(schema.at("title"), "Shop__Create_OrderRequest");
  // Checks the order too: the two response fields come first, then the tool's own eight properties
  // as its schema lists them.
  std::vector<std::string> properties;
  for (const auto& p : schema.at("properties").as_object()) properties.emplace_back(p.key());
  EXPECT_EQ(properties, (std::vector<std::string>{
                            "response_fields", "response_filters", "customer_id", "note",
                            "priority", "shipping_address", "line_items", "tags", "ref", "extra"}));
  // The added response fields must not become required, so only the tool's own required list shows
  // up.
  EXPECT_EQ(schema.at("required"), J(R"(["customer_id"])"));
  EXPECT_EQ(schema.at("properties").at("customer_id").at("description"), "The customer.");
  // Nested models are named after the parent model and the title-cased property, and array
  // elements get "Item" at the end: line_items gives Line_ItemsItem. shipping_address has no
  // "type" in the schema, yet its properties are enough to make it a model.
  for (const char* def : {"Shop__Create_OrderRequest_Shipping_Address",
                          "Shop__Create_OrderRequest_Shipping_Address_Geo",
                          "Shop__Create_OrderRequest_Line_ItemsItem"})
    EXPECT_TRUE(schema.at("$defs").as_object().contains(def)) << def << "\n" << schema;

  // The first two samples are valid and the other six are not: customer_id missing, customer_id of
  // the wrong type, an address without city, a boolean for a string-or-integer union, a line item
  // without sku, and a number in tags, whose elements count as strings when the schema gives no
  // item type.
  const json::array samples = J(R"([
    {"customer_id": 1}, {"customer_id": 1, "note": null, "ref": "r", "line_items": [{"sku": "a", "qty": 2}]},
    {}, {"customer_id": "x"}, {"customer_id": 1, "shipping_address": {}}, {"customer_id": 1, "ref": true},
    {"customer_id": 1, "line_items": [{"qty": 1}]}, {"customer_id": 1, "tags": [1]}])")
                                  .as_array();
  // Ajv judges the samples by the published schema alone, so its verdicts are independent of the
  // record validator used below.
  const auto verdicts =
      kivo::test_support::ajv_check({{"Shop__Create_OrderRequest", schema, samples}});
  ASSERT_TRUE(verdicts.at(0).compiled) << verdicts[0].error;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Errors are collected in a fresh array for each sample, so an empty array means that this
    // sample was accepted.
    json::array errors;
    rec::Context ctx;
    rec::validate_value_collect(model->record_type, samples[i], ctx, errors);
    // The first check wants both validators to agree. The second pins the verdict itself, since
    // both could be wrong in the same way.
    EXPECT_EQ(verdicts[0].accepted.at(i), errors.empty()) << samples[i] << " " << errors;
    EXPECT_EQ(errors.empty(), i < 2) << samples[i];
  }
}

TEST_F(RemoteTest, ToolRoutesRunTheToolWithCleanedArguments) {
  // Must come before serve(), which mounts only the routes that exist at that moment.
  ASSERT_TRUE(plugin.ensure_tools_loaded());
  serve();
  const auto answer = post("/create_order",
                           R"({"customer_id": 7, "note": null, "shipping_address": {"city": "Oslo"},
      "line_items": [{"sku": "a"}, {"qty": null, "sku": "b"}], "tags": ["x"], "ref": 3, "unknown": 1,
      "response_fields": ["tool"]})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json().at("data"),
            J(R"({"tool": "SHOP__CREATE_ORDER"})"));  // trimmed by response_fields
  // The fake server's record of what arrived, which shows the arguments after cleaning rather than
  // the body as posted.
  auto calls = tool_server.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].tool, "SHOP__CREATE_ORDER");
  // Compared with the body sent: the null note and the null qty are gone, unknown is dropped,
  // response_fields is kept back from the tool, and priority appears with its default of 5. The
  // order of keys does not matter, because JSON objects compare without regard to it.
  EXPECT_EQ(calls[0].arguments,
            J(R"({"customer_id": 7, "priority": 5, "shipping_address": {"city": "Oslo"},
      "line_items": [{"sku": "a"}, {"sku": "b"}], "tags": ["x"], "ref": 3})"));
  // The tool server receives the key that the HTTP caller sent in X-Api-Key.
  EXPECT_EQ(calls[0].caller_key, host.caller.api_key);

  // A tool without properties takes no body and runs with no arguments.
  EXPECT_EQ(post("/ping", "").json().at("data"), J(R"({"tool": "SHOP__PING", "arguments": {}})"));
  // Bodies the model refuses never reach the tool; nor do calls without an API key.
  for (const char* body :
       {R"({})", R"({"customer_id": "x"})", R"({"customer_id": 1, "shipping_address": {}})"})
    EXPECT_EQ(post("/create_order", body).status, 422) << body;
  EXPECT_EQ(post("/create_order", R"({"customer_id": 1})", false).status, 401);
  // One call from create_order and one from ping; the three 422 answers and the 401 add none.
  EXPECT_EQ(tool_server.calls().size(), 2u);
}

TEST_F(RemoteTest, FailedAndEmptyFetches) {
  {
    // The inner block ends the capture before the later steps, so the text holds only what the
    // failed fetches logged.
    RootLog log;
    tool_server.set_fail_fetch(true);
    // A failed fetch is reported as false by both entry points and logged as a warning; it does
    // not throw.
    EXPECT_FALSE(plugin.generate_tools());
    EXPECT_FALSE(plugin.ensure_tools_loaded());
    EXPECT_NE(log.text().find("warning ❌ Failed to generate tools: tool server answered 503"),
              std::string::npos)
        << log.text();
  }
  tool_server.set_fail_fetch(false);
  tool_server.set_tools({});
  // Taken after the failed attempts, so only the two calls below count.
  const int before = tool_server.fetches();
  // A fetch that succeeds but brings no tools also counts as not loaded.
  EXPECT_FALSE(plugin.ensure_tools_loaded());
  EXPECT_FALSE(plugin.ensure_tools_loaded());
  EXPECT_EQ(tool_server.fetches(),
            before + 2);  // every call fetches again while the table is empty
  EXPECT_EQ(paths(), MANAGEMENT);

  // A second load with changed descriptions keeps the order and takes the new handlers.
  tool_server.set_tools(J(R"({"alpha": {"name": "A"}, "beta": {"name": "B"}})").as_object());
  ASSERT_TRUE(plugin.ensure_tools_loaded());
  tool_server.set_tools(
      J(R"({"beta": {"name": "B", "description": "new"}, "alpha": {"name": "A"}})").as_object());
  // Calls generate_tools() directly because ensure_tools_loaded() would return without fetching
  // now that tools are present.
  ASSERT_TRUE(plugin.generate_tools());
  std::vector<std::string> expected = MANAGEMENT;
  // alpha stays ahead of beta although the second answer lists beta first: a known path keeps its
  // place and only its handler is replaced.
  expected.push_back("POST /alpha");
  expected.push_back("POST /beta");
  EXPECT_EQ(paths(), expected);
  EXPECT_EQ(handler_of("/beta")->doc(), "new");
}

TEST_F(RemoteTest, BackgroundLoadPublishesTheRoutes) {
  // Starts the load and returns without waiting for it, so the test has to poll for the routes.
  plugin.initialize();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Ends as soon as the number of routes changes or ten seconds have passed. If no route appears,
  // the check below fails instead of the loop running forever.
  while (paths().size() == MANAGEMENT.size() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Seven management routes plus the five good tools. Since the loop stops at the first change,
  // the tool routes have to appear all at once; publishing them one by one could fail here.
  EXPECT_EQ(paths().size(), MANAGEMENT.size() + 5);
  EXPECT_TRUE(plugin.ensure_tools_loaded());
  EXPECT_FALSE(plugin.fetched_outside_fibers);  // the load calls from a fiber of its own
}

TEST(RemoteSchemaConversion, FieldTypes) {
  TestHost host;
  // Only its address is needed to build the plugin; the conversions tested here work on schemas
  // given directly.
  FakeToolServer unused(json::object{});
  TestRemotePlugin plugin(host.bundle(), unused.base_url());
  // Each row is a property schema, whether the property is listed as required, and the type it
  // must become. An optional field is wrapped in Optional. In a type list the null entry is
  // ignored, and a missing, empty or unknown type falls back to str. oneOf is taken before anyOf,
  // and alternatives that convert to the same type are merged, so two string forms give plain str.
  // Objects inside arrays or behind a type list become dictionaries, not models.
  const struct {
    const char* schema;
    bool required;
    const char* type;  // printed name of the field type
  } cases[] = {
      {R"({})", false, "Optional[str]"},
      {R"({"description": "d"})", true, "str"},
      {R"({"type": ["string", "null"]})", true, "str"},
      {R"({"type": ["string", "null"]})", false, "Optional[str]"},
      {R"({"type": ["null"]})", true, "str"},
      {R"({"type": []})", true, "str"},
      {R"({"type": ""})", true, "str"},
      {R"({"type": "array"})", true, "List[str]"},
      {R"({"type": "array", "items": {}})", true, "List[str]"},
      {R"({"type": "array", "items": {"properties": {"a": {}}}})", true, "List[str]"},
      {R"({"type": "array", "items": {"type": "array", "items": {"type": "object", "properties": {"a": {}}}}})",
       true, "List[List[Dict[str, Any]]]"},
      {R"({"properties": {"a": {}}})", true, "T_Prop"},
      {R"({"type": ["object", "null"], "properties": {"a": {}}})", true, "Dict[str, Any]"},
      {R"({"oneOf": [{"type": "string"}], "anyOf": [{"type": "integer"}]})", true, "str"},
      {R"({"oneOf": [{"type": "string"}, {"type": "integer"}]})", true, "Union[str, int]"},
      {R"({"oneOf": [{"type": "string"}, {"type": "string", "format": "email"}]})", true, "str"},
      {R"({"anyOf": [{"type": "number"}, {"type": "boolean"}, {"type": "null"}]})", true,
       "Union[float, bool, None]"},
      {R"({"type": "object"})", true, "Dict[str, Any]"},
      {R"({"type": "null"})", true, "None"},
      {R"({"type": "widget"})", true, "str"},
  };
  for (const auto& c : cases) {
    const json::value prop = J(c.schema);
    // The last argument is the name of the enclosing model. With "T" and the property "prop", a
    // nested model is called T_Prop.
    auto [type, definition] = plugin._create_field_definition(
        "prop", prop, c.required ? std::vector<std::string>{"prop"} : std::vector<std::string>{},
        "T");
    EXPECT_EQ(type->printed_name(), c.type) << c.schema;
    EXPECT_EQ(definition.required, c.required) << c.schema;
  }
  // Defaults of optional fields, and descriptions.
  auto [t5, with_default] =
      plugin._create_field_definition("n", J(R"({"type": "integer", "default": 5})"), {}, "T");
  // The required list is empty in this call, so the field is optional and keeps the schema's
  // default.
  EXPECT_EQ(with_default.default_value, json::value(5));
  auto [tn, null_default] =
      plugin._create_field_definition("n", J(R"({"type": "integer", "default": null})"), {}, "T");
  EXPECT_TRUE(null_default.default_value.is_null());
  auto [td, described] =
      plugin._create_field_definition("n", J(R"({"description": "Count."})"), {"n"}, "T");
  EXPECT_EQ(described.description, "Count.");

  // An object with empty properties is a model without fields that reduces any object to {}.
  const auto empty = plugin._create_basemodel_from_schema(
      "E", J(R"({"properties": {"o": {"type": "object", "properties": {}}}})"));
  // The undeclared x is dropped during validation, not refused.
  EXPECT_EQ(rec::DynamicRecord::validate(empty, J(R"({"o": {"x": 1}})")).dump().at("o"),
            json::object());
  // Field names keep their spelling; two conversions give two types of one name.
  const auto a =
      plugin._create_basemodel_from_schema("M", J(R"({"properties": {"User-ID": {}}})"), false);
  const auto b =
      plugin._create_basemodel_from_schema("M", J(R"({"properties": {"User-ID": {}}})"), false);
  // With false as the third argument the schema's own property is the first field; in the
  // published request model response_fields and response_filters stand ahead of it.
  EXPECT_EQ(a->fields.at(0).name, "User-ID");
  // Compares the pointers: types are not shared by name, so two tools may produce models of equal
  // name without affecting each other.
  EXPECT_NE(a, b);
  EXPECT_EQ(a->name, b->name);

  // Schemas of the wrong shape: a union without alternatives, a boolean as property schema, a list
  // for items, a string for required and a list for properties. Each must throw
  // std::invalid_argument rather than yield a partial model.
  for (const char* bad :
       {R"({"properties": {"x": {"oneOf": []}}})", R"({"properties": {"x": true}})",
        R"({"properties": {"x": {"type": "array", "items": [{}]}}})", R"({"required": "x"})",
        R"({"properties": []})"})
    EXPECT_THROW(plugin._create_basemodel_from_schema("B", J(bad)), std::invalid_argument) << bad;

  // A letter is upper case at the start or after a non-letter, and lower case otherwise. A digit
  // counts as a non-letter, so api2key gives Api2Key, while eMail gives Email.
  EXPECT_EQ(kivo::common::remote::title_case("APP__ACTION"), "App__Action");
  EXPECT_EQ(kivo::common::remote::title_case("user_id"), "User_Id");
  EXPECT_EQ(kivo::common::remote::title_case("api2key"), "Api2Key");
  EXPECT_EQ(kivo::common::remote::title_case("eMail"), "Email");
}

TEST(RemoteToolArguments, NullsRemovedAsDocumented) {
  // Null members are removed, and so are objects left empty by that, such as b and the element
  // with e. Arrays keep their null elements, because removing them would shift positions, and the
  // empty array g stays.
  EXPECT_EQ(json::value(RemoteServerPlugin::_remove_none_values(
                J(R"({"a": null, "b": {"c": null}, "d": [null, {"e": null}, {"f": 1}], "g": []})")
                    .as_object())),
            J(R"({"d": [null, {"f": 1}], "g": []})"));
  // Cleaning works from the inside out: n goes, so m is empty and goes, so the element holding m
  // goes too. The inner array with its null and the number 0 stay.
  EXPECT_EQ(json::value(RemoteServerPlugin::_remove_none_values(
                J(R"({"l": [[null], {"m": {"n": null}}, 0]})").as_object())),
            J(R"({"l": [[null], 0]})"));

  using kivo::handler::Arg;
  // Parameters and bound values are matched by position, so both lists must have the headers first
  // and the request second.
  std::vector<kivo::handler::ParamInfo> params(2);
  params[0].name = "http_headers";
  params[1].name = "request";
  // An object body becomes the arguments themselves. Another non-empty value is wrapped under the
  // parameter's name, as with "text". An unset argument, an empty object, 0 and false all give no
  // arguments.
  const struct {
    Arg request;
    const char* arguments;
  } cases[] = {
      {Arg(), "{}"},
      {Arg::of(json::value(J(R"({"k": 1})"))), R"({"k": 1})"},
      {Arg::of(json::value(json::object())), "{}"},
      {Arg::of(json::value("text")), R"({"request": "text"})"},
      {Arg::of(json::value(0)), "{}"},
      {Arg::of(json::value(false)), "{}"},
  };
  for (const auto& c : cases) {
    const Arg bound[] = {Arg(), c.request};
    EXPECT_EQ(json::value(RemoteServerPlugin::_extract_tool_arguments(params, bound)),
              J(c.arguments))
        << c.arguments;
  }
}

}  // namespace
