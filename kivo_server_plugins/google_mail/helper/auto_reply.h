#pragma once
// Setting the vacation auto-reply: dates "YYYY-MM-DD" as epoch milliseconds of local midnight.
#include <cstdint>
#include <string_view>

#include <boost/json/object.hpp>

#include "kivo_server_plugins/google_mail/requests/auto_reply.h"
#include "kivo_server_plugins/google_mail/services/auto_reply.h"

namespace kivo::google_mail::helper {

inline constexpr const char* INVALID_DATE_FORMAT =
    "Invalid date format. Please use 'YYYY-MM-DD' format.";

// Epoch milliseconds of 00:00 local time (the process's zone, daylight saving included) on the
// date, `days_after` days later; std::invalid_argument(INVALID_DATE_FORMAT) for a text that is
// not four digits, a month of 1-12 and a day of that month (one or two digits each), hyphens
// between, nothing after.
std::int64_t local_midnight_ms(std::string_view date, int days_after = 0);

boost::json::object set_auto_reply(const requests::SetAutoReplySettingsRequest& request,
                                   services::GoogleMailAutoReplyService& service);

}  // namespace kivo::google_mail::helper
