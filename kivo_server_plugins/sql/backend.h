// Internal to the engine: what the backends share. Not for plugin code.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo_server_plugins/sql/engine.h"

namespace kivo::sql::detail {

enum class BackendKind { postgresql, mysql };

// Where and how to connect, read from the URL.
struct ConnectionTarget {
  BackendKind kind{};
  std::string dialect;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string username;
  std::string password;
  std::string database;
  std::vector<std::pair<std::string, std::string>> options;  // decoded query string
};

class Connection {
 public:
  virtual ~Connection() = default;
  virtual boost::json::value execute(std::string_view sql, const boost::json::object& params) = 0;
};

// Counts a result's rows and bytes against the caps of EngineOptions.
class ResultBudget {
 public:
  explicit ResultBudget(const EngineOptions& options)
      : max_rows_(options.max_result_rows), max_bytes_(options.max_result_bytes) {}
  // Before a row is added; ResultTooLargeError when it would pass a cap.
  void add_row(std::size_t bytes) {
    if (rows_ >= max_rows_) throw ResultTooLargeError(ResultTooLargeError::Cap::rows, max_rows_);
    bytes_ += bytes;
    if (bytes_ > max_bytes_) throw ResultTooLargeError(ResultTooLargeError::Cap::bytes, max_bytes_);
    ++rows_;
  }

 private:
  std::size_t max_rows_, max_bytes_;
  std::size_t rows_ = 0, bytes_ = 0;
};

// Both check the options when the engine is opened (ConfigurationError).
void check_postgresql_target(const ConnectionTarget& target);
void check_mysql_target(const ConnectionTarget& target);

std::unique_ptr<Connection> connect_postgresql(const ConnectionTarget& target,
                                               const EngineOptions& options);
std::unique_ptr<Connection> connect_mysql(const ConnectionTarget& target,
                                          const EngineOptions& options);

// A decimal text as an integer or double when either holds it exactly, else the text.
boost::json::value decimal_value(std::string_view text);
// A float from its text when finite, else the text ("NaN", "Infinity").
boost::json::value float_value(std::string_view text);
std::string base64(std::string_view bytes);
// Shortest text that reads back as the same double.
std::string double_text(double value);
// The driver's message without the password and without trailing line breaks.
std::string clean_message(std::string message, const ConnectionTarget& target);
// A positive decimal option value, if it is one.
std::optional<long> positive_number(std::string_view text);

}  // namespace kivo::sql::detail
