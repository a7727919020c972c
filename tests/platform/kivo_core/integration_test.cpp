// Integration store contract, run on SQLite (temp file) and PostgreSQL (KIVO_TEST_PG_URL).
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/url/parse.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <thread>

#include "platform/kivo_core/cache.h"
#include "platform/kivo_core/credential_cache.h"
#include "platform/kivo_core/database.h"
#include "platform/kivo_core/encryption.h"
#include "platform/kivo_core/exceptions.h"
#include "platform/kivo_core/integration.h"
#include "tests/support/descriptors.h"
#include "tests/support/fiber_thread.h"

namespace kivo_core {
namespace {

// Each byte becomes two characters, high half first, so 0x3f gives "3f" and random_hex(8) is 16
// characters long. The loop variable is unsigned because a negative char would make a negative
// index.
std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Runs each test against the backend named by its parameter, with a database, key and store of its
// own. The service under test is store_, while db_ lets a test look at the tables or change them
// behind the service.
class IntegrationStoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "sqlite_memory") {
      url_ = "sqlite://:memory:";  // one connection's private database
    } else if (GetParam() == "sqlite") {
      // Neither this directory nor "nested" below it is created here, so opening the database has
      // to make both.
      dir_ = std::filesystem::temp_directory_path() / ("kivo_store_" + random_hex(8));
      url_ = "sqlite://" + (dir_ / "nested" / "kivo.db").string();
    } else {
      const char* pg = std::getenv("KIVO_TEST_PG_URL");
      // Skipping leaves SetUp at once, but TearDown still runs, with no store, database or schema
      // made.
      if (!pg || !*pg) GTEST_SKIP() << "KIVO_TEST_PG_URL is not set";
      base_pg_url_ = pg;
      // A fresh schema per test, so reruns and parallel runs never see each other's rows.
      schema_ = "kivo_store_" + random_hex(8);
      soci::session admin(*soci::factory_postgresql(), libpq_of(base_pg_url_));
      admin << "SET client_min_messages = warning";
      admin << "CREATE SCHEMA " + schema_;
      // Appends the option with '?' or, when the URL already has a query, with '&'. The %3D is an
      // encoded '=', so the server gets -csearch_path=kivo_store_... and table names without a
      // schema resolve to the new one on each connection made from this URL.
      url_ = base_pg_url_ + (base_pg_url_.find('?') == std::string::npos ? "?" : "&") +
             "options=-csearch_path%3D" + schema_;
    }
    encryption_ = std::make_shared<EncryptionManager>(std::string(32, 'k'));
    db_ = Database::open(url_);
    store_ = std::make_unique<ThirdPartyIntegrationService>(db_, encryption_);
  }

  // The store and the database go first, so that their connections are closed before the schema is
  // dropped or the files are removed. The two checks also cover a skipped SetUp, which leaves both
  // names empty.
  void TearDown() override {
    store_.reset();
    db_.reset();
    if (!schema_.empty()) {
      soci::session admin(*soci::factory_postgresql(), libpq_of(base_pg_url_));
      admin << "SET client_min_messages = warning";
      admin << "DROP SCHEMA " + schema_ + " CASCADE";
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Keyword form of a test URL (SOCI does not take libpq URIs); test values need no quoting.
  static std::string libpq_of(const std::string& url) {
    auto u = boost::urls::parse_uri(url).value();
    // The path starts with a slash, so "/test" becomes the database name "test" after substr(1).
    // The query of the URL is not carried over.
    std::string path = u.path();
    return "host=" + std::string(u.host()) + " port=" + std::string(u.port()) +
           " dbname=" + path.substr(1) + " user=" + std::string(u.user()) +
           " password=" + std::string(u.password()) + " connect_timeout=10";
  }

  // A record without an id, as a caller hands it in. The secret is built from the identifier,
  // "secret-of-alice" for alice, so a test can tell whose credentials it was given.
  ThirdPartyIntegrationAuth record(const std::string& identifier,
                                   const std::string& user = "user-1",
                                   const std::string& connector = "github") {
    return {std::nullopt,        "client-1", user, connector, identifier, "secret-of-" + identifier,
            {"repo", "read:org"}};
  }

  std::string default_identifier(const std::string& user = "user-1") {
    auto d = store_->get_specific_or_default_integration("client-1", user, "github", std::nullopt);
    return d ? d->user_identifier : "<none>";
  }

  long long selected_count(const std::string& user = "user-1") {
    // Counts in the table itself, past the service and its caches. The rule under test is that a
    // user with records for the connector has one flagged row, neither none nor several.
    return db_->query([&](soci::session& s) {
      long long n = 0;
      s << "SELECT COUNT(*) FROM integrations WHERE client_id = 'client-1' AND user_id = :u AND "
           "selected = 1",
          soci::into(n), soci::use(user);
      return n;
    });
  }

  // Stays empty except for the SQLite file, as schema_ does except for PostgreSQL. TearDown
  // decides by this what to remove.
  std::filesystem::path dir_;
  std::string base_pg_url_, schema_, url_;
  std::shared_ptr<EncryptionManager> encryption_;
  std::shared_ptr<Database> db_;
  std::unique_ptr<ThirdPartyIntegrationService> store_;
};

TEST_P(IntegrationStoreTest, CreateReadAndDuplicate) {
  auto created = store_->create_integration(record("alice"));
  ASSERT_TRUE(created.id.has_value());
  EXPECT_FALSE(created.id->empty());

  // Quotes and SQL in values are data, never part of the statement. Scopes come back byte for
  // byte; SQLite also keeps bytes that are not UTF-8 (PostgreSQL refuses to store them).
  auto odd = record("o'brien\"; DROP TABLE integrations; --");
  // Scopes with a quote, an empty text, a letter beyond ASCII, and a control character followed by
  // a double quote and a backslash: whatever a careless encoding of the list would break.
  odd.auth_scopes = {"a'b", "", "ü", "\x01\"\\"};
  if (GetParam() != "postgresql") odd.auth_scopes.push_back("\xff\xfe");
  store_->create_integration(odd);

  auto got = store_->get_integration("client-1", "user-1", "github", "alice");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, created.id);
  EXPECT_EQ(got->auth_string, "secret-of-alice");
  EXPECT_EQ(got->auth_scopes, (std::vector<std::string>{"repo", "read:org"}));

  auto odd_back = store_->get_integration("client-1", "user-1", "github", odd.user_identifier);
  ASSERT_TRUE(odd_back);
  EXPECT_EQ(odd_back->auth_scopes, odd.auth_scopes);

  // Client, user, connector and identifier together must be unique; the two creates below change
  // one of them each.
  EXPECT_THROW(store_->create_integration(record("alice")), UserAlreadyExistsException);
  // The same identifier for another user, client or connector is another record.
  EXPECT_NO_THROW(store_->create_integration(record("alice", "user-2")));
  EXPECT_NO_THROW(store_->create_integration(record("alice", "user-1", "twitter")));

  EXPECT_FALSE(store_->get_integration("client-1", "user-1", "github", "nobody"));
  EXPECT_FALSE(store_->get_integration("client-2", "user-1", "github", "alice"));
  EXPECT_TRUE(store_->has_integration("client-1", "user-1", "github"));
  EXPECT_FALSE(store_->has_integration("client-1", "user-1", "gmail"));
  EXPECT_FALSE(store_->has_integration("client-1", "user-3", "github"));

  // Four records exist by now, but the ones of user-2 and of twitter do not belong in this answer.
  auto all = store_->get_integrations("client-1", "user-1", "github");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].user_identifier, "alice");
  EXPECT_EQ(all[1].user_identifier, odd.user_identifier);
}

TEST_P(IntegrationStoreTest, FirstRecordIsDefaultAndSelectionMoves) {
  // With no record at all there is no default, and asking for it is not an error.
  EXPECT_EQ(default_identifier(), "<none>");
  store_->create_integration(record("a"));
  store_->create_integration(record("b"));
  EXPECT_EQ(default_identifier(), "a");
  EXPECT_EQ(store_->get_specific_or_default_integration("client-1", "user-1", "github", "b")
                ->user_identifier,
            "b");
  // An unknown identifier gives nothing; it does not fall back to the default "a".
  EXPECT_FALSE(store_->get_specific_or_default_integration("client-1", "user-1", "github", "zz"));

  store_->set_selected_integration("client-1", "user-1", "github", "b");
  EXPECT_EQ(default_identifier(), "b");
  // One flagged row shows that the flag was taken from "a" as well as given to "b".
  EXPECT_EQ(selected_count(), 1);

  // A failed selection leaves the previous default in place.
  EXPECT_THROW(store_->set_selected_integration("client-1", "user-1", "github", "zz"),
               NotFoundException);
  EXPECT_EQ(default_identifier(), "b");
  EXPECT_EQ(selected_count(), 1);

  // Records without the flag (older data): the oldest one is the default.
  db_->with_transaction([](soci::session& s) { s << "UPDATE integrations SET selected = 0"; });
  // The default was "b" until now, so "a" can only come from the order of age.
  EXPECT_EQ(default_identifier(), "a");
}

TEST_P(IntegrationStoreTest, DeletingTheDefaultSelectsTheOldestRemaining) {
  for (auto id : {"a", "b", "c"}) store_->create_integration(record(id));
  store_->set_selected_integration("client-1", "user-1", "github", "b");

  EXPECT_THROW(store_->delete_integration("client-1", "user-1", "github", "zz"), NotFoundException);
  // Removing a record without the flag must not move the default.
  store_->delete_integration("client-1", "user-1", "github", "c");  // not the default
  EXPECT_EQ(default_identifier(), "b");

  // Now the flagged record goes. "a" and "c" would both be candidates, but "c" is already deleted,
  // so "a" takes the flag.
  store_->delete_integration("client-1", "user-1", "github", "b");
  EXPECT_EQ(default_identifier(), "a");
  EXPECT_EQ(selected_count(), 1);

  store_->delete_integration("client-1", "user-1", "github", "a");
  EXPECT_FALSE(store_->has_integration("client-1", "user-1", "github"));
  EXPECT_EQ(default_identifier(), "<none>");
  EXPECT_THROW(store_->delete_integration("client-1", "user-1", "github", "a"), NotFoundException);

  // After the last record is gone the next one counts as a first record again and becomes the
  // default.
  store_->create_integration(record("d"));
  EXPECT_EQ(default_identifier(), "d");
}

TEST_P(IntegrationStoreTest, UpdateAuthByIdOrKeys) {
  // Keeps the id the store assigned, so the update below can find the row by it. The variable
  // by_keys has none and is matched by client, user, connector and identifier.
  auto created = store_->create_integration(record("a"));
  auto updated = store_->update_integration_auth(created, "new-secret", {"scope-x"});
  EXPECT_EQ(updated.id, created.id);
  EXPECT_EQ(updated.auth_string, "new-secret");
  auto got = store_->get_integration("client-1", "user-1", "github", "a");
  EXPECT_EQ(got->auth_string, "new-secret");
  EXPECT_EQ(got->auth_scopes, std::vector<std::string>{"scope-x"});

  auto by_keys = record("a");  // no id
  // An empty list replaces the scopes; it does not mean "leave them as they are".
  store_->update_integration_auth(by_keys, "third", {});
  got = store_->get_integration("client-1", "user-1", "github", "a");
  EXPECT_EQ(got->auth_string, "third");
  EXPECT_TRUE(got->auth_scopes.empty());

  store_->delete_integration("client-1", "user-1", "github", "a");
  // The id held in this copy belongs to a deleted row. An update must report that and must not
  // create the record again.
  EXPECT_THROW(store_->update_integration_auth(created, "x", {}), NotFoundException);
  EXPECT_THROW(store_->update_integration_auth(by_keys, "x", {}), NotFoundException);
}

TEST_P(IntegrationStoreTest, AuthStringIsEncryptedAtRest) {
  auto created = store_->create_integration(record("a"));
  // Reads the column directly, because the service would hand back the decrypted text.
  std::string raw = db_->query([&](soci::session& s) {
    std::string v;
    s << "SELECT auth_string FROM integrations WHERE id = :id", soci::into(v),
        soci::use(*created.id);
    return v;
  });
  EXPECT_EQ(raw.find("secret-of-a"), std::string::npos);
  EXPECT_EQ(encryption_->decrypt(raw), "secret-of-a");

  // A store opened with another key cannot read the credentials, by any of its reads.
  ThirdPartyIntegrationService other(db_,
                                     std::make_shared<EncryptionManager>(std::string(32, 'z')));
  const std::function<void()> reads[] = {
      [&] { other.get_integration("client-1", "user-1", "github", "a"); },
      [&] { other.get_specific_or_default_auth_string("client-1", "user-1", "github", "a"); }};
  for (const auto& read : reads) {
    // decrypt refuses with an invalid_argument, which the error mapping would answer as a 400. The
    // service has to turn it into a KivoException with status 500, since the caller's input was
    // not at fault.
    try {
      read();
      ADD_FAILURE() << "read with another key";
    } catch (const std::invalid_argument&) {
      ADD_FAILURE() << "a server-side fault must not read as bad input";
    } catch (const KivoException& e) {
      EXPECT_EQ(e.status_code(), 500);
      EXPECT_EQ(e.message(),
                "The stored credentials of this integration cannot be decrypted: the encryption "
                "key changed");
    }
  }
}

TEST_P(IntegrationStoreTest, ReopenKeepsDataAndMigratesOnce) {
  if (GetParam() == "sqlite_memory") GTEST_SKIP() << "an in-memory database ends with its store";
  store_->create_integration(record("a"));
  EXPECT_EQ(db_->schema_version(), Database::latest_schema_version());
  store_.reset();
  db_.reset();

  db_ = Database::open(url_);
  // Opens the same database a second time while the first handle is still there, as the old one is
  // released after the new one is made. Neither opening may apply a migration again.
  db_ = Database::open(url_);
  store_ = std::make_unique<ThirdPartyIntegrationService>(db_, encryption_);
  EXPECT_EQ(db_->schema_version(), Database::latest_schema_version());
  long long rows = db_->query([](soci::session& s) {
    long long n = 0;
    s << "SELECT COUNT(*) FROM schema_version", soci::into(n);
    return n;
  });
  // There is one row for each version applied, so a migration recorded twice would make the count
  // exceed the latest version.
  EXPECT_EQ(rows, Database::latest_schema_version());
  EXPECT_EQ(store_->get_integration("client-1", "user-1", "github", "a")->auth_string,
            "secret-of-a");

  // A database that a newer build migrated is not opened by this one.
  db_->with_session([](soci::session& s) {
    // Named variables, because soci::use binds a reference that must still be valid when the
    // statement runs.
    int future = Database::latest_schema_version() + 1;
    long long at = 0;
    s << "INSERT INTO schema_version (version, applied_at) VALUES (:v, :t)", soci::use(future),
        soci::use(at);
  });
  EXPECT_THROW(Database::open(url_), std::runtime_error);
}

TEST_P(IntegrationStoreTest, ConcurrentFirstRecordsMakeOneDefault) {
  constexpr int threads = 16;
  std::vector<std::thread> pool;
  std::atomic<int> failures{0};
  // Lets the 16 threads begin their creates together. Otherwise the first could be done before the
  // last has started, and nothing would compete for the default.
  std::latch start(threads);
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back(kivo::test_support::fiber_thread([&, i] {
      start.arrive_and_wait();
      // An exception that leaves a thread ends the whole process, so it is caught here and
      // reported as a failure.
      try {
        store_->create_integration(record("id-" + std::to_string(i)));
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        ++failures;
      }
    }));
  }
  for (auto& t : pool) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(store_->get_integrations("client-1", "user-1", "github").size(),
            static_cast<std::size_t>(threads));
  // All 16 records are stored, yet a single one may carry the flag.
  EXPECT_EQ(selected_count(), 1);
}

// A create that loses the race for the default slot (the other default commits while it waits
// on the index) is stored as a non-default record instead of failing.
TEST_P(IntegrationStoreTest, CreateThatLosesTheDefaultRaceIsRetried) {
  if (GetParam() != "postgresql")
    GTEST_SKIP() << "SQLite serialises writers; the race needs PostgreSQL";
  std::optional<ThirdPartyIntegrationAuth> created;
  std::string error;
  db_->with_session([&](soci::session& s) {
    const std::string sealed =
        encryption_->encrypt("x");  // soci::use binds a reference: no temporaries
    // The transaction stays open across the following steps. Its row takes the default slot of
    // user-1 for github but is not committed, so another create for that slot has to wait for the
    // outcome.
    s << "BEGIN";
    s << "INSERT INTO integrations (id, client_id, user_id, connector, user_identifier, "
         "auth_string, auth_scopes,"
         " selected, created_at) VALUES ('held', 'client-1', 'user-1', 'github', 'held', :a, '[]', "
         "1, 0)",
        soci::use(sealed);
    std::thread racer = kivo::test_support::fiber_thread([&] {
      try {
        created = store_->create_integration(record("racer"));
      } catch (const std::exception& e) {
        error = e.what();
      }
    });
    // Wait (with a deadline) until the racer blocks on the held row, then let the holder commit.
    soci::session watch(*soci::factory_postgresql(), libpq_of(base_pg_url_));
    long long waiting = 0;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         waiting == 0 && std::chrono::steady_clock::now() < deadline;) {
      // Asks the server which sessions wait for a lock during an insert into this table.
      // Committing before the racer waits would let it see the held row from the start, and the
      // race would not take place.
      watch << "SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'"
               " AND query LIKE 'INSERT INTO integrations%'",
          soci::into(waiting);
      if (waiting == 0) std::this_thread::yield();
    }
    // Commits even when the deadline has passed; otherwise the racer could stay blocked and join
    // would not return.
    s << "COMMIT";
    racer.join();
    // Checked after the join, so that the thread has ended whatever the outcome. The variables
    // created and error are likewise read once the racer is done.
    EXPECT_GT(waiting, 0) << "the racer never waited on the held row";
  });
  EXPECT_EQ(error, "");
  ASSERT_TRUE(created);
  EXPECT_EQ(default_identifier(), "held");
  EXPECT_EQ(selected_count(), 1);
  EXPECT_TRUE(store_->get_integration("client-1", "user-1", "github", "racer"));
}

// A read does not wait for an open write: on SQLite it runs on a reader connection beside the
// writer and sees the last commit.
TEST_P(IntegrationStoreTest, ReadsProceedWhileAWriteIsOpen) {
  if (GetParam() == "sqlite_memory") GTEST_SKIP() << "an in-memory database has one connection";
  store_->create_integration(record("committed"));
  db_->with_transaction([&](soci::session& s) {
    const std::string sealed = encryption_->encrypt("x");
    s << "INSERT INTO integrations (id, client_id, user_id, connector, user_identifier, "
         "auth_string, auth_scopes,"
         " selected, created_at) VALUES ('open', 'client-1', 'user-2', 'github', 'open', :a, '[]', "
         "1, 0)",
        soci::use(sealed);
    // Runs on another thread while this one stays inside the write transaction. The row for user-2
    // is inserted but not committed at this point.
    auto reader = std::async(std::launch::async, [&] {
      return kivo::fiber::run([&] {
        return std::make_pair(
            store_->get_integration("client-1", "user-1", "github", "committed").has_value(),
            store_->has_integration("client-1", "user-2", "github"));
      });
    });
    // A deadline in place of a plain get turns a read that waits for the writer into a reported
    // failure.
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the read waited for the write";
    auto [committed, uncommitted] = reader.get();
    EXPECT_TRUE(committed);
    EXPECT_FALSE(uncommitted);
  });
  // The same question got "no" during the transaction. The commit must show now, so that earlier
  // answer may not have been kept.
  EXPECT_TRUE(store_->has_integration("client-1", "user-2", "github"));
}

// Readers opened up front are all open at once, and reads and writes go on as before.
TEST_P(IntegrationStoreTest, ReadersOpenedUpFrontServeReadsAndWrites) {
  if (GetParam() != "sqlite") GTEST_SKIP() << "only SQLite opens its readers up front";
  // Counts the descriptors of this process that point to the database file itself; side files with
  // other names do not match. A link that cannot be read gives an empty path, which is not
  // counted.
  const auto open_files = [&] {
    int n = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ignored;
      if (std::filesystem::read_symlink(fd.path(), ignored) == dir_ / "nested" / "kivo.db") ++n;
    }
    return n;
  };
  constexpr std::size_t READERS = 5;
  auto db = Database::open(url_, READERS);
  // The fixture's database and the new one may already hold this file open, so the test compares
  // the growth and not the total.
  const int before = open_files();
  db->open_readers();
  EXPECT_EQ(open_files() - before, static_cast<int>(READERS));
  db->open_readers();  // a second time opens nothing more
  EXPECT_EQ(open_files() - before, static_cast<int>(READERS));
  ThirdPartyIntegrationService service(db, encryption_);
  service.create_integration(record("after"));
  EXPECT_TRUE(service.get_integration("client-1", "user-1", "github", "after").has_value());
}

// Under a small open-files limit the readers, sized by default, keep their files within an eighth
// of it (on many cores they would take most of it), and still serve.
TEST_P(IntegrationStoreTest, DefaultReadersKeepToAnEighthOfTheOpenFilesLimit) {
  if (GetParam() != "sqlite") GTEST_SKIP() << "only SQLite opens its readers up front";
  constexpr rlim_t LIMIT = 256;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Below 256 the call would raise the limit in place of lowering it.
  if (saved.rlim_cur < LIMIT) GTEST_SKIP() << "the open-files limit is below " << LIMIT;
  rlimit lowered = saved;
  lowered.rlim_cur = LIMIT;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  // The limit holds for the whole process, so it is put back when the test leaves in any way, also
  // by a failed assertion. Being declared before db, it is destroyed after it.
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{saved};
  // Opened after the limit is lowered and without a reader count, so that the default size is
  // worked out from 256.
  auto db = Database::open(url_);
  const std::size_t before = kivo::test_support::open_descriptors();
  db->open_readers();
  // An eighth of 256 is 32 descriptors. The helper counts all kinds of open files, so side files
  // of the readers weigh in too.
  EXPECT_LE(kivo::test_support::open_descriptors() - before, LIMIT / 8);
  ThirdPartyIntegrationService service(db, encryption_);
  service.create_integration(record("limited"));
  EXPECT_TRUE(service.get_integration("client-1", "user-1", "github", "limited").has_value());
}

// Readers, a writer of this process and one of another process (a second Database on the same
// store) at once: every call succeeds (no busy error reaches the caller) and every write lands.
TEST_P(IntegrationStoreTest, ConcurrentReadersAndWriters) {
  if (GetParam() == "sqlite_memory") GTEST_SKIP() << "an in-memory database has one connection";
  store_->create_integration(record("base"));
  // A second Database has its own connections and its own credential cache, which is what another
  // process would have.
  auto other_db = Database::open(url_);
  ThirdPartyIntegrationService other(other_db, encryption_);
  constexpr int readers = 6, writes = 40;
  std::atomic<bool> writing{true};
  std::atomic<int> failures{0}, reads{0};
  // Keeps the threads going after an error and counts each one, but prints just the first five, so
  // a broken run does not flood the output.
  auto guard = [&](auto&& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      if (failures++ < 5) ADD_FAILURE() << e.what();
    }
  };
  std::vector<std::thread> pool;
  for (int r = 0; r < readers; ++r) {
    pool.emplace_back(kivo::test_support::fiber_thread([&] {
      // Reads go on until both writers are done, which keeps them overlapping with the whole
      // writing phase.
      while (writing) {
        guard([&] {
          if (!store_->get_integration("client-1", "user-1", "github", "base"))
            throw std::runtime_error("base lost");
          store_->get_integrations("client-1", "writer", "github");
          store_->has_integration("client-1", "writer-2", "github");
          ++reads;
        });
      }
    }));
  }
  // Creates w0 to w39 and deletes each odd one right after its create, which leaves 20 of 40 for
  // each user. Every step has its own guard, so one failure does not end the series.
  auto write = [&](ThirdPartyIntegrationService& service, const std::string& user) {
    for (int i = 0; i < writes; ++i) {
      guard([&] {
        service.create_integration(record("w" + std::to_string(i), user));
        if (i % 2) service.delete_integration("client-1", user, "github", "w" + std::to_string(i));
      });
    }
  };
  std::thread here = kivo::test_support::fiber_thread([&] { write(*store_, "writer"); });
  std::thread elsewhere = kivo::test_support::fiber_thread([&] { write(other, "writer-2"); });
  here.join();
  elsewhere.join();
  // Cleared after both writers have ended; the readers would otherwise loop on and the joins below
  // would not return.
  writing = false;
  for (auto& t : pool) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(store_->get_integrations("client-1", "writer", "github").size(),
            static_cast<std::size_t>(writes / 2));
  EXPECT_EQ(store_->get_integrations("client-1", "writer-2", "github").size(),
            static_cast<std::size_t>(writes / 2));
}

// Existence answers are kept like the client look-ups: a removal here shows at once, one by
// another process within the time to live, and a new record is found at once everywhere.
TEST_P(IntegrationStoreTest, ExistenceIsCachedOnlyWhenFound) {
  if (GetParam() == "sqlite_memory") GTEST_SKIP() << "an in-memory database has one connection";
  auto other_db = Database::open(url_);
  ThirdPartyIntegrationService other(other_db, encryption_);

  // This "no" must not be kept: the record created next by the other service has to be found
  // without waiting for an expiry.
  EXPECT_FALSE(store_->has_integration("client-1", "user-1", "github"));
  other.create_integration(record("alice"));
  EXPECT_TRUE(store_->has_integration("client-1", "user-1", "github"));

  other.delete_integration("client-1", "user-1", "github", "alice");
  // The removal went through the other Database, so the "yes" kept in this one still stands.
  EXPECT_TRUE(store_->has_integration("client-1", "user-1", "github")) << "from the cache";
  db_->credential_cache().set_ttl(std::chrono::milliseconds(0));  // as if it had expired
  EXPECT_FALSE(store_->has_integration("client-1", "user-1", "github"));

  db_->credential_cache().set_ttl(std::chrono::seconds(60));
  // Both ways of deleting, by keys and by a list of ids, have to drop the kept "yes". A time to
  // live of 60 seconds rules out that it simply expired.
  for (const bool many : {false, true}) {
    auto created = store_->create_integration(record("bob"));
    EXPECT_TRUE(store_->has_integration("client-1", "user-1", "github"));
    if (many) {
      store_->delete_integrations({*created.id});
    } else {
      store_->delete_integration("client-1", "user-1", "github", "bob");
    }
    EXPECT_FALSE(store_->has_integration("client-1", "user-1", "github"));
  }
}

// Records read are kept like existence answers, their credentials sealed: a change or removal
// here shows at once, one by another process within the time to live.
TEST_P(IntegrationStoreTest, RecordsAreCachedUntilAChangeHere) {
  if (GetParam() == "sqlite_memory") GTEST_SKIP() << "an in-memory database has one connection";
  auto other_db = Database::open(url_);
  ThirdPartyIntegrationService other(other_db, encryption_);
  // Reads the record and then its credentials alone, and requires both to agree. The result joins
  // identifier and secret, as in "alice:secret-of-alice", so one comparison shows which record
  // came back and how fresh it is.
  auto read = [&](const std::optional<std::string>& identifier) {
    auto r =
        store_->get_specific_or_default_integration("client-1", "user-1", "github", identifier);
    // The credentials alone are those of the same record, as fresh.
    EXPECT_EQ(
        store_->get_specific_or_default_auth_string("client-1", "user-1", "github", identifier),
        r ? std::optional(r->auth_string) : std::nullopt);
    return r ? r->user_identifier + ":" + r->auth_string : "<none>";
  };

  EXPECT_EQ(read(std::nullopt), "<none>");
  auto alice = other.create_integration(record("alice"));
  EXPECT_EQ(read(std::nullopt), "alice:secret-of-alice") << "a missing record is not kept";
  EXPECT_EQ(read("alice"), "alice:secret-of-alice");
  EXPECT_EQ(read("bob"), "<none>");

  other.update_integration_auth(alice, "changed-elsewhere", {});
  // The default and the record by name are kept as separate entries, so both still show the old
  // secret.
  EXPECT_EQ(read(std::nullopt), "alice:secret-of-alice") << "from the cache";
  EXPECT_EQ(read("alice"), "alice:secret-of-alice") << "from the cache";
  db_->credential_cache().set_ttl(std::chrono::milliseconds(0));  // as if it had expired
  EXPECT_EQ(read(std::nullopt), "alice:changed-elsewhere");
  db_->credential_cache().set_ttl(std::chrono::seconds(60));

  // Every write here is seen by the next read.
  auto now = store_->get_specific_or_default_integration("client-1", "user-1", "github", {});
  store_->update_integration_auth(*now, "changed-here", {"repo"});
  EXPECT_EQ(read(std::nullopt), "alice:changed-here");
  EXPECT_EQ(read("alice"), "alice:changed-here");
  // "bob" was read as missing further up; that answer must not hide the new record.
  auto bob = store_->create_integration(record("bob"));
  EXPECT_EQ(read("bob"), "bob:secret-of-bob");
  // Changes no secret, only which record is the default, so the entry kept for the default has to
  // go as well.
  store_->set_selected_integration("client-1", "user-1", "github", "bob");
  EXPECT_EQ(read(std::nullopt), "bob:secret-of-bob");
  store_->delete_integration("client-1", "user-1", "github", "bob");
  EXPECT_EQ(read("bob"), "<none>");
  EXPECT_EQ(read(std::nullopt), "alice:changed-here");
  store_->delete_integrations({*alice.id});
  EXPECT_EQ(read(std::nullopt), "<none>");
  EXPECT_EQ(read("alice"), "<none>");
}

// A kept record is found only for the caller, connector and selector it was read for.
TEST(CredentialCache, KeepsIntegrationRecordsApartPerSelector) {
  CredentialCache cache(std::chrono::seconds(60));
  // Stands in for the database read and hands back the same record each time. A call with this
  // function fills the cache; a call without it just looks.
  const auto read = [](const CredentialCache::Ticket&) -> std::optional<CredentialCache::Record> {
    return std::make_shared<const CredentialCache::SealedIntegration>(
        CredentialCache::SealedIntegration{"id", "c", "u", "github", "alice", "sealed", "[]"});
  };
  cache.integration("c", "u", "github", std::nullopt, read);
  EXPECT_TRUE(cache.integration("c", "u", "github", std::nullopt));
  // The default kept above is alice's record, yet asking for "alice" by name finds nothing: the
  // key is the selector asked for, not the record found.
  EXPECT_FALSE(cache.integration("c", "u", "github", std::string("alice")));
  EXPECT_FALSE(cache.integration("c", "u", "sql", std::nullopt));
  EXPECT_FALSE(cache.integration("c", "other", "github", std::nullopt));
  cache.integration("c", "u", "github", std::string("alice"), read);
  EXPECT_TRUE(cache.integration("c", "u", "github", std::string("alice")));
  // An empty identifier is a selector of its own, different from having none.
  EXPECT_FALSE(cache.integration("c", "u", "github", std::string("")));

  cache.clear();
  // The cache is cleared while the read is under way. The record may be older than that removal,
  // so it goes to the caller but is not kept.
  cache.integration("c", "u", "github", std::nullopt, [&](const CredentialCache::Ticket& t) {
    cache.clear();
    return read(t);
  });
  EXPECT_FALSE(cache.integration("c", "u", "github", std::nullopt)) << "raced a removal";
}

// With a shared cache, "none" is kept there: a record stored behind the services' back stays
// unseen, while a create through any service sharing the cache counts at once, also for a
// "none" read that began before it.
TEST_P(IntegrationStoreTest, AbsenceIsKeptInTheSharedCacheUntilACreateAnywhere) {
  if (GetParam() == "sqlite_memory") GTEST_SKIP() << "an in-memory database has one connection";
  auto shared = make_memory_cache_service();
  auto other_db = Database::open(url_);
  ThirdPartyIntegrationService other(other_db, encryption_);
  store_->keep_absence_in(shared, std::chrono::seconds(60));
  other.keep_absence_in(shared, std::chrono::seconds(60));
  // Has no shared cache, so its creates and deletes leave no trace there. It plays the part of a
  // change behind the services' back.
  ThirdPartyIntegrationService unshared(other_db, encryption_);

  EXPECT_FALSE(store_->has_integration("client-1", "user-1", "github"));
  unshared.create_integration(record("alice"));
  EXPECT_FALSE(store_->has_integration("client-1", "user-1", "github")) << "kept";
  // This create goes through a service that shares the cache, so it lifts the "none" kept for
  // user-1.
  other.create_integration(record("bob"));
  EXPECT_TRUE(store_->has_integration("client-1", "user-1", "github"));

  // Within the time to live of a create's mark, a "none" is not kept over it.
  other.create_integration(record("carol", "user-2"));
  unshared.delete_integration("client-1", "user-2", "github", "carol");
  // Carol is gone, but the mark of her create is still in the shared cache, so this "none" is
  // answered without being kept. If it were kept, the record for dave would stay unseen below.
  EXPECT_FALSE(store_->has_integration("client-1", "user-2", "github"));
  unshared.create_integration(record("dave", "user-2"));
  EXPECT_TRUE(store_->has_integration("client-1", "user-2", "github"));
}

// The pool holds as many connections as asked: with one, a second caller waits for the first.
TEST_P(IntegrationStoreTest, PoolSizeIsTheNumberOfConnections) {
  if (GetParam() != "postgresql") GTEST_SKIP() << "SQLite reads beside its one writer";
  auto one = Database::open(url_, 1);
  std::atomic<bool> released{false};
  // Makes sure that the holder has the one connection before this thread asks for it.
  std::latch holding(1);
  std::thread holder = kivo::test_support::fiber_thread([&] {
    one->with_session([&](soci::session&) {
      holding.count_down();
      // Holds the connection long enough for the other thread to ask for it meanwhile. The flag is
      // set before the session is given back, so whoever gets the connection next must see it as
      // true.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      released = true;
    });
  });
  holding.wait();
  // With a second connection this would run at once and find the flag still false.
  one->with_read_session([&](soci::session&) { EXPECT_TRUE(released.load()); });
  holder.join();
}

// The names must match the ones that SetUp and the tests compare with; SetUp takes any name other
// than the two SQLite ones as PostgreSQL. The last argument puts the backend into the test name in
// place of an index.
INSTANTIATE_TEST_SUITE_P(Backends, IntegrationStoreTest,
                         ::testing::Values("sqlite", "sqlite_memory", "postgresql"),
                         [](const auto& info) { return info.param; });

// An unsupported scheme, an SQLite URL without a path, and a parameter whose decoded name contains
// a space. All are faults of the setting and so expected as invalid_argument.
TEST(DatabaseUrl, RejectsUnknownSchemesAndBadParameters) {
  EXPECT_THROW(Database::open("mysql://x/y"), std::invalid_argument);
  EXPECT_THROW(Database::open("sqlite://"), std::invalid_argument);
  EXPECT_THROW(Database::open("postgresql://u@127.0.0.1:1/db?bad%20key=1"), std::invalid_argument);
}

}  // namespace
}  // namespace kivo_core
