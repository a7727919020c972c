#include "platform/json_text/writer.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

namespace {

namespace json = boost::json;
using kivo::json_text::compact;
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

TEST(JsonTextTest, MembersKeepTheirOrder) {
  const json::value value = json::parse(R"({"z":1,"a":{"y":2,"b":3}})");
  EXPECT_EQ(compact(value), R"({"z":1,"a":{"y":2,"b":3}})");
}

}  // namespace
