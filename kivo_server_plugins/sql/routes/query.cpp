#include "kivo_server_plugins/sql/routes/query.h"

#include "kivo_server_plugins/sql/service/query.h"

namespace kivo::sql {

const char* const QUERY_HANDLER_DOC =
    "Handles the POST request to execute an SQL query.\n"
    "\n"
    "            This method is mapped to the POST route \"/query\". It processes an incoming\n"
    "            SQL query request, applying the necessary headers for response handling.\n"
    "\n"
    "            Args:\n"
    "                request (SQLQueryRequest): The SQL query request object containing\n"
    "                    the details of the query to be executed.\n"
    "                headers (ExposedDefaultHeaders): The headers to be applied,\n"
    "                    which may include information for response management.\n"
    "\n"
    "            Returns:\n"
    "                The result of the SQL Query.\n"
    "            ";

SqlQueryRoutes::SqlQueryRoutes(kivo::handler::Router& router,
                               ActiveIntegration get_active_integration)
    : router(&router), get_active_integration(std::move(get_active_integration)) {}

std::shared_ptr<SqlQueryRoutes> SqlQueryRoutes::create(kivo::handler::Router& router,
                                                       ActiveIntegration get_active_integration) {
  std::shared_ptr<SqlQueryRoutes> group(
      new SqlQueryRoutes(router, std::move(get_active_integration)));
  group->router->post("/query")(kivo::handler::make_route_handler(
      "query",
      [group](const SqlQueryRequest& request, const ExposedDefaultHeaders& headers) {
        return group->query(request, headers);
      },
      {"request", "headers"}, QUERY_HANDLER_DOC));
  return group;
}

boost::json::value SqlQueryRoutes::query(const SqlQueryRequest& request,
                                         const ExposedDefaultHeaders& headers) {
  const std::string integration_url = get_active_integration(headers);
  return service::query_sql(integration_url, request.query, request.variables);
}

}  // namespace kivo::sql
