// Engines and query_sql on the real PostgreSQL and MariaDB test servers
// (KIVO_TEST_PG_URL, KIVO_TEST_MYSQL_URL).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "kivo_server_plugins/sql/engine.h"
#include "kivo_server_plugins/sql/service/query.h"
#include "kivo_server_plugins/sql/service/url.h"
#include "platform/fiber/cancel.h"
#include "platform/request/context.h"

namespace kivo::sql {
namespace {

namespace json = boost::json;
using service::query_sql;

// Gives a number below 1000000000 as text, so that test runs sharing a server do not use the same
// table names.
std::string random_suffix() {
  std::random_device device;
  return std::to_string(device() % 1000000000u);
}

// Replaces the password of a URL.
std::string with_password(const std::string& url, const std::string& password) {
  const auto scheme_end = url.find("://") + 3;
  const auto at = url.rfind('@');
  const auto colon = url.find(':', scheme_end);
  return url.substr(0, colon + 1) + password + url.substr(at);
}

// A URL for the same server with another port.
std::string with_port(const std::string& url, int port) {
  const auto at = url.rfind('@');
  const auto colon = url.find(':', at);
  const auto slash = url.find('/', at);
  return url.substr(0, colon + 1) + std::to_string(port) + url.substr(slash);
}

// A listening socket that never accepts: connections complete and then hear nothing.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, which getsockname reads back below.
    address.sin_port = 0;
    // The system completes connections for a listening socket by itself, up to the backlog, so no
    // accept call is needed for clients to connect.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 8) != 0) {
      throw std::runtime_error("cannot listen");
    }
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port on which nothing listens (bound, then released).
int closed_port() {
  // Use the returned port at once: after the close the system is free to give it to another
  // socket.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// What differs between the database servers under test: the environment variable that holds the
// URL, and the statements whose syntax is specific to one of them.
struct Backend {
  std::string name;
  const char* variable;
  std::string sleep_statement;  // runs for ten seconds
  std::string create_table;     // %s is the table name
};

// Runs each test once per backend, with a table name of its own. Tests that need the table call
// create_table(); the others work on the bare connection.
class DatabaseTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    const char* url = std::getenv(GetParam().variable);
    // A skip in SetUp leaves url_ empty and keeps the test body from running, but TearDown still
    // runs and uses the empty url_ to see that there is nothing to clean.
    if (!url || !*url) GTEST_SKIP() << GetParam().variable << " is not set";
    url_ = url;
    table_ = "kivo_sql_" + random_suffix();
  }

  void TearDown() override {
    if (url_.empty()) return;
    try {
      // IF EXISTS is needed because not all tests create the table.
      Engine::open(url_)->execute("DROP TABLE IF EXISTS " + table_);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "cleanup: " << e.what();
    }
  }

  std::string sql(std::string text) const {
    // The search starts over after each replacement, which ends because the table name itself
    // contains no "%s".
    for (auto at = text.find("%s"); at != std::string::npos; at = text.find("%s")) {
      text.replace(at, 2, table_);
    }
    return text;
  }

  // Uses an engine of its own, so the table is visible to the test only because the statement was
  // committed.
  void create_table() { Engine::open(url_)->execute(sql(GetParam().create_table)); }

  std::string url_;
  std::string table_;
};

TEST_P(DatabaseTest, WritesAreCommittedAndCounted) {
  create_table();
  auto writer = Engine::open(url_);
  // The values are listed in another order than the placeholders, so they must be matched by name
  // and not by position.
  const json::value inserted =
      writer->execute(sql("INSERT INTO %s (id, name) VALUES (:a, :n1), (:b, :n2)"),
                      json::object{{"a", 1}, {"b", 2}, {"n1", "one"}, {"n2", "two"}});
  EXPECT_EQ(inserted, json::parse(R"({"affected_rows": 2})"));

  // Matched rows are counted, also when the value does not change.
  const json::value updated =
      writer->execute(sql("UPDATE %s SET name = :n WHERE id = :id"), {{"n", "one"}, {"id", 1}});
  // Row 1 already has the name "one". MySQL and MariaDB count only changed rows by default and
  // would report 0 here, so the engine has to ask for matched rows.
  EXPECT_EQ(updated, json::parse(R"({"affected_rows": 1})"));
  // Closing the connection before reading would discard an open transaction, so the rows below
  // prove that the writes were committed.
  writer.reset();

  // Seen from a new connection: nothing was rolled back.
  const json::value rows =
      query_sql(url_, sql("SELECT id, name FROM %s ORDER BY id"), std::nullopt);
  EXPECT_EQ(rows, json::parse(R"([{"id": 1, "name": "one"}, {"id": 2, "name": "two"}])"));

  EXPECT_EQ(query_sql(url_, sql("DELETE FROM %s WHERE id = :id"), json::object{{"id", 2}}),
            json::parse(R"({"affected_rows": 1})"));
  // A query that finds no rows gives an empty array, not an affected_rows object.
  EXPECT_EQ(query_sql(url_, sql("SELECT id FROM %s WHERE id = 2")), json::array());
}

TEST_P(DatabaseTest, ValuesStayValues) {
  create_table();
  // Pasted into the statement, this text would end the string literal and drop the table. As a
  // bound value it is stored, compared and returned unchanged.
  const std::string attack = "'; DROP TABLE " + table_ + "; --";
  query_sql(url_, sql("INSERT INTO %s (id, name) VALUES (1, :name)"),
            json::object{{"name", attack}});
  const json::value rows = query_sql(url_, sql("SELECT name FROM %s WHERE name = :name"),
                                     json::object{{"name", attack}});
  EXPECT_EQ(rows, (json::array{json::object{{"name", attack}}}));

  // Quoted text and casts keep their colons; the row's columns keep their order.
  const json::value quoted =
      query_sql(url_, "SELECT ':name' AS a, CONCAT(:n, '!') AS b, '10:30' AS c, :extra AS d",
                json::object{{"n", "x"}, {"extra", 7}});
  // If the quoted ':name' were taken for a parameter, the call would throw, because no value of
  // that name is given.
  ASSERT_TRUE(quoted.is_array());
  const json::object& row = quoted.at(0).as_object();
  ASSERT_EQ(row.size(), 4u);
  // Comparing JSON objects ignores order, so the first key is looked at directly.
  EXPECT_EQ(row.begin()->key(), "a");
  EXPECT_EQ(row.at("a"), ":name");
  EXPECT_EQ(row.at("b"), "x!");
  EXPECT_EQ(row.at("c"), "10:30");
}

TEST_P(DatabaseTest, ParametersBindAsTheirTypes) {
  // The large number is the highest signed 64-bit integer. Passed through a double it would be
  // rounded to 9223372036854775808, so equality shows that it stayed an integer both ways. The
  // text covers characters outside ASCII, and null must come back as null and not as an empty
  // string.
  const json::value rows = query_sql(
      url_, "SELECT :i AS i, :big AS big, :f AS f, :t AS t, :n AS n",
      json::parse(
          R"({"i": 7, "big": 9223372036854775807, "f": 0.5, "t": "h\u00e9 \u2713", "n": null})")
          .as_object());
  EXPECT_EQ(rows, json::parse(R"([{"i": 7, "big": 9223372036854775807, "f": 0.5,
                                   "t": "h\u00e9 \u2713", "n": null}])"));
}

TEST_P(DatabaseTest, Errors) {
  try {
    // One value is given and one is not, and the message must name the missing one. This is an
    // invalid argument rather than a DatabaseError, since the fault lies in the call.
    query_sql(url_, "SELECT :present, :absent", json::object{{"present", 1}});
    FAIL() << "missing parameter accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "Query execution error: A value is required for bind parameter 'absent'");
  }

  try {
    query_sql(url_, "SELEC 1");
    FAIL() << "bad statement accepted";
  } catch (const DatabaseError& e) {
    const std::string message = e.what();
    EXPECT_TRUE(message.starts_with("Database error: ")) << message;
    // PostgreSQL and MariaDB word this error differently, but both messages contain "syntax".
    EXPECT_NE(message.find("syntax"), std::string::npos) << message;
    // The driver's error is kept as the cause.
    try {
      // Throws the nested exception if there is one; otherwise the FAIL below is reached. The
      // outer message must be the cause's own text behind the "Database error: " prefix.
      std::rethrow_if_nested(e);
      FAIL() << "no cause";
    } catch (const DatabaseError& cause) {
      EXPECT_EQ("Database error: " + std::string(cause.what()), message);
    }
  }

  try {
    // The placeholder becomes the random table name, so the table asked for is one that no test
    // creates.
    query_sql(url_, sql("SELECT * FROM %s_missing"));
    FAIL() << "missing table accepted";
  } catch (const DatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("_missing"), std::string::npos) << e.what();
  }

  EXPECT_THROW(query_sql("", "SELECT 1"), std::invalid_argument);
  try {
    query_sql(url_, "");
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Database URL and query must be provided");
  }

  try {
    // The dialect is taken from the URL's scheme. A refusal by the engine gets the same prefix as
    // an error from a server.
    query_sql("oracle://u:p@h/db", "SELECT 1");
    FAIL() << "unknown dialect accepted";
  } catch (const DatabaseError& e) {
    EXPECT_STREQ(e.what(),
                 "Database error: Invalid database configuration: unsupported database dialect "
                 "'oracle'");
  }
}

TEST_P(DatabaseTest, ConnectionFailures) {
  // Shows first that the unchanged URL works, so the failures below come from the part that was
  // altered.
  EXPECT_NO_THROW(Engine::open(url_)->test_connection());

  // The random ending makes the password unlikely to occur in a message by chance, so finding it
  // there would mean that it leaked.
  const std::string password = "wrong-secret-" + random_suffix();
  try {
    Engine::open(with_password(url_, password))->test_connection();
    FAIL() << "wrong password accepted";
  } catch (const OperationalError& e) {
    const std::string message = e.what();
    EXPECT_EQ(message.find(password), std::string::npos) << message;
    EXPECT_FALSE(message.empty());
  }

  try {
    Engine::open(with_port(url_, closed_port()))->test_connection();
    FAIL() << "closed port accepted";
  } catch (const OperationalError& e) {
    EXPECT_FALSE(std::string(e.what()).empty());
  }

  // A server that accepts the connection but never answers: the connect time-out ends it.
  SilentServer silent;
  try {
    // The first duration limits connecting and the second limits a statement.
    Engine::open(with_port(url_, silent.port()), {std::chrono::seconds(1), std::chrono::seconds(1)})
        ->test_connection();
    FAIL() << "silent server accepted";
  } catch (const OperationalError& e) {
    SUCCEED() << e.what();
  }
}

// Passwords in this server's environment or files never reach a database
// whose URL carries none.
TEST_P(DatabaseTest, ServerPasswordsAreNeverUsed) {
  // The correct password is taken on purpose. If a client library picked it up from the
  // environment or the file, the login would succeed and the test would fail.
  const auto password = service::read_url(url_).password.value_or("");
  const std::string passfile = ::testing::TempDir() + "kivo_sql_pgpass_" + random_suffix();
  {
    std::FILE* file = std::fopen(passfile.c_str(), "w");
    ASSERT_TRUE(file);
    // The four stars match any host, port, database and user. The file is then limited to its
    // owner, because libpq ignores a password file that others can read, and the test would prove
    // nothing.
    std::fprintf(file, "*:*:*:*:%s\n", password.c_str());
    std::fclose(file);
    ::chmod(passfile.c_str(), 0600);
  }
  ::setenv("PGPASSWORD", password.c_str(), 1);
  ::setenv("PGPASSFILE", passfile.c_str(), 1);
  ::setenv("MYSQL_PWD", password.c_str(), 1);
  // The URL keeps its user but has an empty password. EXPECT rather than ASSERT lets the test go
  // on after a failure, so the variables and the file are removed before other tests run.
  EXPECT_THROW(Engine::open(with_password(url_, ""))->test_connection(), OperationalError);
  ::unsetenv("PGPASSWORD");
  ::unsetenv("PGPASSFILE");
  ::unsetenv("MYSQL_PWD");
  std::remove(passfile.c_str());
}

TEST_P(DatabaseTest, StatementTimeOut) {
  // Five seconds to connect and one second per statement, against a statement that sleeps for ten.
  auto engine = Engine::open(url_, {std::chrono::seconds(5), std::chrono::seconds(1)});
  try {
    // Any normal answer counts as a failure, and its text is shown to tell what the server
    // returned.
    const json::value answer = engine->execute(GetParam().sleep_statement);
    FAIL() << "statement ran past its time-out: " << json::serialize(answer);
  } catch (const OperationalError& e) {
    SUCCEED() << e.what();
  }
}

// A caller that goes away has its running statement cancelled then, not at its time-out.
TEST_P(DatabaseTest, StatementOfACallerThatLeftIsCancelled) {
  // The statement may run for 60 seconds and sleeps for 10, so neither limit can end it within the
  // 5 seconds checked below. Only the cancellation after 300 milliseconds can.
  auto engine = Engine::open(url_, {std::chrono::seconds(5), std::chrono::seconds(60)});
  // Connecting beforehand makes the cancellation meet the running statement and not the connection
  // attempt.
  engine->execute("SELECT 1");  // connected
  kivo::fiber::CancelFlag caller;
  std::thread leaves([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    caller.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  {
    // The flag applies only inside this block, so the last statement of the test is not affected
    // by the caller that left.
    kivo::request::CancelScope scope(&caller);
    EXPECT_ANY_THROW(engine->execute(GetParam().sleep_statement));
  }
  // The thread uses caller by reference and must end before it goes out of scope.
  leaves.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(engine->execute("SELECT 1").as_array().size(), 1u);  // the engine goes on
}

// The last argument puts the backend's name into the test names, so it may hold only letters,
// digits and underscores. A new backend needs a sleep of ten seconds and a table with the columns
// id and name, which the tests use.
INSTANTIATE_TEST_SUITE_P(
    Backends, DatabaseTest,
    ::testing::Values(Backend{"postgresql", "KIVO_TEST_PG_URL", "SELECT pg_sleep(10)",
                              "CREATE TABLE %s (id bigint PRIMARY KEY, name text)"},
                      Backend{"mysql", "KIVO_TEST_MYSQL_URL", "SELECT SLEEP(10)",
                              "CREATE TABLE %s (id BIGINT PRIMARY KEY, name TEXT)"}),
    [](const auto& info) { return info.param.name; });

// Native value types, one table per backend.

class PostgresValuesTest : public ::testing::Test {
 protected:
  // The tests of this class only select literals, so there is no table to name or drop.
  void SetUp() override {
    const char* url = std::getenv("KIVO_TEST_PG_URL");
    if (!url || !*url) GTEST_SKIP() << "KIVO_TEST_PG_URL is not set";
    // The zone makes timestamptz text fixed; the option reaches the server with ours.
    url_ = std::string(url) + "?options=-c%20TimeZone%3DAsia/Kolkata&application_name=kivo-test";
  }
  std::string url_;
};

TEST_F(PostgresValuesTest, ExactValues) {
  const json::value rows = query_sql(url_, R"(SELECT
      1::int2 AS i2, 2147483647::int4 AS i4, 9223372036854775807::int8 AS i8,
      (-9223372036854775808)::int8 AS i8min,
      12345678901234567890.12345678901234567890::numeric(40,20) AS big_numeric,
      1.50::numeric(5,2) AS small_numeric, 42::numeric AS whole_numeric, 'NaN'::numeric AS nan_numeric,
      1.25::float8 AS f8, 0.1::float4 AS f4, 'Infinity'::float8 AS inf,
      'héllo wörld ✓ 🎉'::text AS t, NULL AS n, true AS b, false AS f,
      '2024-02-29'::date AS d, '13:45:06.5'::time AS tm, '13:45:06+02'::timetz AS tmtz,
      '2024-02-29 13:45:06.123'::timestamp AS ts, '2024-02-29 13:45:06'::timestamp AS ts0,
      '2024-02-29 08:15:06+00'::timestamptz AS tstz,
      '{"a": [1, 2.5, "x"], "b": null}'::jsonb AS jb, '[1,2]'::json AS j,
      '\x48656c6c6f'::bytea AS bytes, '1 day 2 hours'::interval AS iv,
      'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid AS id, ARRAY[1,2] AS arr)",
                                     std::nullopt);
  // A numeric comes back as a JSON number where that keeps its value, and otherwise as text, like
  // the 40-digit one; NaN and Infinity are text because JSON has no such numbers. Fractions of a
  // second are padded to six digits and left out when zero. The timestamptz is shown in the
  // connection's zone: 08:15:06 UTC plus 5:30 gives 13:45:06+05:30. JSON columns become nested
  // values, bytes become base64, and arrays keep the server's text form.
  const json::value expected = json::parse(R"([{
      "i2": 1, "i4": 2147483647, "i8": 9223372036854775807, "i8min": -9223372036854775808,
      "big_numeric": "12345678901234567890.12345678901234567890",
      "small_numeric": 1.5, "whole_numeric": 42, "nan_numeric": "NaN",
      "f8": 1.25, "f4": 0.1, "inf": "Infinity",
      "t": "h\u00e9llo w\u00f6rld \u2713 \ud83c\udf89", "n": null, "b": true, "f": false,
      "d": "2024-02-29", "tm": "13:45:06.500000", "tmtz": "13:45:06+02:00",
      "ts": "2024-02-29T13:45:06.123000", "ts0": "2024-02-29T13:45:06",
      "tstz": "2024-02-29T13:45:06+05:30",
      "jb": {"a": [1, 2.5, "x"], "b": null}, "j": [1, 2],
      "bytes": "SGVsbG8=", "iv": "P1DT2H",
      "id": "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", "arr": "{1,2}"}])");
  // The lines below read the first row, so the test stops here if there is not exactly one.
  ASSERT_TRUE(rows.is_array() && rows.as_array().size() == 1) << json::serialize(rows);
  const json::object& row = rows.at(0).as_object();
  const json::object& want = expected.at(0).as_object();
  // Comparing member by member names the column that differs. A missing column is compared as
  // "<absent>" instead of being read through a null pointer.
  for (const auto& member : want) {
    EXPECT_EQ(
        row.if_contains(member.key()) ? *row.if_contains(member.key()) : json::value("<absent>"),
        member.value())
        << member.key();
  }
  // The loop looks only at the expected columns; equal sizes rule out extra ones.
  EXPECT_EQ(row.size(), want.size());
}

TEST_F(PostgresValuesTest, DollarQuotesAndCastsWithParameters) {
  // Text between $$ marks is a literal, so :not_a_param needs no value, and the double colon of a
  // cast does not begin a parameter. The text "41" is cast to a number before 1 is added, which
  // gives 42, and the JSON object is bound as a JSON document.
  const json::value rows = query_sql(
      url_, "SELECT $$it's :not_a_param$$ AS q, :n::int + 1 AS n, :d::date AS d, :j::jsonb AS j",
      json::parse(R"({"n": "41", "d": "2024-01-02", "j": {"k": [true]}})").as_object());
  EXPECT_EQ(rows, json::parse(R"([{"q": "it's :not_a_param", "n": 42, "d": "2024-01-02",
                                   "j": {"k": [true]}}])"));
}

// Has a table of its own because the column types matter here: the values are written with
// parameters and then read back.
class MysqlValuesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* url = std::getenv("KIVO_TEST_MYSQL_URL");
    if (!url || !*url) GTEST_SKIP() << "KIVO_TEST_MYSQL_URL is not set";
    url_ = url;
    table_ = "kivo_sql_values_" + random_suffix();
  }
  void TearDown() override {
    // After a skip url_ is empty and no table was created. IF EXISTS covers a test that did not
    // create one.
    if (!url_.empty()) query_sql(url_, "DROP TABLE IF EXISTS " + table_);
  }
  std::string url_;
  std::string table_;
};

TEST_F(MysqlValuesTest, ExactValues) {
  query_sql(url_, "CREATE TABLE " + table_ + R"( (
      i TINYINT, big BIGINT, ubig BIGINT UNSIGNED, dec40 DECIMAL(40,20), dec5 DECIMAL(5,2),
      f FLOAT, d DOUBLE, t VARCHAR(100), long_text TEXT, bin VARBINARY(16), blob_col BLOB,
      bits BIT(10), day DATE, tm TIME(6), neg_tm TIME, dt DATETIME(6), ts TIMESTAMP(3) NULL,
      j JSON, flag BOOLEAN, y YEAR, nothing INT))");
  // A long value shows that text is returned whole and not cut at a buffer's size.
  const std::string long_text(5000, 'x');
  // The INSERT names no columns, so its values must follow the order of the CREATE TABLE above.
  // The bit value is written as a literal in the statement; the others are bound.
  const json::value inserted = query_sql(
      url_, "INSERT INTO " + table_ + R"( VALUES (:i, :big, :ubig, :dec40, :dec5, :f, :d, :t,
          :long_text, :bin, :blob_col, b'1010000001', :day, :tm, :neg_tm, :dt, :ts, :j, :flag,
          :y, :nothing))",
      json::parse(R"({"i": -5, "big": 9223372036854775807, "ubig": 18446744073709551615,
          "dec40": "12345678901234567890.12345678901234567890", "dec5": 1.5, "f": 1.1,
          "d": 0.1, "t": "h\u00e9llo \u2713 \ud83c\udf89", "long_text": ")" +
                  long_text + R"(", "bin": "Hello", "blob_col": "raw",
          "day": "2024-02-29", "tm": "13:45:06.5", "neg_tm": "-838:59:59",
          "dt": "2024-02-29 13:45:06.123456", "ts": "2024-02-29 13:45:06.120",
          "j": {"a": [1, 2]}, "flag": true, "y": 2024, "nothing": null})")
          .as_object());
  EXPECT_EQ(inserted, json::parse(R"({"affected_rows": 1})"));

  const json::value rows = query_sql(url_, "SELECT * FROM " + table_);
  // The bits 1010000001 are 512 + 128 + 1 = 641. The unsigned number exceeds the signed 64-bit
  // range and must not turn negative. Binary columns come back as base64, so "Hello" becomes
  // "SGVsbG8=". BOOLEAN is a small integer here and gives 1 instead of true, and the JSON column
  // gives its text, unlike the nested value from PostgreSQL.
  const json::value expected = json::parse(R"([{"i": -5, "big": 9223372036854775807,
      "ubig": 18446744073709551615, "dec40": "12345678901234567890.12345678901234567890",
      "dec5": 1.5, "f": 1.1, "d": 0.1, "t": "h\u00e9llo \u2713 \ud83c\udf89",
      "long_text": ")" + long_text + R"(", "bin": "SGVsbG8=", "blob_col": "cmF3", "bits": 641,
      "day": "2024-02-29", "tm": "13:45:06.500000", "neg_tm": "-838:59:59",
      "dt": "2024-02-29T13:45:06.123456", "ts": "2024-02-29T13:45:06.120000",
      "j": "{\"a\":[1,2]}", "flag": 1, "y": 2024, "nothing": null}])");
  ASSERT_TRUE(rows.is_array() && rows.as_array().size() == 1) << json::serialize(rows);
  const json::object& row = rows.at(0).as_object();
  // Checked column by column so that a failure names the column.
  for (const auto& member : expected.at(0).as_object()) {
    EXPECT_EQ(
        row.if_contains(member.key()) ? *row.if_contains(member.key()) : json::value("<absent>"),
        member.value())
        << member.key();
  }
  // Column order is the table's.
  EXPECT_EQ(row.begin()->key(), "i");
  // The first and last keys are checked directly because the comparison above finds columns by
  // name and would not notice a changed order.
  EXPECT_EQ((row.end() - 1)->key(), "nothing");
}

TEST_F(MysqlValuesTest, ExpressionTypes) {
  // These columns come from expressions, so their types are derived from the result and not from a
  // table definition. The binary value begins with a zero byte, which would cut it short if it
  // were read as a C string. The backquoted names must pass through unchanged.
  const json::value rows =
      query_sql(url_,
                "SELECT NULL AS n, 1 AS one, 1.5 AS dec_literal, 2.5e0 AS dbl, "
                "CAST('2024-01-02 03:04:05' AS DATETIME) AS dt, X'00FF' AS raw, `one` + 0 AS `sum`"
                " FROM (SELECT 1 AS `one`) AS t");
  EXPECT_EQ(rows, json::parse(R"([{"n": null, "one": 1, "dec_literal": 1.5, "dbl": 2.5,
      "dt": "2024-01-02T03:04:05", "raw": "AP8=", "sum": 1}])"));
}

}  // namespace
}  // namespace kivo::sql
