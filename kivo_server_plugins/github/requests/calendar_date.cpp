/*
 * Turns a date text into zero-padded "YYYY-MM-DD" form, or throws with the reason it cannot be
 * read. The text is consumed from left to right through a shared position, and the calendar check
 * comes last: "2024-2-9" becomes "2024-02-09".
 */
#include "kivo_server_plugins/github/requests/calendar_date.h"

#include <cctype>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "kivo_server_plugins/github/constant.h"

namespace kivo::github::requests {
namespace {

// Century years count only when divisible by 400: 2000 is a leap year, 1900 is not.
bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must already be within 1 to 12, as it indexes the table.
int days_in_month(int year, int month) {
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : DAYS[month - 1];
}

// Reads up to `max` digits (at least `min`) at `pos`; -1 when there are fewer than `min`.
int read_number(std::string_view text, std::size_t& pos, std::size_t min, std::size_t max) {
  int value = 0;
  std::size_t n = 0;
  // The cast matters because isdigit is undefined for negative char values.
  while (n < max && pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
    value = value * 10 + (text[pos] - '0');
    ++pos;
    ++n;
  }
  return n < min ? -1 : value;
}

}  // namespace

std::string parse_calendar_date(std::string_view text) {
  const std::string mismatch =
      "time data '" + std::string(text) + "' does not match format '" + GITHUB_DATE_FORMAT + "'";
  std::size_t pos = 0;
  const int year = read_number(text, pos, 4, 4);
  if (year < 0 || pos >= text.size() || text[pos] != '-') throw std::invalid_argument(mismatch);
  ++pos;
  const int month = read_number(text, pos, 1, 2);
  if (month < 1 || month > 12 || pos >= text.size() || text[pos] != '-')
    throw std::invalid_argument(mismatch);
  ++pos;
  const int day = read_number(text, pos, 1, 2);
  if (day < 1 || day > 31) throw std::invalid_argument(mismatch);
  // "2024-01-015" reads day 01 and fails here with "5" left over.
  if (pos != text.size())
    throw std::invalid_argument("unconverted data remains: " + std::string(text.substr(pos)));
  // "2023-02-29" gets this far and fails, since that February has 28 days.
  if (day > days_in_month(year, month))
    throw std::invalid_argument("day is out of range for month");
  char out[32];
  std::snprintf(out, sizeof out, "%04d-%02d-%02d", year, month, day);
  return out;
}

}  // namespace kivo::github::requests
