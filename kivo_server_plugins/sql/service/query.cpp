#include "kivo_server_plugins/sql/service/query.h"

#include <exception>
#include <stdexcept>

#include "kivo_server_plugins/sql/service/url.h"

namespace kivo::sql::service {

boost::json::value query_sql(const std::string& db_url_string, const std::string& query,
                             const std::optional<boost::json::object>& variables,
                             const EngineOptions& options) {
  if (db_url_string.empty() || query.empty()) {
    throw std::invalid_argument("Database URL and query must be provided");
  }
  try {
    const std::string safe_url = SqlUrlService::build_safe_url(db_url_string);
    const std::unique_ptr<Engine> engine = Engine::open(safe_url, options);
    static const boost::json::object kNoParameters;
    return engine->execute(query, variables ? *variables : kNoParameters);
  } catch (const DatabaseError& e) {
    std::throw_with_nested(DatabaseError(std::string("Database error: ") + e.what(), e.sqlstate()));
  } catch (const std::exception& e) {
    std::throw_with_nested(std::invalid_argument(std::string("Query execution error: ") + e.what()));
  }
}

}  // namespace kivo::sql::service
