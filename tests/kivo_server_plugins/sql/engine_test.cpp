// Engine opening rules and value conversion, without a database.
#include "kivo_server_plugins/sql/engine.h"

#include <gtest/gtest.h>

#include "kivo_server_plugins/sql/backend.h"

namespace kivo::sql {
namespace {

TEST(EngineOpenTest, RefusesWhatIsNotANetworkDatabase) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"mssql+pyodbc://u:p@h/db", "unsupported database dialect 'mssql+pyodbc'"},
      {"postgres://u:p@h/db", "unsupported database dialect 'postgres'"},
      {"sqlite:///local.db", "SQLite databases are local files"},
      {"sqlite+pysqlite://host/local.db", "SQLite databases are local files"},
      {"//h/db", "names no dialect"},
      {"postgresql://u:p@/db", "names no host"},
      {"mysql://u:p@:3306/db", "names no host"},
      {"postgresql://u:p@h:99999/db", "cannot be read"},
      {"postgresql://u:p@h/db?host=/var/run/postgresql", "not a local socket"},
      {"postgresql://u:p@h/db?host=h2,/tmp", "not a local socket"},
      {"postgresql://u:p@h/db?hostaddr=@abstract", "not a local socket"},
      {"postgresql://u:p@h/db?sslrootcert=/etc/ssl/ca.pem", "'sslrootcert' names a local file"},
      {"postgresql://u:p@h/db?passfile=/root/.pgpass", "'passfile' names a local file"},
      {"postgresql://u:p@h/db?service=main", "'service' names a local file"},
      {"postgresql://u:p@h/db?no_such_option=1", "unknown connection option 'no_such_option'"},
      {"mysql+pymysql://u:p@h/db?unix_socket=/tmp/mysql.sock", "'unix_socket' names a local file"},
      {"mysql://u:p@h/db?ssl_ca=/etc/ca.pem", "'ssl_ca' names a local file"},
      {"mariadb://u:p@h/db?read_default_file=/etc/my.cnf", "'read_default_file' names a local"},
      {"mysql://u:p@h/db?local_infile=1", "'local_infile' lets the server read local files"},
      {"mysql://u:p@h/db?no_such_option=1", "unknown connection option 'no_such_option'"},
  };
  for (const auto& [url, reason] : cases) {
    try {
      Engine::open(url);
      ADD_FAILURE() << url << " was accepted";
    } catch (const ConfigurationError& e) {
      const std::string message = e.what();
      EXPECT_TRUE(message.starts_with("Invalid database configuration: ")) << message;
      EXPECT_NE(message.find(reason), std::string::npos) << url << ": " << message;
      EXPECT_EQ(message.find(":p@"), std::string::npos) << message;
    }
  }
}

TEST(EngineOpenTest, AcceptsDialectNamesAndNetworkHosts) {
  for (const std::string url : {
           "postgresql://u:p@h/db",
           "postgresql+psycopg2://u:p@h:5432/db?sslmode=require",
           "POSTGRESQL+PSYCOPG://u@h/db",
           "postgresql://u:p@[::1]:5432/db",
           "postgresql://u:p@h/db?host=h1,h2&options=-c%20search_path%3Dx",
           "mysql://u:p@localhost/db",
           "mysql+pymysql://u:p@h/db?charset=utf8mb4&ssl=true",
           "mariadb+mariadbconnector://u:p@h:3306/db?local_infile=0&connect_timeout=3",
       }) {
    EXPECT_NO_THROW(Engine::open(url)) << url;
  }
  EXPECT_EQ(Engine::open("Mysql+PyMySQL://u@h/db")->dialect(), "mysql+pymysql");
}

TEST(EngineValuesTest, DecimalKeepsEveryDigit) {
  namespace json = boost::json;
  const std::vector<std::pair<std::string, json::value>> cases = {
      {"42", 42},
      {"-9223372036854775808", INT64_MIN},
      {"0.1", 0.1},
      {"1.50", 1.5},
      {"-2.5e-3", -0.0025},
      {"100000000000000000000", 1e20},
      {"12345678901234567890", "12345678901234567890"},
      {"9007199254740993.0", "9007199254740993.0"},
      {"1.00000000000000000001", "1.00000000000000000001"},
      {"12345678901234567890.12345678901234567890", "12345678901234567890.12345678901234567890"},
      {"NaN", "NaN"},
      {"Infinity", "Infinity"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(detail::decimal_value(text), expected) << text;
  }
  EXPECT_EQ(detail::float_value("1.25"), json::value(1.25));
  EXPECT_EQ(detail::float_value("-Infinity"), json::value("-Infinity"));
}

TEST(EngineValuesTest, MessagesNeverShowThePassword) {
  detail::ConnectionTarget target;
  target.username = "app";
  target.host = "db";
  target.database = "sales";
  target.password = "s3cret:pw";
  EXPECT_EQ(detail::clean_message("bad s3cret:pw and s3cret%3Apw\n", target), "bad *** and ***");
  // A password equal to a name shown in the text is no secret there.
  target.password = "sales";
  EXPECT_EQ(detail::clean_message("database \"sales\" does not exist", target),
            "database \"sales\" does not exist");
}

}  // namespace
}  // namespace kivo::sql
