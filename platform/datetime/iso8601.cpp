#include "platform/datetime/iso8601.h"

#include <cstdio>
#include <stdexcept>

namespace kivo::datetime {
namespace {

using namespace std::chrono;

[[noreturn]] void fail(std::string_view text, std::string_view why) {
  throw std::invalid_argument("Invalid isoformat string: '" + std::string(text) + "' (" +
                              std::string(why) + ")");
}

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool done() const { return pos_ == text_.size(); }
  char peek() const { return done() ? '\0' : text_[pos_]; }
  bool take(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  int digits(int count, std::string_view what) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
      const char c = peek();
      if (c < '0' || c > '9')
        fail(text_, std::string(what) + " needs " + std::to_string(count) + " digits");
      value = value * 10 + (c - '0');
      ++pos_;
    }
    return value;
  }
  bool at_digit() const { return peek() >= '0' && peek() <= '9'; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

int parse_offset(Reader& in, std::string_view text) {
  if (in.take('Z') || in.take('z')) return 0;
  const char sign = in.peek();
  if (sign != '+' && sign != '-') fail(text, "unexpected character");
  in.take(sign);
  const int hours = in.digits(2, "offset hour");
  int minutes = 0;
  if (in.take(':')) {
    minutes = in.digits(2, "offset minute");
  } else if (in.at_digit()) {
    minutes = in.digits(2, "offset minute");
  }
  if (hours > 23 || minutes > 59) fail(text, "offset out of range");
  const int total = hours * 60 + minutes;
  return sign == '-' ? -total : total;
}

}  // namespace

DateTime parse_iso8601(std::string_view text) {
  Reader in(text);
  const int year = in.digits(4, "year");
  if (!in.take('-')) fail(text, "expected '-' after the year");
  const int month = in.digits(2, "month");
  if (!in.take('-')) fail(text, "expected '-' after the month");
  const int day = in.digits(2, "day");
  if (year < 1) fail(text, "year out of range");
  const year_month_day date{std::chrono::year(year), std::chrono::month(month),
                            std::chrono::day(day)};
  if (!date.ok()) fail(text, "no such date");

  int hour = 0, minute = 0, second = 0;
  long long micros = 0;
  std::optional<int> offset;
  if (!in.done()) {
    if (!(in.take('T') || in.take('t') || in.take(' '))) fail(text, "expected 'T'");
    hour = in.digits(2, "hour");
    if (!in.take(':')) fail(text, "expected ':' after the hour");
    minute = in.digits(2, "minute");
    if (in.take(':')) {
      second = in.digits(2, "second");
      if (in.take('.') || in.take(',')) {
        if (!in.at_digit()) fail(text, "empty fraction");
        int used = 0;
        while (in.at_digit()) {
          const int d = in.digits(1, "fraction");
          if (used < 6) micros = micros * 10 + d;
          ++used;
        }
        for (; used < 6; ++used) micros *= 10;
      }
    }
    if (hour > 23 || minute > 59 || second > 59) fail(text, "time out of range");
    if (!in.done()) offset = parse_offset(in, text);
  }
  if (!in.done()) fail(text, "trailing characters");

  const auto wall = sys_days(date) + hours(hour) + std::chrono::minutes(minute) + seconds(second) +
                    microseconds(micros);
  const auto instant = wall - std::chrono::minutes(offset.value_or(0));
  return DateTime{time_point_cast<microseconds>(instant), offset};
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

days since_monday(sys_days d) { return days(weekday{d}.iso_encoding() - 1); }

// hh, hh:mm, hh:mm:ss or hhmm, hhmmss, then a fraction after the seconds. `rest` is advanced.
// Answers microseconds since midnight of the field values, range-checked by the caller.
struct Clock {
  int hour = 0, minute = 0, second = 0;
  long long micros = 0;
};

Clock read_clock(std::string_view text, std::string_view& rest) {
  Clock c;
  auto two = [&](std::string_view what) {
    if (rest.size() < 2 || !is_digit(rest[0]) || !is_digit(rest[1]))
      fail(text, std::string(what) + " needs 2 digits");
    const int v = (rest[0] - '0') * 10 + (rest[1] - '0');
    rest.remove_prefix(2);
    return v;
  };
  c.hour = two("hour");
  if (rest.empty() || (rest[0] != ':' && !is_digit(rest[0]))) return c;
  const bool colons = rest[0] == ':';
  if (colons) rest.remove_prefix(1);
  c.minute = two("minute");
  if (rest.empty()) return c;
  if (colons ? rest[0] != ':' : !is_digit(rest[0])) {
    if (rest[0] == ':' || is_digit(rest[0])) fail(text, "mixed time separators");
    return c;
  }
  if (colons) rest.remove_prefix(1);
  c.second = two("second");
  if (!rest.empty() && (rest[0] == '.' || rest[0] == ',')) {
    rest.remove_prefix(1);
    if (rest.empty() || !is_digit(rest[0])) fail(text, "empty fraction");
    int used = 0;
    while (!rest.empty() && is_digit(rest[0])) {
      if (used < 6) c.micros = c.micros * 10 + (rest[0] - '0');
      ++used;
      rest.remove_prefix(1);
    }
    for (; used < 6; ++used) c.micros *= 10;
  }
  if (!rest.empty() && (rest[0] == ':' || is_digit(rest[0]))) fail(text, "mixed time separators");
  return c;
}

// The date part; `rest` is advanced past it.
year_month_day read_date(std::string_view text, std::string_view& rest) {
  auto number = [&](std::size_t n, std::string_view what) {
    if (rest.size() < n) fail(text, std::string(what) + " needs digits");
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!is_digit(rest[i])) fail(text, std::string(what) + " needs digits");
      v = v * 10 + (rest[i] - '0');
    }
    rest.remove_prefix(n);
    return v;
  };
  const int year = number(4, "year");
  if (year < 1) fail(text, "year out of range");
  const bool dash = !rest.empty() && rest[0] == '-';
  if (dash) rest.remove_prefix(1);
  if (!rest.empty() && rest[0] == 'W') {
    rest.remove_prefix(1);
    const int week = number(2, "week");
    int weekday = 1;
    // A day follows: "-D" in the dashed form, a digit right away in the basic one.
    if (dash && rest.size() >= 2 && rest[0] == '-' && is_digit(rest[1])) {
      rest.remove_prefix(1);
      weekday = number(1, "weekday");
    } else if (!dash && !rest.empty() && is_digit(rest[0])) {
      weekday = number(1, "weekday");
    }
    if (weekday < 1 || weekday > 7) fail(text, "weekday out of range");
    // Week 1 holds the year's first Thursday; its Monday starts the count.
    const sys_days jan4 = sys_days(std::chrono::year(year) / January / 4);
    const sys_days week1 = jan4 - since_monday(jan4);
    const int weeks_in_year = [&] {
      const sys_days next_jan4 = sys_days(std::chrono::year(year + 1) / January / 4);
      return static_cast<int>((next_jan4 - since_monday(next_jan4) - week1).count() / 7);
    }();
    if (week < 1 || week > weeks_in_year) fail(text, "week out of range");
    return year_month_day{week1 + days((week - 1) * 7 + weekday - 1)};
  }
  const int month = number(2, "month");
  if (dash) {
    if (rest.empty() || rest[0] != '-') fail(text, "expected '-' after the month");
    rest.remove_prefix(1);
  } else if (!rest.empty() && rest[0] == '-') {
    fail(text, "inconsistent use of '-'");
  }
  const int day = number(2, "day");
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
      if (rest[0] == 'Z') {
        rest.remove_prefix(1);
        offset_micros = 0;
      } else if (rest[0] == '+' || rest[0] == '-') {
        const bool negative = rest[0] == '-';
        rest.remove_prefix(1);
        const Clock off = read_clock(text, rest);
        if (off.minute > 59 || off.second > 59) fail(text, "offset out of range");
        const long long total =
            ((off.hour * 60LL + off.minute) * 60 + off.second) * 1'000'000 + off.micros;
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
  if (offset_micros) offset_minutes = static_cast<int>(*offset_micros / 60'000'000);
  return DateTime{time_point_cast<microseconds>(instant), offset_minutes};
}

bool iso8601_any_is_date_only(std::string_view text) {
  std::string_view rest = text;
  read_date(text, rest);
  return rest.empty();
}

UtcTime parse_iso8601_utc(std::string_view text) { return parse_iso8601(text).instant; }

namespace {
// `width` decimal digits of `value` (0 <= value < 10^width), written backwards from `end`.
char* put_digits(char* end, long long value, int width) {
  for (int i = 0; i < width; ++i, value /= 10) *--end = static_cast<char>('0' + value % 10);
  return end;
}
}  // namespace

std::string format_iso8601(UtcTime instant, std::optional<int> offset_minutes) {
  const auto wall = instant + std::chrono::minutes(offset_minutes.value_or(0));
  const auto day = floor<days>(wall);
  const year_month_day date{day};
  const hh_mm_ss<microseconds> time{wall - day};
  const int year = static_cast<int>(date.year());
  const long long micros = time.subseconds().count();
  const int total = offset_minutes.value_or(0);
  const int magnitude = total < 0 ? -total : total;
  if (year < 0 || year > 9999 || magnitude / 60 > 99) {  // rare: the general form
    char buffer[64];
    int n = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02lld", year,
                          static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                          static_cast<int>(time.hours().count()),
                          static_cast<int>(time.minutes().count()),
                          static_cast<long long>(time.seconds().count()));
    std::string out(buffer, static_cast<std::size_t>(n));
    if (micros != 0) {
      n = std::snprintf(buffer, sizeof buffer, ".%06lld", micros);
      out.append(buffer, static_cast<std::size_t>(n));
    }
    if (offset_minutes) {
      n = std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", total < 0 ? '-' : '+', magnitude / 60,
                        magnitude % 60);
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
  // YYYY-MM-DDTHH:MM:SS[.ffffff][+HH:MM]
  char buffer[32] = "0000-00-00T00:00:00";
  put_digits(buffer + 4, year, 4);
  put_digits(buffer + 7, static_cast<unsigned>(date.month()), 2);
  put_digits(buffer + 10, static_cast<unsigned>(date.day()), 2);
  put_digits(buffer + 13, time.hours().count(), 2);
  put_digits(buffer + 16, time.minutes().count(), 2);
  put_digits(buffer + 19, time.seconds().count(), 2);
  char* end = buffer + 19;
  if (micros != 0) {
    *end++ = '.';
    end += 6;
    put_digits(end, micros, 6);
  }
  if (offset_minutes) {
    *end++ = total < 0 ? '-' : '+';
    put_digits(end + 2, magnitude / 60, 2);
    end[2] = ':';
    put_digits(end + 5, magnitude % 60, 2);
    end += 5;
  }
  return std::string(buffer, end);
}

std::string format_rfc3339_utc(UtcTime instant) { return format_iso8601(instant) + "Z"; }

std::string DateTime::to_iso() const { return format_iso8601(instant, offset_minutes); }

}  // namespace kivo::datetime
