#pragma once
// The Google layer's names for the shared ISO 8601 date-times.
#include "platform/datetime/iso8601.h"

namespace kivo::google_api {

using kivo::datetime::format_iso8601;
using kivo::datetime::format_rfc3339_utc;
using kivo::datetime::parse_iso8601;
using kivo::datetime::parse_iso8601_utc;
using kivo::datetime::UtcTime;

inline UtcTime utc_now() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

}  // namespace kivo::google_api
