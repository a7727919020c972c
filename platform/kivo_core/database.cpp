#include "platform/kivo_core/database.h"
#include "platform/kivo_core/host_settings.h"
#include "platform/log/logger.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <poll.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/descriptors/cores.h"
#include "platform/fiber/fiber.h"
#include "platform/kivo_core/config.h"
#include "platform/kivo_core/credential_cache.h"
#include "platform/kivo_core/exceptions.h"

namespace kivo_core {
namespace {

constexpr std::size_t SQLITE_WRITERS = 1;  // SQLite serialises writes anyway
// Readers per core: a read holds its reader while it waits for a thread for blocking calls, so
// one per core leaves cores idle while requests queue for a reader.
constexpr std::size_t SQLITE_READERS_PER_CORE = 4;
constexpr std::size_t SQLITE_MAX_READERS = 64;  // the threads for blocking calls
constexpr std::size_t SQLITE_MIN_READERS = 2;
// A reader holds two descriptors (the database and its write-ahead log); the readers keep to an
// eighth of the open-files limit, which the connections served need far more.
constexpr std::size_t SQLITE_DESCRIPTORS_PER_READER = 2;
constexpr std::size_t SQLITE_DESCRIPTOR_SHARE = 8;
// Default PostgreSQL pool: this many connections per core, within these bounds, and no more than
// a share of the server's connection slots (the other nodes and tools need theirs).
constexpr std::size_t POSTGRESQL_CONNECTIONS_PER_CORE = 4;
constexpr std::size_t POSTGRESQL_MIN_POOL = 8;
constexpr std::size_t POSTGRESQL_MAX_POOL = 64;
constexpr std::size_t POSTGRESQL_SERVER_SHARE = 2;  // at most 1/2 of max_connections
constexpr int SQLITE_BUSY_TIMEOUT_SECONDS = 10;
constexpr int POSTGRESQL_CONNECT_TIMEOUT_SECONDS = 10;
constexpr std::chrono::seconds POSTGRESQL_IDLE_CHECK{10};  // idle longer: checked before use
constexpr long long MIGRATION_LOCK_KEY = 7243001;  // pg_advisory_xact_lock key of the migrator

std::shared_ptr<spdlog::logger> logger() {
  static const auto instance = kivo::log::named("kivo_core.database");
  return instance;
}

// One log line: a driver's message may span several.
std::string one_line(std::string_view text) {
  std::string out(text);
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c >= 0 && c < ' '; }, ' ');
  return out;
}

struct Migration {
  int version;
  std::vector<const char*> statements;
};

// Append only: a released migration never changes. Times are epoch microseconds; flags 0/1.
const std::vector<Migration>& migrations() {
  static const std::vector<Migration> list = {
      {1,
       {
           "CREATE TABLE clients ("
           " id TEXT PRIMARY KEY,"
           " name TEXT NOT NULL,"
           " api_key_sha256 TEXT NOT NULL UNIQUE,"
           " can_get_integrations INTEGER NOT NULL DEFAULT 0,"
           " created_at BIGINT NOT NULL)",
           "CREATE TABLE users ("
           " id TEXT PRIMARY KEY,"
           " client_id TEXT NOT NULL REFERENCES clients (id),"
           " identifier TEXT NOT NULL,"
           " created_at BIGINT NOT NULL,"
           " UNIQUE (client_id, identifier))",
           "CREATE TABLE integrations ("
           " id TEXT PRIMARY KEY,"
           " client_id TEXT NOT NULL,"
           " user_id TEXT NOT NULL,"
           " connector TEXT NOT NULL,"
           " user_identifier TEXT NOT NULL,"
           " auth_string TEXT NOT NULL,"
           " auth_scopes TEXT NOT NULL,"
           " selected INTEGER NOT NULL DEFAULT 0,"
           " created_at BIGINT NOT NULL,"
           " UNIQUE (client_id, user_id, connector, user_identifier))",
           // At most one default integration per caller and connector, also across processes.
           "CREATE UNIQUE INDEX integrations_one_selected"
           " ON integrations (client_id, user_id, connector) WHERE selected = 1",
       }},
  };
  return list;
}

// libpq keyword value, quoted so that no character of it can start another keyword.
std::string conninfo_value(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

bool is_keyword(std::string_view k) {
  return !k.empty() &&
         std::all_of(k.begin(), k.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

struct PostgresTarget {
  std::string conninfo;
  std::string description;  // host/db, without credentials, for logs
};

PostgresTarget postgres_target(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) throw std::invalid_argument("KIVO_DATABASE_URL is not a valid URL");
  const auto& u = *parsed;
  std::string conninfo;
  auto add = [&](std::string_view key, std::string_view value) {
    if (!conninfo.empty()) conninfo += ' ';
    conninfo += key;
    conninfo += '=';
    conninfo += conninfo_value(value);
  };
  std::string host = u.host();
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (!host.empty()) add("host", host);
  if (u.has_port()) add("port", u.port());
  std::string dbname = u.path();
  if (!dbname.empty() && dbname.front() == '/') dbname.erase(0, 1);
  if (!dbname.empty()) add("dbname", dbname);
  if (u.has_userinfo()) {
    add("user", u.user());
    if (u.has_password()) add("password", u.password());
  }
  bool has_timeout = false;
  for (auto param : u.params()) {
    if (!is_keyword(param.key)) {
      throw std::invalid_argument("KIVO_DATABASE_URL has an invalid parameter name");
    }
    if (param.key == "connect_timeout") has_timeout = true;
    add(param.key, param.has_value ? std::string(param.value) : std::string());
  }
  if (!has_timeout) add("connect_timeout", std::to_string(POSTGRESQL_CONNECT_TIMEOUT_SECONDS));
  return {conninfo, host + (u.has_port() ? ":" + std::string(u.port()) : "") + "/" + dbname};
}

// A connection and the statements kept prepared on it (destroyed before the connection).
struct Slot {
  soci::session session;
  std::unordered_map<std::string, std::unique_ptr<Database::Prepared>> statements;
  bool opened = false;
  std::chrono::steady_clock::time_point last_used{};
};

// A fixed set of connections, each leased by one caller at a time. Thousands of requests may
// wait here at once: a waiting fiber is suspended (a thread outside fibers blocks), and each
// returned connection goes to the longest waiter.
class Pool {
 public:
  explicit Pool(std::size_t size) : free_(size) {
    for (std::size_t i = 0; i < size; ++i) slots_.push_back(std::make_unique<Slot>());
    for (auto& slot : slots_) idle_.push_back(slot.get());
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  Slot& lease() {
    free_.acquire();
    std::lock_guard lock(mutex_);
    Slot* slot = idle_.back();
    idle_.pop_back();
    return *slot;
  }
  void give_back(Slot& slot) {
    {
      std::lock_guard lock(mutex_);
      idle_.push_back(&slot);
    }
    free_.release();
  }
  Slot* find(const soci::session& s) const {
    const auto it = std::find_if(slots_.begin(), slots_.end(),
                                 [&](const auto& slot) { return &slot->session == &s; });
    return it == slots_.end() ? nullptr : it->get();
  }
  Slot& first() { return *slots_.front(); }
  std::size_t size() const { return slots_.size(); }

 private:
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<Slot*> idle_;  // guarded by mutex_; as many as free_ counts
  std::mutex mutex_;
  kivo::fiber::Semaphore free_;
};

std::size_t sqlite_readers() {
  std::size_t readers = SQLITE_READERS_PER_CORE * kivo::descriptors::usable_cores();
  if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    readers = std::min<std::size_t>(
        readers, limit.rlim_cur / SQLITE_DESCRIPTOR_SHARE / SQLITE_DESCRIPTORS_PER_READER);
  return std::clamp(readers, SQLITE_MIN_READERS, SQLITE_MAX_READERS);
}

// Connections a client may open on the server (those reserved for superusers left out).
std::size_t postgres_connection_slots(const soci::backend_factory& factory,
                                      const std::string& connect_string) {
  soci::session s(factory, connect_string);
  long long slots = 0;
  s << "SELECT current_setting('max_connections')::int -"
       " current_setting('superuser_reserved_connections')::int",
      soci::into(slots);
  return slots > 0 ? static_cast<std::size_t>(slots) : 1;
}

std::size_t default_postgres_pool(std::size_t server_slots) {
  const std::size_t by_machine =
      std::clamp<std::size_t>(POSTGRESQL_CONNECTIONS_PER_CORE * kivo::descriptors::usable_cores(),
                              POSTGRESQL_MIN_POOL, POSTGRESQL_MAX_POOL);
  return std::max<std::size_t>(1, std::min(by_machine, server_slots / POSTGRESQL_SERVER_SHARE));
}

}  // namespace

struct Database::Impl {
  DatabaseBackend backend;
  const soci::backend_factory* factory;
  std::string connect_string;  // may hold a password: never logged
  std::string description;     // for logs: the backend and where, without credentials
  Pool writers;
  std::unique_ptr<Pool> readers;  // SQLite only; PostgreSQL reads on `writers`
  CredentialCache credentials;
  // An outage was logged and no call has been served since.
  std::atomic<bool> unavailable{false};

  // `pool_size`: PostgreSQL connections or SQLite readers (the writer is one connection).
  Impl(DatabaseBackend b, const soci::backend_factory* f, std::string cs, std::size_t pool_size)
      : backend(b),
        factory(f),
        connect_string(std::move(cs)),
        writers(b == DatabaseBackend::sqlite ? SQLITE_WRITERS : pool_size) {
    // An in-memory database is private to its connection: readers would see none of it.
    const bool in_memory = connect_string.find(":memory:") != std::string::npos ||
                           connect_string.find("mode=memory") != std::string::npos;
    if (b == DatabaseBackend::sqlite && !in_memory) readers = std::make_unique<Pool>(pool_size);
  }

  void prepare_session(soci::session& s, bool reader) {
    if (backend == DatabaseBackend::sqlite) {
      s << "PRAGMA busy_timeout = " + std::to_string(SQLITE_BUSY_TIMEOUT_SECONDS * 1000);
      if (reader) {
        s << "PRAGMA query_only = ON";
      } else {
        s << "PRAGMA foreign_keys = ON";
        std::string mode;
        s << "PRAGMA journal_mode = WAL", soci::into(mode);
      }
    } else {
      s << "SET client_min_messages = warning";  // keeps "already exists, skipping" notices off
                                                 // stderr
    }
  }

  bool connection_ok(soci::session& s) const {
    if (backend != DatabaseBackend::postgresql) return true;
    auto* pg = static_cast<soci::postgresql_session_backend*>(s.get_backend());
    return pg && PQstatus(pg->conn_) == CONNECTION_OK;
  }

  // An idle PostgreSQL connection is sent nothing unasked (nothing here listens): a byte or a
  // hang-up waiting on it is the server ending it (a shutdown or restart, an idle time-out).
  bool ended_by_server(soci::session& s) const {
    if (backend != DatabaseBackend::postgresql) return false;
    auto* pg = static_cast<soci::postgresql_session_backend*>(s.get_backend());
    pollfd waiting{PQsocket(pg->conn_), POLLIN, 0};
    return waiting.fd < 0 || ::poll(&waiting, 1, 0) != 0;
  }

  // Whether `e`, thrown on `s`, is the store's outage rather than a fault of the statement: on
  // PostgreSQL the connection is gone (refused, closed by the server) or the server said it ends.
  bool is_outage(soci::session& s, const soci::soci_error& e) const {
    if (backend != DatabaseBackend::postgresql) return false;
    if (!connection_ok(s)) return true;
    const auto* pg = dynamic_cast<const soci::postgresql_soci_error*>(&e);
    if (pg == nullptr) return false;
    const std::string state = pg->sqlstate();
    return state.starts_with("08") || state == "57P01" || state == "57P02" || state == "57P03";
  }

  // Runs `body` on `slot`; a failure that is the store's outage becomes StoreUnavailableException,
  // logged when the outage starts, and the first call served after it logs its end.
  template <class Body>
  void guarded(Slot& slot, Body&& body) {
    try {
      body();
    } catch (const soci::soci_error& e) {
      if (!is_outage(slot.session, e)) throw;
      const std::string cause = one_line(e.what());
      if (!unavailable.exchange(true))
        logger()->warn("The store {} is unavailable: {}", description, cause);
      throw StoreUnavailableException(cause);
    }
    if (unavailable.load(std::memory_order_relaxed) && unavailable.exchange(false))
      logger()->info("The store {} answers again", description);
  }

  // Opens the slot's connection on its first lease, and a new one after PostgreSQL lost it.
  void ready(Slot& slot, bool reader) {
    const auto now = std::chrono::steady_clock::now();
    if (!slot.opened) {
      slot.session.open(*factory, connect_string);
      try {
        prepare_session(slot.session, reader);
      } catch (...) {
        slot.session.close();
        throw;
      }
      slot.opened = true;
    } else if (!connection_ok(slot.session) || ended_by_server(slot.session)) {
      reconnect(slot, reader);
    } else if (backend == DatabaseBackend::postgresql &&
               now - slot.last_used > POSTGRESQL_IDLE_CHECK) {
      // A connection idle for a while may have been dropped without a sign: ask the server.
      if (!slot.session.is_connected()) reconnect(slot, reader);
    }
    slot.last_used = now;
  }

  void reconnect(Slot& slot, bool reader) {
    // While the store is out every call tries again: its outage is logged once instead.
    if (!unavailable.load(std::memory_order_relaxed))
      logger()->info("Database connection lost, reconnecting");
    slot.statements.clear();  // they name the old connection
    slot.session.reconnect();
    prepare_session(slot.session, reader);
  }

  void begin(soci::session& s) {
    // IMMEDIATE takes the write lock up front, so two processes cannot deadlock on upgrade.
    s << (backend == DatabaseBackend::sqlite ? "BEGIN IMMEDIATE" : "BEGIN");
  }

  Slot* slot_of(const soci::session& s) const {
    if (Slot* slot = writers.find(s)) return slot;
    return readers ? readers->find(s) : nullptr;
  }
};

namespace {

// Gives the slot back to its pool when the use ends.
class Lease {
 public:
  explicit Lease(Pool& pool) : pool_(pool), slot_(&pool.lease()) {}
  ~Lease() { give_back(); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Slot& slot() { return *slot_; }
  void give_back() noexcept {
    if (slot_ == nullptr) return;
    pool_.give_back(*slot_);
    slot_ = nullptr;
  }

 private:
  Pool& pool_;
  Slot* slot_;
};

// Ends a lease on the thread that ran the driver call, as soon as the call ends: the next
// waiter does not wait for the leasing fiber's thread to resume it.
struct GiveBackAtEnd {
  Lease& lease;
  ~GiveBackAtEnd() { lease.give_back(); }
};

}  // namespace

Database::Database(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Database::~Database() = default;

std::string Database::url_from_config(const ConfigService& config, const std::string& data_dir) {
  if (auto url = config.get_string(DATABASE_URL.name)) return *url;
  return "sqlite://" + (std::filesystem::path(data_dir) / "kivo.db").string();
}

std::shared_ptr<Database> Database::open(const std::string& url, std::size_t pool_size) {
  std::unique_ptr<Impl> impl;
  std::string description;
  if (url.rfind("sqlite://", 0) == 0) {
    std::filesystem::path path = url.substr(std::string_view("sqlite://").size());
    if (path.empty()) throw std::invalid_argument("KIVO_DATABASE_URL names no SQLite file");
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::string file = path.string();
    // A connect string without "=" is taken whole as the file name; the busy timeout is a pragma.
    if (file.find('=') != std::string::npos) {
      throw std::invalid_argument("SQLite file path must not contain '='");
    }
    impl = std::make_unique<Impl>(DatabaseBackend::sqlite, soci::factory_sqlite3(), file,
                                  pool_size ? pool_size : sqlite_readers());
    description = "sqlite " + file;
  } else if (url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0) {
    auto target = postgres_target(url);
    if (!pool_size) {
      pool_size = default_postgres_pool(
          postgres_connection_slots(*soci::factory_postgresql(), target.conninfo));
    }
    impl = std::make_unique<Impl>(DatabaseBackend::postgresql, soci::factory_postgresql(),
                                  target.conninfo, pool_size);
    description = "postgresql " + target.description;
  } else {
    throw std::invalid_argument("KIVO_DATABASE_URL must start with sqlite:// or postgresql://");
  }

  impl->description = description;
  // One connection now (migrations, and failing early on a bad URL); the rest on first lease.
  impl->ready(impl->writers.first(), false);
  std::shared_ptr<Database> db(new Database(std::move(impl)));

  // Each migration in its own transaction, guarded against a second process migrating at once.
  for (const auto& m : migrations()) {
    const bool applied_now = db->transaction([&](soci::session& s) {
      if (db->backend() == DatabaseBackend::postgresql) {
        s << "SELECT pg_advisory_xact_lock(" + std::to_string(MIGRATION_LOCK_KEY) + ")";
      }
      s << "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER PRIMARY KEY, applied_at "
           "BIGINT NOT NULL)";
      long long count = 0;
      int version = m.version;
      s << "SELECT COUNT(*) FROM schema_version WHERE version = :v", soci::into(count),
          soci::use(version);
      if (count > 0) return false;
      for (const char* stmt : m.statements) s << stmt;
      long long at = now_micros();
      s << "INSERT INTO schema_version (version, applied_at) VALUES (:v, :t)", soci::use(version),
          soci::use(at);
      return true;
    });
    if (applied_now) logger()->info("Applied database migration {}", m.version);
  }
  const int version = db->schema_version();
  if (version > latest_schema_version()) {
    // A newer build migrated this database; writing to it with older code could corrupt it.
    throw std::runtime_error("Database " + description + " is at schema version " +
                             std::to_string(version) + ", newer than this build knows (" +
                             std::to_string(latest_schema_version()) + ")");
  }
  logger()->info("Opened database {} at schema version {} ({} {})", description, version,
                 db->impl_->readers ? db->impl_->readers->size() : db->impl_->writers.size(),
                 db->impl_->readers ? "readers" : "connections");
  return db;
}

DatabaseBackend Database::backend() const { return impl_->backend; }

void Database::open_readers() {
  if (!impl_->readers) return;
  std::vector<std::unique_ptr<Lease>> leases;
  for (std::size_t i = 0; i < impl_->readers->size(); ++i)
    leases.push_back(std::make_unique<Lease>(*impl_->readers));
  kivo::fiber::run_blocking([&] {
    for (const auto& lease : leases) {
      Slot& slot = lease->slot();
      impl_->ready(slot, true);
      long long versions = 0;
      slot.session << "SELECT COUNT(*) FROM schema_version", soci::into(versions);
    }
  });
}

void Database::backup_sqlite(const std::string& file) {
  namespace fs = std::filesystem;
  if (impl_->backend != DatabaseBackend::sqlite)
    throw std::invalid_argument("Only a SQLite store is copied with the online backup");
  const fs::path target = fs::absolute(file);
  std::error_code ec;
  if (fs::equivalent(target, impl_->connect_string, ec))
    throw std::invalid_argument("The copy cannot be written over the store itself");
  const std::string partial = target.string() + ".partial";
  fs::remove(partial, ec);
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot create " + partial);
  ::close(fd);
  try {
    with_read_session([&](soci::session& s) {
      using namespace sqlite_api;  // SOCI's header declares SQLite's API in it
      sqlite3* opened = nullptr;
      const int rc_open = sqlite3_open_v2(partial.c_str(), &opened, SQLITE_OPEN_READWRITE, nullptr);
      const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> copy(opened, sqlite3_close);
      const auto failed = [&](const char* what) {
        return std::runtime_error(std::string(what) + " " + partial + ": " +
                                  (copy ? sqlite3_errmsg(copy.get()) : "out of memory"));
      };
      if (rc_open != SQLITE_OK) throw failed("Cannot open");
      auto* source = static_cast<soci::sqlite3_session_backend*>(s.get_backend())->conn_;
      sqlite3_backup* backup = sqlite3_backup_init(copy.get(), "main", source, "main");
      if (backup == nullptr) throw failed("Cannot copy the store to");
      // All pages in one step: one read snapshot, so the copy is of one moment.
      int rc = SQLITE_OK;
      for (int attempt = 0; attempt < SQLITE_BUSY_TIMEOUT_SECONDS * 20; ++attempt) {
        rc = sqlite3_backup_step(backup, -1);
        if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
        sqlite3_sleep(50);
      }
      sqlite3_backup_finish(backup);
      if (rc != SQLITE_DONE) throw failed("Cannot copy the store to");
      if (sqlite3_exec(copy.get(), "PRAGMA journal_mode = DELETE", nullptr, nullptr, nullptr) !=
          SQLITE_OK)
        throw failed("Cannot finish");
    });
    fs::rename(partial, target);
  } catch (...) {
    fs::remove(partial, ec);
    throw;
  }
}

int Database::latest_schema_version() { return migrations().back().version; }

int Database::schema_version() const {
  return const_cast<Database*>(this)->query([](soci::session& s) {
    long long v = 0;
    s << "SELECT COALESCE(MAX(version), 0) FROM schema_version", soci::into(v);
    return static_cast<int>(v);
  });
}

// The driver calls block: in a fiber they run on a thread for blocking calls once the
// connection is leased.
void Database::with_session(const std::function<void(soci::session&)>& fn) {
  // Whatever it writes is seen by the next look-up here, also when written behind the services.
  struct Forget {
    CredentialCache& cache;
    ~Forget() { cache.clear(); }
  } forget{impl_->credentials};
  Lease lease(impl_->writers);
  Slot& slot = lease.slot();
  kivo::fiber::run_blocking([&] {
    const GiveBackAtEnd end{lease};
    impl_->guarded(slot, [&] {
      impl_->ready(slot, false);
      fn(slot.session);
    });
  });
}

void Database::with_read_session(const std::function<void(soci::session&)>& fn) {
  const bool reader = impl_->readers != nullptr;
  Lease lease(reader ? *impl_->readers : impl_->writers);
  Slot& slot = lease.slot();
  kivo::fiber::run_blocking([&] {
    const GiveBackAtEnd end{lease};
    impl_->guarded(slot, [&] {
      impl_->ready(slot, reader);
      try {
        fn(slot.session);
      } catch (const soci::soci_error&) {
        // A connection that broke since its last use may show only when used: read anew.
        if (impl_->connection_ok(slot.session)) throw;
        impl_->reconnect(slot, reader);
        fn(slot.session);
      }
    });
  });
}

std::unique_ptr<Database::Prepared>& Database::kept_statement(soci::session& s,
                                                              const std::string& key) {
  Slot* slot = impl_->slot_of(s);
  if (!slot) throw std::logic_error("prepared statement on a session this database did not lease");
  return slot->statements[key];
}

void Database::done(soci::statement& st) noexcept {
  if (impl_->backend != DatabaseBackend::sqlite) return;
  // Resetting ends the statement's read, so the connection's next statement sees newer commits.
  auto* lite = static_cast<soci::sqlite3_statement_backend*>(st.get_backend());
  if (lite && lite->stmt_) sqlite3_reset(lite->stmt_);
}

CredentialCache& Database::credential_cache() { return impl_->credentials; }

void Database::with_transaction(const std::function<void(soci::session&)>& fn) {
  with_session([&](soci::session& s) {
    impl_->begin(s);
    try {
      fn(s);
    } catch (...) {
      // A lost connection took its transaction with it; its next use opens a new one.
      if (impl_->connection_ok(s)) {
        try {
          s << "ROLLBACK";
        } catch (const std::exception& e) {
          logger()->error("Rollback failed: {}", e.what());
        }
      }
      throw;
    }
    s << "COMMIT";
  });
}

bool Database::is_unique_violation(const std::exception& e) {
  if (auto* pg = dynamic_cast<const soci::postgresql_soci_error*>(&e))
    return pg->sqlstate() == "23505";
  if (auto* lite = dynamic_cast<const soci::sqlite3_soci_error*>(&e)) {
    return lite->result() == SQLITE_CONSTRAINT &&
           std::string_view(e.what()).find("UNIQUE") != std::string_view::npos;
  }
  return false;
}

std::string Database::new_uuid() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("random source failed");
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

long long Database::now_micros() {
  static std::atomic<long long> last{0};
  long long now = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  long long prev = last.load();
  long long next = 0;
  do {
    next = now > prev ? now : prev + 1;
  } while (!last.compare_exchange_weak(prev, next));
  return next;
}

}  // namespace kivo_core
