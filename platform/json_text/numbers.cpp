/*
 * Finds the first number in a JSON text that parsing could not keep. The scanner steps over
 * strings, cuts out each number literal and hands it to a range check, which tries integers as
 * 64-bit values and the rest as doubles. The literal found is a view into the caller's text and is
 * valid only as long as that text.
 */
#include "platform/json_text/numbers.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

#include <boost/json/parse.hpp>

namespace kivo::json_text {
namespace {

bool is_integer_literal(std::string_view literal) {
  return literal.find_first_of(".eE") == std::string_view::npos;
}

bool in_range(std::string_view literal) {
  const char* begin = literal.data();
  const char* end = begin + literal.size();
  if (is_integer_literal(literal)) {
    // The sign picks the type: 18446744073709551615 passes as uint64, while -9223372036854775809
    // fails as int64.
    if (literal.front() == '-') {
      std::int64_t value = 0;
      return std::from_chars(begin, end, value).ec == std::errc{};
    }
    std::uint64_t value = 0;
    return std::from_chars(begin, end, value).ec == std::errc{};
  }
  double value = 0;
  // Out of range both ways: the value would be infinite, or zero for a non-zero literal.
  if (std::from_chars(begin, end, value).ec == std::errc::result_out_of_range) return false;
  if (literal.find_first_of("eE") == std::string_view::npos) return true;
  // The JSON parser reads some exponents in range as infinite (0e46744009): ask it.
  boost::system::error_code ec;
  const boost::json::value parsed = boost::json::parse(literal, ec);
  if (ec || !parsed.is_double()) return true;
  const double read = parsed.get_double();
  return std::isfinite(read) && (read == 0) == (value == 0);
}

}  // namespace

std::optional<std::string_view> out_of_range_number(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        // Steps over the escaped character as well, so an escaped quote does not end the string
        // and digits inside strings are not taken for numbers.
        if (text[i] == '\\') ++i;
      }
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t end = i + 1;
      while (end < text.size()) {
        const char d = text[end];
        // In valid JSON a comma, a closing bracket or white space ends a number, so this loose set
        // cuts out exactly one literal.
        if (!((d >= '0' && d <= '9') || d == '.' || d == 'e' || d == 'E' || d == '+' || d == '-'))
          break;
        ++end;
      }
      const std::string_view literal = text.substr(i, end - i);
      if (!in_range(literal)) return literal;
      i = end;
    } else {
      ++i;
    }
  }
  return std::nullopt;
}

std::string_view out_of_range_reason(std::string_view literal) {
  return is_integer_literal(literal) ? "an integer beyond 64 bits" : "beyond the range of a double";
}

}  // namespace kivo::json_text
