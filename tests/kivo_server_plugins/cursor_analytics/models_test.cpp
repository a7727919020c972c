// Dates of the daily-usage route, and the configuration and request records.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include "kivo_server_plugins/cursor_analytics/config.h"
#include "kivo_server_plugins/cursor_analytics/helper/dates.h"
#include "kivo_server_plugins/cursor_analytics/requests/daily_usage.h"
#include "kivo_server_plugins/cursor_analytics/requests/team_spend.h"

namespace kivo::cursor_analytics {
namespace {

namespace json = boost::json;
namespace rec = kivo::record;

// Runs with the process in time zone `tz`, restoring the previous one.
class ScopedTimeZone {
 public:
  // The old value is copied before setenv, which may invalidate the pointer from getenv. TZ
  // belongs to the whole process, so no other thread should be using local time while an instance
  // lives.
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Runs on early returns from a fatal assertion too, so one test's zone does not leak into the
  // next. tzset makes the C library pick up the restored value.
  ~ScopedTimeZone() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Empty means TZ was not set at all, which differs from being set to an empty string; the
  // destructor unsets it in that case.
  std::optional<std::string> old_;
};

constexpr std::int64_t k2021 = 1609459200000;  // 2021-01-01T00:00:00Z

TEST(CursorDates, MillisecondsSinceTheEpoch) {
  const ScopedTimeZone utc("UTC");
  // An offset is subtracted to reach UTC: 07:00 at +07:00 is 00:00Z. Digits below a millisecond
  // are cut off, not rounded, so .9999 gives 999. Before the epoch the cut goes toward zero:
  // 23:59:59.9995 is -0.5 ms and gives 0, where rounding down would give -1.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"2021-01-01T00:00:00Z", k2021},
      {"2021-01-01T07:00:00+07:00", k2021},
      {"2020-12-31T19:00:00-05:00", k2021},
      {"2021-01-01T00:00:00.123456Z", k2021 + 123},
      {"2021-01-01T00:00:00.9999Z", k2021 + 999},
      {"2021-01-01T00:00:00.1234567+00:00", k2021 + 123},
      {"1969-12-31T23:59:59.5Z", -500},
      {"1969-12-31T23:59:59.9995Z", 0},
      {"2021-01-01", k2021},  // local midnight; the zone is UTC here
      {"2021-01-01 00:00", k2021},
      {"2021-01-01T00:00:00", k2021},
  };
  for (const auto& [text, ms] : cases) EXPECT_EQ(iso_to_epoch_milliseconds(text), ms) << text;
}

TEST(CursorDates, TextsWithoutOffsetAreServerLocalTime) {
  const ScopedTimeZone tokyo("Asia/Tokyo");  // UTC+9, no daylight saving
  EXPECT_EQ(iso_to_epoch_milliseconds("2021-01-01T09:00:00"), k2021);
  // Midnight in Tokyo is 15:00Z on the day before, 32,400,000 ms earlier than k2021. The explicit
  // "Z" in the next check overrides the local zone.
  EXPECT_EQ(iso_to_epoch_milliseconds("2021-01-01"), k2021 - 9 * 3600 * 1000);
  EXPECT_EQ(iso_to_epoch_milliseconds("2021-01-01T00:00:00Z"), k2021);
}

TEST(CursorDates, RejectedTexts) {
  // Among these are a day that does not exist (February 30), hour 24, minute 60, a lowercase "z",
  // surrounding spaces, a time without minutes, a dot with no digits after it, and an offset
  // without its colon or with hour 24.
  for (const char* text :
       {"01/01/2021", "2021-01", "2021-02-30", "2021-01-01T24:00", "2021-01-01T12:60",
        "2021-01-01T00:00:00z", " 2021-01-01", "2021-01-01 ", "2021-01-01T", "2021-01-01T00",
        "2021-01-01T00:00:00.", "2021-01-01T00:00+0100", "2021-01-01T00:00+24:00", "",
        "2021-01-01T00:00:00ZZ+"}) {
    EXPECT_THROW(parse_iso_datetime(normalize_utc_suffix(text)), std::invalid_argument) << text;
  }
}

// Runs `build` and returns the error list of the ValidationError it throws; other exceptions pass
// through to the test. With no exception it records a failure and returns an empty array, so
// callers check the size before they index it.
json::array errors_of(const std::function<void()>& build) {
  try {
    build();
  } catch (const rec::ValidationError& e) {
    return e.errors();
  }
  // FAIL would not compile here, because it returns void from a function that has a result.
  ADD_FAILURE() << "no validation error";
  return {};
}

TEST(DailyUsageRequest, DatesAreCheckedAndKept) {
  const auto ok = rec::validate<DailyUsageRequest>(json::parse(
      R"({"start_date": "2021-01-02T00:00:00Z", "end_date": "2021-01-01", "extra": 1})"));
  EXPECT_EQ(ok.start_date, "2021-01-02T00:00:00Z");  // kept with its "Z"; no order check
  EXPECT_EQ(ok.end_date, "2021-01-01");

  const auto both_bad = errors_of([] {
    rec::validate<DailyUsageRequest>(
        json::parse(R"({"start_date": "01/01/2021", "end_date": "nope"})"));
  });
  // Two bad dates still give a single error, and it names start_date, so the end date's problem
  // shows only once the start date is valid.
  ASSERT_EQ(both_bad.size(), 1u);
  const std::string msg(both_bad[0].at("msg").as_string());
  EXPECT_NE(msg.find("Invalid date format for start_date: Date must be in ISO 8601 format"),
            std::string::npos)
      << msg;

  const auto end_bad = errors_of([] {
    // "2021-1-2" fails because month and day need two digits.
    rec::validate<DailyUsageRequest>(
        json::parse(R"({"start_date": "2021-01-01", "end_date": "2021-1-2"})"));
  });
  ASSERT_EQ(end_bad.size(), 1u);
  EXPECT_NE(std::string(end_bad[0].at("msg").as_string()).find("for end_date:"), std::string::npos);

  // Leaving out end_date is an error as well, since both dates are required.
  EXPECT_FALSE(errors_of([] {
                 rec::validate<DailyUsageRequest>(json::parse(R"({"start_date": "2021-01-01"})"));
               }).empty());
}

TEST(TeamSpendRequest, OptionalFieldsAndAllowedValues) {
  const auto empty = rec::validate<TeamSpendRequest>(json::object{});
  // Each field converts to false while it is absent, so one set field would fail the check.
  EXPECT_FALSE(empty.search_term || empty.sort_by || empty.sort_direction || empty.page ||
               empty.page_size);

  const auto full = rec::validate<TeamSpendRequest>(json::parse(
      R"({"search_term": "", "sort_by": "amount", "sort_direction": "asc", "page": 0, "page_size": -3})"));
  // An empty search term counts as present, unlike the absent one above.
  EXPECT_EQ(full.search_term, "");
  EXPECT_EQ(full.sort_by, "amount");
  // Page numbers are not range-checked: 0 and -3 are kept as given.
  EXPECT_EQ(full.page, 0);
  EXPECT_EQ(full.page_size, -3);

  // Allowed values are matched by exact case, so "Amount" and "DESC" fail, and the string "1" is
  // not converted to a number.
  for (const char* body : {R"({"sort_by": "Amount"})", R"({"sort_by": "cost"})",
                           R"({"sort_direction": "DESC"})", R"({"page": "1"})"}) {
    EXPECT_FALSE(errors_of([&] { rec::validate<TeamSpendRequest>(json::parse(body)); }).empty())
        << body;
  }
  const json::object schema = rec::json_schema<TeamSpendRequest>();
  EXPECT_EQ(schema.at("description"), "Request model for getting team spending data.");
  EXPECT_EQ(schema.at("properties").at("sort_by").at("description"),
            "Sort by amount, date, or user. Defaults to date");
  // Searches the serialized text, so the list of allowed values may sit at any depth in the
  // property's schema, but its order is fixed.
  EXPECT_NE(
      json::serialize(schema.at("properties").at("sort_by")).find(R"(["amount","date","user"])"),
      std::string::npos)
      << json::serialize(schema.at("properties").at("sort_by"));
}

TEST(CursorAnalyticsConfig, PresenceAndTypeOnly) {
  // Both empty strings pass and the unknown member "x" is ignored.
  const auto cfg = rec::validate<CursorAnalyticsConfig>(
      json::parse(R"({"api_key": "", "user_identifier": "", "x": 1})"));
  EXPECT_EQ(cfg.user_identifier, "");
  // One body lacks api_key, one lacks user_identifier, and the last has a number where a string is
  // needed.
  for (const char* body : {R"({"user_identifier": "me"})", R"({"api_key": "k"})",
                           R"({"api_key": 1, "user_identifier": "me"})"}) {
    EXPECT_FALSE(
        errors_of([&] { rec::validate<CursorAnalyticsConfig>(json::parse(body)); }).empty())
        << body;
  }
  const json::object schema = rec::json_schema<CursorAnalyticsConfig>();
  // JSON arrays compare in order, so swapping the two names in the schema would fail this.
  EXPECT_EQ(schema.at("required"), json::parse(R"(["api_key", "user_identifier"])"));
  EXPECT_EQ(schema.at("properties").at("user_identifier").at("description"),
            "The user identifier for the integration. Must be a non-empty string.");
  // Only the beginning of the description is pinned; the attribute text after it can change
  // freely.
  EXPECT_TRUE(schema.at("description")
                  .as_string()
                  .starts_with("Configuration for Cursor Analytics integration.\n\nAttributes:"));
}

}  // namespace
}  // namespace kivo::cursor_analytics
