// What the SQL plugin refuses rather than change or hold in memory: results beyond the
// caps, text with NUL characters PostgreSQL cannot store, numbers a double cannot hold. On
// the real PostgreSQL and MariaDB test servers (KIVO_TEST_PG_URL, KIVO_TEST_MYSQL_URL).
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <limits>
#include <map>
#include <random>

#include "kivo_server_plugins/handler/fastapi.h"
#include "kivo_server_plugins/sql/engine.h"
#include "kivo_server_plugins/sql/plugin.h"
#include "kivo_server_plugins/sql/service/query.h"
#include "platform/http_client/client.h"
#include "platform/kivo_core/exceptions.h"
#include "platform/record/errors.h"
#include "tests/support/common/plugin_test.h"
#include "tests/support/common/test_plugin.h"
#include "tests/support/peak_resident.h"

namespace kivo::sql {
namespace {

namespace json = boost::json;
using service::query_sql;

std::string random_suffix() {
  std::random_device device;
  return std::to_string(device() % 1000000000u);
}

// The n numbers 1..n, one row each, on both dialects.
std::string numbers(int n, const std::string& column = "n") {
  return "WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < " +
         std::to_string(n) + ") SELECT " + column + " FROM s";
}

EngineOptions caps(std::size_t rows, std::size_t bytes) {
  EngineOptions options;
  options.max_result_rows = rows;
  options.max_result_bytes = bytes;
  return options;
}

struct Backend {
  std::string name;
  const char* variable;
};

class LimitsTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    const char* url = std::getenv(GetParam().variable);
    if (!url || !*url) GTEST_SKIP() << GetParam().variable << " is not set";
    url_ = url;
    table_ = "kivo_sql_limits_" + random_suffix();
  }
  void TearDown() override {
    if (!url_.empty()) query_sql(url_, "DROP TABLE IF EXISTS " + table_);
  }
  bool postgres() const { return GetParam().name == "postgresql"; }

  std::string url_;
  std::string table_;
};

TEST_P(LimitsTest, ResultCapsStopTheFetch) {
  struct Case {
    const char* name;
    std::string sql;
    EngineOptions options;
    std::optional<ResultTooLargeError::Cap> refused;
  };
  // A row {"t":"x...x"} of 100 characters is 108 bytes of JSON text, and a comma.
  const std::string wide = "REPEAT('x', 100) AS t";
  // Control characters count as their escapes: \u0001 is six bytes.
  const std::string controls =
      std::string("REPEAT(") + (postgres() ? "chr(1)" : "CHAR(1 USING utf8mb4)") + ", 100) AS t";
  const std::vector<Case> cases{
      {"rows up to the cap", numbers(1000), caps(1000, 1 << 20), std::nullopt},
      {"one row past the cap", numbers(1001), caps(1000, 1 << 20), ResultTooLargeError::Cap::rows},
      {"far past the cap", numbers(200000), caps(10, 1 << 20), ResultTooLargeError::Cap::rows},
      {"bytes up to the cap", numbers(10, wide), caps(100, 1090), std::nullopt},
      {"bytes past the cap", numbers(11, wide), caps(100, 1090), ResultTooLargeError::Cap::bytes},
      {"escapes up to the cap", numbers(2, controls), caps(100, 1218), std::nullopt},
      {"escapes past the cap", numbers(3, controls), caps(100, 1218),
       ResultTooLargeError::Cap::bytes},
      {"no rows", numbers(5) + " WHERE n > 10", caps(1, 100), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = Engine::open(url_, c.options);
    try {
      const json::value rows = engine->execute(c.sql);
      EXPECT_FALSE(c.refused.has_value()) << "answered " << rows.as_array().size() << " rows";
    } catch (const ResultTooLargeError& e) {
      ASSERT_TRUE(c.refused.has_value()) << e.what();
      EXPECT_EQ(e.cap(), *c.refused);
    }
    // The engine opens a new connection after a refused result.
    EXPECT_EQ(engine->execute("SELECT 2 AS two"), json::parse(R"([{"two": 2}])"));
  }

  // query_sql: 422 naming the setting and the remedy.
  try {
    query_sql(url_, numbers(20), std::nullopt, caps(5, 1 << 20));
    FAIL() << "result past the cap answered";
  } catch (const kivo_core::KivoException& e) {
    EXPECT_EQ(e.status_code(), 422);
    EXPECT_EQ(e.message(),
              "Query execution error: the result has more than 5 rows, the most "
              "SQL_MAX_RESULT_ROWS allows; add a LIMIT to the query to fetch fewer rows");
  }
  try {
    query_sql(url_, numbers(20, wide), std::nullopt, caps(100, 500));
    FAIL() << "result past the cap answered";
  } catch (const kivo_core::KivoException& e) {
    EXPECT_EQ(e.status_code(), 422);
    EXPECT_NE(e.message().find("larger than 500 bytes, the most SQL_MAX_RESULT_BYTES allows; add "
                               "a LIMIT"),
              std::string::npos)
        << e.message();
  }
}

TEST_P(LimitsTest, AValuePastTheByteCapIsRefusedBeforeItIsHeld) {
  using namespace kivo::test_support;
  if (RESIDENT_SIZE_HOLDS_SANITIZER_MEMORY) GTEST_SKIP() << SANITIZER_MEMORY_SKIP;
  constexpr std::size_t VALUE = 96u << 20;
  if (!postgres()) {
    // MariaDB sends no value beyond its own packet limit.
    try {
      query_sql(url_, "SET GLOBAL max_allowed_packet = " + std::to_string(VALUE * 2));
    } catch (const std::exception& e) {
      GTEST_SKIP() << "cannot raise the server's packet limit: " << e.what();
    }
  }
  if (!reset_peak_resident()) GTEST_SKIP() << "the peak resident size cannot be reset here";
  const std::size_t before = peak_resident_bytes();
  auto engine = Engine::open(url_, caps(100, 1 << 20));
  EXPECT_THROW(engine->execute("SELECT REPEAT('x', " + std::to_string(VALUE) + ") AS t"),
               ResultTooLargeError);
  // libpq held such a row twice; now it stops reading it once the bytes arriving pass the cap,
  // though it reads eagerly while they keep coming (on a busy machine up to the whole row
  // once). MariaDB's client read the whole value; now it reads up to its packet limit, 33 MiB.
  EXPECT_LT(peak_resident_bytes() - before, postgres() ? VALUE * 3 / 2 : VALUE / 2);
  EXPECT_EQ(engine->execute("SELECT 2 AS two"), json::parse(R"([{"two": 2}])"));
}

TEST_P(LimitsTest, ErrorsAfterRowsAreReported) {
  // The failure comes after some rows have been sent (PostgreSQL); MariaDB answers NULL.
  const std::string sql = numbers(5, "10 / (n - 3) AS q");
  if (postgres()) {
    EXPECT_THROW(query_sql(url_, sql), DatabaseError);
  } else {
    EXPECT_EQ(query_sql(url_, sql).as_array().size(), 5u);
  }
  EXPECT_EQ(query_sql(url_, "SELECT 1 AS one"), json::parse(R"([{"one": 1}])"));
}

TEST_P(LimitsTest, NulCharacters) {
  query_sql(url_, "CREATE TABLE " + table_ + " (t TEXT, v VARCHAR(20))");
  const std::string with_nul("abc\0def", 7);
  const json::object values{{"t", with_nul}, {"v", with_nul}};
  const std::string insert = "INSERT INTO " + table_ + " (t, v) VALUES (:t, :v)";
  if (postgres()) {
    // PostgreSQL text cannot hold NUL: refused before the statement runs.
    try {
      query_sql(url_, insert, values);
      FAIL() << "NUL accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(),
                   "Query execution error: the value for bind parameter 't' holds a NUL "
                   "character, which PostgreSQL text cannot store");
    }
    EXPECT_EQ(query_sql(url_, "SELECT COUNT(*) AS c FROM " + table_), json::parse(R"([{"c": 0}])"));
    // Nor a statement cut at a NUL.
    EXPECT_THROW(query_sql(url_, std::string("SELECT 1\0; DROP TABLE ", 22) + table_),
                 std::invalid_argument);
  } else {
    // MariaDB stores the text with its NUL, bound with its length.
    EXPECT_EQ(query_sql(url_, insert, values), json::parse(R"({"affected_rows": 1})"));
    EXPECT_EQ(query_sql(url_, "SELECT t, v, LENGTH(t) AS n FROM " + table_),
              (json::array{json::object{{"t", with_nul}, {"v", with_nul}, {"n", 7}}}));
    EXPECT_EQ(query_sql(url_, "SELECT COUNT(*) AS c FROM " + table_ + " WHERE t = :t",
                        json::object{{"t", with_nul}}),
              json::parse(R"([{"c": 1}])"));
  }
}

TEST_P(LimitsTest, NumbersBindUnchangedOrAreRefused) {
  // The ends of the 64-bit ranges and a double-sized number compare equal to their literals.
  struct Exact {
    const char* json;
    const char* literal;
  };
  for (const Exact& c : std::vector<Exact>{{"9223372036854775807", "9223372036854775807"},
                                           {"-9223372036854775808", "-9223372036854775808"},
                                           {"18446744073709551615", "18446744073709551615"},
                                           {"1e100", "1e100"},
                                           {"-0.5", "-0.5"}}) {
    SCOPED_TRACE(c.json);
    const json::value rows = query_sql(
        url_,
        std::string("SELECT CASE WHEN :x = ") + c.literal + " THEN 'same' ELSE 'changed' END AS r",
        json::parse(std::string(R"({"x": )") + c.json + "}").as_object());
    EXPECT_EQ(rows, json::parse(R"([{"r": "same"}])"));
  }

  const double inf = std::numeric_limits<double>::infinity();
  for (const json::value& value :
       {json::value(inf), json::value(-inf), json::value(std::numeric_limits<double>::quiet_NaN()),
        json::value(json::array{1, inf}), json::value(json::object{{"k", -inf}})}) {
    SCOPED_TRACE(json::serialize(value));
    try {
      query_sql(url_, "SELECT :x AS x", json::object{{"x", value}});
      FAIL() << "non-finite number bound";
    } catch (const kivo_core::KivoException& e) {
      EXPECT_EQ(e.status_code(), 422);
      EXPECT_EQ(e.message(),
                "Query execution error: the value for bind parameter 'x' holds a number that is "
                "not finite, which cannot be bound unchanged");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, LimitsTest,
                         ::testing::Values(Backend{"postgresql", "KIVO_TEST_PG_URL"},
                                           Backend{"mysql", "KIVO_TEST_MYSQL_URL"}),
                         [](const auto& info) { return info.param.name; });

// Over HTTP: the statuses and texts a caller sees.
class LimitsOverHttpTest : public test_support::PluginTest {
 protected:
  LimitsOverHttpTest() : PluginTest(true, std::chrono::seconds(60)) {}

  void SetUp() override {
    const char* url = std::getenv("KIVO_TEST_PG_URL");
    if (!url || !*url) GTEST_SKIP() << "KIVO_TEST_PG_URL is not set";
    ::unsetenv("KIVO_WHITELISTED_KEYS");
    config_ = std::make_shared<kivo_core::ConfigService>(std::map<std::string, std::string>{
        {"SQL_MAX_RESULT_ROWS", "50"}, {"SQL_MAX_RESULT_BYTES", "100000"}});
    plugin_ = std::make_unique<SqlApiPlugin>(bundle());
    serve(*plugin_, test_support::Serving::ROUTES);
    ASSERT_EQ(store(json::object{{"url", url}}).status, 200);
  }
  void TearDown() override {
    const EngineOptions defaults;
    service::set_result_caps(defaults.max_result_rows, defaults.max_result_bytes);
  }

  // A body sent as written, so numbers reach the server's parser unchanged.
  test_support::Answer post_text(const std::string& body) const {
    const auto response = send("POST", "/api/sql/query", body, &host_.caller);
    return {response.status, response.body.empty() ? json::value() : response.json()};
  }

  std::unique_ptr<SqlApiPlugin> plugin_;
};

TEST_F(LimitsOverHttpTest, Refusals) {
  struct Case {
    const char* name;
    std::string body;
    long status;
    std::string detail;
  };
  const std::vector<Case> cases{
      {"rows past the setting", R"({"query": ")" + numbers(51) + R"("})", 422,
       "Query execution error: the result has more than 50 rows, the most SQL_MAX_RESULT_ROWS "
       "allows; add a LIMIT to the query to fetch fewer rows"},
      {"NUL in text", R"({"query": "SELECT :x AS x", "variables": {"x": "abc\u0000def"}})", 400,
       "Query execution error: the value for bind parameter 'x' holds a NUL character, which "
       "PostgreSQL text cannot store"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test_support::Answer answer = post_text(c.body);
    EXPECT_EQ(answer.status, c.status) << json::serialize(answer.body);
    EXPECT_EQ(answer.detail(), c.detail);
  }
  // Within the caps the same route answers.
  const test_support::Answer fine =
      post_text(R"({"query": ")" + numbers(50) + R"( ORDER BY n DESC LIMIT 1", "variables": {}})");
  EXPECT_EQ(fine.status, 200) << json::serialize(fine.body);
  EXPECT_EQ(fine.data(), json::parse(R"([{"n": 50}])"));
}

// The serving handler's body parser refuses what a double would change (422 with the msg).
TEST(RequestBodyNumbersTest, OutOfRangeNumbersAreRefused) {
  struct Case {
    std::string number;
    std::string msg;
  };
  const std::string hundred_digits = "1" + std::string(99, '0');
  const std::vector<Case> cases{
      {"-9223372036854775809",
       "Number out of range: -9223372036854775809 is an integer beyond 64 bits; send it as text"},
      {hundred_digits,
       "Number out of range: " + hundred_digits + " is an integer beyond 64 bits; send it as text"},
      {"1e400", "Number out of range: 1e400 is beyond the range of a double; send it as text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    try {
      handler::parse_json_body(R"({"query": "SELECT :x", "variables": {"x": )" + c.number + "}}");
      FAIL() << "accepted";
    } catch (const record::ValidationError& e) {
      EXPECT_EQ(e.errors().at(0).at("type"), "number_out_of_range");
      EXPECT_EQ(e.errors().at(0).at("msg"), json::value(c.msg));
    }
  }
  EXPECT_EQ(handler::parse_json_body(R"({"x": 18446744073709551615, "y": "1e400", "z": 1e300})"),
            json::parse(R"({"x": 18446744073709551615, "y": "1e400", "z": 1e300})"));
}

}  // namespace
}  // namespace kivo::sql
