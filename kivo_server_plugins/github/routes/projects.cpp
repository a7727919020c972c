/*
 * Answers six routes on GitHub Projects V2: listing, adding, reading and updating items, and
 * listing projects and their fields. Each handler builds the auth scheme from the request headers,
 * fills in defaults for absent options, calls a helper and shapes what comes back. Metadata
 * travels in two ways: list_project_items sets it beside the data, while list_project_fields puts
 * it inside. The answer records near the top serve the declared result types; the handlers pass on
 * the helpers' results without filling them.
 */
#include "kivo_server_plugins/github/routes/projects.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "kivo_server_plugins/auth/scheme.h"
#include "kivo_server_plugins/github/entities/project.h"
#include "kivo_server_plugins/github/helper/projects.h"
#include "kivo_server_plugins/github/tasks/get_list_project_items_task.h"
#include "kivo_server_plugins/handler/response/processing.h"
#include "kivo_server_plugins/handler/route_handler.h"
#include "platform/kivo_core/cache.h"
#include "platform/record/record.h"

namespace kivo::github::routes {

namespace {

namespace json = boost::json;
using kivo::handler::HandlerResult;
using kivo::handler::type_of;

// What MCP clients see as the tools' descriptions.
constexpr const char* LIST_PROJECT_ITEMS_DOC = R"(List items in a GitHub Project V2.

Args:
    request: The request object.
    http_headers: The HTTP headers object.

Returns:
    The page of project items, or their summary, with the page metadata.)";

constexpr const char* ADD_PROJECT_ITEM_DOC = R"(Add an item to a GitHub Project V2.

Args:
    request: The request object.
    http_headers: The HTTP headers object.

Returns:
    The new project item.)";

constexpr const char* GET_PROJECT_ITEM_DOC = R"(Get a specific item from a GitHub Project V2.

Args:
    request: The request object.
    http_headers: The HTTP headers object.

Returns:
    The project item.)";

constexpr const char* UPDATE_PROJECT_ITEM_DOC =
    R"(Update one or more field values for a GitHub Project V2 item.

Args:
    request: The request object.
    http_headers: The HTTP headers object.

Returns:
    The updated project item.)";

constexpr const char* LIST_PROJECTS_DOC = R"(List projects in a GitHub Organization.

Args:
    request: The request object.
    http_headers: The HTTP headers object.

Returns:
    The page of projects with the page metadata.)";

constexpr const char* LIST_PROJECT_FIELDS_DOC =
    R"(List all fields for a specific organization-owned project.

This endpoint retrieves all custom fields configured for a GitHub Project V2,
including field metadata such as:
- Field ID and name
- Data type (text, number, date, single_select, iteration)
- Options (for single_select fields)
- Configuration (for iteration fields)
- Created and updated timestamps

Args:
    request: The request object.
    http_headers: The HTTP headers object.

Returns:
    The project's fields and the page metadata.)";

// Shared by the timestamp members below. They are plain strings in C++, so the date-time format
// has to be added to their schema by hand.
const json::object DATE_TIME{{"format", "date-time"}};

// A project item as GitHub's REST description has it (the simple item of an addition, the item
// with its content and field values otherwise).
struct ProjectItemAnswer {
  // The optional members are those with a null default in describe, and the others are required.
  // Keep the two in step when adding a member.
  std::int64_t id = 0;
  std::optional<std::string> node_id;
  std::optional<std::string> project_url;
  // Held as a string; the three permitted values appear in the schema through schema_extra and are
  // not enforced by this type.
  std::string content_type;
  // A free-form object, since an issue, a pull request and a draft have different members.
  std::optional<json::object> content;
  std::optional<json::object> creator;
  std::string created_at;
  std::string updated_at;
  // Optional, unlike the two timestamps above: an item that is not archived has none.
  std::optional<std::string> archived_at;
  std::optional<std::string> item_url;
  // One object per field value, left open because the value's form depends on the field's type.
  std::optional<std::vector<json::object>> fields;
  static void describe(kivo::record::Binder<ProjectItemAnswer>& b) {
    using I = ProjectItemAnswer;
    b.name("GithubProjectItem").description("An item of a project");
    b.field("id", &I::id).required().description("The item's ID");
    b.field("node_id", &I::node_id).default_value(nullptr).description("Its GraphQL ID");
    b.field("project_url", &I::project_url).default_value(nullptr).description("Its project");
    b.field("content_type", &I::content_type)
        .required()
        .schema_extra(json::object{{"enum", json::array{"Issue", "PullRequest", "DraftIssue"}}})
        .description("What it tracks");
    b.field("content", &I::content).default_value(nullptr).description("The issue, PR or draft");
    b.field("creator", &I::creator).default_value(nullptr).description("Who added it");
    b.field("created_at", &I::created_at).required().schema_extra(DATE_TIME).description("Added");
    b.field("updated_at", &I::updated_at)
        .required()
        .schema_extra(DATE_TIME)
        .description("Last changed");
    b.field("archived_at", &I::archived_at)
        .default_value(nullptr)
        .schema_extra(DATE_TIME)
        .description("When it was archived");
    b.field("item_url", &I::item_url).default_value(nullptr).description("Its API address");
    b.field("fields", &I::fields).default_value(nullptr).description("Its field values");
  }
};

// A project field as GitHub's REST description has it.
struct ProjectFieldAnswer {
  // As in ProjectItemAnswer, optional members default to null and the rest are required.
  std::int64_t id = 0;
  std::optional<std::string> node_id;
  std::string project_url;
  std::string name;
  std::string data_type;
  // Filled for select fields, as `configuration` is for iteration fields; a text field has
  // neither.
  std::optional<std::vector<json::object>> options;
  std::optional<json::object> configuration;
  std::string created_at;
  std::string updated_at;
  static void describe(kivo::record::Binder<ProjectFieldAnswer>& b) {
    using F = ProjectFieldAnswer;
    b.name("GithubProjectField").description("A field of a project");
    b.field("id", &F::id).required().description("The field's ID");
    b.field("node_id", &F::node_id).default_value(nullptr).description("Its GraphQL ID");
    b.field("project_url", &F::project_url).required().description("Its project");
    b.field("name", &F::name).required().description("Its name");
    b.field("data_type", &F::data_type).required().description("text, single_select, date...");
    b.field("options", &F::options).default_value(nullptr).description("A select's options");
    b.field("configuration", &F::configuration)
        .default_value(nullptr)
        .description("An iteration field's settings");
    b.field("created_at", &F::created_at).required().schema_extra(DATE_TIME).description("Added");
    b.field("updated_at", &F::updated_at)
        .required()
        .schema_extra(DATE_TIME)
        .description("Last changed");
  }
};

// The page of fields and its meta, inside the answer's data.
struct ProjectFieldsAnswer {
  // Nesting the page under its own "data" key matches the object list_project_fields builds, so
  // the two must change together.
  std::vector<ProjectFieldAnswer> data;
  ProjectFieldsMeta meta;
  static void describe(kivo::record::Binder<ProjectFieldsAnswer>& b) {
    b.name("GithubProjectFieldsPage").description("One page of a project's fields");
    b.field("data", &ProjectFieldsAnswer::data).required().description("The fields");
    b.field("meta", &ProjectFieldsAnswer::meta).required().description("The page");
  }
};

}  // namespace

// Ties each path to its handler, tool description and result type. Here the path and the tool name
// agree for all six routes. The result types are declared by hand, so a handler that changes the
// form of its answer needs its result_type changed too.
void GithubProjectsRoutes::declare_routes(kivo::handler::RouteTable<GithubProjectsRoutes>& routes) {
  // The union covers the handler's three outcomes: a page of items, a summary, or the marker for a
  // list still being prepared. This is the one route of the six kept away from MCP clients.
  routes
      .post("/list_project_items", "list_project_items", LIST_PROJECT_ITEMS_DOC,
            &GithubProjectsRoutes::list_project_items, {"request", "http_headers"})
      .result_type(
          kivo::handler::union_of({type_of<std::vector<ProjectItem>>(), type_of<ProjectSummary>(),
                                   type_of<kivo::handler::response::Processing>()}))
      .exclude_from_mcp();
  routes
      .post("/add_project_item", "add_project_item", ADD_PROJECT_ITEM_DOC,
            &GithubProjectsRoutes::add_project_item, {"request", "http_headers"})
      .result_type(type_of<ProjectItemAnswer>());
  routes
      .post("/get_project_item", "get_project_item", GET_PROJECT_ITEM_DOC,
            &GithubProjectsRoutes::get_project_item, {"request", "http_headers"})
      .result_type(type_of<ProjectItemAnswer>());
  routes
      .post("/update_project_item", "update_project_item", UPDATE_PROJECT_ITEM_DOC,
            &GithubProjectsRoutes::update_project_item, {"request", "http_headers"})
      .result_type(type_of<ProjectItemAnswer>());
  // Declared as a pair, the items first and the page metadata second.
  routes
      .post("/list_projects", "list_projects", LIST_PROJECTS_DOC,
            &GithubProjectsRoutes::list_projects, {"request", "http_headers"})
      .result_type(type_of<std::pair<std::vector<Project>, ProjectListMeta>>());
  routes
      .post("/list_project_fields", "list_project_fields", LIST_PROJECT_FIELDS_DOC,
            &GithubProjectsRoutes::list_project_fields, {"request", "http_headers"})
      .result_type(type_of<ProjectFieldsAnswer>());
}

// Passes the filters and paging options to the helper, then chooses among three answers: a
// processing marker when there is no result yet, a data and metadata pair for a page, or a summary
// whose keys are left alone.
HandlerResult GithubProjectsRoutes::list_project_items(
    const GithubListProjectCardsRequest& request,
    const kivo::handler::ExposedDefaultHeaders& http_headers) const {
  // The scheme is dereferenced for the helper below, so get_auth_scheme_ has to return a usable
  // pointer or throw. The other handlers here rely on the same rule.
  const auto auth_scheme = get_auth_scheme_(http_headers);
  // An explicit null goes through: the operation refuses it.
  const bool summarize = request.summarize.value_or(false);
  // Designated initialisers must follow the order in which the options struct declares its
  // members, so a new option goes in at its declared place. `summarize` is passed as the request's
  // optional, not as the flag above, so the helper can tell an absent value from false.
  auto answer = get_items_from_project(request.organization, request.number, *auth_scheme,
                                       {.force_new = request.force_new.value_or(false),
                                        .status = request.status,
                                        .type_ = request.type_,
                                        .page = request.page,
                                        .per_page = request.per_page,
                                        .cache_service = cache_.get(),
                                        .created_at_from = request.created_at_from,
                                        .created_at_to = request.created_at_to,
                                        .updated_at_from = request.updated_at_from,
                                        .updated_at_to = request.updated_at_to,
                                        .summarize = request.summarize,
                                        .callback_urls = request.callback_urls,
                                        .waiting = request.waiting});
  // An empty result means the items are not ready yet. This check must precede the unpacking
  // below, which dereferences the result.
  if (!answer) return HandlerResult::status_marker(json::object{{"is_processing", true}});
  // Binds references into `answer`, so the moves below take the data out of it and it must not be
  // read afterwards.
  auto& [data, meta] = *answer;
  // A summary's keys are the project's own field values ("In Progress"): kept as they are.
  if (!summarize) return HandlerResult::pair(std::move(data), std::move(meta));
  // The wrapper answers data and meta alike for every shape that is not a response object.
  auto result = HandlerResult::verbatim_keys(std::move(data));
  // Set separately because verbatim_keys takes the data alone; without this line the summary would
  // go out without its metadata.
  result.meta() = std::move(meta);
  return result;
}

// Names the issue or pull request by repository and number, with its kind turned from the
// request's enum into the string the helper takes.
HandlerResult GithubProjectsRoutes::add_project_item(
    const GithubAddProjectItemRequest& request,
    const kivo::handler::ExposedDefaultHeaders& http_headers) const {
  const auto auth_scheme = get_auth_scheme_(http_headers);
  return add_item_to_project(request.organization, request.project_number, request.repository,
                             request.content_number, std::string(to_string(request.content_type)),
                             *auth_scheme);
}

// Reads one item, by way of the cache unless force_new is set; an absent force_new counts as
// false.
HandlerResult GithubProjectsRoutes::get_project_item(
    const GithubGetProjectItemRequest& request,
    const kivo::handler::ExposedDefaultHeaders& http_headers) const {
  const auto auth_scheme = get_auth_scheme_(http_headers);
  // The namespace is spelt out because inside the class the plain name finds this method and hides
  // the free function. The same goes for update_project_item and list_project_fields below.
  return kivo::github::get_project_item(request.organization, request.project_number,
                                        request.item_id, *auth_scheme, cache_.get(),
                                        request.force_new.value_or(false));
}

// Converts the requested changes to JSON and returns the helper's answer. No cache is handed over
// here, in contrast to the reading handlers.
HandlerResult GithubProjectsRoutes::update_project_item(
    const GithubUpdateProjectItemRequest& request,
    const kivo::handler::ExposedDefaultHeaders& http_headers) const {
  const auto auth_scheme = get_auth_scheme_(http_headers);
  // One object per change, in request order: setting field 12 to "Done" and field 15 to 3 gives
  // [{"id": 12, "value": "Done"}, {"id": 15, "value": 3}]. Repeated IDs are not merged, and an
  // empty request gives an empty array.
  json::array fields;
  fields.reserve(request.fields.size());
  for (const auto& field : request.fields)
    fields.push_back(json::object{{"id", field.id}, {"value", field.value}});
  return kivo::github::update_project_item(request.organization, request.project_number,
                                           request.item_id, fields, *auth_scheme);
}

// Gathers the options of the request and returns one page of the organization's projects with its
// metadata.
HandlerResult GithubProjectsRoutes::list_projects(
    const GithubListProjectsRequest& request,
    const kivo::handler::ExposedDefaultHeaders& http_headers) const {
  const auto auth_scheme = get_auth_scheme_(http_headers);
  GetProjectsListOptions options;
  // A borrowed raw pointer: the routes object keeps the cache, and the options live no longer than
  // this call.
  options.cache_service = cache_.get();
  options.force_new = request.force_new.value_or(false);
  options.query = request.query;
  // With neither order nor direction given, projects come by number in descending order, so 12
  // precedes 11. Each default applies separately: ordering by another field alone still sorts
  // downwards.
  options.order_by = request.order_by.value_or(OrderByField::NUMBER);
  options.direction = request.direction.value_or(OrderByDirection::DESC);
  // Paging values are handed on as the request has them, with no default set here.
  options.per_page = request.per_page;
  options.page = request.page;
  return get_projects_list(*auth_scheme, request.organization, options);
}

// Fetches one page of a project's fields and wraps it with its metadata in a single object.
HandlerResult GithubProjectsRoutes::list_project_fields(
    const GithubListProjectFieldsRequest& request,
    const kivo::handler::ExposedDefaultHeaders& http_headers) const {
  const auto auth_scheme = get_auth_scheme_(http_headers);
  ListProjectFieldsOptions options;
  options.cache_service = cache_.get();
  // Assigned only when given, so that an absent value leaves the default of
  // ListProjectFieldsOptions in force. The cursors below are copied even when absent.
  if (request.per_page) options.per_page = *request.per_page;
  options.before = request.before;
  options.after = request.after;
  options.force_new = request.force_new.value_or(false);
  // Unpacks the result into fresh variables, which lets the fields be moved into the answer
  // instead of copied.
  auto [fields, meta] = kivo::github::list_project_fields(
      request.organization, request.project_number, *auth_scheme, options);
  // `meta` is a record and has to become plain JSON first, while the fields go in as they are.
  // Wrapping the object in a json::value makes all of it the answer's data, giving {"data": [...],
  // "meta": {...}} as ProjectFieldsAnswer declares.
  return json::value(
      json::object{{"data", std::move(fields)}, {"meta", kivo::handler::to_plain(meta)}});
}

}  // namespace kivo::github::routes
