// Runs one caller statement on the database a connection URL names.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <optional>
#include <string>

#include "kivo_server_plugins/sql/engine.h"

namespace kivo::sql::service {

// Settings of the caps on one result (positive numbers).
inline constexpr const char* SQL_MAX_RESULT_ROWS_SETTING = "SQL_MAX_RESULT_ROWS";
inline constexpr const char* SQL_MAX_RESULT_BYTES_SETTING = "SQL_MAX_RESULT_BYTES";

// The options of query_sql when it is given none: EngineOptions' defaults with the caps
// last set by set_result_caps (process-wide; the plugin sets them from its settings).
EngineOptions default_query_options();
void set_result_caps(std::size_t max_rows, std::size_t max_bytes);

// Answers an array of row objects, or {"affected_rows": n} for a statement
// without a result (committed before the answer). The engine lives for this
// call only.
// Throws std::invalid_argument "Database URL and query must be provided" for
// an empty URL or statement; DatabaseError "Database error: ..." for a failure
// of the database layer; kivo_core::KivoException (422) "Query execution
// error: ..." for a refused value or a result beyond the caps, naming the cap's
// setting; std::invalid_argument "Query execution error: ..." for any other
// failure (a placeholder without a value among them). All carry the caught
// failure as a nested exception.
boost::json::value query_sql(const std::string& db_url_string, const std::string& query,
                             const std::optional<boost::json::object>& variables = std::nullopt,
                             const EngineOptions& options = default_query_options());

}  // namespace kivo::sql::service
