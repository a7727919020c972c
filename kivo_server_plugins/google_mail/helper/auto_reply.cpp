/*
 * Turns an auto-reply request into the settings object for the mail service, converting its dates
 * to local-midnight timestamps on the way. Both dates are parsed before the service is called, so
 * a malformed one throws without changing any setting.
 */
#include "kivo_server_plugins/google_mail/helper/auto_reply.h"

#include <ctime>
#include <stdexcept>

namespace kivo::google_mail::helper {

namespace json = boost::json;

namespace {

// Reads 1..max_digits digits at `pos`.
bool read_number(std::string_view s, std::size_t& pos, std::size_t min_digits,
                 std::size_t max_digits, int& out) {
  // Stops after max_digits even if more digits follow; the caller's next hyphen or end check then
  // fails, as for the month in "2024-123-01". The position moves on even when the result is false.
  std::size_t n = 0;
  out = 0;
  while (pos < s.size() && n < max_digits && s[pos] >= '0' && s[pos] <= '9') {
    out = out * 10 + (s[pos] - '0');
    ++pos;
    ++n;
  }
  return n >= min_digits;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

std::int64_t local_midnight_ms(std::string_view date, int days_after) {
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0;
  const bool shaped = read_number(date, pos, 4, 4, year) && pos < date.size() &&
                      date[pos++] == '-' && read_number(date, pos, 1, 2, month) &&
                      pos < date.size() && date[pos++] == '-' &&
                      read_number(date, pos, 1, 2, day) && pos == date.size();
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month range is tested before DAYS is indexed, so the short-circuit keeps the index within
  // the table.
  if (!shaped || year < 1 || month < 1 || month > 12 || day < 1 ||
      day > DAYS[month - 1] + (month == 2 && is_leap(year) ? 1 : 0)) {
    throw std::invalid_argument(INVALID_DATE_FORMAT);
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  // May run past the end of the month: mktime normalizes it, so January 31 plus one day becomes
  // February 1.
  tm.tm_mday = day + days_after;
  // Lets mktime work out whether daylight saving applies on that date.
  tm.tm_isdst = -1;
  const std::time_t seconds = std::mktime(&tm);
  return static_cast<std::int64_t>(seconds) * 1000;
}

json::object set_auto_reply(const requests::SetAutoReplySettingsRequest& request,
                            services::GoogleMailAutoReplyService& service) {
  std::optional<std::int64_t> start, end;
  if (request.start_time && !request.start_time->empty())
    start = local_midnight_ms(*request.start_time);
  // The end date is inclusive: "2024-02-28" ends at 00:00 on February 29. An empty date text
  // counts as not given.
  if (request.end_time && !request.end_time->empty()) end = local_midnight_ms(*request.end_time, 1);
  json::object body{{"enableAutoReply", request.enable_auto_reply.value_or(false)},
                    {"restrictToContacts", request.restrict_to_contacts.value_or(false)},
                    {"restrictToDomain", request.restrict_to_domain.value_or(false)}};
  // The flags above are sent as false when absent, but texts are left out. A text that is present
  // but empty is still sent.
  if (request.response_subject) body["responseSubject"] = *request.response_subject;
  if (request.response_body) body["responseBodyPlainText"] = *request.response_body;
  if (request.response_body_html) body["responseBodyHtml"] = *request.response_body_html;
  if (start) body["startTime"] = *start;
  if (end) body["endTime"] = *end;
  return service.set_auto_reply(body);
}

}  // namespace kivo::google_mail::helper
