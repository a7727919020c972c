// Named placeholders: where they are found and how they become native markers.
#include "kivo_server_plugins/sql/params.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace kivo::sql {
namespace {

struct Case {
  const char* name;
  SqlDialect dialect;
  std::string sql;
  std::string expected;
  std::vector<std::string> names;
};

constexpr auto pg = SqlDialect::postgresql;
constexpr auto my = SqlDialect::mysql;

TEST(NamedParametersTest, Rewrite) {
  const std::vector<Case> cases = {
      {"repeated name, pg", pg, "SELECT :a, :b, :a", "SELECT $1, $2, $1", {"a", "b"}},
      {"repeated name, mysql", my, "SELECT :a, :b, :a", "SELECT ?, ?, ?", {"a", "b", "a"}},
      {"casts are left alone", pg, "SELECT x::int, :v::text", "SELECT x::int, $1::text", {"v"}},
      {"single quotes", pg, "SELECT 'it''s :a', :b", "SELECT 'it''s :a', $1", {"b"}},
      {"double quotes",
       pg,
       "SELECT \":a\" FROM t WHERE c = :b",
       "SELECT \":a\" FROM t WHERE c = $1",
       {"b"}},
      {"backticks, mysql",
       my,
       "SELECT `:a`, ':b', \":c\", :d",
       "SELECT `:a`, ':b', \":c\", ?",
       {"d"}},
      {"backslash in a pg standard string", pg, "SELECT '\\', :b", "SELECT '\\', $1", {"b"}},
      {"backslash escape in E string", pg, "SELECT E'\\' :a', :b", "SELECT E'\\' :a', $1", {"b"}},
      {"backslash escape, mysql", my, "SELECT '\\' :a', :b", "SELECT '\\' :a', ?", {"b"}},
      {"dollar quotes",
       pg,
       "SELECT $$ :a $$, $tag$ :b $tag$, :c",
       "SELECT $$ :a $$, $tag$ :b $tag$, $1",
       {"c"}},
      {"dollar in identifiers is no quote", pg, "SELECT a$b, :c", "SELECT a$b, $1", {"c"}},
      {"line comment", pg, "SELECT 1 -- :a\n, :b", "SELECT 1 -- :a\n, $1", {"b"}},
      {"block comments nest in pg", pg, "/* /* :a */ :b */ :c", "/* /* :a */ :b */ $1", {"c"}},
      {"block comments do not nest in mysql", my, "/* /* :a */ :b */", "/* /* :a */ ? */", {"b"}},
      {"hash comment, mysql", my, "SELECT 1 # :a\n, :b", "SELECT 1 # :a\n, ?", {"b"}},
      {"-- needs a blank in mysql", my, "SELECT 1--:a", "SELECT 1--?", {"a"}},
      {"escaped colon", pg, "SELECT '1' \\:a", "SELECT '1' :a", {}},
      {"colon after a word", pg, "SELECT a:b, arr[1:2], 12:30", "SELECT a:b, arr[1:2], 12:30", {}},
      {"digit names are not placeholders", pg, "SELECT :1", "SELECT :1", {}},
      {"names with digits and underscores",
       my,
       "WHERE x = :x_1 AND y=:Y2",
       "WHERE x = ? AND y=?",
       {"x_1", "Y2"}},
      {"assignment operator", my, "SET @a := :v", "SET @a := ?", {"v"}},
      {"unterminated quote", pg, "SELECT ':a", "SELECT ':a", {}},
  };
  for (const auto& c : cases) {
    const RewrittenStatement out = rewrite_named_parameters(c.sql, c.dialect);
    EXPECT_EQ(out.sql, c.expected) << c.name;
    EXPECT_EQ(out.parameter_names, c.names) << c.name;
  }
}

TEST(NamedParametersTest, BindValuesNamesTheMissingOne) {
  const auto statement = rewrite_named_parameters("SELECT :a, :b", pg);
  const auto params = boost::json::parse(R"({"a": 1, "b": null, "unused": 3})").as_object();
  const auto values = bind_values(statement, params);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(*values[0], 1);
  EXPECT_TRUE(values[1]->is_null());

  try {
    bind_values(statement, boost::json::object{{"a", 1}});
    FAIL() << "expected a missing-parameter error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "A value is required for bind parameter 'b'");
  }
}

}  // namespace
}  // namespace kivo::sql
