#pragma once
// The host's SQL store: a pooled SOCI connection to SQLite or PostgreSQL, migrated on open.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace soci {
class session;
}

namespace kivo_core {

class ConfigService;

enum class DatabaseBackend { sqlite, postgresql };

class Database {
 public:
  // `sqlite://<path>` (`sqlite:///abs/file.db` is absolute; missing folders are created) or
  // `postgresql://user:pass@host:port/db[?libpq_keyword=value...]`. Runs pending migrations.
  static std::shared_ptr<Database> open(const std::string& url);
  // KIVO_DATABASE_URL, or `sqlite://<data_dir>/kivo.db`.
  static std::string url_from_config(const ConfigService& config, const std::string& data_dir);

  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  DatabaseBackend backend() const;
  // Highest migration applied.
  int schema_version() const;
  // Number of migrations this build knows.
  static int latest_schema_version();

  // Runs `fn` on a leased session in autocommit mode. `fn` must not call back into this Database
  // (the SQLite pool has one session). soci::use binds references: bind named values, not temporaries.
  void with_session(const std::function<void(soci::session&)>& fn);
  // Runs `fn` inside one transaction: committed when it returns, rolled back when it throws.
  void with_transaction(const std::function<void(soci::session&)>& fn);

  template <class F>
  auto query(F&& fn) -> std::invoke_result_t<F&, soci::session&> {
    using R = std::invoke_result_t<F&, soci::session&>;
    if constexpr (std::is_void_v<R>) {
      with_session(std::forward<F>(fn));
    } else {
      std::optional<R> out;
      with_session([&](soci::session& s) { out.emplace(fn(s)); });
      return std::move(*out);
    }
  }
  template <class F>
  auto transaction(F&& fn) -> std::invoke_result_t<F&, soci::session&> {
    using R = std::invoke_result_t<F&, soci::session&>;
    if constexpr (std::is_void_v<R>) {
      with_transaction(std::forward<F>(fn));
    } else {
      std::optional<R> out;
      with_transaction([&](soci::session& s) { out.emplace(fn(s)); });
      return std::move(*out);
    }
  }

  // True when `e` is a unique-constraint violation reported by either backend.
  static bool is_unique_violation(const std::exception& e);
  // A random (version 4) UUID in its canonical text form.
  static std::string new_uuid();
  // Microseconds since the epoch, strictly increasing within this process (stable ordering).
  static long long now_micros();

 private:
  struct Impl;
  explicit Database(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo_core
