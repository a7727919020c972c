// Common request models for GitHub API interactions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "kivo_server_plugins/handler/model.h"
#include "platform/datetime/iso8601.h"

namespace kivo::github {

// Request model for listing items with pagination.
struct GithubCursorListRequest : kivo::handler::BaseRequestModel {
  std::optional<std::int64_t> per_page;  // 1..100, default 30
  std::optional<std::string> cursor;
  std::optional<bool> from_last;  // default false

  static void describe(kivo::record::Binder<GithubCursorListRequest>& b);
};

// Absent or "": nothing. Otherwise the ISO 8601 date or date-time of the text (see
// kivo::datetime::parse_iso8601_any); any other text throws kivo::record::ValueError
// "Date must be in ISO 8601 format" with the reader's error nested.
std::optional<kivo::datetime::DateTime> validate_date_format(
    const std::optional<std::string>& date);

// Reads each named member of a validated record in order (null and "" are skipped); the first
// one that is no ISO 8601 text throws ValueError "Invalid date format for <name>: Date must be
// in ISO 8601 format" (the cause nested). A missing member throws std::out_of_range, a value that
// is not text boost::system::system_error.
void validate_fields_datetime_iso_8601(const boost::json::object& obj,
                                       const std::vector<std::string_view>& fields);

}  // namespace kivo::github
