/*
 * Supplies the cursor-paging request model and the ISO 8601 checks that other request models run
 * on their date fields. validate_fields_datetime_iso_8601 walks a bound record and passes each
 * text to validate_date_format, adding the field name to any failure.
 */
#include "kivo_server_plugins/github/requests/common.h"

#include <exception>
#include <stdexcept>

#include "kivo_server_plugins/github/constant.h"
#include "platform/record/record.h"

namespace kivo::github {

void GithubCursorListRequest::describe(kivo::record::Binder<GithubCursorListRequest>& b) {
  b.inherit<kivo::handler::BaseRequestModel>()
      .name("GithubCursorListRequest")
      .description("Request model for listing items with pagination.");
  b.field("per_page", &GithubCursorListRequest::per_page)
      .default_value(DEFAULT_ITEM_PER_PAGE)
      .ge(MINIMUM_ITEM_PER_PAGE)
      .le(MAXIMUM_ITEM_PER_PAGE)
      .description("The number of results per page (max " + std::to_string(MAXIMUM_ITEM_PER_PAGE) +
                   ").");
  b.field("cursor", &GithubCursorListRequest::cursor)
      .description("Returns the next page of items.");
  b.field("from_last", &GithubCursorListRequest::from_last)
      .default_value(false)
      .description("Used to paginate in reverse.");
}

std::optional<kivo::datetime::DateTime> validate_date_format(
    const std::optional<std::string>& date) {
  // An empty text counts as "no date", the same as an absent one, and is not an error.
  if (!date || date->empty()) return std::nullopt;
  try {
    return kivo::datetime::parse_iso8601_any(*date);
  } catch (const std::invalid_argument&) {
    // Changes the reader's exception into the record layer's own error type, which the field-wise
    // check below catches.
    std::throw_with_nested(kivo::record::ValueError("Date must be in ISO 8601 format"));
  }
}

void validate_fields_datetime_iso_8601(const boost::json::object& obj,
                                       const std::vector<std::string_view>& fields) {
  for (const std::string_view name : fields) {
    // at() requires the member to exist, so callers must name only fields that their model binds.
    const boost::json::value& value = obj.at(name);
    if (value.is_null()) continue;
    try {
      // Only the exception matters here; the parsed time is dropped. A "since" of "yesterday" ends
      // as "Invalid date format for since: Date must be in ISO 8601 format".
      validate_date_format(std::string(value.as_string()));
    } catch (const kivo::record::ValueError& error) {
      std::throw_with_nested(kivo::record::ValueError("Invalid date format for " +
                                                      std::string(name) + ": " + error.what()));
    }
  }
}

}  // namespace kivo::github
