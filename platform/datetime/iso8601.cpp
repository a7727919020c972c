/*
 * Turns ISO 8601 text into UTC instants and back. The parsing helpers share one view, `rest`, and
 * shorten it from the front, so the calls must follow the order of the text; the whole `text` goes
 * along to be quoted in failures. Both parsers build a wall time from the fields and subtract the
 * offset to get the instant, and formatting adds the offset back. The strict parser takes dashed
 * dates and colon-separated times; the wider one reads its date with `read_date` and both its time
 * and its offset with `read_clock`.
 */
#include "platform/datetime/iso8601.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace kivo::datetime {
namespace {

using namespace std::chrono;

[[noreturn]] void fail(std::string_view text, std::string_view why) {
  throw std::invalid_argument("Invalid isoformat string: '" + std::string(text) + "' (" +
                              std::string(why) + ")");
}

// Compares with the ASCII digits directly, so the locale plays no part and a negative char is
// simply not a digit.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool at_digit(std::string_view rest) { return !rest.empty() && is_digit(rest[0]); }

// Takes `c` off the front of `rest` when it is there.
bool take(std::string_view& rest, char c) {
  if (rest.empty() || rest[0] != c) return false;
  rest.remove_prefix(1);
  return true;
}

// `count` digits taken off the front of `rest`; the failure names `what`, with the count when
// `counted`.
int digits(std::string_view text, std::string_view& rest, std::size_t count, std::string_view what,
           bool counted = true) {
  // Callers ask for four digits at most, so the int cannot overflow.
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (i >= rest.size() || !is_digit(rest[i]))
      fail(text, std::string(what) +
                     (counted ? " needs " + std::to_string(count) + " digits" : " needs digits"));
    value = value * 10 + (rest[i] - '0');
  }
  rest.remove_prefix(count);
  return value;
}

// The digits after a fraction's "." or ",", as microseconds (six digits kept).
long long fraction(std::string_view text, std::string_view& rest) {
  if (!at_digit(rest)) fail(text, "empty fraction");
  long long micros = 0;
  int used = 0;
  // Digits after the sixth are consumed but not counted, so ".1234567" gives 123456: cut, not
  // rounded.
  for (; at_digit(rest); rest.remove_prefix(1), ++used)
    if (used < 6) micros = micros * 10 + (rest[0] - '0');
  // Scales a short fraction up to microseconds: ".5" leaves 5 with one digit used, and five more
  // factors of ten make 500000.
  for (; used < 6; ++used) micros *= 10;
  return micros;
}

// Minutes east of UTC: "+05:30" gives 330 and "-05:30" gives -330. `rest` must not be empty, since
// its first character is read unchecked after the two tests for Z.
int parse_offset(std::string_view text, std::string_view& rest) {
  if (take(rest, 'Z') || take(rest, 'z')) return 0;
  const char sign = rest[0];
  if (sign != '+' && sign != '-') fail(text, "unexpected character");
  rest.remove_prefix(1);
  const int hours = digits(text, rest, 2, "offset hour");
  // The colon is optional, but once it is taken the minutes must follow: "+05" and "+0530" pass,
  // "+05:" fails.
  const int minutes =
      take(rest, ':') || at_digit(rest) ? digits(text, rest, 2, "offset minute") : 0;
  if (hours > 23 || minutes > 59) fail(text, "offset out of range");
  const int total = hours * 60 + minutes;
  return sign == '-' ? -total : total;
}

}  // namespace

DateTime parse_iso8601(std::string_view text) {
  std::string_view rest = text;
  const int year = digits(text, rest, 4, "year");
  if (!take(rest, '-')) fail(text, "expected '-' after the year");
  const int month = digits(text, rest, 2, "month");
  if (!take(rest, '-')) fail(text, "expected '-' after the month");
  const int day = digits(text, rest, 2, "day");
  // std::chrono has a valid year 0, so the date check further down would let "0000" through.
  if (year < 1) fail(text, "year out of range");
  const year_month_day date{std::chrono::year(year), std::chrono::month(month),
                            std::chrono::day(day)};
  // Catches month 13 as well as days the month lacks, such as 29 February outside a leap year.
  if (!date.ok()) fail(text, "no such date");

  int hour = 0, minute = 0, second = 0;
  long long micros = 0;
  std::optional<int> offset;
  // With a date alone the fields keep their zeros and `offset` stays unset, which means midnight
  // without a zone.
  if (!rest.empty()) {
    if (!(take(rest, 'T') || take(rest, 't') || take(rest, ' '))) fail(text, "expected 'T'");
    hour = digits(text, rest, 2, "hour");
    if (!take(rest, ':')) fail(text, "expected ':' after the hour");
    minute = digits(text, rest, 2, "minute");
    if (take(rest, ':')) {
      second = digits(text, rest, 2, "second");
      if (take(rest, '.') || take(rest, ',')) micros = fraction(text, rest);
    }
    // A leap second written as ":60" and a midnight written as "24:00" are both refused.
    if (hour > 23 || minute > 59 || second > 59) fail(text, "time out of range");
    if (!rest.empty()) offset = parse_offset(text, rest);
  }
  if (!rest.empty()) fail(text, "trailing characters");

  const auto wall = sys_days(date) + hours(hour) + std::chrono::minutes(minute) + seconds(second) +
                    microseconds(micros);
  // Being east of UTC means the clock is ahead, hence the subtraction: 07:08+02:00 is 05:08 UTC.
  const auto instant = wall - std::chrono::minutes(offset.value_or(0));
  return DateTime{time_point_cast<microseconds>(instant), offset};
}

namespace {

// The ISO encoding runs from 1 for Monday to 7 for Sunday, so this gives 0 to 6 days.
days since_monday(sys_days d) { return days(weekday{d}.iso_encoding() - 1); }

// hh, hh:mm, hh:mm:ss or hhmm, hhmmss, then a fraction after the seconds. `rest` is advanced.
// Answers microseconds since midnight of the field values, range-checked by the caller.
struct Clock {
  int hour = 0, minute = 0, second = 0;
  long long micros = 0;
};

// Stops at the first character that cannot continue the time and leaves it in `rest`, so the
// caller finds the "+" of "07:08+02:00" there.
Clock read_clock(std::string_view text, std::string_view& rest) {
  Clock c;
  c.hour = digits(text, rest, 2, "hour");
  if (rest.empty() || (rest[0] != ':' && !is_digit(rest[0]))) return c;
  // The character after the hour fixes the form for the rest of the clock.
  const bool colons = take(rest, ':');
  c.minute = digits(text, rest, 2, "minute");
  if (rest.empty()) return c;
  // The minutes may end the time, but a switch of form here is an error: "07:0809" and "0708:09"
  // both fail.
  if (colons ? rest[0] != ':' : !is_digit(rest[0])) {
    if (rest[0] == ':' || is_digit(rest[0])) fail(text, "mixed time separators");
    return c;
  }
  if (colons) rest.remove_prefix(1);
  c.second = digits(text, rest, 2, "second");
  if (take(rest, '.') || take(rest, ',')) c.micros = fraction(text, rest);
  if (!rest.empty() && (rest[0] == ':' || is_digit(rest[0]))) fail(text, "mixed time separators");
  return c;
}

// The date part; `rest` is advanced past it.
year_month_day read_date(std::string_view text, std::string_view& rest) {
  const int year = digits(text, rest, 4, "year", false);
  if (year < 1) fail(text, "year out of range");
  // The dash after the year decides between the dashed and the basic form, for calendar and week
  // dates alike.
  const bool dash = take(rest, '-');
  if (take(rest, 'W')) {
    const int week = digits(text, rest, 2, "week", false);
    // A week without a day means its Monday.
    int weekday = 1;
    // A day follows: "-D" in the dashed form, a digit right away in the basic one.
    if (dash && rest.size() >= 2 && rest[0] == '-' && is_digit(rest[1])) {
      // The "-" is taken just when a digit follows it; otherwise it stays in `rest`, where the
      // caller takes it as the separator before the time.
      rest.remove_prefix(1);
      weekday = digits(text, rest, 1, "weekday", false);
    } else if (!dash && at_digit(rest)) {
      weekday = digits(text, rest, 1, "weekday", false);
    }
    if (weekday < 1 || weekday > 7) fail(text, "weekday out of range");
    // Week 1 holds the year's first Thursday; its Monday starts the count.
    const sys_days jan4 = sys_days(std::chrono::year(year) / January / 4);
    // 4 January lies in week 1 whatever its weekday. In 2024 it is a Thursday, three days after
    // Monday, so week 1 starts on 1 January.
    const sys_days week1 = jan4 - since_monday(jan4);
    // The Mondays of two successive first weeks are 364 or 371 days apart, so a year has 52 or 53
    // weeks; 2020 has 53.
    const int weeks_in_year = [&] {
      const sys_days next_jan4 = sys_days(std::chrono::year(year + 1) / January / 4);
      return static_cast<int>((next_jan4 - since_monday(next_jan4) - week1).count() / 7);
    }();
    if (week < 1 || week > weeks_in_year) fail(text, "week out of range");
    // 2024-W19-1 is 18 * 7 + 0 = 126 days after 1 January, which is 6 May. The result can fall in
    // a neighbouring calendar year: 2020-W01-1 is 30 December 2019.
    return year_month_day{week1 + days((week - 1) * 7 + weekday - 1)};
  }
  const int month = digits(text, rest, 2, "month", false);
  if (dash) {
    if (!take(rest, '-')) fail(text, "expected '-' after the month");
  } else if (!rest.empty() && rest[0] == '-') {
    fail(text, "inconsistent use of '-'");
  }
  const int day = digits(text, rest, 2, "day", false);
  const year_month_day date{std::chrono::year(year), std::chrono::month(month),
                            std::chrono::day(day)};
  if (!date.ok()) fail(text, "no such date");
  return date;
}

}  // namespace

DateTime parse_iso8601_any(std::string_view text) {
  std::string_view rest = text;
  const year_month_day date = read_date(text, rest);
  Clock clock;
  std::optional<long long> offset_micros;
  if (!rest.empty()) {
    rest.remove_prefix(1);  // any one separator
    if (rest.empty()) fail(text, "no time after the separator");
    clock = read_clock(text, rest);
    if (clock.hour > 23 || clock.minute > 59 || clock.second > 59) fail(text, "time out of range");
    if (!rest.empty()) {
      // Unlike the strict parser, this one takes no lower-case "z"; it ends as a trailing
      // character.
      if (take(rest, 'Z')) {
        // Zero is stored rather than left unset, so that "Z" stays distinct from a text without an
        // offset.
        offset_micros = 0;
      } else if (rest[0] == '+' || rest[0] == '-') {
        const bool negative = rest[0] == '-';
        rest.remove_prefix(1);
        const Clock off = read_clock(text, rest);
        if (off.minute > 59 || off.second > 59) fail(text, "offset out of range");
        const long long total =
            ((off.hour * 60LL + off.minute) * 60 + off.second) * 1'000'000 + off.micros;
        // The hours of an offset are not checked on their own; this limit on the sum refuses
        // "+24:00" and accepts "+23:59:59".
        if (total >= 24LL * 3600 * 1'000'000) fail(text, "offset out of range");
        offset_micros = negative ? -total : total;
      }
      if (!rest.empty()) fail(text, "trailing characters");
    }
  }
  const auto wall = sys_days(date) + hours(clock.hour) + std::chrono::minutes(clock.minute) +
                    seconds(clock.second) + microseconds(clock.micros);
  const auto instant = wall - microseconds(offset_micros.value_or(0));
  std::optional<int> offset_minutes;
  // Division truncates towards zero, so -05:30:30 keeps -330 minutes, while the instant above has
  // moved by the full offset.
  if (offset_micros) offset_minutes = static_cast<int>(*offset_micros / 60'000'000);
  return DateTime{time_point_cast<microseconds>(instant), offset_minutes};
}

// A bad date still throws, but what follows the date is not looked at: false does not mean that
// the time would parse.
bool iso8601_any_is_date_only(std::string_view text) {
  std::string_view rest = text;
  read_date(text, rest);
  return rest.empty();
}

UtcTime parse_iso8601_utc(std::string_view text) { return parse_iso8601(text).instant; }

namespace {
// `width` decimal digits of `value` (0 <= value < 10^width), written backwards from `end`.
char* put_digits(char* end, long long value, int width) {
  // Writing from the last digit backwards fills the leading zeros too: 7 with width 2 becomes
  // "07". The caller must have `width` characters before `end`; no terminator is written.
  for (int i = 0; i < width; ++i, value /= 10) *--end = static_cast<char>('0' + value % 10);
  return end;
}
}  // namespace

std::string format_iso8601(UtcTime instant, std::optional<int> offset_minutes) {
  const auto wall = instant + std::chrono::minutes(offset_minutes.value_or(0));
  // Rounding down, not towards zero, keeps the time of day non-negative before 1970: one hour
  // before the epoch is 23:00 on 31 December 1969.
  const auto day = floor<days>(wall);
  const year_month_day date{day};
  const hh_mm_ss<microseconds> time{wall - day};
  const int year = static_cast<int>(date.year());
  const long long micros = time.subseconds().count();
  const int total = offset_minutes.value_or(0);
  const int magnitude = total < 0 ? -total : total;
  // YYYY-MM-DDTHH:MM:SS[.ffffff][+HH:MM]; a year beyond 0-9999, or an offset of 100 hours or more,
  // with the digits it needs.
  char buffer[64];
  char* end = buffer + 4;
  if (year >= 0 && year <= 9999)
    put_digits(end, year, 4);
  else
    end = buffer + std::snprintf(buffer, 16, "%04d", year);  // rare
  // Lays down the separators with zeros between them; the calls below overwrite the zeros at fixed
  // distances from the end of the year.
  std::memcpy(end, "-00-00T00:00:00", 15);
  put_digits(end + 3, static_cast<unsigned>(date.month()), 2);
  put_digits(end + 6, static_cast<unsigned>(date.day()), 2);
  put_digits(end + 9, time.hours().count(), 2);
  put_digits(end + 12, time.minutes().count(), 2);
  put_digits(end + 15, time.seconds().count(), 2);
  end += 15;
  if (micros != 0) {
    *end++ = '.';
    // `end` moves first, because `put_digits` fills the space before it.
    end += 6;
    put_digits(end, micros, 6);
  }
  // Tests whether an offset is present, not its value, so an offset of 0 is written as "+00:00".
  if (offset_minutes) {
    *end++ = total < 0 ? '-' : '+';
    int width = 2;  // of the hours
    for (int hours = magnitude / 60; hours > 99; hours /= 10) ++width;
    end += width;
    put_digits(end, magnitude / 60, width);
    *end++ = ':';
    end += 2;
    put_digits(end, magnitude % 60, 2);
  }
  return std::string(buffer, end);
}

std::string format_rfc3339_utc(UtcTime instant) { return format_iso8601(instant) + "Z"; }

std::string DateTime::to_iso() const { return format_iso8601(instant, offset_minutes); }

}  // namespace kivo::datetime
