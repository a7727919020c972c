// Connection URL reading, credential re-encoding, URL building and the configuration hash.
#include "kivo_server_plugins/sql/service/url.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace kivo::sql::service {
namespace {

struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(SqlUrlServiceTest, EncodeUrlCredentials) {
  const std::vector<Case> cases = {
      {"unencoded @ and : in credentials", "postgresql://us@r:p@ss:w:rd@host:5432/db",
       "postgresql://us%40r:p%40ss%3Aw%3Ard@host:5432/db"},
      {"already encoded stays", "postgresql://us%40r:p%40ss@host/db",
       "postgresql://us%40r:p%40ss@host/db"},
      {"% without hex digits", "postgresql://u:50%off@host/db", "postgresql://u:50%25off@host/db"},
      {"% at the end", "postgresql://u:x%4@host/db", "postgresql://u:x%254@host/db"},
      {"encoded unreserved is decoded", "postgresql://u:%41b@host/db", "postgresql://u:Ab@host/db"},
      {"space and plus", "postgresql://u:a b+c@host/db", "postgresql://u:a%20b%2Bc@host/db"},
      {"non-ASCII letters", "postgresql://j\xC3\xBCrgen:p\xC3\xA4ss@host/db",
       "postgresql://j%C3%BCrgen:p%C3%A4ss@host/db"},
      {"invalid UTF-8 becomes U+FFFD", "postgresql://u:%FF@host/db",
       "postgresql://u:%EF%BF%BD@host/db"},
      {"only a user name gains the colon", "postgresql://reader@host/db",
       "postgresql://reader:@host/db"},
      {"empty user name with password", "postgresql://:secret@host/db",
       "postgresql://:secret@host/db"},
      {"empty user information", "postgresql://@host/db", "postgresql://@host/db"},
      {"user information of a colon only", "postgresql://:@host/db", "postgresql://:@host/db"},
      {"port 0 is dropped", "postgresql://u:p@host:0/db", "postgresql://u:p@host/db"},
      {"leading zeros of the port", "postgresql://u:p@host:05432/db",
       "postgresql://u:p@host:5432/db"},
      {"scheme and host lower-cased", "PostgreSQL://U:P@DBHOST/db", "postgresql://U:P@dbhost/db"},
      {"without credentials unchanged", "PostgreSQL://DBHOST/db", "PostgreSQL://DBHOST/db"},
      {"port not a number", "postgresql://u:p@host:abc/db", "postgresql://u:p@host:abc/db"},
      {"port above 65535", "postgresql://u:p@host:70000/db", "postgresql://u:p@host:70000/db"},
      {"bare ? is lost", "postgresql://u:p@host/db?", "postgresql://u:p@host/db"},
      {"bare # is lost", "postgresql://u:p@host/db#", "postgresql://u:p@host/db"},
      {"query and fragment copied", "mysql://u:p w@h/db?charset=utf8mb4#f",
       "mysql://u:p%20w@h/db?charset=utf8mb4#f"},
      {"/ in a password ends the netloc", "postgresql://u:pa/ss@host/db",
       "postgresql://u:pa/ss@host/db"},
      {"? in a password ends the netloc", "postgresql://u:p?x@host/db",
       "postgresql://u:p?x@host/db"},
      {"@ in the path is not user information", "postgresql://u@host/pa@ss",
       "postgresql://u:@host/pa@ss"},
      {"IPv6 host keeps its brackets", "postgresql://u:p w@[::1]:5432/db",
       "postgresql://u:p%20w@[::1]:5432/db"},
      {"IPv6 host lower-cased", "postgresql://u:p@[FE80::1]/db", "postgresql://u:p@[fe80::1]/db"},
      {"unmatched bracket", "postgresql://u:p@[::1/db", "postgresql://u:p@[::1/db"},
      {"missing host is never None", "postgresql://u:p@/db", "postgresql://u:p@/db"},
      {"missing host with port", "postgresql://u:p w@:5432/db", "postgresql://u:p%20w@:5432/db"},
      {"file URL without credentials", "sqlite:///data.db", "sqlite:///data.db"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SqlUrlService::encode_url_credentials(c.input), c.expected) << c.name;
    EXPECT_EQ(SqlUrlService::build_safe_url(c.input), c.expected) << c.name;
    // Idempotent on credentials.
    EXPECT_EQ(SqlUrlService::encode_url_credentials(c.expected), c.expected) << c.name;
  }
}

TEST(SqlUrlServiceTest, EncodeCredentials) {
  EXPECT_EQ(SqlUrlService::encode_credentials(std::nullopt), "");
  EXPECT_EQ(SqlUrlService::encode_credentials(std::string()), "");
  EXPECT_EQ(SqlUrlService::encode_credentials(std::string("aZ09-._~")), "aZ09-._~");
  EXPECT_EQ(SqlUrlService::encode_credentials(std::string("/:@+ %?#")), "%2F%3A%40%2B%20%25%3F%23");
}

TEST(SqlUrlServiceTest, ReadUrl) {
  const UrlParts p = read_url("Mysql+PyMySQL://us:pa:ss@DB.Example:3306/app;x?charset=utf8#top");
  EXPECT_EQ(p.scheme, "mysql+pymysql");
  EXPECT_EQ(p.username, "us");
  EXPECT_EQ(p.password, "pa:ss");
  EXPECT_EQ(p.host, "db.example");
  EXPECT_EQ(p.port, 3306);
  EXPECT_EQ(p.path, "/app;x");
  EXPECT_EQ(p.query, "charset=utf8");
  EXPECT_EQ(p.fragment, "top");

  const UrlParts v6 = read_url("postgresql://[::1]:6543/db");
  EXPECT_EQ(v6.host, "::1");
  EXPECT_EQ(v6.port, 6543);
  EXPECT_FALSE(v6.username);

  const UrlParts no_password = read_url("postgresql://u@h/db");
  EXPECT_EQ(no_password.username, "u");
  EXPECT_FALSE(no_password.password);

  EXPECT_EQ(read_url("10.0.0.1:5432/db").scheme, "");  // a digit cannot start a scheme
  EXPECT_FALSE(read_url("postgresql:db").netloc);
  EXPECT_FALSE(read_url("postgresql://u:p@:5432/db").host);

  EXPECT_THROW(read_url("postgresql://h]:1/db"), std::invalid_argument);
  EXPECT_THROW(read_url("postgresql://h:65536/db"), std::invalid_argument);
  EXPECT_THROW(read_url("postgresql://h:-1/db"), std::invalid_argument);
  EXPECT_EQ(read_url("postgresql://h:65535/db").port, 65535);
}

SqlConnectionFields fields(std::string driver, std::string host, std::int64_t port,
                           std::string username, std::string password, std::string database) {
  SqlConnectionFields f;
  f.driver = std::move(driver);
  f.host = std::move(host);
  f.port = port;
  f.username = std::move(username);
  f.password = std::move(password);
  f.database = std::move(database);
  return f;
}

TEST(SqlUrlServiceTest, BuildUrlFromConfig) {
  SqlConnectionFields with_url;
  with_url.url = "postgresql://u:p@ss@host/db";
  with_url.extra_config = boost::json::object{{"sslmode", "require"}};
  EXPECT_EQ(SqlUrlService::build_url_from_config(with_url), "postgresql://u:p%40ss@host/db");
  with_url.url = "postgresql://host/db";
  EXPECT_EQ(SqlUrlService::build_url_from_config(with_url), "postgresql://host/db");

  auto f = fields("postgresql", "dbhost", 5432, "reader", "", "sales");
  EXPECT_EQ(SqlUrlService::build_url_from_config(f), "postgresql://reader:@dbhost:5432/sales");

  f.extra_config = boost::json::object{{"sslmode", "require"}, {"connect_timeout", 10}};
  EXPECT_EQ(SqlUrlService::build_url_from_config(f),
            "postgresql://reader:@dbhost:5432/sales?sslmode=require&connect_timeout=10");
  f.extra_config = boost::json::object{{"application_name", "a b/c"},
                                       {"flag", true},
                                       {"off", false},
                                       {"none", nullptr},
                                       {"ratio", 0.5},
                                       {"whole", 2.0}};
  EXPECT_EQ(SqlUrlService::build_url_from_config(f),
            "postgresql://reader:@dbhost:5432/sales?application_name=a+b%2Fc&flag=True&off=False"
            "&none=None&ratio=0.5&whole=2.0");

  auto odd = fields("PostgreSQL", "DB.Host", 5432, "a@b:c/d e", "p@ss:w/rd x", "my/db");
  const std::string built = SqlUrlService::build_url_from_config(odd);
  EXPECT_EQ(built, "PostgreSQL://a%40b%3Ac%2Fd%20e:p%40ss%3Aw%2Frd%20x@DB.Host:5432/my/db");
  EXPECT_EQ(SqlUrlService::build_safe_url(built),
            "postgresql://a%40b%3Ac%2Fd%20e:p%40ss%3Aw%2Frd%20x@db.host:5432/my/db");

  auto with_query = fields("mysql", "h", 3306, "u", "p", "d");
  with_query.extra_config = boost::json::object{{"charset", "utf8mb4"}};
  const std::string url = SqlUrlService::build_url_from_config(with_query);
  EXPECT_EQ(SqlUrlService::build_safe_url(url), url);

  // An IPv6 host keeps a readable URL.
  EXPECT_EQ(SqlUrlService::build_url_from_config(fields("postgresql", "::1", 5432, "u", "p", "d")),
            "postgresql://u:p@[::1]:5432/d");
}

TEST(SqlUrlServiceTest, ConfigurationHash) {
  SqlConnectionFields by_url;
  by_url.url = "postgresql://reader@DBHOST:5432/sales";
  EXPECT_EQ(SqlUrlService::build_configuration_hash(by_url), "postgresql:dbhost:5432:reader:sales");
  EXPECT_EQ(SqlUrlService::build_configuration_hash(
                fields("postgresql", "dbhost", 5432, "reader", "x", "sales")),
            "postgresql:dbhost:5432:reader:sales");
  EXPECT_EQ(SqlUrlService::build_configuration_hash(
                fields("postgresql", "DBHOST", 5432, "reader", "x", "sales")),
            "postgresql:DBHOST:5432:reader:sales");

  const std::vector<Case> cases = {
      {"no port, no user", "postgresql://host/db", "postgresql:host:None:None:db"},
      {"no path", "postgresql://u@host", "postgresql:host:None:u:"},
      {"file URL", "sqlite:///data.db", "sqlite:None:None:None:data.db"},
      {"bad port", "postgresql://u@host:abc/db", "None:None:None:None:None"},
      {"encoded user", "postgresql://us%40er:pw@h/db", "postgresql:h:None:us@er:db"},
      {"empty user", "postgresql://:pw@h/db", "postgresql:h:None:None:db"},
      {"driver suffix kept", "Mysql+PyMySQL://u@h:3306//app", "mysql+pymysql:h:3306:u:app"},
  };
  for (const auto& c : cases) {
    SqlConnectionFields f;
    f.url = c.input;
    EXPECT_EQ(SqlUrlService::build_configuration_hash(f), c.expected) << c.name;
  }

  auto a = fields("mysql", "h", 3306, "u", "one", "d");
  auto b = fields("mysql", "h", 3306, "u", "two", "d");
  b.extra_config = boost::json::object{{"ssl", true}};
  EXPECT_EQ(SqlUrlService::build_configuration_hash(a), SqlUrlService::build_configuration_hash(b));

  a.identifier = "";
  EXPECT_EQ(SqlUrlService::build_configuration_hash(a), "mysql:h:3306:u:d");
  a.identifier = "my-db";
  EXPECT_EQ(SqlUrlService::build_configuration_hash(a), "my-db");
}

TEST(SqlUrlServiceTest, ParseUrlForHash) {
  const UrlComponents c = SqlUrlService::parse_url_for_hash("postgresql://u:secret@H:1/db");
  EXPECT_EQ(c.driver, "postgresql");
  EXPECT_EQ(c.host, "h");
  EXPECT_EQ(c.port, 1);
  EXPECT_EQ(c.username, "u");
  EXPECT_EQ(c.database, "db");
  const UrlComponents bad = SqlUrlService::parse_url_for_hash("postgresql://[h/db");
  EXPECT_FALSE(bad.driver || bad.host || bad.port || bad.username || bad.database);
}

// Any record with the same field names works, as the plugin's configuration does.
struct OtherConfig {
  std::optional<std::string> url, host;
  std::optional<std::int64_t> port;
  std::optional<std::string> database, username, password, driver, identifier;
  std::optional<boost::json::object> extra_config;
};

TEST(SqlUrlServiceTest, AcceptsConfigurationRecords) {
  OtherConfig c;
  c.url = "mysql://u:p@ss@h/d";
  EXPECT_EQ(SqlUrlService::build_url_from_config(c), "mysql://u:p%40ss@h/d");
  EXPECT_EQ(SqlUrlService::build_configuration_hash(c), "mysql:h:None:u:d");
}

}  // namespace
}  // namespace kivo::sql::service
