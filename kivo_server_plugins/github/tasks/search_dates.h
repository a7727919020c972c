// The date windows of the issue and pull-request searches: GitHub timestamps read leniently,
// day windows inclusive up to 23:59:59.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "platform/datetime/iso8601.h"

namespace kivo::github {

// The instant of GitHub's own timestamp form "YYYY-MM-DDTHH:MM:SSZ", read without the general
// ISO reader; nothing for any other text (which the readers below then take).
std::optional<std::chrono::sys_time<std::chrono::microseconds>> github_utc_instant(
    std::string_view text);

namespace issue_search {

// A text (ISO 8601, then "%Y-%m-%dT%H:%M:%S%z", then "%Y-%m-%dT%H:%M:%S"; fields may have fewer
// digits), every result with a zone (none read as UTC). Null or "" gives none silently; anything
// unreadable gives none and the warning "Failed to parse GitHub datetime: <text>. Error: <why>".
std::optional<kivo::datetime::DateTime> _parse_github_datetime(const boost::json::value& date_str);
// A date-time keeps its zone; one without gets UTC (same wall time).
kivo::datetime::DateTime _parse_github_datetime(const kivo::datetime::DateTime& date);

// (since, until): since gets UTC when it has no zone; until moves to 23:59:59 of its day (its
// fraction and zone kept), then gets UTC when it has none.
std::pair<std::optional<kivo::datetime::DateTime>, std::optional<kivo::datetime::DateTime>>
_prepare_date_filters(std::optional<kivo::datetime::DateTime> since = std::nullopt,
                      std::optional<kivo::datetime::DateTime> until = std::nullopt);

// The record's created_at lies strictly after `until` (unreadable or missing: false).
bool _should_break_early(const boost::json::object& issue, bool check_until,
                         const std::optional<kivo::datetime::DateTime>& until);
// The record lies in the window; a missing or unreadable created_at passes.
bool _passes_date_filters(const boost::json::object& issue,
                          const std::optional<kivo::datetime::DateTime>& since = std::nullopt,
                          const std::optional<kivo::datetime::DateTime>& until = std::nullopt);

}  // namespace issue_search

namespace pull_request_search {

// As the issue reader, for text or an empty value only.
std::optional<kivo::datetime::DateTime> _parse_github_datetime(const boost::json::value& date_str);

// {"since_date": midnight UTC, "until_date": 23:59:59 UTC} of the day texts ("%Y-%m-%d") in the
// members "since" and "until" that are present; std::invalid_argument for another form.
struct PullRequestWindow {
  std::optional<kivo::datetime::DateTime> since_date;
  std::optional<kivo::datetime::DateTime> until_date;
};
PullRequestWindow _prepare_date_filters(const boost::json::object& filters);

}  // namespace pull_request_search
}  // namespace kivo::github
