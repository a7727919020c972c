#include "kivo_server_plugins/cursor_analytics/helper/dates.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <stdexcept>

namespace kivo::cursor_analytics {
namespace {

[[noreturn]] void fail(std::string_view text) {
  throw std::invalid_argument("Invalid isoformat string: '" + std::string(text) + "'");
}

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  bool done() const { return pos_ == text_.size(); }
  bool at_digit() const { return !done() && text_[pos_] >= '0' && text_[pos_] <= '9'; }
  bool take(char c) {
    if (done() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  int digits(int count) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
      if (!at_digit()) fail(text_);
      value = value * 10 + (text_[pos_++] - '0');
    }
    return value;
  }
  void expect(char c) {
    if (!take(c)) fail(text_);
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string normalize_utc_suffix(std::string_view text) {
  if (!text.ends_with('Z')) return std::string(text);
  std::string out;
  for (const char c : text) {
    if (c == 'Z')
      out += "+00:00";
    else
      out += c;
  }
  return out;
}

IsoDateTime parse_iso_datetime(std::string_view text) {
  Reader in(text);
  IsoDateTime v;
  v.year = in.digits(4);
  in.expect('-');
  v.month = in.digits(2);
  in.expect('-');
  v.day = in.digits(2);
  const std::chrono::year_month_day date{std::chrono::year(v.year), std::chrono::month(v.month),
                                         std::chrono::day(v.day)};
  if (v.year < 1 || !date.ok()) fail(text);
  if (in.done()) return v;

  if (!in.take('T') && !in.take(' ')) fail(text);
  v.hour = in.digits(2);
  in.expect(':');
  v.minute = in.digits(2);
  if (in.take(':')) {
    v.second = in.digits(2);
    if (in.take('.')) {
      if (!in.at_digit()) fail(text);
      int used = 0;
      while (in.at_digit()) {
        const int d = in.digits(1);
        if (used++ < 6) v.microsecond = v.microsecond * 10 + d;
      }
      for (; used < 6; ++used) v.microsecond *= 10;
    }
  }
  if (v.hour > 23 || v.minute > 59 || v.second > 59) fail(text);
  if (in.done()) return v;

  const bool negative = in.take('-');
  if (!negative) in.expect('+');
  const int hours = in.digits(2);
  in.expect(':');
  const int minutes = in.digits(2);
  if (hours > 23 || minutes > 59 || !in.done()) fail(text);
  v.offset_minutes = (negative ? -1 : 1) * (hours * 60 + minutes);
  return v;
}

std::int64_t epoch_milliseconds(const IsoDateTime& v) {
  using namespace std::chrono;
  std::int64_t seconds = 0;
  if (v.offset_minutes) {
    const sys_days day{year(v.year) / month(static_cast<unsigned>(v.month)) / v.day};
    seconds = day.time_since_epoch().count() * 86400LL + v.hour * 3600LL + v.minute * 60LL +
              v.second - *v.offset_minutes * 60LL;
  } else {
    std::tm tm{};
    tm.tm_year = v.year - 1900;
    tm.tm_mon = v.month - 1;
    tm.tm_mday = v.day;
    tm.tm_hour = v.hour;
    tm.tm_min = v.minute;
    tm.tm_sec = v.second;
    tm.tm_isdst =
        -1;  // the zone's rules decide; a skipped or repeated hour is normalised by mktime
    errno = 0;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1) && errno != 0)
      throw std::invalid_argument("local time cannot be represented");
    seconds = static_cast<std::int64_t>(t);
  }
  // Integer arithmetic: exact, and division truncates toward zero as the API expects.
  return (seconds * 1'000'000 + v.microsecond) / 1000;
}

std::int64_t iso_to_epoch_milliseconds(std::string_view text) {
  return epoch_milliseconds(parse_iso_datetime(normalize_utc_suffix(text)));
}

}  // namespace kivo::cursor_analytics
