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
  // Asks the server to end the statement execute() runs; called from another thread. Throws
  // DatabaseError when the request cannot be sent.
  virtual void cancel() = 0;
};

// Bytes `text` takes as a JSON string: its quotes, and escapes for '"', '\\' and control
// characters (\u0001 is six bytes).
std::size_t json_string_size(std::string_view text);

// Counts a result's rows and the bytes of its JSON text against the caps of EngineOptions.
class ResultBudget {
 public:
  // `labels`: the column names; each row costs their JSON text and its punctuation.
  ResultBudget(const EngineOptions& options, const std::vector<std::string_view>& labels)
      : max_rows_(options.max_result_rows), max_bytes_(options.max_result_bytes) {
    row_bytes_ = 2;  // {} and the comma before the next row
    for (std::string_view label : labels) row_bytes_ += json_string_size(label) + 2;
  }
  // Before a row is read: `values`, its values' sizes as the database sends them (what the
  // values' JSON text takes at least). ResultTooLargeError when the row would pass a cap.
  void add_row(std::size_t values) {
    if (rows_ >= max_rows_) throw ResultTooLargeError(ResultTooLargeError::Cap::rows, max_rows_);
    add(row_bytes_ + values);
    ++rows_;
  }
  // Bytes the result may still add.
  std::size_t remaining() const { return max_bytes_ - bytes_; }
  // What the row's JSON text takes beyond that (quotes, escapes, longer forms).
  void add(std::size_t bytes) {
    bytes_ += bytes;
    if (bytes_ > max_bytes_) throw ResultTooLargeError(ResultTooLargeError::Cap::bytes, max_bytes_);
  }

 private:
  std::size_t max_rows_, max_bytes_;
  std::size_t row_bytes_ = 0;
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
// Shortest text that reads back as the same double.
std::string double_text(double value);
// The driver's message without the password and without trailing line breaks.
std::string clean_message(std::string message, const ConnectionTarget& target);
// A positive decimal option value, if it is one.
std::optional<long> positive_number(std::string_view text);

}  // namespace kivo::sql::detail
