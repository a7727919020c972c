#include "kivo_server_plugins/github/routes/projects.h"

#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "kivo_server_plugins/auth/scheme.h"
#include "kivo_server_plugins/github/entities/project.h"
#include "kivo_server_plugins/github/helper/projects.h"
#include "kivo_server_plugins/github/tasks/get_list_project_items_task.h"
#include "kivo_server_plugins/handler/route_handler.h"
#include "platform/kivo_core/cache.h"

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

}  // namespace

void GithubProjectsRoutes::declare_routes(kivo::handler::RouteTable<GithubProjectsRoutes>& routes) {
  routes
      .post("/list_project_items", "list_project_items", LIST_PROJECT_ITEMS_DOC,
            &GithubProjectsRoutes::list_project_items, {"request", "http_headers"})
      .result_type(
          kivo::handler::union_of({type_of<std::vector<ProjectItem>>(), type_of<ProjectSummary>()}))
      .exclude_from_mcp();
  routes
      .post("/add_project_item", "add_project_item", ADD_PROJECT_ITEM_DOC,
            &GithubProjectsRoutes::add_project_item, {"request", "http_headers"})
      .result_type(type_of<json::object>());
  routes
      .post("/get_project_item", "get_project_item", GET_PROJECT_ITEM_DOC,
            &GithubProjectsRoutes::get_project_item, {"request", "http_headers"})
      .result_type(type_of<json::object>());
  routes
      .post("/update_project_item", "update_project_item", UPDATE_PROJECT_ITEM_DOC,
            &GithubProjectsRoutes::update_project_item, {"request", "http_headers"})
      .result_type(type_of<json::object>());
  routes
      .post("/list_projects", "list_projects", LIST_PROJECTS_DOC,
            &GithubProjectsRoutes::list_projects, {"request", "http_headers"})
      .result_type(type_of<std::pair<std::vector<Project>, ProjectListMeta>>());
  routes
      .post("/list_project_fields", "list_project_fields", LIST_PROJECT_FIELDS_DOC,
            &GithubProjectsRoutes::list_project_fields, {"request", "http_headers"})
      .result_type(type_of<json::object>());
}

HandlerResult GithubProjectsRoutes::list_project_items(
    const GithubListProjectCardsRequest& request,
    const kivo::handler::ExposedDefaultHeaders& http_headers) const {
  const auto auth_scheme = get_auth_scheme_(http_headers);
  // An explicit null goes through: the operation refuses it.
  const bool summarize = request.summarize.value_or(false);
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
  if (!answer) return HandlerResult::status_marker(json::object{{"is_processing", true}});
  auto& [data, meta] = *answer;
  // A summary's keys are the project's own field values ("In Progress"): kept as they are.
  if (!summarize) return HandlerResult::pair(std::move(data), std::move(meta));
  // The wrapper answers data and meta alike for every shape that is not a response object.
  auto result = HandlerResult::verbatim_keys(std::move(data));
  result.meta() = std::move(meta);
  return result;
}

HandlerResult GithubProjectsRoutes::add_project_item(
    const GithubAddProjectItemRequest& request,
    const kivo::handler::ExposedDefaultHeaders& http_headers) const {
  const auto auth_scheme = get_auth_scheme_(http_headers);
  return add_item_to_project(request.organization, request.project_number, request.repository,
                             request.content_number, std::string(to_string(request.content_type)),
                             *auth_scheme);
}

HandlerResult GithubProjectsRoutes::get_project_item(
    const GithubGetProjectItemRequest& request,
    const kivo::handler::ExposedDefaultHeaders& http_headers) const {
  const auto auth_scheme = get_auth_scheme_(http_headers);
  return kivo::github::get_project_item(request.organization, request.project_number,
                                        request.item_id, *auth_scheme, cache_.get(),
                                        request.force_new.value_or(false));
}

HandlerResult GithubProjectsRoutes::update_project_item(
    const GithubUpdateProjectItemRequest& request,
    const kivo::handler::ExposedDefaultHeaders& http_headers) const {
  const auto auth_scheme = get_auth_scheme_(http_headers);
  json::array fields;
  fields.reserve(request.fields.size());
  for (const auto& field : request.fields)
    fields.push_back(json::object{{"id", field.id}, {"value", field.value}});
  return kivo::github::update_project_item(request.organization, request.project_number,
                                           request.item_id, fields, *auth_scheme);
}

HandlerResult GithubProjectsRoutes::list_projects(
    const GithubListProjectsRequest& request,
    const kivo::handler::ExposedDefaultHeaders& http_headers) const {
  const auto auth_scheme = get_auth_scheme_(http_headers);
  GetProjectsListOptions options;
  options.cache_service = cache_.get();
  options.force_new = request.force_new.value_or(false);
  options.query = request.query;
  options.order_by = request.order_by.value_or(OrderByField::NUMBER);
  options.direction = request.direction.value_or(OrderByDirection::DESC);
  options.per_page = request.per_page;
  options.page = request.page;
  return get_projects_list(*auth_scheme, request.organization, options);
}

HandlerResult GithubProjectsRoutes::list_project_fields(
    const GithubListProjectFieldsRequest& request,
    const kivo::handler::ExposedDefaultHeaders& http_headers) const {
  const auto auth_scheme = get_auth_scheme_(http_headers);
  ListProjectFieldsOptions options;
  options.cache_service = cache_.get();
  if (request.per_page) options.per_page = *request.per_page;
  options.before = request.before;
  options.after = request.after;
  options.force_new = request.force_new.value_or(false);
  auto [fields, meta] = kivo::github::list_project_fields(
      request.organization, request.project_number, *auth_scheme, options);
  return json::value(
      json::object{{"data", std::move(fields)}, {"meta", kivo::handler::to_plain(meta)}});
}

}  // namespace kivo::github::routes
