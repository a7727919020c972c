#include "kivo_server_plugins/cursor_analytics/requests/daily_usage.h"

#include <stdexcept>

#include "kivo_server_plugins/cursor_analytics/helper/dates.h"

namespace kivo::cursor_analytics {
namespace {

namespace json = boost::json;

// parse_iso_datetime reads "T" and "Z" in upper case only.
constexpr const char* UPPER_CASE_DATE_TIME = "^[0-9T:.+ Z-]+$";

// Validate date format.
void validate_dates(json::object& record) {
  for (const char* field : {"start_date", "end_date"}) {
    try {
      parse_iso_datetime(normalize_utc_suffix(record.at(field).as_string()));
    } catch (const std::invalid_argument&) {
      throw kivo::record::ValueError(std::string("Invalid date format for ") + field +
                                     ": Date must be in ISO 8601 format");
    }
  }
}

}  // namespace

void DailyUsageRequest::describe(kivo::record::Binder<DailyUsageRequest>& b) {
  b.inherit<kivo::handler::BaseRequestModel>()
      .name("DailyUsageRequest")
      .description("Request model for getting daily usage data.");
  b.field("start_date", &DailyUsageRequest::start_date)
      .required()
      .format("date-time")
      .annotate("pattern", UPPER_CASE_DATE_TIME)
      .description("Start date in ISO 8601 format (e.g., '2021-01-01T00:00:00Z')");
  b.field("end_date", &DailyUsageRequest::end_date)
      .required()
      .format("date-time")
      .annotate("pattern", UPPER_CASE_DATE_TIME)
      .description("End date in ISO 8601 format (e.g., '2021-01-02T00:00:00Z')");
  b.after(validate_dates);
}

}  // namespace kivo::cursor_analytics
