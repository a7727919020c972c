// Database engines opened from connection URLs, over the native client
// libraries (libpq, MariaDB Connector/C), keeping the exact value of each
// result cell.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kivo::sql {

// Base of every error an engine raises. Messages carry the driver's own text
// and never the connection password.
class DatabaseError : public std::runtime_error {
 public:
  explicit DatabaseError(const std::string& message, std::string sqlstate = {})
      : std::runtime_error(message), sqlstate_(std::move(sqlstate)) {}
  // The five-character SQLSTATE when the server gave one.
  const std::string& sqlstate() const noexcept { return sqlstate_; }

 private:
  std::string sqlstate_;
};

// The database was unreachable or refused the connection (host not
// answering, time-out, failed login, unknown database), or the connection
// broke during a statement.
class OperationalError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};

// A failure of the client library itself.
class InterfaceError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};

// The URL cannot be used: unknown dialect, a local file or socket, an option
// that is not accepted. The message begins with "Invalid database configuration: ".
class ConfigurationError : public DatabaseError {
 public:
  explicit ConfigurationError(const std::string& reason);
};

// The engine will not run a statement, or not answer it, as asked: nothing failed in the
// database, the request must change (a value it cannot bind unchanged, a result too large).
class RefusedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A result passed a cap of EngineOptions. The engine stopped reading it and closed its
// connection, so the server abandons the statement.
class ResultTooLargeError : public RefusedError {
 public:
  enum class Cap { rows, bytes };
  ResultTooLargeError(Cap cap, std::size_t limit);
  Cap cap() const noexcept { return cap_; }
  std::size_t limit() const noexcept { return limit_; }

 private:
  Cap cap_;
  std::size_t limit_;
};

struct EngineOptions {
  // Applies to every connection attempt.
  std::chrono::seconds connect_timeout{10};
  // Longest run of one statement (and of one network read or write).
  std::chrono::seconds query_timeout{60};
  // Caps on one result, read row by row: its rows, and the bytes of its JSON text (labels,
  // values with their quotes and escapes). A value is refused on its length, before it is
  // copied.
  std::size_t max_result_rows = 100'000;
  std::size_t max_result_bytes = 64 * 1024 * 1024;
};

// One engine holds at most one connection, opened on first use and closed by
// dispose() or the destructor. Not shareable between threads.
class Engine {
 public:
  // Reads the URL and its dialect; connects to nothing. Throws ConfigurationError.
  static std::unique_ptr<Engine> open(const std::string& url, const EngineOptions& options = {});

  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Opens a connection and closes it again; throws OperationalError on failure.
  void test_connection();

  // Runs one statement with ":name" placeholders bound from `params`.
  // Statements with a result answer an array of row objects (column label to
  // value, in column order); others answer {"affected_rows": n}, committed.
  // Values: integers, floats, booleans and text as JSON; dates and times as
  // ISO 8601 text; decimals as numbers when a double keeps every digit, else
  // as text; binary data as base64 text; PostgreSQL json/jsonb parsed.
  // A placeholder without a value throws std::invalid_argument naming it, and so does a
  // text value with a NUL character on PostgreSQL (MariaDB and MySQL store it); a number
  // that is not finite throws RefusedError; a result beyond the caps ResultTooLargeError.
  boost::json::value execute(std::string_view sql, const boost::json::object& params = {});

  // Closes the connection, if one is open.
  void dispose();

  // The URL's scheme, e.g. "postgresql+psycopg2".
  const std::string& dialect() const;

  struct Impl;

 private:
  explicit Engine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::sql
