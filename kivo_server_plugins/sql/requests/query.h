// Body of POST "/query".
#pragma once

#include <boost/json/object.hpp>
#include <optional>
#include <string>

#include "platform/record/record.h"

namespace kivo::sql {

// A plain record, not a request model: the answer is never trimmed or filtered.
struct SqlQueryRequest : kivo::record::Model {
  std::string query;
  std::optional<boost::json::object> variables;

  static void describe(kivo::record::Binder<SqlQueryRequest>& b);
};

}  // namespace kivo::sql
