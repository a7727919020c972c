#pragma once
// The host's SQL store: pooled SOCI connections to SQLite or PostgreSQL, migrated on open.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace soci {
class session;
class statement;
}  // namespace soci

namespace kivo_core {

class ConfigService;
class CredentialCache;

enum class DatabaseBackend { sqlite, postgresql };

class Database {
 public:
  // `sqlite://<path>` (`sqlite:///abs/file.db` is absolute; missing folders are created) or
  // `postgresql://user:pass@host:port/db[?libpq_keyword=value...]`. Runs pending migrations.
  // `pool_size`: PostgreSQL connections or SQLite reader connections; 0 sizes it from the machine
  // (SQLite: also from the open-files limit, whose eighth the readers' files keep to; PostgreSQL:
  // from the server's max_connections).
  static std::shared_ptr<Database> open(const std::string& url, std::size_t pool_size = 0);
  // KIVO_DATABASE_URL, or `sqlite://<data_dir>/kivo.db`.
  static std::string url_from_config(const ConfigService& config, const std::string& data_dir);

  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  DatabaseBackend backend() const;
  // Opens every SQLite reader connection now and reads the schema on it, so that a server's
  // memory does not grow each time its reads reach a number at once they never reached before.
  // PostgreSQL connections are still opened on first use.
  void open_readers();
  // Writes a consistent copy of this SQLite store to `file` with SQLite's online backup, from one
  // read snapshot (writers go on meanwhile): under a temporary name beside it, private to its
  // owner, renamed over `file` once whole; the copy is one file (no write-ahead log).
  // std::invalid_argument on PostgreSQL or when `file` is the store itself.
  void backup_sqlite(const std::string& file);
  // Highest migration applied.
  int schema_version() const;
  // Number of migrations this build knows.
  static int latest_schema_version();

  // Each of the three below throws StoreUnavailableException when the store's server cannot be
  // reached or ends the connection (a statement's own failure stays the driver's error); a pooled
  // PostgreSQL connection the server ended meanwhile is opened anew before `fn` runs.

  // Runs `fn` on a leased session in autocommit mode; on SQLite the one writer session, so writes
  // of this process are serialised, and the credential cache is cleared after it. `fn` must not
  // call back into this Database.
  // soci::use binds references: bind named values, not temporaries.
  void with_session(const std::function<void(soci::session&)>& fn);
  // Runs `fn` inside one transaction: committed when it returns, rolled back when it throws.
  void with_transaction(const std::function<void(soci::session&)>& fn);
  // Runs `fn` on a session that only reads: on SQLite one of several reader connections, which read
  // while the writer writes (WAL). On PostgreSQL a read that fails on a lost connection is retried
  // once on a new one, so `fn` must be safe to run twice.
  void with_read_session(const std::function<void(soci::session&)>& fn);

  template <class F>
  auto query(F&& fn) -> std::invoke_result_t<F&, soci::session&> {
    return on(&Database::with_session, std::forward<F>(fn));
  }
  template <class F>
  auto read(F&& fn) -> std::invoke_result_t<F&, soci::session&> {
    return on(&Database::with_read_session, std::forward<F>(fn));
  }
  template <class F>
  auto transaction(F&& fn) -> std::invoke_result_t<F&, soci::session&> {
    return on(&Database::with_transaction, std::forward<F>(fn));
  }

  // A statement kept prepared with its session: derive, hold the statement and the values it
  // binds, and get it with prepared<T>().
  struct Prepared {
    virtual ~Prepared() = default;
  };
  // The session's statement named `key`, made as T(s, args...) on its first use and kept until the
  // session closes. `s` must be a session this Database leased. End each use with done().
  template <class T, class... Args>
  T& prepared(soci::session& s, const std::string& key, Args&&... args) {
    std::unique_ptr<Prepared>& kept = kept_statement(s, key);
    if (!kept) kept = std::make_unique<T>(s, std::forward<Args>(args)...);
    return static_cast<T&>(*kept);
  }
  // Ends a use of a kept statement (SQLite: a stepped statement would hold its read snapshot).
  void done(soci::statement& st) noexcept;
  // Calls done() when it goes out of scope.
  class Use {
   public:
    Use(Database& db, soci::statement& st) : db_(db), st_(st) {}
    ~Use() { db_.done(st_); }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    Database& db_;
    soci::statement& st_;
  };

  // Client and token look-ups of this store, shared by every service on it (see CredentialCache).
  CredentialCache& credential_cache();

  // True when `e` is a unique-constraint violation reported by either backend.
  static bool is_unique_violation(const std::exception& e);
  // A random (version 4) UUID in its canonical text form.
  static std::string new_uuid();
  // Microseconds since the epoch, strictly increasing within this process (stable ordering).
  static long long now_micros();

 private:
  struct Impl;
  explicit Database(std::unique_ptr<Impl> impl);
  // Runs `fn` through `with`, one of the three above, giving back what `fn` returns.
  template <class F>
  auto on(void (Database::*with)(const std::function<void(soci::session&)>&), F&& fn)
      -> std::invoke_result_t<F&, soci::session&> {
    using R = std::invoke_result_t<F&, soci::session&>;
    if constexpr (std::is_void_v<R>) {
      (this->*with)(std::forward<F>(fn));
    } else {
      std::optional<R> out;
      (this->*with)([&](soci::session& s) { out.emplace(fn(s)); });
      return std::move(*out);
    }
  }
  std::unique_ptr<Prepared>& kept_statement(soci::session& s, const std::string& key);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo_core
