// The SQL plugin over HTTP: its routes mounted on a real web server, a real host
// store, and the PostgreSQL and MariaDB test servers (KIVO_TEST_PG_URL,
// KIVO_TEST_MYSQL_URL).
#include "kivo_server_plugins/sql/plugin.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "kivo_server_plugins/sql/routes/query.h"
#include "kivo_server_plugins/sql/service/query.h"
#include "kivo_server_plugins/sql/service/url.h"
#include "platform/http_client/client.h"
#include "platform/web/server.h"
#include "tests/support/common/plugin_test.h"
#include "tests/support/common/test_plugin.h"
#include "tests/support/raw_http/raw_http.h"

namespace kivo::sql {
namespace {

namespace json = boost::json;
using kivo::test_support::TestHost;
using Caller = TestHost::Caller;
using kivo::test_support::Answer;

// The published tool description.
constexpr const char* QUERY_HANDLER_DOC =
    "Handles the POST request to execute an SQL query.\n"
    "\n"
    "            This method is mapped to the POST route \"/query\". It processes an incoming\n"
    "            SQL query request, applying the necessary headers for response handling.\n"
    "\n"
    "            Args:\n"
    "                request (SQLQueryRequest): The SQL query request object containing\n"
    "                    the details of the query to be executed.\n"
    "                headers (ExposedDefaultHeaders): The headers to be applied,\n"
    "                    which may include information for response management.\n"
    "\n"
    "            Returns:\n"
    "                The result of the SQL Query.\n"
    "            ";

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string random_suffix() {
  std::random_device device;
  return std::to_string(device() % 1000000000u);
}

// A port on which nothing listens.
std::uint16_t closed_port() {
  kivo::web::Server probe(std::make_shared<kivo::web::App>(), {});
  probe.start();
  const auto port = probe.port();
  probe.stop();
  return port;
}

class SqlPluginTest : public kivo::test_support::PluginTest {
 protected:
  SqlPluginTest() : PluginTest(true, std::chrono::seconds(60)) {}
  void SetUp() override {
    pg_url_ = env("KIVO_TEST_PG_URL");
    mysql_url_ = env("KIVO_TEST_MYSQL_URL");
    if (pg_url_.empty() || mysql_url_.empty()) {
      GTEST_SKIP() << "KIVO_TEST_PG_URL and KIVO_TEST_MYSQL_URL must be set";
    }
    ::unsetenv("KIVO_WHITELISTED_KEYS");
    plugin_ = std::make_unique<SqlApiPlugin>(bundle());
    serve(*plugin_, kivo::test_support::Serving::ROUTES);
  }

  void TearDown() override { ::unsetenv("KIVO_WHITELISTED_KEYS"); }

  Answer query(const std::string& sql, const json::value& variables = nullptr,
               kivo::http::Headers headers = {}) const {
    return post("/query", json::object{{"query", sql}, {"variables", variables}}, host_.caller,
                std::move(headers));
  }

  // The configuration hash the plugin gives a URL.
  static std::string hash_of(const std::string& url) {
    service::SqlConnectionFields fields;
    fields.url = url;
    return service::SqlUrlService::build_configuration_hash(fields);
  }

  // The test database as the six connection fields.
  json::object fields_of(const std::string& url, const std::string& driver) const {
    const auto parts = service::read_url(url);
    return json::object{{"host", *parts.host},
                        {"port", *parts.port},
                        {"database", parts.path.substr(1)},
                        {"username", *parts.username},
                        {"password", *parts.password},
                        {"driver", driver}};
  }

  std::string pg_url_, mysql_url_;
  std::unique_ptr<SqlApiPlugin> plugin_;
};

TEST_F(SqlPluginTest, IdentityAndRoutes) {
  EXPECT_EQ(plugin_->name, "sql");
  EXPECT_EQ(plugin_->version, "0.1.0");
  EXPECT_EQ(plugin_->description, "SQL plugin");
  EXPECT_EQ(plugin_->icon, "//sql.png");
  const auto routes = plugin_->router->get_routes();
  ASSERT_FALSE(routes.empty());
  // The management routes first, the query route last.
  EXPECT_EQ(routes.front().path, "/integrations");
  EXPECT_EQ(routes.back().path, "/query");
  EXPECT_EQ(routes.back().method, kivo::handler::HttpMethod::POST);
  const auto& handler = *routes.back().handler;
  EXPECT_EQ(handler.name(), "query");
  EXPECT_FALSE(handler.is_public());
  EXPECT_FALSE(handler.is_excluded_from_mcp());
  EXPECT_EQ(handler.doc(), QUERY_HANDLER_DOC);
  EXPECT_TRUE(handler.doc().ends_with("The result of the SQL Query.\n            "));
}

TEST_F(SqlPluginTest, AuthSchemaOffersTheConfigurationFormOnly) {
  const Answer answer = get("/auth-schema", host_.caller);
  ASSERT_EQ(answer.status, 200) << json::serialize(answer.body);
  const json::array& schemes = answer.data().at("supported_auth_types").as_array();
  ASSERT_EQ(schemes.size(), 1u);
  EXPECT_EQ(schemes[0].at("type"), "custom");
  const json::object& schema = schemes[0].at("config").as_object();
  EXPECT_EQ(schema.at("title"), "SqlConfig");
  EXPECT_EQ(schema.at("description"),
            "Configuration for SQL database connection.\n\n"
            "Either provide a complete `url` or all individual connection parameters.");
  EXPECT_FALSE(schema.contains("required"));
  std::vector<std::string> names;
  for (const auto& property : schema.at("properties").as_object()) {
    names.emplace_back(property.key());
    EXPECT_TRUE(property.value().at("default").is_null()) << property.key();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"url", "host", "port", "database", "username",
                                             "password", "driver", "identifier", "extra_config"}));
  EXPECT_EQ(schema.at("properties").at("port").at("description"),
            "The port of the database. Must be set if `url` is not set.");
  EXPECT_TRUE(schema.at("properties")
                  .at("driver")
                  .at("description")
                  .as_string()
                  .starts_with("The driver to use for connecting to the database. Must be set if "
                               "`url` is not set. Since we "
                               "use SQLAlchemy, the driver must be set to the name of the "
                               "SQLAlchemy dialect. See: https://"));

  const Answer oauth =
      post("/integrations",
           json::object{{"auth_type", "oauth2"}, {"callback_url", "https://app.example/cb"}});
  EXPECT_EQ(oauth.status, 501);
  EXPECT_EQ(
      oauth.detail(),
      "OAuth2 authorization not supported by this plugin. Provide a custom configuration instead.");
}

TEST_F(SqlPluginTest, StoringAConnection) {
  // By URL: answered with the record's id and the configuration hash.
  const Answer stored = store(json::object{{"url", pg_url_}});
  ASSERT_EQ(stored.status, 200) << json::serialize(stored.body);
  EXPECT_EQ(stored.data().at("success"), true);
  const json::object& result = stored.data().at("result").as_object();
  EXPECT_EQ(result.size(), 2u);
  EXPECT_EQ(result.at("configuration_name"), json::value(hash_of(pg_url_)));
  EXPECT_FALSE(result.at("configuration_id").as_string().empty());

  // The same configuration with another password has the same hash: refused
  // before the database is asked (it would refuse the password).
  std::string wrong_password = pg_url_;
  wrong_password.replace(pg_url_.find(":kivo@"), 6, ":nope@");
  const Answer duplicate = store(json::object{{"url", wrong_password}});
  EXPECT_EQ(duplicate.status, 409);
  EXPECT_EQ(duplicate.detail(), "Integration conflict: Account " + hash_of(pg_url_) +
                                    " is already exists on sql integration. To reintegrate, please "
                                    "remove old integration first.");

  // Another user of another client may store the same database.
  const Caller other = host_.add_caller("client-b", false);
  EXPECT_EQ(store(json::object{{"url", pg_url_}}, other).status, 200);

  // By fields, with a dialect name that carries a driver suffix.
  const Answer by_fields = store(fields_of(mysql_url_, "mysql+pymysql"));
  ASSERT_EQ(by_fields.status, 200) << json::serialize(by_fields.body);
  const std::string mysql_hash =
      std::string(by_fields.data().at("result").at("configuration_name").as_string());
  EXPECT_TRUE(mysql_hash.starts_with("mysql+pymysql:127.0.0.1:")) << mysql_hash;

  // The stored record holds the URL that passed the test.
  const Answer record = get("/integrations/" + mysql_hash, host_.caller);
  ASSERT_EQ(record.status, 200);
  EXPECT_EQ(record.data().at("connector"), "sql");
  EXPECT_EQ(record.data().at("user_identifier"), json::value(mysql_hash));
  EXPECT_EQ(record.data().at("auth_scopes"), json::array());
  const auto parts = service::read_url(mysql_url_);
  EXPECT_EQ(record.data().at("auth_string"),
            json::value("mysql+pymysql://kivo:kivo@127.0.0.1:" + std::to_string(*parts.port) +
                        "/kivo_test"));
}

TEST_F(SqlPluginTest, RefusedConnectionsAreNotStored) {
  const Caller caller = host_.add_caller("client-c", true);
  auto pg = fields_of(pg_url_, "postgresql");
  const std::string secret = "wrong-" + random_suffix();

  struct Case {
    const char* name;
    json::object configuration;
    long status;
    std::string message_start;
  };
  std::vector<Case> cases;
  {
    auto c = pg;
    c["password"] = secret;
    cases.push_back({"wrong password", c, 400,
                     "Database connection failed. This could be due to invalid "
                     "credentials, incorrect database name, network issues, or "
                     "server not whitelisting this IP address. Error: "});
  }
  {
    auto c = pg;
    c["port"] = closed_port();
    cases.push_back({"unreachable port", c, 400, "Database connection failed."});
  }
  {
    auto c = pg;
    c["driver"] = "oracle";
    cases.push_back({"unknown driver", c, 400,
                     "Invalid database configuration: unsupported database dialect 'oracle'"});
  }
  {
    auto c = pg;
    c["host"] = "/var/run/postgresql";
    cases.push_back({"socket path as host", c, 400, "Invalid database configuration: "});
  }
  {
    auto c = pg;
    c["extra_config"] = json::object{{"sslrootcert", "/etc/ssl/certs/ca.pem"}};
    cases.push_back(
        {"option naming a local file", c, 400,
         "Invalid database configuration: the option 'sslrootcert' names a local file"});
  }
  cases.push_back({"socket path in the URL", json::object{{"url", pg_url_ + "?host=/tmp"}}, 400,
                   "Invalid database configuration: "});
  cases.push_back(
      {"nothing given", json::object{}, 422,
       "Value error, When 'url' is not provided, the following fields are required: host, "
       "port, database, username, password, driver"});
  cases.push_back({"file database", json::object{{"url", "sqlite:///local.db"}}, 422,
                   "Value error, Database URL must include a hostname"});
  cases.push_back({"no scheme", json::object{{"url", "//host/db"}}, 422,
                   "Value error, Database URL must include a protocol (e.g., postgresql://)"});
  {
    auto c = pg;
    c.erase("password");
    cases.push_back(
        {"missing password", c, 422,
         "Value error, When 'url' is not provided, the following fields are required: password"});
  }
  {
    auto c = pg;
    c["port"] = "not a number";
    cases.push_back({"port of the wrong type", c, 422, ""});
  }

  for (const auto& c : cases) {
    const Answer answer = store(c.configuration, caller);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << json::serialize(answer.body);
    std::string message = answer.detail();
    if (answer.status == 422)
      message = std::string(answer.body.at("detail").at(0).at("msg").as_string());
    EXPECT_TRUE(message.starts_with(c.message_start)) << c.name << ": " << message;
    EXPECT_EQ(message.find(secret), std::string::npos) << c.name << ": " << message;
  }
  EXPECT_EQ(get("/integration-exists", caller).data(), (json::object{{"has_integration", false}}));
}

TEST_F(SqlPluginTest, ManagingStoredConnections) {
  const Caller reader = host_.add_caller("no-read-client", false);
  EXPECT_EQ(get("/integration-exists", reader).data(), (json::object{{"has_integration", false}}));
  ASSERT_EQ(store(json::object{{"url", pg_url_}, {"identifier", "main"}}, reader).status, 200);
  EXPECT_EQ(get("/integration-exists", reader).data(), (json::object{{"has_integration", true}}));

  // A client without the right to read integrations gets no record, even its own.
  EXPECT_EQ(get("/integrations/main", reader).data(),
            (json::object{{"success", false},
                          {"error", "Client is not authorized to get integrations"}}));

  const json::object not_found{
      {"success", false},
      {"error",
       "Integration does not exist: No other account found on sql. Please integrate first."}};
  EXPECT_EQ(post("/integrations/other", json::object{}, reader).data(), not_found);
  EXPECT_EQ(post("/integrations/main", json::object{}, reader).data(),
            (json::object{{"success", true}}));
  EXPECT_EQ(call("DELETE", "/integrations/other", nullptr, reader).data(), not_found);
  EXPECT_EQ(call("DELETE", "/integrations/main", nullptr, reader).data(),
            (json::object{{"success", true}}));
  EXPECT_EQ(get("/integration-exists", reader).data(), (json::object{{"has_integration", false}}));

  // Stored again once removed.
  EXPECT_EQ(store(json::object{{"url", pg_url_}, {"identifier", "main"}}, reader).status, 200);
  EXPECT_EQ(
      get("/integrations/main", host_.caller).data(),
      (json::object{
          {"success", false},
          {"error",
           "Integration does not exist: No main account found on sql. Please integrate first."}}));
}

TEST_F(SqlPluginTest, ChoosingTheConnection) {
  const Answer none = query("SELECT 1");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.detail(),
            "Integration does not exist: No None account found on sql. Please integrate first.");

  ASSERT_EQ(store(json::object{{"url", pg_url_}}).status, 200);
  ASSERT_EQ(store(json::object{{"url", mysql_url_}}).status, 200);
  const auto server_of = [&](kivo::http::Headers headers) {
    const Answer answer = query("SELECT VERSION() AS v", nullptr, std::move(headers));
    EXPECT_EQ(answer.status, 200) << json::serialize(answer.body);
    const std::string version(answer.data().at(0).at("v").as_string());
    return version.find("MariaDB") != std::string::npos ? "mariadb" : "postgresql";
  };
  // The first stored connection is the default until another is selected.
  EXPECT_STREQ(server_of({}), "postgresql");
  EXPECT_STREQ(server_of({{"x-kivo-integration", hash_of(mysql_url_)}}), "mariadb");
  EXPECT_STREQ(server_of({{"x-kivo-integration", hash_of(pg_url_)}}), "postgresql");
  ASSERT_EQ(post("/integrations/" + hash_of(mysql_url_), json::object{}).data(),
            (json::object{{"success", true}}));
  EXPECT_STREQ(server_of({}), "mariadb");

  const Answer unknown = query("SELECT 1", nullptr, {{"x-kivo-integration", "elsewhere"}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(
      unknown.detail(),
      "Integration does not exist: No elsewhere account found on sql. Please integrate first.");
}

TEST_F(SqlPluginTest, MasterKeysAreRefused) {
  ASSERT_EQ(store(json::object{{"url", pg_url_}}).status, 200);
  const std::string refusal =
      "Master key not allowed for this module. Please use a valid client key.Client key usually "
      "starts with `kivo_`.";
  const Caller master{"master-1", host_.caller.token, {}, {}};
  ::setenv("KIVO_WHITELISTED_KEYS", " other ,master-1 ,", 1);
  const Answer refused = post("/query", json::object{{"query", "SELECT 1"}}, master,
                              {{"x-kivo-integration", hash_of(pg_url_)}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.detail(), refusal);
  // The list is read per request.
  ::setenv("KIVO_WHITELISTED_KEYS", "", 1);
  const Answer unknown_client = post("/query", json::object{{"query", "SELECT 1"}}, master);
  EXPECT_EQ(unknown_client.status, 401);
  EXPECT_EQ(unknown_client.detail(), "Not a valid client (are you using a master key?)");
  EXPECT_EQ(query("SELECT 1 AS one").data(), json::parse(R"([{"one": 1}])"));
}

class SqlQueryTest : public SqlPluginTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    SqlPluginTest::SetUp();
    if (IsSkipped()) return;
    url_ = std::string(GetParam()) == "postgresql" ? pg_url_ : mysql_url_;
    ASSERT_EQ(store(json::object{{"url", url_}}).status, 200);
    table_ = "kivo_sql_http_" + random_suffix();
  }
  void TearDown() override {
    if (!table_.empty()) query("DROP TABLE IF EXISTS " + table_);
    SqlPluginTest::TearDown();
  }
  bool postgres() const { return std::string(GetParam()) == "postgresql"; }

  std::string url_, table_;
};

TEST_P(SqlQueryTest, WritesPersistAndValuesStayValues) {
  const Answer created =
      query("CREATE TABLE " + table_ + " (id INT PRIMARY KEY, name VARCHAR(200))");
  ASSERT_EQ(created.status, 200) << json::serialize(created.body);
  EXPECT_EQ(created.body, json::parse(R"({"data": {"affected_rows": 0}, "meta": null})"));

  const std::string attack = "x'); DROP TABLE " + table_ + "; --";
  const Answer inserted =
      query("INSERT INTO " + table_ + " (id, name) VALUES (:a, :n), (:b, :attack)",
            json::object{{"a", 1}, {"b", 2}, {"n", "it's :n"}, {"attack", attack}});
  EXPECT_EQ(inserted.data(), json::parse(R"({"affected_rows": 2})"));
  EXPECT_EQ(query("UPDATE " + table_ + " SET name = :n WHERE id > :min",
                  json::object{{"n", "z"}, {"min", 5}})
                .data(),
            json::parse(R"({"affected_rows": 0})"));

  // Each request has its own connection: what the next one sees was committed.
  const Answer rows =
      query("SELECT id, name FROM " + table_ + " WHERE name = :attack OR id = :a ORDER BY id",
            json::object{{"attack", attack}, {"a", 1}});
  EXPECT_EQ(rows.data(), (json::array{json::object{{"id", 1}, {"name", "it's :n"}},
                                      json::object{{"id", 2}, {"name", attack}}}));

  // No rows is an empty list; the body's response_fields are not part of the request.
  const Answer empty =
      post("/query", json::object{{"query", "SELECT id FROM " + table_ + " WHERE id < 0"},
                                  {"response_fields", json::array{"nothing"}}});
  EXPECT_EQ(empty.body, json::parse(R"({"data": [], "meta": null})"));
  const Answer whole =
      post("/query", json::object{{"query", "SELECT id FROM " + table_ + " WHERE id = 1"},
                                  {"variables", json::object{}},
                                  {"response_fields", json::array{"nothing"}}});
  EXPECT_EQ(whole.data(), json::parse(R"([{"id": 1}])"));
}

// Whether `condition` holds within `limit`, looked at every 50 ms.
template <class Condition>
bool eventually(Condition condition, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The database stops running a statement once its caller has gone, well before the statement
// would end by itself; another caller's statement running beside it goes on.
TEST_P(SqlQueryTest, AStatementEndsWhenItsCallerLeaves) {
  const std::string suffix = random_suffix();
  const auto port =
      static_cast<std::uint16_t>(std::stoi(base_url_.substr(base_url_.rfind(':') + 1)));
  const auto running = [&](const std::string& marker) {
    const std::string sql =
        postgres() ? "SELECT COUNT(*) AS n FROM pg_stat_activity WHERE state = 'active' AND query "
                     "LIKE '%" +
                         marker + "%' AND pid <> pg_backend_pid()"
                   : "SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE INFO LIKE '%" +
                         marker + "%' AND ID <> CONNECTION_ID()";
    return service::query_sql(url_, sql).at(0).at("n").to_number<std::int64_t>();
  };
  const auto start = [&](kivo::testing::RawClient& caller, const std::string& marker) {
    const std::string body = json::serialize(json::object{
        {"query", (postgres() ? "SELECT pg_sleep(30) AS " : "SELECT SLEEP(30) AS ") + marker}});
    return caller.send(
        "POST /api/sql/query HTTP/1.1\r\nHost: t\r\nX-Api-Key: " + host_.caller.api_key +
        "\r\nAuthorization: Bearer " + host_.caller.token +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body);
  };

  const std::string leaving = "kivo_left_" + suffix;
  const std::string staying = "kivo_stays_" + suffix;
  kivo::testing::RawClient first(port);
  kivo::testing::RawClient second(port);
  ASSERT_TRUE(start(first, leaving));
  ASSERT_TRUE(start(second, staying));
  ASSERT_TRUE(eventually([&] { return running(leaving) == 1 && running(staying) == 1; },
                         std::chrono::seconds(10)));
  first.close();
  EXPECT_TRUE(eventually([&] { return running(leaving) == 0; }, std::chrono::seconds(10)))
      << "the statement still runs after its caller left";
  EXPECT_EQ(running(staying), 1) << "the other caller's statement was ended too";
  second.close();
  EXPECT_TRUE(eventually([&] { return running(staying) == 0; }, std::chrono::seconds(10)));
}

TEST_P(SqlQueryTest, ValueTypes) {
  const std::string sql =
      postgres() ? "SELECT 42 AS i, 9223372036854775807::int8 AS big, 1.25::float8 AS f, 'h\u00e9' "
                   "AS t, NULL AS n, "
                   "true AS b, 12345678901234567890.123456789::numeric AS exact, "
                   "2.50::numeric(4,2) AS dec, "
                   "'2024-02-29'::date AS d, '2024-02-29 13:45:06.5'::timestamp AS ts, "
                   "'13:45:06'::time AS tm, "
                   ":p::int + 1 AS p, :s AS s"
                 : "SELECT 42 AS i, 9223372036854775807 AS big, CAST(1.25 AS DOUBLE) AS f, "
                   "'h\u00e9' AS t, NULL AS n, "
                   "TRUE AS b, CAST('12345678901234567890.123456789' AS DECIMAL(30,9)) AS exact, "
                   "CAST(2.50 AS DECIMAL(4,2)) AS `dec`, DATE '2024-02-29' AS d, "
                   "CAST('2024-02-29 13:45:06.5' AS DATETIME(1)) AS ts, TIME '13:45:06' AS tm, :p "
                   "+ 1 AS p, :s AS s";
  const Answer answer = query(sql, json::object{{"p", 41}, {"s", "O'Brien; --"}});
  ASSERT_EQ(answer.status, 200) << json::serialize(answer.body);
  json::object expected =
      json::parse(R"({"i": 42, "big": 9223372036854775807, "f": 1.25, "t": "h\u00e9",
      "n": null, "b": true, "exact": "12345678901234567890.123456789", "dec": 2.5, "d": "2024-02-29",
      "ts": "2024-02-29T13:45:06.500000", "tm": "13:45:06", "p": 42, "s": "O'Brien; --"})")
          .as_object();
  if (!postgres()) expected["b"] = 1;  // MariaDB's TRUE is the integer 1
  EXPECT_EQ(answer.data(), json::array{expected});
}

TEST_P(SqlQueryTest, Failures) {
  const Answer bad = query("SELEC 1");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.detail().starts_with("Database error: ")) << bad.detail();
  EXPECT_NE(bad.detail().find("syntax"), std::string::npos) << bad.detail();

  const Answer missing = query("SELECT :a AS a", json::object{{"b", 1}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.detail(), "Query execution error: A value is required for bind parameter 'a'");

  const Answer empty = query("");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.detail(), "Database URL and query must be provided");

  EXPECT_EQ(post("/query", json::object{{"variables", json::object{}}}).status, 422);
  EXPECT_EQ(post("/query", json::object{{"query", 7}}).status, 422);
  EXPECT_EQ(
      post("/query", json::object{{"query", "SELECT 1"}, {"variables", json::array{1}}}).status,
      422);
}

INSTANTIATE_TEST_SUITE_P(Backends, SqlQueryTest, ::testing::Values("postgresql", "mysql"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace kivo::sql
