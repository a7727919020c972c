/*
 * Describes the comment requests for the record binder and checks their dates. ListCommentsRequest
 * registers validate_date_fields as a check on the record; that function passes each text value to
 * validate_date_format and puts the field's name before any error. The parsed dates are dropped,
 * since the request structs hold them as text.
 */
#include "kivo_server_plugins/google_docs/requests/comments.h"

#include <stdexcept>

namespace kivo::google_docs::requests {

namespace rec = kivo::record;

std::optional<kivo::datetime::DateTime> validate_date_format(
    const std::optional<std::string>& date) {
  if (!date || date->empty()) return std::nullopt;
  // Index 10 is the place right after YYYY-MM-DD, so "2022-01-01 00:00:00Z" is parsed as
  // "2022-01-01T00:00:00Z". A blank with nothing after it, as in "2022-01-01 ", is not replaced.
  std::string text = *date;
  // ISO 8601 allows a blank for the "T" between date and time.
  if (text.size() > 11 && text[10] == ' ') text[10] = 'T';
  try {
    return kivo::datetime::parse_iso8601(text);
  } catch (const std::invalid_argument&) {
    // The parser's own message gives way to this fixed one, and its exception type to ValueError,
    // the type that validate_date_fields catches.
    throw rec::ValueError("Date must be in RFC 3339 format");
  }
}

void validate_date_fields(const boost::json::object& record,
                          std::initializer_list<std::string_view> fields) {
  for (const std::string_view field : fields) {
    const auto* value = record.if_contains(field);
    // Missing, null and non-string values are passed over here; an empty string passes too,
    // because validate_date_format returns nothing for it instead of throwing.
    if (value == nullptr || !value->is_string()) continue;
    try {
      validate_date_format(std::string(value->get_string()));
    } catch (const rec::ValueError& e) {
      throw rec::ValueError("Invalid date format for " + std::string(field) + ": " + e.what());
    }
  }
}

void BaseCommentsRequestModel::describe(rec::Binder<BaseCommentsRequestModel>& b) {
  b.inherit<kivo::handler::BaseRequestModel>()
      .name("BaseCommentsRequestModel")
      .description("Base request model for Google Docs comments.");
  b.field("document_id", &BaseCommentsRequestModel::document_id).description("ID of the document.");
}

void ListCommentsRequest::describe(rec::Binder<ListCommentsRequest>& b) {
  using R = ListCommentsRequest;
  b.inherit<BaseCommentsRequestModel>()
      .name("ListCommentsRequest")
      .description("List comment request model.");
  // The 30 repeats the member's initial value in the header. Change both together, or a request
  // built in code would page differently from one that was sent without a size. Both bounds are
  // inclusive.
  b.field("page_size", &R::page_size)
      .default_value(30)
      .ge(1)
      .le(100)
      .description(
          "The maximum number of replies to return per page.            Default value is 30."
          "            Minimum value is 1.            Maximum value is 100.");
  b.field("page_token", &R::page_token)
      .description(
          "The token for continuing a previous list request on the next page.             This "
          "should be set to the value of 'nextPageToken' from the previous response.");
  b.field("include_deleted", &R::include_deleted)
      .description(
          "Whether to include deleted replies. Deleted replies will not include their original "
          "content.");
  b.field("start_modified_time", &R::start_modified_time)
      .format("date-time")
      .description(
          "Filter the comments after when the last time the reply was modified             (RFC "
          "3339 date-time) example: 2022-01-01T00:00:00Z");
  b.field("end_modified_time", &R::end_modified_time)
      .format("date-time")
      .description(
          "Filter time end by the last time the reply was modified             (RFC 3339 "
          "date-time) example: 2022-01-01T00:00:00Z");
  // Works on the JSON object, where either time may be missing. If both are wrong, the order of
  // this list decides which one is reported.
  b.after([](boost::json::object& record) {
    validate_date_fields(record, {"start_modified_time", "end_modified_time"});
  });
}

// Adds no field of its own: the inherited document_id is all that a summary needs.
void SummarizeCommentsRequest::describe(rec::Binder<SummarizeCommentsRequest>& b) {
  b.inherit<BaseCommentsRequestModel>()
      .name("SummarizeCommentsRequest")
      .description("Summarize comments request model.");
}

}  // namespace kivo::google_docs::requests
