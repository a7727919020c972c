// The API description the HTTP serving handler publishes, and the pages that serve it.
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/handler/api_pages.h"
#include "kivo_server_plugins/handler/auth/api_key.h"
#include "kivo_server_plugins/handler/decorators.h"
#include "kivo_server_plugins/handler/fastapi.h"
#include "kivo_server_plugins/handler/input.h"
#include "kivo_server_plugins/handler/model.h"
#include "platform/kivo_core/plugin.h"
#include "platform/record/schema.h"

namespace {

namespace json = boost::json;
namespace rec = kivo::record;
using namespace kivo::handler;

// The innermost record of the nesting. It is reached both from a request, as an optional field,
// and from a result through Repo, so its schema has to be found by reference in both places.
struct Owner : rec::Model {
  std::string login;
  static void describe(rec::Binder<Owner>& b) {
    b.name("Owner");
    b.field("login", &Owner::login);
  }
};

// Holds another record as a field, so describing it has to produce a second component and a
// reference to it.
struct Repo : rec::Model {
  std::string name;
  Owner owner;
  static void describe(rec::Binder<Repo>& b) {
    b.name("Repo");
    b.field("name", &Repo::name);
    b.field("owner", &Repo::owner);
  }
};

// Stands as the second half of a pair result, which the envelope documents as meta and not as part
// of data.
struct Page : rec::Model {
  std::int64_t total = 0;
  static void describe(rec::Binder<Page>& b) {
    b.name("Page");
    b.field("total", &Page::total);
  }
};

// Covers both kinds of field in a JSON body: a text with a length rule and an optional nested
// record that must end up as a reference to a component.
struct SearchRequest : BaseRequestModel {
  std::string query;
  std::optional<Owner> owner;
  static void describe(rec::Binder<SearchRequest>& b) {
    b.inherit<BaseRequestModel>().name("SearchRequest");
    b.field("query", &SearchRequest::query).min_length(1);
    b.field("owner", &SearchRequest::owner);
  }
};

// The list of files makes the body a multipart form although it is optional. The response_filters
// field comes from the base model and is the one field here that holds records.
struct AttachRequest : BaseRequestModel {
  std::optional<std::vector<InputFile>> files;
  std::string note;
  static void describe(rec::Binder<AttachRequest>& b) {
    b.inherit<BaseRequestModel>().name("AttachRequest");
    b.field("files", &AttachRequest::files);
    b.field("note", &AttachRequest::note).default_value("");
  }
};

// Two different records of the same name, as two plugins may declare them.
struct ItemA : rec::Model {
  std::string a;
  static void describe(rec::Binder<ItemA>& b) {
    b.name("Item");
    b.field("a", &ItemA::a);
  }
};
// Shares the name Item with ItemA but has another field of another type, so the two need separate
// components. Inside describe the parameter b hides the member b, which is therefore named in full
// as &ItemB::b.
struct ItemB : rec::Model {
  std::int64_t b = 0;
  static void describe(rec::Binder<ItemB>& b) {
    b.name("Item");
    b.field("b", &ItemB::b);
  }
};

// Holds the record whose component has to be renamed, so the reference inside this one must follow
// the new name too.
struct BoxB : rec::Model {
  ItemB item;
  static void describe(rec::Binder<BoxB>& b) {
    b.name("Box");
    b.field("item", &BoxB::item);
  }
};

// A type whose only field is of the same type, so it cannot be written out as a finished response
// model. It takes its description from the specialisation below.
struct Loop {};

// A plugin with a name and a text and nothing else. The text becomes the description of the
// plugin's tag in the document, and an empty text leaves the description out.
class DocPlugin : public kivo_core::Plugin, public PluginRouter {
 public:
  DocPlugin(std::string plugin_name, std::string text)
      : kivo_core::Plugin(kivo_core::ServiceBundle{}) {
    name = std::move(plugin_name);
    description = std::move(text);
    router = std::make_shared<Router>();
  }
};

}  // namespace

// Stands outside the unnamed namespace, as a specialisation has to be in a namespace enclosing the
// template. The fields are given as a function because the list names Loop itself: building it
// while get() is still running would call get() again without end.
template <>
struct kivo::handler::TypeTraits<Loop> {
  static TypeRef get() {
    return plain_record_type("Loop", [] {
      return std::vector<PlainField>{{"next", type_of<Loop>()}};
    });
  }
};

namespace {

// Follows a reference to its schema. The result points into doc, so the caller has to keep the
// document in a local variable as long as the reference is used. A wrong prefix is recorded as a
// failure, and a name that is not in the document throws from at().
const json::object& component(const json::object& doc, std::string_view ref) {
  const std::string prefix = "#/components/schemas/";
  EXPECT_EQ(ref.substr(0, prefix.size()), prefix) << ref;
  return doc.at("components").at("schemas").at(ref.substr(prefix.size())).as_object();
}

// The method is the lower-case key that the document uses, such as "post". Like component(), this
// returns a reference into doc.
const json::object& operation(const json::object& doc, const std::string& path,
                              const std::string& method) {
  return doc.at("paths").at(path).at(method).as_object();
}

// Reads the reference of the JSON answer with status 200. It suits only routes documented that
// way; a redirect or a download has no such entry, and at() would throw.
std::string ok_ref(const json::object& op) {
  return std::string(op.at("responses")
                         .at("200")
                         .at("content")
                         .at("application/json")
                         .at("schema")
                         .at("$ref")
                         .as_string());
}

// Two plugins with typed and untyped routes, on a handler that checks keys.
struct Served {
  // Has to stay declared before handler, since members are initialised in the order of their
  // declaration and the handler's initialiser reads app.
  std::shared_ptr<kivo::web::App> app = std::make_shared<kivo::web::App>();
  FastApiHttpHandler handler{app, "/api/",
                             std::make_shared<const auth::ApiKeyAuthenticationSchema>(
                                 [](std::string_view key) { return key == "good"; })};
  DocPlugin repos{"git_hub", "Repositories and their owners."};
  DocPlugin files{"files", ""};

  Served() {
    // The first half of the pair is documented as data, a list of Repo, and the second as meta.
    // The lambdas in this fixture are there for their types; the tests read the description and do
    // not call these routes.
    repos.router->post("/search")(make_route_handler(
        "search",
        [](const SearchRequest&, const ExposedDefaultHeaders&) {
          return std::make_pair(std::vector<Repo>{}, Page{});
        },
        {"request", "headers"}, "Search repositories."));
    // name occurs in the path pattern and so is a path parameter. depth does not, which makes it a
    // query parameter, and its default of 1 makes it optional.
    repos.router->get("/repos/{name}")(
        make_route_handler("get_repo", [](const std::string&, std::int64_t) { return Repo{}; },
                           {"name", Param("depth", 1)}));
    // A tuple of three is not split like a pair: all three values together are the data, and meta
    // may be anything.
    exclude_from_mcp(public_route(repos.router->get("/status")(
        make_route_handler("status", [] { return std::make_tuple(1, std::string("up"), true); }))));
    // The lambda returns a HandlerResult, which says nothing about the type of its content, so the
    // result type is set by hand to the type that cannot be described.
    auto loop = make_route_handler("loop", [] { return HandlerResult(); });
    loop->set_result_type(type_of<Loop>());
    repos.router->get("/loop")(loop);
    repos.router->get("/item")(make_route_handler("item", [] { return ItemA{}; }));
    files.router->post("/attach")(make_route_handler(
        "attach", [](const AttachRequest&) { return HandlerResult(); }, {"request"}));
    // Uses the handler name item a second time, and a second record named Item. The two routes
    // after it return or hold the same ItemB, so one component has to serve all three.
    files.router->get("/item")(make_route_handler("item", [] { return ItemB{}; }));
    files.router->get("/item_again")(make_route_handler("item_again", [] { return ItemB{}; }));
    files.router->get("/box")(make_route_handler("box", [] { return BoxB{}; }));
    files.router->get("/go")(make_route_handler(
        "go", [] { return std::make_shared<RedirectResponse>("https://example.invalid/", 302); }));
    files.router->get("/download")(make_route_handler("download", [] {
      return std::make_shared<StreamingResponse>([]() -> std::optional<std::string> { return {}; });
    }));
    // The order decides the names: git_hub is registered first and keeps the operation id item,
    // and the same name in files then becomes files_item.
    FastApiHttpHandler::initialize_plugin(&handler, repos);
    FastApiHttpHandler::initialize_plugin(&handler, files);
  }
  // Returns a copy, so a document taken earlier stays as it was when routes are registered later.
  // That is what lets a test compare before and after.
  json::object doc() const { return *handler.api_description()->document(); }
};

TEST(ApiDescription, TagsAreTitleCasedPluginNames) {
  // Each run of letters starts with a capital and goes on in lower case, and any other character
  // ends the run: "a1b" gives "A1B" and "/GITHUB/" gives "Github". Slashes at the ends are
  // dropped, so "///" leaves an empty tag.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"github", "Github"},
      {"google_drive", "Google_Drive"},
      {"github_copilot_analytics", "Github_Copilot_Analytics"},
      {"/GITHUB/", "Github"},
      {"a1b", "A1B"},
      {"", ""},
      {"///", ""}};
  for (const auto& [prefix, tag] : cases) EXPECT_EQ(api_tag(prefix), tag) << prefix;
}

TEST(ApiDescription, OperationsCarryTagsSecurityParametersAndBodies) {
  Served s;
  json::object doc = s.doc();
  EXPECT_EQ(doc.at("openapi"), "3.1.0");
  // The tags stand in the order in which the plugins were registered. The files plugin has an
  // empty text, so its entry has no description member at all.
  EXPECT_EQ(doc.at("tags"),
            json::parse(R"([{"name": "Git_Hub", "description": "Repositories and their owners."},
                                            {"name": "Files"}])"));

  const json::object& search = operation(doc, "/api/git_hub/search", "post");
  EXPECT_EQ(search.at("tags"), json::parse(R"(["Git_Hub"])"));
  EXPECT_EQ(search.at("description"), "Search repositories.");
  EXPECT_EQ(search.at("operationId"), "search");
  EXPECT_TRUE(search.at("responses").as_object().contains("401"));
  // Both schemes stand in one object, which in OpenAPI means that a caller needs them together;
  // two separate objects would mean that either is enough.
  EXPECT_EQ(search.at("security").at(0), json::parse(R"({"ApiKeyHeader": [], "BearerToken": []})"));
  // The headers record brings the optional integration header.
  EXPECT_EQ(search.at("parameters").at(0).at("name"), "x-kivo-integration");
  EXPECT_EQ(search.at("parameters").at(0).at("required"), false);
  // The body is the record's own export, with its nested records as components.
  const json::value& body =
      search.at("requestBody").at("content").at("application/json").at("schema");
  // The expected schema is made from the record's own export. The export keeps nested records
  // under $defs, while the document keeps them among its components, so $defs is dropped and the
  // references are rewritten before comparing.
  json::object exported = rec::json_schema(*rec::record_type<SearchRequest>());
  exported.erase("$defs");
  std::string text = json::serialize(exported);
  // Replaces the 8 characters of "#/$defs/" at each place. The loop ends because the new text does
  // not contain the old one, so each round leaves one place fewer.
  for (std::size_t at; (at = text.find("#/$defs/")) != std::string::npos;)
    text.replace(at, 8, "#/components/schemas/");
  EXPECT_EQ(json::value(component(doc, body.at("$ref").as_string())), json::parse(text));

  // A pair result documents data and meta; the data's nested record is referenced.
  const json::object& envelope = component(doc, ok_ref(search));
  // Both members are required even though meta may be null in an answer, because the envelope is
  // sent with both of them.
  EXPECT_EQ(envelope.at("required"), json::parse(R"(["data", "meta"])"));
  EXPECT_EQ(component(doc, envelope.at("properties").at("meta").at("$ref").as_string()).at("title"),
            "Page");
  const json::object& repo =
      component(doc, envelope.at("properties").at("data").at("items").at("$ref").as_string());
  EXPECT_EQ(component(doc, repo.at("properties").at("owner").at("$ref").as_string()).at("title"),
            "Owner");

  const json::object& get_repo = operation(doc, "/api/git_hub/repos/{name}", "get");
  // Compares the whole list, so a parameter too many fails as well. The path parameter is required
  // and has no default; the query parameter carries its default inside the schema.
  EXPECT_EQ(get_repo.at("parameters"),
            json::parse(
                R"([{"name": "name", "in": "path", "required": true, "schema": {"type": "string"}},
                            {"name": "depth", "in": "query", "required": false,
                             "schema": {"type": "integer", "default": 1}}])"));
  EXPECT_TRUE(get_repo.at("responses").as_object().contains("422"));

  // A public route excluded from MCP is documented, with no security requirement; any meta for a
  // triple.
  const json::object& status = operation(doc, "/api/git_hub/status", "get");
  // An empty list differs from a missing member: in OpenAPI it says that this operation needs no
  // credentials, whatever the document requires elsewhere.
  EXPECT_EQ(status.at("security"), json::array());
  EXPECT_FALSE(status.at("responses").as_object().contains("401"));
  const json::object& triple = component(doc, ok_ref(status));
  EXPECT_EQ(triple.at("properties").at("data").at("prefixItems").as_array().size(), 3u);
  // An empty schema accepts any value, which is how a meta of no known type is written.
  EXPECT_EQ(triple.at("properties").at("meta"), json::object());

  // A file model is a multipart form whose file field is binary; no result type: the envelope of
  // any data.
  const json::object& attach = operation(doc, "/api/files/attach", "post");
  const json::value& form =
      attach.at("requestBody").at("content").at("multipart/form-data").at("schema");
  // The field is optional, so its schema is a choice and the list of files is the first
  // alternative. Each file is a string of binary format, as a file travels in a form part and not
  // as JSON.
  EXPECT_EQ(
      component(doc, form.at("$ref").as_string()).at("properties").at("files").at("anyOf").at(0),
      json::parse(R"({"type": "array", "items": {"type": "string", "format": "binary"}})"));
  EXPECT_EQ(ok_ref(attach), "#/components/schemas/ApiResponse_Any");

  EXPECT_EQ(operation(doc, "/api/files/go", "get")
                .at("responses")
                .at("302")
                .at("headers")
                .at("Location")
                .at("schema"),
            json::parse(R"({"type": "string"})"));
  // A streamed answer says nothing of its content type until it is made, so the document gives the
  // wildcard type instead of the JSON envelope.
  EXPECT_TRUE(operation(doc, "/api/files/download", "get")
                  .at("responses")
                  .at("200")
                  .at("content")
                  .as_object()
                  .contains("*/*"));
}

TEST(ApiDescription, SummaryIsTheFirstSentenceOfTheDocumentation) {
  // A sentence ends at a stop followed by white space or the end of the text. The point in 2.5,
  // the abbreviation e.g. and stops inside brackets do not end it. Line breaks and indents are
  // folded into single spaces, a text without an end is taken whole, and a blank text falls back
  // to the handler's name with its underscores turned into spaces.
  const struct {
    const char* doc;
    const char* name;
    const char* summary;
  } cases[] = {
      {"Search repositories.", "search", "Search repositories."},
      {"Get a file. Then more.", "get_file", "Get a file."},
      {"\n    Get the file\n    of a user.\n\n    Args:\n      id: its id.", "x",
       "Get the file of a user."},
      {"List the files (e.g. PDFs. Or more) of a folder", "x",
       "List the files (e.g. PDFs. Or more) of a folder"},
      {"Use e.g. a key. Then", "x", "Use e.g. a key."},
      {"Version 2.5 is used!\nMore.", "x", "Version 2.5 is used!"},
      {"", "get_user_info", "get user info"},
      {"  \n ", "_handle_get", "handle get"},
  };
  for (const auto& c : cases) EXPECT_EQ(operation_summary(c.doc, c.name), c.summary) << c.doc;
}

// Errors as the server answers them: a 422 detail is a text or the list, outside statuses are
// passed on, a busy server answers 503; 501 only where a route may be unsupported.
TEST(ApiDescription, ErrorAnswersServersAndFormEncodings) {
  Served s;
  // Made without documentation, so that its summary has to come from the handler's name.
  auto maybe = make_route_handler("maybe", [](const SearchRequest&) { return 1; }, {"request"});
  // The mark has to be set before the router is registered again below, since the description is
  // made from what the route declares at that time.
  DeclaredRoute(maybe).may_be_unsupported();
  s.files.router->post("/maybe")(maybe);
  // The fixture has already registered this router, so the new route reaches the document through
  // a second registration under the same name.
  s.handler.handle_routing("files", s.files.router);
  s.handler.api_description()->set_server("https://kivo.example.com/");
  json::object doc = s.doc();
  // The slash at the end of the address is dropped. The paths begin with one, so keeping it would
  // give a double slash where the two are joined.
  EXPECT_EQ(doc.at("servers"), json::parse(R"([{"url": "https://kivo.example.com"}])"));

  const json::object& search = operation(doc, "/api/git_hub/search", "post");
  EXPECT_EQ(search.at("summary"), "Search repositories.");
  const json::object& responses = search.at("responses").as_object();
  EXPECT_EQ(responses.at("422").at("content").at("application/json").at("schema"),
            json::parse(R"({"oneOf": [{"$ref": "#/components/schemas/HTTPValidationError"},
                                      {"$ref": "#/components/schemas/HTTPError"}]})"));
  // 4XX and 5XX are ranges in OpenAPI and cover the statuses that are not listed one by one, such
  // as those passed on from outside.
  for (const char* status : {"400", "404", "4XX", "503", "5XX"})
    EXPECT_EQ(responses.at(status).at("content").at("application/json").at("schema"),
              json::parse(R"({"$ref": "#/components/schemas/HTTPError"})"))
        << status;
  EXPECT_FALSE(responses.contains("501"));
  EXPECT_TRUE(
      operation(doc, "/api/files/maybe", "post").at("responses").as_object().contains("501"));
  EXPECT_EQ(operation(doc, "/api/files/maybe", "post").at("summary"), "maybe");

  // Records in a form travel as JSON parts, which the encoding says; files and texts do not.
  EXPECT_EQ(operation(doc, "/api/files/attach", "post")
                .at("requestBody")
                .at("content")
                .at("multipart/form-data")
                .at("encoding"),
            json::parse(R"({"response_filters": {"contentType": "application/json"}})"));
}

TEST(ApiDescription, NamesAreUniqueAcrossPlugins) {
  Served s;
  json::object doc = s.doc();
  // Same handler name in two plugins; different records of one name; one record used twice.
  EXPECT_EQ(operation(doc, "/api/git_hub/item", "get").at("operationId"), "item");
  EXPECT_EQ(operation(doc, "/api/files/item", "get").at("operationId"), "files_item");
  // Goes from a path to its envelope and on to the reference of the data schema. It returns the
  // reference as text, so names can be compared without looking at what they point to.
  auto data_of = [&](const std::string& path) {
    const json::object& envelope = component(doc, ok_ref(operation(doc, path, "get")));
    return std::string(envelope.at("properties").at("data").at("$ref").as_string());
  };
  const std::string a = data_of("/api/git_hub/item"), b = data_of("/api/files/item");
  // Only the difference of the two names is checked, not how the new one is formed. What each
  // component holds is checked through its field: a for ItemA and b for ItemB.
  EXPECT_NE(a, b);
  EXPECT_TRUE(component(doc, a).at("properties").as_object().contains("a"));
  EXPECT_TRUE(component(doc, b).at("properties").as_object().contains("b"));
  // The same record returned by a second route must lead to the same component, so it is not
  // copied under another new name.
  EXPECT_EQ(data_of("/api/files/item_again"), b);
  // A renamed record is referenced by its new name from the records that hold it.
  EXPECT_EQ(
      component(doc, data_of("/api/files/box")).at("properties").at("item").at("$ref").as_string(),
      b);
}

TEST(ApiDescription, UndescribableResultDisablesTheModelOnly) {
  Served s;
  json::object doc = s.doc();
  // An answer of no known type is still the envelope, its data any value; so is an untyped one.
  for (const char* path : {"/api/git_hub/loop", "/api/files/attach"}) {
    const json::object& op =
        operation(doc, path, path == std::string("/api/files/attach") ? "post" : "get");
    const json::object& envelope = component(doc, ok_ref(op));
    EXPECT_EQ(envelope.at("required"), json::parse(R"(["data", "meta"])")) << path;
    EXPECT_EQ(envelope.at("properties").at("data"), json::object()) << path;
  }
  // No model can be built from a type that contains itself. The nullopt leads to the general
  // envelope seen in the loop above, and the other routes of the document are not affected.
  EXPECT_EQ(s.handler._create_response_model(type_of<Loop>()), std::nullopt);
}

TEST(ApiDescription, ListsAlwaysSayWhatTheyHold) {
  Served s;
  // One handler returns a JSON array and the other a vector of any JSON values. Neither type says
  // what the items are, and both have to give an empty items schema instead of leaving items out.
  s.files.router->get("/untyped")(make_route_handler("untyped", [] { return json::array(); }));
  s.files.router->get("/anything")(
      make_route_handler("anything", [] { return std::vector<json::value>{}; }));
  s.handler.handle_routing("files", s.files.router);
  json::object doc = s.doc();
  for (const char* path : {"/api/files/untyped", "/api/files/anything"}) {
    const json::object& envelope = component(doc, ok_ref(operation(doc, path, "get")));
    EXPECT_EQ(envelope.at("properties").at("data"),
              json::parse(R"({"type": "array", "items": {}})"))
        << path;
  }
}

TEST(ApiDescription, RegisteringAgainReplacesAndRefreshesTheDocument) {
  Served s;
  // Counts paths, not operations. Registering the same router again must leave this number as it
  // is, and adding /late must raise it by exactly one.
  const std::size_t before = s.doc().at("paths").as_object().size();
  s.handler.handle_routing("files", s.files.router);
  EXPECT_EQ(s.doc().at("paths").as_object().size(), before);
  s.files.router->get("/late")(make_route_handler("late", [] { return 1; }));
  s.handler.handle_routing("files", s.files.router);
  json::object doc = s.doc();
  EXPECT_EQ(doc.at("paths").as_object().size(), before + 1);
  // The new operation has the plugin's tag like the older ones, so a late registration is
  // documented no differently from the first.
  EXPECT_EQ(operation(doc, "/api/files/late", "get").at("tags"), json::parse(R"(["Files"])"));
}

TEST(ApiPages, ServedWithoutKeyAndNegotiated) {
  Served s;
  // The documentation of this route contains a closing script tag. It becomes part of the document
  // embedded in the /docs page, where it would end the script element if it were written out as it
  // stands.
  s.repos.router->get("/odd")(make_route_handler(
      "odd", [] { return 1; }, {}, "</script><b>x</b>"));
  s.handler.handle_routing("git_hub", s.repos.router);
  // The last member lists the settings a plugin lacks. git_hub leaves it out and is shown as
  // configured; sand names two and is shown as disabled. sand has no routes on this application,
  // so its entry comes from the summary alone.
  ServerSummary summary{
      "kivo",
      "1.2.3",
      {{"git_hub", "<Repos>", "0.1", "/api/git_hub", "/git_hub/mcp"},
       {"sand", "Sandbox", "0.2", "/api/sand", "/sand/mcp", {"SAND_KEY", "SAND_HOST"}}}};
  publish_api_pages(*s.app, s.handler.api_description(), summary);
  // Sends no key although the handler checks keys, so a status of 200 also shows that the pages
  // lie outside that check.
  auto get = [&](const std::string& target, kivo::web::Headers headers = {}) {
    auto request = kivo::web::make_request("GET", target, std::move(headers));
    auto r = s.app->dispatch(request);
    kivo::web::collect_stream(r);
    return r;
  };
  auto openapi = get("/openapi.json");
  EXPECT_EQ(openapi.status, 200);
  EXPECT_EQ(json::parse(openapi.body), json::value(s.doc()));

  // The document is embedded whole; no text of it can end the script early.
  auto docs = get("/docs");
  EXPECT_EQ(docs.status, 200);
  EXPECT_EQ(docs.body.find("</script><b>"), std::string::npos);
  const std::string open = "id=\"api-document\">";
  const std::size_t start = docs.body.find(open) + open.size();
  // Takes the text up to the first closing tag after the marker. A closing tag inside the document
  // would cut the JSON short, and the parse below would fail.
  const std::size_t end = docs.body.find("</script>", start);
  EXPECT_EQ(json::parse(docs.body.substr(start, end - start)), json::value(s.doc()));

  auto as_json = get("/", {{"Accept", "application/json"}});
  EXPECT_EQ(json::parse(as_json.body), json::parse(R"({"name": "kivo", "version": "1.2.3",
                            "plugins": [{"name": "git_hub", "version": "0.1", "description": "<Repos>",
                                         "http_prefix": "/api/git_hub", "mcp": "/git_hub/mcp",
                                         "configured": true, "missing_settings": []},
                                        {"name": "sand", "version": "0.2", "description": "Sandbox",
                                         "http_prefix": "/api/sand", "mcp": "/sand/mcp",
                                         "configured": false, "missing_settings": ["SAND_KEY", "SAND_HOST"]}],
                            "docs": "/docs", "openapi": "/openapi.json"})"));
  // The HTML page is given to a caller that ranks it above JSON, to one that takes anything and to
  // one with an empty Accept header. In the first value JSON has weight 0.9 against 1 for HTML.
  for (const char* accept : {"text/html,application/xhtml+xml,application/json;q=0.9", "*/*", ""}) {
    auto html = get("/", {{"Accept", accept}});
    EXPECT_EQ(html.header("content-type"), "text/html; charset=utf-8") << accept;
    // The description "<Repos>" is escaped in the HTML page, while the JSON answer above carries
    // it unchanged.
    EXPECT_NE(html.body.find("&lt;Repos&gt;"), std::string::npos);
    EXPECT_NE(html.body.find("href=\"/docs\""), std::string::npos);
    EXPECT_NE(html.body.find(">configured<"), std::string::npos);
    EXPECT_NE(html.body.find(">disabled: SAND_KEY, SAND_HOST are not set<"), std::string::npos);
  }
}

// Every caller gets the same text of a version of each document: one buffer, no copy per
// answer; a change to the description makes the next version.
TEST(ApiPages, EachVersionOfTheDocumentsIsOneSharedText) {
  Served s;
  s.handler.handle_routing("git_hub", s.repos.router);
  publish_api_pages(*s.app, s.handler.api_description(), ServerSummary{"kivo", "1", {}});
  // Returns the shared pointer to the text and not the text itself, so the comparisons below are
  // of addresses. An equal text in a second buffer would fail them.
  auto shared = [&](const char* target) {
    auto request = kivo::web::make_request("GET", target);
    return s.app->dispatch(request).shared_body;
  };
  for (const char* target : {"/openapi.json", "/docs"}) {
    auto first = shared(target);
    ASSERT_TRUE(first) << target;
    EXPECT_EQ(shared(target), first) << target;
    // Each round needs a path that is not yet registered, or the description would not change:
    // /openapi.json adds late_a and /docs adds late_b.
    const std::string late = target[1] == 'o' ? "late_a" : "late_b";
    s.repos.router->get("/" + late)(make_route_handler(late, [] { return 1; }));
    s.handler.handle_routing("git_hub", s.repos.router);
    auto changed = shared(target);
    ASSERT_TRUE(changed) << target;
    // The variable first still holds the old buffer here, so its memory cannot be used again for
    // the new one, and different addresses do mean different buffers.
    EXPECT_NE(changed, first) << target;
    EXPECT_NE(changed->find("/" + late), std::string::npos) << target;
    // The new version is shared in its turn: asking again gives the same buffer and does not build
    // the text a second time.
    EXPECT_EQ(shared(target), changed) << target;
  }
}

}  // namespace
