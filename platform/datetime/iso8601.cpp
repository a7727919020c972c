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

UtcTime parse_iso8601_utc(std::string_view text) { return parse_iso8601(text).instant; }

std::string format_iso8601(UtcTime instant, std::optional<int> offset_minutes) {
  const auto wall = instant + std::chrono::minutes(offset_minutes.value_or(0));
  const auto day = floor<days>(wall);
  const year_month_day date{day};
  const hh_mm_ss<microseconds> time{wall - day};
  char buffer[64];
  int n = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02lld",
                        static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                        static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                        static_cast<int>(time.minutes().count()),
                        static_cast<long long>(time.seconds().count()));
  std::string out(buffer, static_cast<std::size_t>(n));
  if (const long long micros = time.subseconds().count(); micros != 0) {
    n = std::snprintf(buffer, sizeof buffer, ".%06lld", micros);
    out.append(buffer, static_cast<std::size_t>(n));
  }
  if (offset_minutes) {
    const int total = *offset_minutes;
    const int magnitude = total < 0 ? -total : total;
    n = std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", total < 0 ? '-' : '+', magnitude / 60,
                      magnitude % 60);
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::string format_rfc3339_utc(UtcTime instant) { return format_iso8601(instant) + "Z"; }

std::string DateTime::to_iso() const { return format_iso8601(instant, offset_minutes); }

}  // namespace kivo::datetime
