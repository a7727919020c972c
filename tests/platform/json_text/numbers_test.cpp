/*
 * Checks that a scan of JSON text returns the first number too large or too small to be held,
 * spelled as in the text, or nothing when all fit, and that the reason given tells integers from
 * doubles.
 */
#include "platform/json_text/numbers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kivo::json_text {
namespace {

TEST(OutOfRangeNumberTest, FindsTheFirstNumberBeyondRange) {
  struct Case {
    std::string text;
    std::optional<std::string> found;
  };
  // Integers pass from -2^63 to 2^64 - 1, and one step past either end is reported. Notation
  // matters: 1e100 passes as a double, while a 1 followed by 99 zeros is smaller but is reported
  // as an integer. 1e-400 is reported as well, being too small for a double.
  const Case cases[] = {
      {R"({"a": 1, "b": -2.5e10, "c": [0, -0, 1E+2]})", std::nullopt},
      {"9223372036854775807", std::nullopt},
      {"-9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"1e308", std::nullopt},
      {"5e-324", std::nullopt},
      {"1e100", std::nullopt},  // written as a double: kept as written
      {"[-9223372036854775809]", "-9223372036854775809"},
      {"18446744073709551616", "18446744073709551616"},
      {"[1, 1" + std::string(99, '0') + "]", "1" + std::string(99, '0')},
      {R"({"x": 1e400})", "1e400"},
      {"-1E400", "-1E400"},
      {"1e-400", "1e-400"},
      {"[0e46744009]", "0e46744009"},  // the parser would read it as infinite
      // Inside strings, escaped quotes included, digits are text.
      {R"(["1e400", "a\"1e400", "\\", 7])", std::nullopt},
      {R"({"1e400": "\"", "k": 1e999})", "1e999"},
      {"[true, null, false]", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto found = out_of_range_number(c.text);
    EXPECT_EQ(found ? std::optional<std::string>(std::string(*found)) : std::nullopt, c.found);
  }
  EXPECT_EQ(out_of_range_reason("-9223372036854775809"), "an integer beyond 64 bits");
  EXPECT_EQ(out_of_range_reason("1e400"), "beyond the range of a double");
}

}  // namespace
}  // namespace kivo::json_text
