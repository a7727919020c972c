#include "platform/json_text/writer.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

namespace {

namespace json = boost::json;
using kivo::json_text::compact;
using kivo::json_text::indented_ascii;
using kivo::json_text::spaced;

TEST(JsonTextTest, NumbersInTheirShortestForm) {
  const struct {
    json::value value;
    const char* text;
  } cases[] = {
      {1.5, "1.5"},
      {3.0, "3.0"},
      {-0.1, "-0.1"},
      {1e20, "1e+20"},
      {1.5e-7, "1.5e-07"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::int64_t{-42}, "-42"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact(c.value), c.text) << c.text;
}

TEST(JsonTextTest, TextIsEscapedAndRoundTrips) {
  const json::value value = {{"q\"uote", "back\\slash\n\t\x01 é €"}, {"list", {1, true, nullptr}}};
  const auto text = compact(value);
  EXPECT_EQ(text, "{\"q\\\"uote\":\"back\\\\slash\\n\\t\\u0001 é €\",\"list\":[1,true,null]}");
  EXPECT_EQ(json::parse(text), value);
  EXPECT_EQ(spaced(value),
            "{\"q\\\"uote\": \"back\\\\slash\\n\\t\\u0001 é €\", \"list\": [1, true, null]}");
}

// Both writers give the same two-character escapes, and \u00XX for other control characters.
TEST(JsonTextTest, BothWritersEscapeAlike) {
  const struct {
    char c;
    const char* escaped;
  } cases[] = {{'"', "\\\""}, {'\\', "\\\\"},      {'\b', "\\b"},
               {'\f', "\\f"}, {'\n', "\\n"},       {'\r', "\\r"},
               {'\t', "\\t"}, {'\x01', "\\u0001"}, {'\x1f', "\\u001f"}};
  for (const auto& c : cases) {
    const json::value text = json::string(std::string("a") + c.c + "b");
    const std::string expected = std::string("\"a") + c.escaped + "b\"";
    EXPECT_EQ(compact(text), expected) << int(c.c);
    EXPECT_EQ(indented_ascii(text), expected) << int(c.c);
  }
}

// Long texts are scanned in blocks: a character to escape is found at every place of a block,
// before and after the last whole block, and bytes above 0x7F pass unchanged.
TEST(JsonTextTest, EscapesAreFoundAtEveryPlaceOfALongText) {
  const struct {
    char c;
    const char* escaped;
  } cases[] = {{'"', "\\\""},       {'\\', "\\\\"},    {'\n', "\\n"},
               {'\x1f', "\\u001f"}, {'\0', "\\u0000"}, {' ', " "},
               {'\x7f', "\x7f"},    {'\x80', "\x80"},  {'\xff', "\xff"}};
  for (const auto& c : cases) {
    for (std::size_t at = 0; at < 40; ++at) {
      std::string text(40, 'a');
      text[at] = c.c;
      const std::string expected =
          "\"" + std::string(at, 'a') + c.escaped + std::string(39 - at, 'a') + "\"";
      EXPECT_EQ(compact(json::value(json::string(text))), expected) << int(c.c) << " at " << at;
    }
  }
  // Many escapes in a row, and a text larger than the size written for it.
  const std::string quotes(1000, '"');
  const auto text = compact(json::array{json::string(quotes), "\n\n"});
  EXPECT_EQ(text.size(), 2000 + 2 + 1 + 6 + 2);
  EXPECT_EQ(json::parse(text), (json::array{json::string(quotes), "\n\n"}));
}

TEST(JsonTextTest, MembersKeepTheirOrder) {
  const json::value value = json::parse(R"({"z":1,"a":{"y":2,"b":3}})");
  EXPECT_EQ(compact(value), R"({"z":1,"a":{"y":2,"b":3}})");
}

}  // namespace
