#include "kivo_server_plugins/sql/service/query.h"

#include <atomic>
#include <exception>
#include <stdexcept>

#include "kivo_server_plugins/sql/service/url.h"
#include "platform/kivo_core/exceptions.h"

namespace kivo::sql::service {
namespace {

// Unprocessable: the statement is sound, but not carried out as given.
constexpr int REFUSED_STATUS = 422;

std::atomic<std::size_t> max_result_rows{EngineOptions{}.max_result_rows};
std::atomic<std::size_t> max_result_bytes{EngineOptions{}.max_result_bytes};

std::string refusal_text(const RefusedError& e) {
  const auto* too_large = dynamic_cast<const ResultTooLargeError*>(&e);
  if (!too_large) return e.what();
  if (too_large->cap() == ResultTooLargeError::Cap::rows) {
    return std::string(e.what()) + ", the most " + SQL_MAX_RESULT_ROWS_SETTING +
           " allows; add a LIMIT to the query to fetch fewer rows";
  }
  return std::string(e.what()) + ", the most " + SQL_MAX_RESULT_BYTES_SETTING +
         " allows; add a LIMIT to the query or select fewer columns";
}

}  // namespace

EngineOptions default_query_options() {
  EngineOptions options;
  options.max_result_rows = max_result_rows.load();
  options.max_result_bytes = max_result_bytes.load();
  return options;
}

void set_result_caps(std::size_t max_rows, std::size_t max_bytes) {
  max_result_rows = max_rows;
  max_result_bytes = max_bytes;
}

boost::json::value query_sql(const std::string& db_url_string, const std::string& query,
                             const std::optional<boost::json::object>& variables,
                             const EngineOptions& options) {
  if (db_url_string.empty() || query.empty()) {
    throw std::invalid_argument("Database URL and query must be provided");
  }
  try {
    const std::string safe_url = SqlUrlService::build_safe_url(db_url_string);
    const std::unique_ptr<Engine> engine = Engine::open(safe_url, options);
    static const boost::json::object NO_PARAMETERS;
    return engine->execute(query, variables ? *variables : NO_PARAMETERS);
  } catch (const DatabaseError& e) {
    std::throw_with_nested(DatabaseError(std::string("Database error: ") + e.what(), e.sqlstate()));
  } catch (const RefusedError& e) {
    std::throw_with_nested(
        kivo_core::KivoException("Query execution error: " + refusal_text(e), REFUSED_STATUS));
  } catch (const std::exception& e) {
    std::throw_with_nested(
        std::invalid_argument(std::string("Query execution error: ") + e.what()));
  }
}

}  // namespace kivo::sql::service
