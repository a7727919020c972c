#pragma once
// The ISO 8601 texts the daily-usage route takes, read once by the request check and once by
// the route, so both accept exactly the same texts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::cursor_analytics {

struct IsoDateTime {
  int year = 1, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0;
  int microsecond = 0;
  std::optional<int> offset_minutes;  // east of UTC; absent: local time of the server
};

// A text ending in an upper-case "Z" has every "Z" replaced by "+00:00".
std::string normalize_utc_suffix(std::string_view text);

// YYYY-MM-DD, optionally followed by "T" or a blank and HH:MM[:SS[.fraction]], optionally
// followed by +HH:MM or -HH:MM. Fractions beyond microseconds are cut. Anything else, and
// dates or times that do not exist, throw std::invalid_argument.
IsoDateTime parse_iso_datetime(std::string_view text);

// Milliseconds since 1970-01-01T00:00:00 UTC, truncated toward zero; a value without offset is
// read in the server's time zone. std::invalid_argument when that time cannot be represented.
std::int64_t epoch_milliseconds(const IsoDateTime& value);

// normalize_utc_suffix, parse_iso_datetime and epoch_milliseconds in one.
std::int64_t iso_to_epoch_milliseconds(std::string_view text);

}  // namespace kivo::cursor_analytics
