// The HTTP serving handler on an in-process web application.
#include <atomic>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include "kivo_server_plugins/handler/auth/api_key.h"
#include "kivo_server_plugins/handler/decorators.h"
#include "kivo_server_plugins/handler/fastapi.h"
#include "kivo_server_plugins/handler/input.h"
#include "kivo_server_plugins/handler/model.h"
#include "platform/fiber/fiber.h"
#include "platform/kivo_core/error_mapping.h"
#include "platform/kivo_core/exceptions.h"
#include "platform/kivo_core/plugin.h"

namespace {

namespace json = boost::json;
namespace rec = kivo::record;
using namespace kivo::handler;

// An empty text is refused while the body is bound, before the route's lambda runs: the body
// {"text": ""} breaks min_length(1) and answers 422 with the location ["body", "text"]. The
// inherit call brings in the fields of the base model, which the explicit bindings here do not
// repeat.
struct NoteRequest : BaseRequestModel {
  std::string text;
  static void describe(rec::Binder<NoteRequest>& b) {
    b.inherit<BaseRequestModel>().name("NoteRequest");
    b.field("text", &NoteRequest::text).min_length(1);
  }
};

// The InputFile member is what makes a route read this model from a multipart form instead of a
// JSON body. In a form each value arrives as text, so a copies part holding 3 has to come out of
// the binding as the integer 3.
struct UploadRequest : BaseRequestModel {
  InputFile file;
  std::int64_t copies = 1;
  static void describe(rec::Binder<UploadRequest>& b) {
    b.inherit<BaseRequestModel>().name("UploadRequest");
    b.field("file", &UploadRequest::file);
    b.field("copies", &UploadRequest::copies).default_value(1);
  }
};

// Mixes list and single fields to show how repeated form parts are read. The to field is neither
// optional nor given a default, so a form without it answers 422, while files, ids and subject may
// be left out.
struct MailForm : BaseRequestModel {
  std::optional<std::vector<InputFile>> files;
  std::vector<std::string> to;
  std::optional<std::vector<std::int64_t>> ids;
  std::optional<std::string> subject;
  static void describe(rec::Binder<MailForm>& b) {
    b.inherit<BaseRequestModel>().name("MailForm");
    b.field("files", &MailForm::files);
    b.field("to", &MailForm::to);
    b.field("ids", &MailForm::ids);
    b.field("subject", &MailForm::subject);
  }
};

// A plain struct with no describe function. Its type comes from the TypeTraits specialisation
// further down, and the member defaults do not show up in the schema made from it.
struct Point {
  std::int64_t x = 0;
  std::string label = "origin";
};

// The smallest plugin that can be registered: an empty service bundle, a name and a router of its
// own. The name becomes part of each route's URL, and the router has to be created here because
// the tests dereference it straight away to add routes.
class TestPlugin : public kivo_core::Plugin, public PluginRouter {
 public:
  explicit TestPlugin(std::string plugin_name) : kivo_core::Plugin(kivo_core::ServiceBundle{}) {
    name = std::move(plugin_name);
    router = std::make_shared<Router>();
  }
};

// An exception that reaches the application is turned into an answer by map_exception, which
// supplies both the status and the JSON body. Each call returns a new application, so the routes
// of one test cannot meet those of another.
std::shared_ptr<kivo::web::App> make_app() {
  auto app = std::make_shared<kivo::web::App>();
  app->set_error_handler([](std::exception_ptr error, const kivo::web::Request&) {
    auto answer = kivo_core::map_exception(error, "test");
    return kivo::web::json_response(answer.status, answer.body);
  });
  return app;
}

// Dispatches the request in process, with no socket. The stream is collected before returning, so
// a test can compare r.body with the whole text even when the route answers in chunks, as the
// stream route does with "01".
kivo::web::Response send(kivo::web::App& app, const std::string& method, const std::string& target,
                         kivo::web::Headers headers = {}, std::string body = {}) {
  kivo::web::Request request =
      kivo::web::make_request(method, target, std::move(headers), std::move(body));
  kivo::web::Response response = app.dispatch(request);
  kivo::web::collect_stream(response);
  return response;
}

json::value body_of(const kivo::web::Response& r) { return json::parse(r.body); }

// The callback accepts exactly the text "good". A request without the key header fails in the same
// way as one with a wrong key.
auto accept_good_key() {
  return std::make_shared<const auth::ApiKeyAuthenticationSchema>(
      [](std::string_view key) { return key == "good"; });
}

// The names in the list belong to the lambda's parameters by position, request first and headers
// second. The answer echoes the text and the key, so a test can see that both were bound. Each
// call makes a separate handler, so marking one route public leaves another route with the same
// code checked.
RouteHandler note_handler() {
  return make_route_handler(
      "note",
      [](const NoteRequest& request, const ExposedDefaultHeaders& headers) {
        return json::value(json::object{{"text", request.text}, {"key", headers.x_api_key}});
      },
      {"request", "headers"}, "Store a note.");
}

// No slash is added between the base and the plugin name: "/api" and "github" with "/list_issues"
// give "/apigithub/list_issues". A base that should stand as its own path segment has to end with
// a slash.
TEST(FastApiHttpHandler, EndpointPathIsPlainConcatenation) {
  struct Case {
    std::string base, plugin, path, target;
  };
  for (const Case& c :
       {Case{"/api", "github", "/list_issues", "/apigithub/list_issues"},
        Case{"/connectors/", "github", "/list_issues", "/connectors/github/list_issues"},
        Case{"/api/", "sql", "/query", "/api/sql/query"}}) {
    auto app = make_app();
    FastApiHttpHandler handler(app, c.base);
    TestPlugin plugin(c.plugin);
    plugin.router->post(c.path)(note_handler());
    // The routes are put on the router before this call, which registers what the router holds
    // under the handler's base path and the plugin's name.
    FastApiHttpHandler::initialize_plugin(&handler, plugin);
    auto r = send(*app, "POST", c.target, {}, R"({"text": "hi"})");
    EXPECT_EQ(r.status, 200) << c.target << " " << r.body;
    // The handler has no authentication schema and no key is sent, so the headers record holds an
    // empty key. A plain result is wrapped in the envelope as data, with meta null.
    EXPECT_EQ(body_of(r), json::parse(R"({"data": {"text": "hi", "key": ""}, "meta": null})"))
        << c.target;
  }
}

TEST(FastApiHttpHandler, ApiKeyCheckUnlessPublicOrNoSchema) {
  auto app = make_app();
  FastApiHttpHandler handler(app, "/api/", accept_good_key());
  TestPlugin plugin("p");
  plugin.router->post("/note")(note_handler());
  // The public mark goes on the route that post returns, so /open skips the key check while /note
  // on the same router keeps it.
  public_route(plugin.router->post("/open")(note_handler()));
  FastApiHttpHandler::initialize_plugin(&handler, plugin);
  const std::string body = R"({"text": "x"})";

  // The three spellings X-Api-Key, X-API-KEY and x-api-key all reach the check, since header names
  // are matched without regard to case.
  auto refused = send(*app, "POST", "/api/p/note", {{"X-Api-Key", "bad"}}, body);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(body_of(refused), json::parse(R"({"detail": "Invalid API key."})"));
  EXPECT_EQ(send(*app, "POST", "/api/p/note", {}, body).status, 401);
  EXPECT_EQ(send(*app, "POST", "/api/p/note", {{"X-API-KEY", "good"}}, body).status, 200);
  // A header sent twice counts with its last value.
  EXPECT_EQ(
      send(*app, "POST", "/api/p/note", {{"x-api-key", "bad"}, {"x-api-key", "good"}}, body).status,
      200);
  EXPECT_EQ(
      send(*app, "POST", "/api/p/note", {{"x-api-key", "good"}, {"x-api-key", "bad"}}, body).status,
      401);
  EXPECT_EQ(send(*app, "POST", "/api/p/open", {}, body).status, 200);

  // The same plugin is registered on a second handler that has no schema. Its /note route now
  // answers 200 without a key, which shows that the check belongs to the handler and not to the
  // router or the route.
  auto open_app = make_app();
  FastApiHttpHandler unchecked(open_app, "/api/");
  FastApiHttpHandler::initialize_plugin(&unchecked, plugin);
  EXPECT_EQ(send(*open_app, "POST", "/api/p/note", {}, body).status, 200);
}

// A caller whose user is refused hears that before what its parameters lack; a public route or
// one that takes no caller headers answers the refusal as before. Accepted parameters leave
// the user to the route.
TEST(FastApiHttpHandler, TheUserIsCheckedBeforeARefusedParameterIsAnswered) {
  auto app = make_app();
  FastApiHttpHandler handler(app, "/api/", accept_good_key());
  // Counts the calls of the user check, because a status alone cannot tell whether the check ran
  // and passed or was skipped.
  std::atomic<int> checks{0};
  // The check refuses a user by throwing and accepts by returning. A missing Authorization header
  // is refused like a wrong one, as both differ from "Bearer ok".
  handler.set_user_check([&checks](const ExposedDefaultHeaders& headers) {
    ++checks;
    if (headers.authorization != "Bearer ok") throw kivo_core::UnauthorizedException();
  });
  TestPlugin plugin("p");
  plugin.router->post("/note")(note_handler());
  public_route(plugin.router->post("/open")(note_handler()));
  // This handler takes no caller headers, so a page that is no number answers 422 even to a caller
  // whose user would be refused.
  plugin.router->get("/pages/{page}")(
      make_route_handler("page", [](std::int64_t page) { return json::value(page); }, {"page"}));
  FastApiHttpHandler::initialize_plugin(&handler, plugin);
  // The key is good in every row, so a 401 here can come only from the user check. The fifth row
  // has a bad user but valid parameters and still answers 200: the check runs only once a
  // parameter has been refused, and this route does not look at the user itself.
  const struct {
    const char* method;
    const char* target;
    const char* authorization;
    const char* body;
    int status;
  } cases[] = {
      {"POST", "/api/p/note", "Bearer bad", R"({"text": ""})", 401},
      {"POST", "/api/p/note", "", "{nope", 401},
      {"POST", "/api/p/note", "", "", 401},
      {"POST", "/api/p/note", "Bearer ok", R"({"text": ""})", 422},
      {"POST", "/api/p/note", "Bearer bad", R"({"text": "x"})", 200},
      {"POST", "/api/p/open", "Bearer bad", R"({"text": ""})", 422},
      {"GET", "/api/p/pages/many", "Bearer bad", "", 422},
  };
  for (const auto& c : cases) {
    kivo::web::Headers headers{{"X-Api-Key", "good"}};
    // An empty authorization in the table means that the header is not sent at all, rather than
    // sent with an empty value.
    if (*c.authorization != '\0') headers.emplace_back("Authorization", c.authorization);
    const auto answer = send(*app, c.method, c.target, headers, c.body);
    EXPECT_EQ(answer.status, c.status) << c.target << " " << c.body << ": " << answer.body;
  }
  // Only the first four rows run the check, three refused and one accepted. The fifth has valid
  // parameters, the sixth is public and the seventh takes no headers.
  EXPECT_EQ(checks.load(), 4);
}

TEST(FastApiHttpHandler, BindsBodyPathAndQueryWithValidationAnswers) {
  auto app = make_app();
  FastApiHttpHandler handler(app, "/api/");
  TestPlugin plugin("p");
  plugin.router->post("/note")(note_handler());
  // The path text is converted to the parameter's type: "21" becomes 21 and the answer is 42,
  // while "many" cannot be converted and answers 422.
  plugin.router->get("/pages/{page}")(make_route_handler(
      "page", [](std::int64_t page) { return json::value(page * 2); }, {"page"}));
  // item_id is found in the path pattern and tag is not, so tag is read from the query. Being
  // optional, it becomes null in the answer when the query lacks it.
  plugin.router->get("/items/{item_id}")(
      make_route_handler("item",
                         [](const std::string& item_id, const std::optional<std::string>& tag) {
                           return json::value(json::object{
                               {"id", item_id}, {"tag", tag ? json::value(*tag) : nullptr}});
                         },
                         {"item_id", "tag"}));
  FastApiHttpHandler::initialize_plugin(&handler, plugin);

  auto invalid = send(*app, "POST", "/api/p/note", {}, R"({"text": ""})");
  EXPECT_EQ(invalid.status, 422);
  EXPECT_EQ(body_of(invalid).at("detail").at(0).at("loc"), json::parse(R"(["body", "text"])"));
  // Three faults of a body are told apart: a value that breaks a rule is located by its field,
  // text that is not JSON has the type json_invalid, and no body at all has the type missing.
  auto malformed = send(*app, "POST", "/api/p/note", {}, "{nope");
  EXPECT_EQ(malformed.status, 422);
  EXPECT_EQ(body_of(malformed).at("detail").at(0).at("type"), "json_invalid");
  auto empty = send(*app, "POST", "/api/p/note");
  EXPECT_EQ(empty.status, 422);
  EXPECT_EQ(body_of(empty).at("detail").at(0).at("type"), "missing");

  // Percent escapes in the path are decoded before the handler sees the value, so a%20b arrives as
  // "a b".
  EXPECT_EQ(body_of(send(*app, "GET", "/api/p/items/a%20b?tag=t")).at("data"),
            json::parse(R"({"id": "a b", "tag": "t"})"));
  EXPECT_EQ(body_of(send(*app, "GET", "/api/p/items/7")).at("data"),
            json::parse(R"({"id": "7", "tag": null})"));
  EXPECT_EQ(body_of(send(*app, "GET", "/api/p/pages/21")).at("data"), 42);
  EXPECT_EQ(send(*app, "GET", "/api/p/pages/many").status, 422);
}

TEST(FastApiHttpHandler, FileModelsAreReadFromMultipartForms) {
  auto app = make_app();
  FastApiHttpHandler handler(app, "/api/");
  TestPlugin plugin("p");
  plugin.router->post("/upload")(
      make_route_handler("upload",
                         [](const UploadRequest& request) {
                           return json::value(json::object{{"content", request.file.read_all()},
                                                           {"copies", request.copies}});
                         },
                         {"request"}));
  FastApiHttpHandler::initialize_plugin(&handler, plugin);
  // The parts stand in another order than the model's fields, which must not matter. The line
  // break before each boundary belongs to the boundary and not to the content, so the file is read
  // as "hello" with nothing after it.
  const std::string body =
      "--XB\r\nContent-Disposition: form-data; name=\"copies\"\r\n\r\n3\r\n"
      "--XB\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\nContent-Type: "
      "text/plain\r\n\r\n"
      "hello\r\n--XB--\r\n";
  auto r = send(*app, "POST", "/api/p/upload",
                {{"Content-Type", "multipart/form-data; boundary=XB"}}, body);
  // Stops the test here on any other status, because an error answer has no data member for the
  // next line to read.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_of(r).at("data"), json::parse(R"({"content": "hello", "copies": 3})"));
}

TEST(FastApiHttpHandler, ListFieldsOfFormsAreReadFromRepeatedFields) {
  auto app = make_app();
  FastApiHttpHandler handler(app, "/api/");
  TestPlugin plugin("p");
  plugin.router->post("/mail")(make_route_handler(
      "mail",
      [](const MailForm& request) {
        json::array ids;
        // An absent list is answered as null and a present one as an array, so the test can tell
        // an unset optional from an empty list.
        if (request.ids)
          for (auto id : *request.ids) ids.push_back(id);
        return json::value(json::object{{"to", json::value_from(request.to)},
                                        {"ids", request.ids ? json::value(ids) : json::value()},
                                        {"subject", request.subject.value_or("-")},
                                        {"files", request.files ? request.files->size() : 0}});
      },
      {"request"}));
  FastApiHttpHandler::initialize_plugin(&handler, plugin);
  const auto field = [](const char* name, const char* value) {
    return std::string("--XB\r\nContent-Disposition: form-data; name=\"") + name + "\"\r\n\r\n" +
           value + "\r\n";
  };
  // The repeated fields are interleaved on purpose. Both to values are collected in the order
  // sent, ids becomes [3, 1] without being sorted, and subject, a single value, takes the last one
  // sent.
  const std::string body =
      field("to", "a@x.org") + field("subject", "one") + field("to", "b@x.org") +
      field("ids", "3") + field("ids", "1") + field("subject", "last") +
      "--XB\r\nContent-Disposition: form-data; name=\"files\"; filename=\"f\"\r\n\r\n"
      "x\r\n--XB--\r\n";
  auto r = send(*app, "POST", "/api/p/mail", {{"Content-Type", "multipart/form-data; boundary=XB"}},
                body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_of(r).at("data"), json::parse(R"({"to": ["a@x.org", "b@x.org"], "ids": [3, 1],
                                                    "subject": "last", "files": 1})"));
  // This form is well formed but has no to part, and that alone makes it a 422, since the other
  // fields are optional.
  auto missing =
      send(*app, "POST", "/api/p/mail", {{"Content-Type", "multipart/form-data; boundary=XB"}},
           field("subject", "s") + "--XB--\r\n");
  EXPECT_EQ(missing.status, 422);
}

// A form field of records (the response filters) arrives as JSON parts, each one object,
// whatever the part's content type, or as one JSON array part.
TEST(FastApiHttpHandler, StructuredFormFieldsAreJsonParts) {
  auto app = make_app();
  FastApiHttpHandler handler(app, "/api/");
  TestPlugin plugin("p");
  // The lambda ignores its request and returns all three items. Whatever is gone from the answer
  // was removed after the handler ran, by the filters that the request carried.
  plugin.router->post("/mail")(make_route_handler(
      "mail",
      [](const MailForm&) {
        return json::value(
            json::parse(R"([{"status": "open"}, {"status": "closed"}, {"status": "done"}])"));
      },
      {"request"}));
  FastApiHttpHandler::initialize_plugin(&handler, plugin);
  // A null type leaves out the Content-Type line altogether, which is a different case from
  // sending text/plain.
  const auto part = [](const std::string& value, const char* type) {
    std::string p = "--XB\r\nContent-Disposition: form-data; name=\"response_filters\"\r\n";
    if (type) p += std::string("Content-Type: ") + type + "\r\n";
    return p + "\r\n" + value + "\r\n";
  };
  const auto json_file = [](const std::string& value) {
    return "--XB\r\nContent-Disposition: form-data; name=\"response_filters\"; "
           "filename=\"blob\"\r\n"
           "Content-Type: application/json\r\n\r\n" +
           value + "\r\n";
  };
  // Keeps the items whose status is one of the values, so of open, closed and done this filter
  // leaves open and done. Together with the next one, which keeps closed and done, only done
  // passes both.
  const std::string open_done =
      R"({"type": "string_list", "field_name": "status", "values": ["open", "done"]})";
  const std::string closed_done =
      R"({"type": "string_list", "field_name": "status", "values": ["closed", "done"]})";
  const struct {
    const char* name;
    std::string parts;
    int status;
    const char* statuses;  // what is left of the answer, or the refused item's location
  } cases[] = {
      {"one plain part", part(open_done, nullptr), 200, R"(["open", "done"])"},
      {"one text/plain part", part(open_done, "text/plain"), 200, R"(["open", "done"])"},
      {"one application/json part", part(open_done, "application/json"), 200,
       R"(["open", "done"])"},
      {"repeated parts", part(open_done, "text/plain") + part(closed_done, "application/json"), 200,
       R"(["done"])"},
      {"one array part", part("[" + open_done + ", " + closed_done + "]", "application/json"), 200,
       R"(["done"])"},
      {"a JSON part with a file name", part(open_done, nullptr) + json_file(closed_done), 200,
       R"(["done"])"},
      {"a part that is no JSON", part(open_done, nullptr) + part("status=open", nullptr), 422,
       R"(["body", "response_filters", 1])"},
      {"a part that is no object", part("5", "application/json"), 422,
       R"(["body", "response_filters", 0])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The to part is sent in each case because the model requires it; without it every case would
    // answer 422 for a reason unrelated to the filters.
    auto r =
        send(*app, "POST", "/api/p/mail", {{"Content-Type", "multipart/form-data; boundary=XB"}},
             "--XB\r\nContent-Disposition: form-data; name=\"to\"\r\n\r\na@x.org\r\n" + c.parts +
                 "--XB--\r\n");
    ASSERT_EQ(r.status, c.status) << r.body;
    const json::value answer = body_of(r);
    if (c.status == 200) {
      json::array left;
      for (const auto& item : answer.at("data").as_array()) left.push_back(item.at("status"));
      EXPECT_EQ(json::value(left), json::parse(c.statuses));
    } else {
      const json::array& loc = answer.at("detail").at(0).at("loc").as_array();
      // Only the first three steps of the location are compared: the body, the field and the index
      // of the refused item. The index counts the parts of this field from zero, so a bad second
      // part is 1.
      EXPECT_EQ(json::array(loc.begin(), loc.begin() + 3), json::parse(c.statuses));
    }
  }
}

TEST(FastApiHttpHandler, InputFileDetection) {
  const rec::Type file = InputFile::record_type();
  struct Case {
    const char* name;
    rec::Type type;
    bool expected;
  };
  // Detection looks through an optional, a list, an optional list and the members of a union. It
  // does not find a file inside a list of optionals or a mapping, so a model with such a field is
  // not taken for a file form on its account.
  for (const Case& c :
       {Case{"file", file, true}, Case{"list of files", rec::type::list(file), true},
        Case{"optional file", rec::type::optional(file), true},
        Case{"optional list", rec::type::optional(rec::type::list(file)), true},
        Case{"union", rec::type::union_of({rec::type::text(), file}), true},
        Case{"list of optional", rec::type::list(rec::type::optional(file)), false},
        Case{"mapping", rec::type::mapping(file), false}, Case{"text", rec::type::text(), false}}) {
    EXPECT_EQ(_is_contain_input_file(c.type), c.expected) << c.name;
  }
}

TEST(FastApiHttpHandler, ResponsesAndAfterAnswerTasks) {
  auto app = make_app();
  FastApiHttpHandler handler(app, "/api/");
  TestPlugin plugin("p");
  // Atomic because the task that writes these values runs in a fiber, apart from the code that
  // reads them.
  std::atomic<int> runs{0};
  std::atomic<bool> ran_in_fiber{false};
  // The task holds references to the two locals above, so it has to finish before the test
  // returns. The drain call further down sees to that.
  plugin.router->post("/later")(make_route_handler("later",
                                                   [&](BackgroundTasks tasks) {
                                                     tasks.add_task([&] {
                                                       ++runs;
                                                       ran_in_fiber = kivo::fiber::in_fiber();
                                                     });
                                                     return json::value("ok");
                                                   },
                                                   {"background_tasks"}));
  plugin.router->get("/go")(make_route_handler(
      "go", [] { return std::make_shared<RedirectResponse>("https://example.invalid/x", 307); }));
  // The counter is shared with the chunk function because that function is still called after the
  // handler has returned. It gives "0", then "1", and at 2 returns nullopt, which ends the stream,
  // so the collected body is "01".
  plugin.router->get("/stream")(make_route_handler("stream", [] {
    auto chunks = std::make_shared<int>(0);
    return std::make_shared<StreamingResponse>(
        [chunks]() -> std::optional<std::string> {
          if (*chunks == 2) return std::nullopt;
          return std::to_string((*chunks)++);
        },
        "text/plain");
  }));
  // The content of a JsonResponse is still wrapped in the data and meta envelope, while its own
  // status, 410, is kept.
  plugin.router->get("/gone")(make_route_handler("gone", [] {
    return std::make_shared<JsonResponse>(json::object{{"why", "gone"}}, 410);
  }));
  FastApiHttpHandler::initialize_plugin(&handler, plugin);

  EXPECT_EQ(body_of(send(*app, "POST", "/api/p/later")).at("data"), "ok");
  // Waits for the tasks that answers have left behind. Without it the count below could still be 0
  // when it is read.
  handler.drain_background_tasks();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(ran_in_fiber.load());

  auto go = send(*app, "GET", "/api/p/go");
  EXPECT_EQ(go.status, 307);
  EXPECT_EQ(go.header("location"), "https://example.invalid/x");
  auto stream = send(*app, "GET", "/api/p/stream");
  EXPECT_EQ(stream.body, "01");
  EXPECT_EQ(stream.header("content-type"), "text/plain");
  auto gone = send(*app, "GET", "/api/p/gone");
  EXPECT_EQ(gone.status, 410);
  EXPECT_EQ(body_of(gone), json::parse(R"({"data": {"why": "gone"}, "meta": null})"));
}

}  // namespace

// A specialisation has to stand in a namespace that encloses the template, so the unnamed
// namespace is closed before it and opened again after it. It also has to come before the first
// use of type_of<Point>().
template <>
struct kivo::handler::TypeTraits<Point> {
  static TypeRef get() {
    return plain_record_type("Point", [] {
      return std::vector<PlainField>{{"x", type_of<std::int64_t>()},
                                     {"label", type_of<std::string>()}};
    });
  }
};

namespace {

// Both fields are listed as required although Point gives them defaults, because a PlainField here
// carries just a name and a type. A bare integer gives a schema without a title, and a parameter
// with nothing set gives no constraints.
TEST(FastApiSchemaExtractor, PlainRecordFieldsAreAllRequired) {
  FastApiSchemaExtractor extractor;
  json::object schema = extractor.get_type_schema(type_of<Point>());
  EXPECT_EQ(schema.at("title"), "Point");
  EXPECT_EQ(schema.at("required"), json::parse(R"(["x", "label"])"));
  EXPECT_EQ(extractor.get_type_schema(type_of<std::int64_t>()),
            json::parse(R"({"type": "integer"})"));
  EXPECT_TRUE(extractor.get_param_constraints(ParamInfo{}).empty());
}

}  // namespace
