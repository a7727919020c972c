#include "platform/google_api/iso8601.h"

#include <gtest/gtest.h>

namespace kivo::google_api {
namespace {

struct ParseCase {
  const char* text;
  const char* utc;  // the instant written in UTC without designator
  std::optional<int> offset;
};

TEST(Iso8601, ParsesTheFormsGoogleAndTheStoredRecordsUse) {
  const ParseCase cases[] = {
      {"2024-01-02T03:04:05Z", "2024-01-02T03:04:05", 0},
      {"2024-01-02T03:04:05.123456Z", "2024-01-02T03:04:05.123456", 0},
      {"2024-01-02T03:04:05.123Z", "2024-01-02T03:04:05.123000", 0},
      {"2024-01-02T03:04:05.1234567891Z", "2024-01-02T03:04:05.123456", 0},  // cut, not rounded
      {"2025-03-01T20:15:00.250000", "2025-03-01T20:15:00.250000", std::nullopt},  // naive is UTC
      {"2025-03-02T03:15:00.250000+07:00", "2025-03-01T20:15:00.250000", 420},
      {"2024-01-02T03:04:05+02:00", "2024-01-02T01:04:05", 120},
      {"2024-01-01T01:00:00-05:30", "2024-01-01T06:30:00", -330},
      {"2024-01-01T00:30:00+0100", "2023-12-31T23:30:00", 60},
      {"2024-01-01T00:30:00+01", "2023-12-31T23:30:00", 60},
      {"2024-02-29 12:00:00", "2024-02-29T12:00:00", std::nullopt},
      {"2024-02-29T12:00", "2024-02-29T12:00:00", std::nullopt},
      {"2024-02-29", "2024-02-29T00:00:00", std::nullopt},
      {"2024-01-02T03:04:05z", "2024-01-02T03:04:05", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_iso8601(c.text);
    EXPECT_EQ(format_iso8601(parsed.instant), c.utc);
    EXPECT_EQ(parsed.offset_minutes, c.offset);
  }
}

TEST(Iso8601, RefusesMalformedTexts) {
  for (const char* text :
       {"", "2024", "2024-1-02", "2024-13-01T00:00:00", "2023-02-29T00:00:00",
        "2024-01-02T24:00:00", "2024-01-02T03:60:00", "2024-01-02T03:04:60", "2024-01-02T03:04:05.",
        "2024-01-02T03:04:05+2:00", "2024-01-02T03:04:05+24:00", "2024-01-02T03:04:05Zjunk",
        "2024-01-02X03:04:05", "0000-01-01", "2024-01-02T03:04:05 +01:00", "not a date"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(parse_iso8601(text), std::invalid_argument);
  }
}

TEST(Iso8601, WritesFractionsOnlyWhenPresentAndShiftsToTheOffset) {
  const auto t = parse_iso8601_utc("2025-12-31T20:30:00");
  EXPECT_EQ(format_iso8601(t, 420), "2026-01-01T03:30:00+07:00");  // date moves forward
  EXPECT_EQ(format_iso8601(t), "2025-12-31T20:30:00");
  EXPECT_EQ(format_iso8601(t, 0), "2025-12-31T20:30:00+00:00");
  EXPECT_EQ(format_iso8601(t, -90), "2025-12-31T19:00:00-01:30");
  EXPECT_EQ(format_rfc3339_utc(t), "2025-12-31T20:30:00Z");

  const auto micro = parse_iso8601_utc("2025-03-01T20:15:00.000001");
  EXPECT_EQ(format_iso8601(micro, 420), "2025-03-02T03:15:00.000001+07:00");

  // Round trip through the +07:00 form keeps the instant.
  const auto back = parse_iso8601(format_iso8601(micro, 420));
  EXPECT_EQ(back.instant, micro);

  // Leading zeros in every part; years past 9999 and offsets of 100 hours or more in full.
  const auto early = parse_iso8601_utc("0009-02-03T04:05:06.070809");
  EXPECT_EQ(format_iso8601(early, -5), "0009-02-03T04:00:06.070809-00:05");
  const auto late = parse_iso8601_utc("9999-12-31T23:59:59.999999");
  EXPECT_EQ(format_iso8601(late + std::chrono::hours(25)), "10000-01-02T00:59:59.999999");
  EXPECT_EQ(format_iso8601(t, 6000), "2026-01-05T00:30:00+100:00");
}

}  // namespace
}  // namespace kivo::google_api
