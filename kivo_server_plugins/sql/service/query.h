// Runs one caller statement on the database a connection URL names.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>

#include "kivo_server_plugins/sql/engine.h"

namespace kivo::sql::service {

// Answers an array of row objects, or {"affected_rows": n} for a statement
// without a result (committed before the answer). The engine lives for this
// call only.
// Throws std::invalid_argument "Database URL and query must be provided" for
// an empty URL or statement; DatabaseError "Database error: ..." for a failure
// of the database layer; std::invalid_argument "Query execution error: ..."
// for any other failure (a placeholder without a value among them). Both
// carry the caught failure as a nested exception.
boost::json::value query_sql(const std::string& db_url_string, const std::string& query,
                             const std::optional<boost::json::object>& variables = std::nullopt,
                             const EngineOptions& options = {});

}  // namespace kivo::sql::service
