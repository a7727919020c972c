#include "kivo_server_plugins/sql/routes/query.h"

#include "kivo_server_plugins/sql/router.h"
#include "kivo_server_plugins/sql/service/query.h"

namespace kivo::sql {

// What MCP clients see as the tool's description.
constexpr const char* QUERY_HANDLER_DOC =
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

void SqlQueryRoutes::declare_routes(kivo::handler::RouteTable<SqlQueryRoutes>& routes) {
  routes.post("/query", "query", QUERY_HANDLER_DOC, &SqlQueryRoutes::query, {"request", "headers"});
}

boost::json::value SqlQueryRoutes::query(const SqlQueryRequest& request,
                                         const ExposedDefaultHeaders& headers) {
  const std::string integration_url = router_._get_active_integration(headers);
  return service::query_sql(integration_url, request.query, request.variables);
}

}  // namespace kivo::sql
