#include "kivo_server_plugins/sql/routes/query.h"

#include <cstdint>
#include <vector>

#include <boost/json/object.hpp>

#include "platform/record/record.h"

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

namespace {

// The answer of a statement without a result.
struct AffectedRows {
  std::int64_t affected_rows = 0;
  static void describe(kivo::record::Binder<AffectedRows>& b) {
    b.name("AffectedRows").description("What a statement without a result changed.");
    b.field("affected_rows", &AffectedRows::affected_rows)
        .required()
        .description("The number of rows the statement changed");
  }
};

}  // namespace

void SqlQueryRoutes::declare_routes(kivo::handler::RouteTable<SqlQueryRoutes>& routes) {
  // The rows are free-form: one object per row, its members the result's columns.
  routes.post("/query", "query", QUERY_HANDLER_DOC, &SqlQueryRoutes::query, {"request", "headers"})
      .result_type(
          kivo::handler::union_of({kivo::handler::type_of<std::vector<boost::json::object>>(),
                                   kivo::handler::type_of<AffectedRows>()}));
}

boost::json::value SqlQueryRoutes::query(const SqlQueryRequest& request,
                                         const ExposedDefaultHeaders& headers) {
  const std::string integration_url = router_._get_active_integration(headers);
  return service::query_sql(integration_url, request.query, request.variables);
}

}  // namespace kivo::sql
