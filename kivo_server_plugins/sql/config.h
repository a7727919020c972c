// The connection form a user fills in to store a SQL database connection.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/record/record.h"

namespace kivo::sql {

// Configuration for SQL database connection: a complete `url`, or host, port,
// database, username, password and driver.
struct SqlConfig : kivo::record::Model {
  std::optional<std::string> url;
  std::optional<std::string> host;
  std::optional<std::int64_t> port;
  std::optional<std::string> database;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> driver;
  std::optional<std::string> identifier;
  std::optional<boost::json::object> extra_config;

  static void describe(kivo::record::Binder<SqlConfig>& b);
};

// The record check run after the fields are validated: throws
// kivo::record::ValueError with the reason a configuration is incomplete.
void validate_config(const boost::json::object& config);

}  // namespace kivo::sql
