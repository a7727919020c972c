#pragma once
// ISO 8601 date-times: extended form YYYY-MM-DDTHH:MM[:SS[.f…]] with an optional Z or
// ±HH[:MM] offset; a date alone is midnight.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::datetime {

// An instant in UTC, to the microsecond.
using UtcTime = std::chrono::sys_time<std::chrono::microseconds>;

// A date-time to the microsecond with the offset its text named; one without offset has no
// zone (its instant is the wall time read as UTC).
struct DateTime {
  UtcTime instant;
  std::optional<int> offset_minutes;  // east of UTC

  // ISO text with the offset: "2024-05-06T07:08:09+00:00"; without one, no designator.
  std::string to_iso() const;
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// Throws std::invalid_argument naming the text for anything else (bad field, out-of-range
// value, trailing characters). Fractions longer than six digits are cut to microseconds.
DateTime parse_iso8601(std::string_view text);
// The wider grammar of request bodies: calendar dates YYYY-MM-DD / YYYYMMDD and week dates
// YYYY-Www[-D] / YYYYWww[D]; then nothing (midnight) or any one separator character and a time
// hh[:mm[:ss]] or hh[mm[ss]] with a "." or "," fraction after the seconds (six digits kept);
// then Z or an offset ±hh[:mm[:ss[.f]]] (or the same without colons) under 24 hours. An offset
// with seconds moves the instant exactly; the offset kept is its whole minutes.
DateTime parse_iso8601_any(std::string_view text);
// Whether parse_iso8601_any reads `text` as a date alone, without a time.
bool iso8601_any_is_date_only(std::string_view text);
// The instant a text denotes; one without offset counts as UTC.
UtcTime parse_iso8601_utc(std::string_view text);

// YYYY-MM-DDTHH:MM:SS, then ".ffffff" only when the microseconds are not zero, then the offset
// as ±HH:MM (the wall time is shifted to it); no offset: the UTC wall time without designator.
std::string format_iso8601(UtcTime instant, std::optional<int> offset_minutes = std::nullopt);
// RFC 3339 in UTC with "Z", as Google APIs write timestamps.
std::string format_rfc3339_utc(UtcTime instant);

}  // namespace kivo::datetime
