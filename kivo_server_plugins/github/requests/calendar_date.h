// The calendar dates of the multi-repository searches.
#pragma once

#include <string>
#include <string_view>

namespace kivo::github::requests {

// "YYYY-MM-DD" of a GITHUB_DATE_FORMAT text (four-digit year, one- or two-digit month and day,
// a date that exists, nothing around it); std::invalid_argument saying why it does not read.
std::string parse_calendar_date(std::string_view text);

}  // namespace kivo::github::requests
