// Named ":name" placeholders: found outside quoted text, comments and "::"
// casts, and rewritten into the native markers of a database library.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::sql {

enum class SqlDialect {
  postgresql,  // markers $1, $2 ...; one per distinct name; dollar quotes, E'' strings
  mysql,       // one "?" per occurrence; backslash escapes, `identifiers`, "#" comments
};

struct RewrittenStatement {
  std::string sql;
  // The name bound to each marker, in marker order.
  std::vector<std::string> parameter_names;
};

// "\:" outside quotes stands for a literal colon and is written as ":".
RewrittenStatement rewrite_named_parameters(std::string_view sql, SqlDialect dialect);

// The value for each marker; std::invalid_argument naming the first missing name,
// RefusedError naming the first value that holds a number that is not finite.
std::vector<const boost::json::value*> bind_values(const RewrittenStatement& statement,
                                                   const boost::json::object& params);

}  // namespace kivo::sql
