#pragma once
// Google Docs comment request models, and the date check shared with the Drive permission
// models.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kivo_server_plugins/handler/model.h"
#include "platform/datetime/iso8601.h"
#include "platform/record/record.h"

namespace kivo::google_docs::requests {

// Nothing for absent or empty text; otherwise the ISO 8601 date or date-time the whole text
// denotes (a date alone is its midnight, without zone). kivo::record::ValueError "Date must be
// in RFC 3339 format" for anything else.
std::optional<kivo::datetime::DateTime> validate_date_format(
    const std::optional<std::string>& date);

// The record check of the date fields: "Invalid date format for {field}: {message}" for the
// first field (in `fields` order) that fails; values are left as sent.
void validate_date_fields(const boost::json::object& record,
                          std::initializer_list<std::string_view> fields);

struct BaseCommentsRequestModel : kivo::handler::BaseRequestModel {
  std::string document_id;
  static void describe(kivo::record::Binder<BaseCommentsRequestModel>& b);
};

struct ListCommentsRequest : BaseCommentsRequestModel {
  std::optional<std::int64_t> page_size = 30;
  std::optional<std::string> page_token;
  std::optional<bool> include_deleted;
  std::optional<std::string> start_modified_time;
  std::optional<std::string> end_modified_time;
  static void describe(kivo::record::Binder<ListCommentsRequest>& b);
};

struct SummarizeCommentsRequest : BaseCommentsRequestModel {
  static void describe(kivo::record::Binder<SummarizeCommentsRequest>& b);
};

}  // namespace kivo::google_docs::requests
