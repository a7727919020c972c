/*
 * Turns timestamps and day filters into instants that the issue and pull-request searches can
 * compare. Text in GitHub's own fixed form can go through github_utc_instant, which neither throws
 * nor logs; other values go through read_text, which tries the general ISO reader and then two
 * looser patterns, and logs a warning when all of them fail. The issue search first widens its
 * window with _prepare_date_filters and then tests records against it. The only shared state is
 * the named logger, and comparisons are made on UTC instants, so offsets matter only for finding
 * the local day.
 */
#include "kivo_server_plugins/github/tasks/search_dates.h"

#include <cctype>
#include <chrono>
#include <stdexcept>

#include <spdlog/logger.h>
#include <boost/json/serialize.hpp>

#include "platform/log/logger.h"

namespace kivo::github {
namespace {

namespace json = boost::json;
using kivo::datetime::DateTime;
using namespace std::chrono;

// read_text also serves the pull-request reader, so warnings from both searches appear under this
// one logger name.
std::shared_ptr<spdlog::logger> dates_logger() {
  return kivo::log::named("kivo_server_plugins.github.tasks.search_issues_task");
}

// Only a missing zone is filled in and the instant stays as it is, so a zoneless 10:00 becomes
// 10:00 UTC.
DateTime with_utc(DateTime d) {
  if (!d.offset_minutes) d.offset_minutes = 0;
  return d;
}

// Reads 1 to `width` digits at `at`.
bool digits(std::string_view text, std::size_t& at, int width, int& out) {
  // Stops after `width` digits even if more follow; an overlong field therefore fails at the next
  // literal or at the end-of-text check. `at` moves past what was read, and finding no digit at
  // all is the failure case.
  std::size_t n = 0;
  out = 0;
  while (at < text.size() && n < static_cast<std::size_t>(width) &&
         std::isdigit(static_cast<unsigned char>(text[at]))) {
    out = out * 10 + (text[at] - '0');
    ++at;
    ++n;
  }
  return n > 0;
}

// Moves `at` only on a match, so callers can probe for an optional character and carry on from the
// same place.
bool literal(std::string_view text, std::size_t& at, char c) {
  if (at >= text.size() || text[at] != c) return false;
  ++at;
  return true;
}

// "%Y-%m-%dT%H:%M:%S" and, with `offset`, "%z" after it ("+HHMM", "+HH:MM" or "Z").
DateTime read_pattern(std::string_view text, bool offset) {
  // The && chain reads strictly left to right, because each step starts where the one before left
  // `at`. Example: "2024-1-5T3:04:05+05:30" gives 330 offset minutes and the instant
  // 2024-01-04T21:34:05Z.
  std::size_t at = 0;
  int y, mo, d, h, mi, s;
  if (!(digits(text, at, 4, y) && literal(text, at, '-') && digits(text, at, 2, mo) &&
        literal(text, at, '-') && digits(text, at, 2, d) && literal(text, at, 'T') &&
        digits(text, at, 2, h) && literal(text, at, ':') && digits(text, at, 2, mi) &&
        literal(text, at, ':') && digits(text, at, 2, s)))
    throw std::invalid_argument("time data '" + std::string(text) + "' does not match format");
  std::optional<int> minutes;
  if (offset) {
    if (literal(text, at, 'Z')) {
      minutes = 0;
    } else {
      // The sign is noted before literal() steps over it, since afterwards `at` points at the hour
      // digits.
      const bool negative = at < text.size() && text[at] == '-';
      if (!(literal(text, at, '+') || literal(text, at, '-')))
        throw std::invalid_argument("time data '" + std::string(text) + "' has no offset");
      int oh = 0, om = 0;
      std::size_t start = at;
      // digits() would accept a single digit, so the distance moved is checked as well: offset
      // hours and minutes need exactly two digits each.
      if (!digits(text, at, 2, oh) || at - start != 2)
        throw std::invalid_argument("bad offset in '" + std::string(text) + "'");
      // The result is ignored on purpose: the colon is optional, so "+0530" and "+05:30" read
      // alike.
      literal(text, at, ':');
      start = at;
      if (!digits(text, at, 2, om) || at - start != 2)
        throw std::invalid_argument("bad offset in '" + std::string(text) + "'");
      minutes = (negative ? -1 : 1) * (oh * 60 + om);
    }
  }
  // Text left over is an error. Without this check the pattern without an offset would accept a
  // zoned text and silently read it as UTC.
  if (at != text.size())
    throw std::invalid_argument("unconverted data remains: " + std::string(text.substr(at)));
  // digits() limits only the length of a field; ok() rejects dates such as 30 February, and the
  // time fields are checked beside it.
  const year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                           std::chrono::day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59)
    throw std::invalid_argument("time data '" + std::string(text) + "' is out of range");
  DateTime out;
  // Local time minus offset gives UTC: 10:00 at +02:00 is stored as 08:00, and a negative offset
  // adds time. The offset is kept beside the instant so the local day can be found again.
  out.instant = time_point_cast<microseconds>(sys_days(ymd) + hours(h) + std::chrono::minutes(mi) +
                                              seconds(s)) -
                std::chrono::minutes(minutes.value_or(0));
  out.offset_minutes = minutes;
  return out;
}

// Never throws for unreadable text: each reader's exception is caught and only the last message
// reaches the warning. Null and "" return before any logging, because an absent date is not a
// failure.
std::optional<DateTime> read_text(const json::value& value) {
  if (value.is_null() || (value.is_string() && value.get_string().empty())) return std::nullopt;
  if (!value.is_string()) {
    dates_logger()->warn("Failed to parse GitHub datetime: {}. Error: not a text",
                         json::serialize(value));
    return std::nullopt;
  }
  std::string text;
  for (const char c : value.get_string())
    text += c == 'Z' ? std::string("+00:00") : std::string(1, c);
  std::string error;
  try {
    return with_utc(kivo::datetime::parse_iso8601(text));
  } catch (const std::exception& e) {
    error = e.what();
  }
  // The pattern with an offset goes first and the plain one second; each insists on consuming the
  // whole text, so at most one of them can match.
  for (const bool offset : {true, false}) {
    try {
      return with_utc(read_pattern(text, offset));
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  dates_logger()->warn("Failed to parse GitHub datetime: {}. Error: {}", text, error);
  return std::nullopt;
}

// The wall-clock day of a date-time in its own zone, and the time of day's microseconds.
sys_days wall_day(const DateTime& d) {
  // Adding the offset before flooring gives the local day: 23:30Z at +02:00 already belongs to the
  // next day.
  return floor<days>(d.instant + std::chrono::minutes(d.offset_minutes.value_or(0)));
}

std::string logged(const DateTime& d) {
  std::string text = d.to_iso();
  // Index 10 is the separator between date and time when the year has four digits; the log shows a
  // space there.
  text[10] = ' ';
  return text;
}

}  // namespace

// The length and the separators are checked first, which makes the fixed offsets used below valid.
// Any mismatch, such as a fraction, a numeric offset or second 60, returns nothing, so the caller
// can fall back to the lenient readers.
std::optional<sys_time<microseconds>> github_utc_instant(std::string_view text) {
  // 0123456789012345678 9
  // YYYY-MM-DDTHH:MM:SS Z
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z')
    return std::nullopt;
  // Unlike digits(), this requires every position to hold a digit, so short fields are refused.
  const auto number = [&](std::size_t at, std::size_t width, int& out) {
    out = 0;
    for (std::size_t i = at; i < at + width; ++i) {
      const char c = text[i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, s;
  if (!number(0, 4, y) || !number(5, 2, mo) || !number(8, 2, d) || !number(11, 2, h) ||
      !number(14, 2, mi) || !number(17, 2, s))
    return std::nullopt;
  const year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                           std::chrono::day(static_cast<unsigned>(d))};
  if (y < 1 || !ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  return time_point_cast<microseconds>(sys_days(ymd) + hours(h) + std::chrono::minutes(mi) +
                                       seconds(s));
}

namespace issue_search {

std::optional<DateTime> _parse_github_datetime(const json::value& date_str) {
  return read_text(date_str);
}

DateTime _parse_github_datetime(const DateTime& date) { return with_utc(date); }

std::pair<std::optional<DateTime>, std::optional<DateTime>> _prepare_date_filters(
    std::optional<DateTime> since, std::optional<DateTime> until) {
  if (since && !since->offset_minutes) {
    since = with_utc(*since);
    dates_logger()->debug("Added since_date filter: {}", logged(*since));
  }
  if (until) {
    // The end of the day is computed in the filter's own zone and then shifted back. Example:
    // 2024-03-05T10:20:30.25+02:00 has wall time 10:20:30.25 and fraction .25, so it becomes
    // 23:59:59.25 local, which is the instant 21:59:59.25Z.
    const auto offset = std::chrono::minutes(until->offset_minutes.value_or(0));
    const auto wall = until->instant + offset;
    const auto fraction = wall - floor<seconds>(wall);
    until->instant =
        wall_day(*until) + hours(23) + std::chrono::minutes(59) + seconds(59) + fraction - offset;
    if (!until->offset_minutes) {
      until = with_utc(*until);
      dates_logger()->debug("Added until_date filter: {}", logged(*until));
    }
  }
  return {since, until};
}

// Lets a caller stop scanning, which is right only for records in ascending created_at order.
// `until` is compared as given, so it must already have been moved to the end of its day.
bool _should_break_early(const json::object& issue, bool check_until,
                         const std::optional<DateTime>& until) {
  if (!check_until || !until) return false;
  const json::value* created = issue.if_contains("created_at");
  if (!created) return false;
  const std::optional<DateTime> at = read_text(*created);
  return at && at->instant > until->instant;
}

// Both bounds are inclusive, since only strictly earlier or later records are refused. A record
// whose date cannot be judged is kept rather than lost.
bool _passes_date_filters(const json::object& issue, const std::optional<DateTime>& since,
                          const std::optional<DateTime>& until) {
  if (!since && !until) return true;
  const json::value* created = issue.if_contains("created_at");
  if (!created) return true;
  const std::optional<DateTime> at = read_text(*created);
  if (!at) return true;
  if (since && at->instant < since->instant) return false;
  if (until && at->instant > until->instant) return false;
  return true;
}

}  // namespace issue_search

namespace pull_request_search {

std::optional<DateTime> _parse_github_datetime(const json::value& date_str) {
  return read_text(date_str);
}

PullRequestWindow _prepare_date_filters(const json::object& filters) {
  // Takes a day and nothing after it; "2024-3-5" passes because fields may be short. A member that
  // is present but null is refused like any other non-text, so an unused filter must be left out.
  const auto day_of = [](const json::value& v) {
    if (!v.is_string()) throw std::invalid_argument("A date filter should be a YYYY-MM-DD text");
    const std::string_view text = v.get_string();
    std::size_t at = 0;
    int y, m, d;
    if (!(digits(text, at, 4, y) && literal(text, at, '-') && digits(text, at, 2, m) &&
          literal(text, at, '-') && digits(text, at, 2, d)) ||
        at != text.size())
      throw std::invalid_argument("time data '" + std::string(text) +
                                  "' does not match format '%Y-%m-%d'");
    const year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                             std::chrono::day(static_cast<unsigned>(d))};
    if (!ymd.ok())
      throw std::invalid_argument("day is out of range for month: " + std::string(text));
    return sys_days(ymd);
  };
  PullRequestWindow out;
  if (const json::value* since = filters.if_contains("since"))
    out.since_date = DateTime{time_point_cast<microseconds>(day_of(*since)), 0};
  if (const json::value* until = filters.if_contains("until"))
    out.until_date = DateTime{
        time_point_cast<microseconds>(day_of(*until) + hours(23) + minutes(59) + seconds(59)), 0};
  return out;
}

}  // namespace pull_request_search
}  // namespace kivo::github
