#include "kivo_server_plugins/sql/requests/query.h"

namespace kivo::sql {

void SqlQueryRequest::describe(kivo::record::Binder<SqlQueryRequest>& b) {
  b.name("SqlQueryRequest")
      .description(
          "The SQL query request.\n\n"
          "Response fields are not supported for this request, use appropriate SQL query to get "
          "the desired fields.");
  b.field("query", &SqlQueryRequest::query).required().description("The SQL query to be executed.");
  b.field("variables", &SqlQueryRequest::variables)
      .description("Variables to be passed to the query. Defaults to None.");
}

}  // namespace kivo::sql
