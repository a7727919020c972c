// The connection form: which configurations pass, and the words of each refusal.
#include "kivo_server_plugins/sql/config.h"

#include <gtest/gtest.h>

#include <regex>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/sql/requests.h"

namespace kivo::sql {
namespace {

namespace json = boost::json;

// Written without the outer braces so that it can stand alone in an object or follow a "url"
// member.
constexpr const char* SIX_FIELDS =
    R"("host": "db", "port": 5432, "database": "sales", "username": "u", "password": "p", "driver": "postgresql")";

// The message of the first validation error, or "" when the configuration passes.
std::string refusal(const std::string& input) {
  // Only validation errors are turned into text. Malformed JSON in a test input throws another
  // exception and fails the test instead of looking like a refusal.
  try {
    kivo::record::validate<SqlConfig>(json::parse(input));
    return "";
  } catch (const kivo::record::ValidationError& e) {
    return std::string(e.errors().at(0).at("msg").as_string());
  }
}

TEST(SqlConfigTest, WhatPassesAndWhy) {
  const std::string fields = SIX_FIELDS;
  const std::string six = "When 'url' is not provided, the following fields are required: ";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"url": "postgresql://host/database"})", ""},
      {R"({"url": "postgresql+psycopg2://u:p@host:5432/db?sslmode=require"})", ""},
      {R"({"url": "postgresql://u@[::1]:5432/db"})", ""},
      {R"({"url": "postgresql://host:notaport/db"})", ""},  // judged by the connection test
      {"{" + fields + "}", ""},
      {R"({"url": "", )" + fields + "}", ""},
      {R"({"host": "", "port": 0, "database": "", "username": "", "password": "", "driver": ""})",
       ""},
      {R"({"url": "postgresql://h/db", "extra_config": {"sslmode": "require"}, "unknown": 1})", ""},
      {"{}", "Value error, " + six + "host, port, database, username, password, driver"},
      {R"({"url": ""})",
       "Value error, " + six + "host, port, database, username, password, driver"},
      {R"({"port": 5432, "database": "d", "username": "u", "driver": "mysql"})",
       "Value error, " + six + "host, password"},
      {R"({"url": "sqlite:///local.db"})", "Value error, Database URL must include a hostname"},
      {R"({"url": "host:5432/database"})", "Value error, Database URL must include a hostname"},
      {R"({"url": "postgresql:database"})", "Value error, Database URL must include a hostname"},
      {R"({"url": "postgresql://u:p@:5432/db"})",
       "Value error, Database URL must include a hostname"},
      {R"({"url": "//host/database"})",
       "Value error, Database URL must include a protocol (e.g., postgresql://)"},
      {R"({"url": "10.0.0.1:5432/database"})",
       "Value error, Database URL must include a protocol (e.g., postgresql://)"},
      {R"({"url": "   "})",
       "Value error, Database URL must include a protocol (e.g., postgresql://)"},
      {R"({"url": "postgresql://[::1/db"})", "Value error, Invalid IPv6 URL"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(refusal(input), expected) << input;

  // Type errors come from the fields, whatever `url` holds.
  for (const std::string input :
       {R"({"url": "postgresql://h/db", "port": "x"})",
        R"({"url": "postgresql://h/db", "extra_config": [1]})", R"({"url": 5})"}) {
    // The "Value error" prefix marks refusals by the rule over the whole configuration. A message
    // without it shows that the field's own type check refused the input, even beside a valid url.
    const std::string message = refusal(input);
    EXPECT_FALSE(message.empty()) << input;
    EXPECT_FALSE(message.starts_with("Value error")) << input << ": " << message;
  }

  const SqlConfig config = kivo::record::validate<SqlConfig>(
      json::parse(R"({"url": "postgresql://h/db", "extra_config": {"a": [1]}})"));
  EXPECT_EQ(config.url, "postgresql://h/db");
  // Fields left out stay unset when a url is given; they are not filled from its parts.
  EXPECT_FALSE(config.host || config.port || config.driver);
  EXPECT_EQ(json::serialize(*config.extra_config), R"({"a":[1]})");
}

TEST(SqlConfigTest, UrlSchemaAgreesWithTheCheck) {
  // The url's own schema refuses what the check refuses, also beside the connection fields.
  const json::object schema = kivo::record::json_schema<SqlConfig>();
  // The url schema is a list of alternatives, and the pattern is taken from the one that has it.
  std::string pattern;
  for (const json::value& alternative : schema.at("properties").at("url").at("anyOf").as_array())
    if (alternative.as_object().contains("pattern"))
      pattern = std::string(alternative.at("pattern").as_string());
  // An empty pattern would match any text, and the comparison below would then say nothing about
  // the schema.
  ASSERT_FALSE(pattern.empty());
  // JSON Schema patterns follow the ECMAScript dialect and are not anchored by themselves, hence
  // this flag and regex_search below rather than regex_match.
  const std::regex url_rule(pattern, std::regex::ECMAScript);
  for (const char* url :
       {"alpha", "", "   ", "postgresql://host/database",
        "postgresql+psycopg2://u:p@host:5432/db?x=1", "postgresql://u@[::1]:5432/db",
        "postgresql://host:notaport/db", "mysql://h", "sqlite:///local.db", "host:5432/database",
        "postgresql:database", "postgresql://u:p@:5432/db", "//host/database",
        "10.0.0.1:5432/database", "postgresql://[::1/db", "1pg://host/db"}) {
    // The six fields are always present, so a refusal can only come from the url. This is also why
    // the empty url passes here, and the pattern must accept it too.
    const std::string input = std::string(R"({"url": ")") + url + "\", " + SIX_FIELDS + "}";
    EXPECT_EQ(std::regex_search(url, url_rule), refusal(input).empty()) << url;
  }
}

// The descriptions and defaults are part of what a reader of the schema sees, so their exact
// wording is fixed here.
TEST(SqlQueryRequestTest, Schema) {
  const json::object schema = kivo::record::json_schema<SqlQueryRequest>();
  EXPECT_EQ(schema.at("description"),
            "The SQL query request.\n\nResponse fields are not supported for this request, use "
            "appropriate SQL query to get the desired fields.");
  // Only the query is required; variables may be left out and then default to null.
  EXPECT_EQ(schema.at("required"), json::array{"query"});
  EXPECT_EQ(schema.at("properties").at("query").at("description"), "The SQL query to be executed.");
  EXPECT_EQ(schema.at("properties").at("variables").at("description"),
            "Variables to be passed to the query. Defaults to None.");
  EXPECT_TRUE(schema.at("properties").at("variables").at("default").is_null());
}

}  // namespace
}  // namespace kivo::sql
