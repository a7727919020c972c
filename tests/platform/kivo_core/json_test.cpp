/*
 * Runs the JSON helpers over parsed sample text and compares the outcome with expected text or
 * values. Many checks serialize first, because object equality ignores key order while text does
 * not. Key conversion is tested as a rule on single strings, then over whole trees, then into a
 * caller's storage. Filtering by dotted paths comes next, with the copying form as the reference
 * for the consuming one.
 */
#include "platform/kivo_core/json.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "tests/support/fiber_loop.h"

namespace kivo_core {
namespace {

namespace json = boost::json;

// A run of capitals ends before the capital that starts a lowercase word, so HTTPResponse gives
// http_response while userID keeps ID whole. A key with a character such as $, a dot, @, a slash,
// + or a non-ASCII letter is returned unchanged. Hyphens become underscores in kebab-case, but -1
// and 2024-01, which hold no letters, stay as they are.
TEST(JsonTest, SnakeCaseRule) {
  const std::pair<const char*, const char*> cases[] = {
      {"camelCase", "camel_case"},
      {"PascalCase", "pascal_case"},
      {"HTTPResponse", "http_response"},
      {"userID", "user_id"},
      {"already_snake", "already_snake"},
      {"kebab-case", "kebab_case"},
      {"with spaces", "with_spaces"},
      {"version2Beta", "version2_beta"},
      {"snake_Case", "snake_case"},
      {"ID", "id"},
      {"", ""},
      {"$ref", "$ref"},
      {"$defs", "$defs"},
      {"first.last", "first.last"},
      {"Someone@Example.com", "Someone@Example.com"},
      {"https://Host/Path", "https://Host/Path"},
      {"src/MainFile.cpp", "src/MainFile.cpp"},
      {"C++", "C++"},
      {"Zażółć", "Zażółć"},
      {"-1", "-1"},
      {"+1", "+1"},
      {"2024-01", "2024-01"},
      {"_private-Key", "_private_key"},
  };
  for (const auto& [key, expected] : cases) EXPECT_EQ(to_snake_case(key), expected) << key;
}

TEST(JsonTest, ConvertsKeysAtEveryDepthAndKeepsOrder) {
  const auto data =
      json::parse(R"({"zLast": 1, "userName": {"fullName": "A B", "IDs": [{"innerKey": null}]},
                                   "aFirst": ["camelValue", {"x-y": true}]})");
  // IDs becomes i_ds because the s makes Ds read as a new word. The string camelValue is a value,
  // not a key, so it keeps its case.
  EXPECT_EQ(json::serialize(convert_keys_to_snake_case(data)),
            R"({"z_last":1,"user_name":{"full_name":"A B","i_ds":[{"inner_key":null}]},)"
            R"("a_first":["camelValue",{"x_y":true}]})");
  EXPECT_EQ(convert_keys_to_snake_case(json::parse(R"([1, "a", null])")),
            json::parse(R"([1, "a", null])"));
}

TEST(JsonTest, KeysThatAreDataStay) {
  // Names directly under languages, $defs and properties stay, but conversion resumes one level
  // below: orgName is kept while its maxLength becomes max_length. The key some.user needs no such
  // parent, as its dot alone exempts it.
  const auto data = json::parse(R"({
    "languages": {"JavaScript": 10, "TypeScript": 2},
    "schema": {"$defs": {"GithubConfig": {"properties": {"orgName": {"maxLength": 5}}}},
               "properties": {"apiKey": {"$ref": "#/$defs/GithubConfig"}}},
    "logins": {"some.user": 1}
  })");
  EXPECT_EQ(
      json::serialize(convert_keys_to_snake_case(data)),
      R"({"languages":{"JavaScript":10,"TypeScript":2},)"
      R"("schema":{"$defs":{"GithubConfig":{"properties":{"orgName":{"max_length":5}}}},)"
      R"("properties":{"apiKey":{"$ref":"#/$defs/GithubConfig"}}},"logins":{"some.user":1}})");

  // With preserve_whole_value the exemption reaches every depth, so minItems survives under
  // maxLength, where the one-level rule would give min_items. authType lies outside config and is
  // still converted.
  SnakeCaseOptions whole{.preserve_keys_under = {"config"}, .preserve_whole_value = true};
  EXPECT_EQ(
      json::serialize(convert_keys_to_snake_case(
          json::parse(R"({"authType": 1, "config": {"maxLength": {"minItems": 1}}})"), whole)),
      R"({"auth_type":1,"config":{"maxLength":{"minItems":1}}})");
}

// Built in the given storage, every node of it, with the text of the default conversion; the
// source stays intact and the copy outlives it. The host's arena too, with a tree that fits its
// first room and one that outgrows it.
TEST(JsonTest, ConvertsIntoTheGivenStorage) {
  std::string large = R"({"totalPages": 1, "teamMemberSpend": [)";
  for (int i = 0; i < 200; ++i)
    large += (i ? "," : "") + std::string(R"({"spendCents": )") + std::to_string(i) +
             R"(, "emailAddress": "member-)" + std::to_string(i) + R"(@team.example"})";
  large += "]}";
  const std::string small =
      R"({"teamMemberSpend": [{"spendCents": 1250, "emailAddress": "a@b.example"}],)"
      R"( "totalPages": 1, "languages": {"JavaScript": 10}})";
  for (const auto& [text, arena] :
       {std::pair{small, json::make_shared_resource<json::monotonic_resource>()},
        std::pair{small, kivo_core::json_arena()}, std::pair{large, kivo_core::json_arena()}}) {
    std::optional<json::value> converted;  // emplaced: assigning would copy out of the arena
    std::string expected;
    {
      const auto data = json::parse(text);
      expected = json::serialize(convert_keys_to_snake_case(data));
      converted.emplace(convert_keys_to_snake_case(data, {}, arena));
      EXPECT_EQ(data.at("totalPages"), 1);
    }
    EXPECT_EQ(json::serialize(*converted), expected);
    // A node in the wrong storage would serialize the same, so the walk compares resource pointers
    // at each node. std::function gives the lambda a name by which it can call itself.
    std::function<void(const json::value&)> in_arena = [&](const json::value& v) {
      EXPECT_EQ(v.storage().get(), arena.get());
      if (v.is_object())
        for (const auto& kv : v.get_object()) in_arena(kv.value());
      if (v.is_array())
        for (const auto& e : v.get_array()) in_arena(e);
    };
    in_arena(*converted);
  }
}

TEST(JsonTest, CollidingKeysKeepTheLaterValue) {
  // Both keys map to user_id, and the entry that comes later in the document wins, leaving one key
  // with 2.
  EXPECT_EQ(
      json::serialize(convert_keys_to_snake_case(json::parse(R"({"userId": 1, "user_id": 2})"))),
      R"({"user_id":2})");
}

TEST(JsonTest, FilterJson) {
  const auto data = json::parse(R"({
    "name": "repo", "owner": {"login": "octo", "id": 7, "site": {"url": "u", "x": 1}},
    "items": [{"title": "a", "body": "b"}, {"body": "only"}, "plain", [{"title": "n", "z": 0}]],
    "count": 3, "tags": null
  })");
  // Arrays take no path step: items.title is applied to each element, so an object without title
  // becomes {}, a plain string stays and a nested array is searched too. A path that goes below a
  // scalar keeps the scalar, as name.deeper keeps repo, while a missing key adds nothing. When
  // owner and owner.login are both given, the whole owner is kept.
  const struct {
    std::vector<std::string> paths;
    const char* expected;
  } cases[] = {
      {{"name"}, R"({"name":"repo"})"},
      {{"owner"}, R"({"owner":{"login":"octo","id":7,"site":{"url":"u","x":1}}})"},
      {{"owner.login"}, R"({"owner":{"login":"octo"}})"},
      {{"owner.site.url", "owner.id"}, R"({"owner":{"id":7,"site":{"url":"u"}}})"},
      {{"owner.login", "owner"}, R"({"owner":{"login":"octo","id":7,"site":{"url":"u","x":1}}})"},
      {{"items.title"}, R"({"items":[{"title":"a"},{},"plain",[{"title":"n"}]]})"},
      {{"count", "name"}, R"({"name":"repo","count":3})"},  // data order, not path order
      {{"missing", "owner.missing"}, R"({"owner":{}})"},
      {{"name.deeper", "tags.x"}, R"({"name":"repo","tags":null})"},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(json::serialize(filter_json(data, row.paths)), row.expected) << row.paths.front();
  }
  EXPECT_EQ(json::serialize(filter_json(json::parse(R"([{"a":1,"b":2},{"b":3}])"), {"b"})),
            R"([{"b":2},{"b":3}])");
}

// The consuming form gives what the copying form gives.
TEST(JsonTest, FilterJsonConsumingFormAgrees) {
  struct Case {
    const char* data;
    std::vector<std::string> paths;
  };
  // The last row holds both a literal key a..b and a nested route through an empty key, so the two
  // forms must split the path alike to agree.
  const std::vector<Case> cases = {
      {R"({"id":1,"user":{"name":"n","email":"e","x":1},"z":2})",
       {"id", "user.name", "user.email"}},
      {R"([{"id":1,"a":2},{"id":3},5,"t",null])", {"id"}},
      {R"({"items":[{"id":1,"name":"a","x":0},{"id":2}],"total":2})", {"items.id", "items.name"}},
      {R"({"payload":{"headers":[{"n":1}],"body":"b","parts":[]}})",
       {"payload.headers", "payload.body"}},
      {R"({"user":{"login":"l","id":1}})", {"user", "user.login"}},
      {R"({"user":{"login":"l","id":1}})", {"user.login", "user"}},
      {R"({"a":"text","b":{"c":1}})", {"a.x", "b.c.d", "missing"}},
      {R"(42)", {"a"}},
      {R"({"a..b":1,"a":{"":{"b":2}}})", {"a..b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    json::value data = json::parse(c.data);
    const std::string expected = json::serialize(filter_json(data, c.paths));
    // The form under test takes an rvalue, so it gets a copy and data stays usable for the next
    // call. The empty third argument is a default storage_ptr.
    EXPECT_EQ(json::serialize(filter_json(json::value(data), c.paths, {})), expected);
    // Built in another storage: the kept values are copied there.
    json::storage_ptr arena = json::make_shared_resource<json::monotonic_resource>();
    json::value in_arena = filter_json(json::value(data), c.paths, arena);
    EXPECT_EQ(json::serialize(in_arena), expected);
    EXPECT_EQ(in_arena.storage(), arena);
  }
}

// A path of any length is built and dropped without a frame per part, on a handler's stack.
TEST(JsonTest, FilterJsonTakesPathsOfAnyLengthOnAFiberStack) {
  std::string long_path = "a";
  for (int i = 1; i < 1'000'000; ++i) long_path += ".a";
  const auto data = json::parse(R"({"a": {"a": {"a": 1, "b": 2}, "b": 3}, "b": 4})");
  std::string selected, over_whole;
  kivo::test_support::FiberLoop loop;
  loop.run(1, [&](int) {
    selected = json::serialize(filter_json(data, {long_path}));
    // A shorter path keeps the whole value and drops the long one's parts below it.
    over_whole = json::serialize(filter_json(data, {long_path, "a.a"}));
  });
  // The path runs out of data at the third a, whose value 1 is kept, and both b members are
  // dropped.
  EXPECT_EQ(selected, R"({"a":{"a":{"a":1}}})");
  EXPECT_EQ(over_whole, R"({"a":{"a":{"a":1,"b":2}}})");
}

// A json::value passes through as it is. A string is parsed if it holds JSON; otherwise, and when
// it is empty, it becomes a JSON string rather than an error.
TEST(JsonTest, ToDict) {
  const auto value = json::parse(R"({"a": [1, 2]})");
  EXPECT_EQ(to_dict(value), value);
  EXPECT_EQ(to_dict(std::string(R"({"ok": true})")), json::parse(R"({"ok": true})"));
  EXPECT_EQ(to_dict(std::string("plain text")), json::value("plain text"));
  EXPECT_EQ(to_dict(std::string()), json::value(""));
}

TEST(JsonTest, SpacedWriter) {
  // One space follows each comma and colon, and empty containers stay closed up. A double keeps
  // the mark of its type, so 1.0 does not shrink to 1. The last number is the largest unsigned
  // 64-bit integer, which would lose digits if it went through a double.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type": "BearerTokenAuthentication", "token": "t"})",
       R"({"type": "BearerTokenAuthentication", "token": "t"})"},
      {R"({"a":[1,2.5,-3,true,null,{}],"b":[],"c":"q\"\n"})",
       R"({"a": [1, 2.5, -3, true, null, {}], "b": [], "c": "q\"\n"})"},
      {R"({"z":1,"a":2})", R"({"z": 1, "a": 2})"},
      {"1.0", "1.0"},
      {"1e300", "1e+300"},
      {"18446744073709551615", "18446744073709551615"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(write_json_spaced(json::parse(input)), expected) << input;
  }
}

}  // namespace
}  // namespace kivo_core
