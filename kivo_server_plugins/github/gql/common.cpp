/*
 * Holds the small pieces that GraphQL calls share: turning an answer's error list into an
 * exception, converting ordering enums to and from text, writing string and paging arguments, and
 * normalising dates to UTC text. The functions keep no state. The Describe specialisations at the
 * end give the record library the same enum texts as the conversions above them.
 */
#include "kivo_server_plugins/github/gql/common.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include <boost/json/array.hpp>

#include "kivo_server_plugins/github/gql/exception.h"
#include "platform/datetime/iso8601.h"
#include "platform/record/bind.h"

namespace kivo::github {
namespace {

namespace json = boost::json;

constexpr const char* QUERY_ERRORS_MESSAGE = "Errors occurred while executing the query.";

// Tries the text as it stands first. A failure is retried without the last character if that is a
// 'Z', which covers texts carrying both an offset and a 'Z'.
kivo::datetime::DateTime parse_with_trailing_z(std::string_view text) {
  try {
    return kivo::datetime::parse_iso8601(text);
  } catch (const std::invalid_argument&) {
    if (text.empty() || text.back() != 'Z') {
      std::throw_with_nested(
          std::invalid_argument("Unsupported datetime format: " + std::string(text)));
    }
  }
  kivo::datetime::DateTime value = kivo::datetime::parse_iso8601(text.substr(0, text.size() - 1));
  // The instant is in UTC, so adding the offset brings back the wall time. For 10:00 at +02:00
  // followed by 'Z', the instant is 08:00; adding 120 minutes gives 10:00, which is then taken as
  // UTC.
  value.instant += std::chrono::minutes(
      value.offset_minutes.value_or(0));  // zone replaced by UTC, wall time kept
  value.offset_minutes = 0;
  return value;
}

}  // namespace

std::string_view to_string(GQLDirection value) {
  return value == GQLDirection::ASC ? "ASC" : "DESC";
}

std::string_view to_string(GQLIssueOrderBy value) {
  switch (value) {
    case GQLIssueOrderBy::CREATED_AT:
      return "CREATED_AT";
    case GQLIssueOrderBy::UPDATED_AT:
      return "UPDATED_AT";
    case GQLIssueOrderBy::COMMENTS:
      return "COMMENTS";
  }
  return "UPDATED_AT";
}

// The match is exact and case-sensitive: "asc" is refused.
GQLDirection gql_direction_from(std::string_view text) {
  if (text == "ASC") return GQLDirection::ASC;
  if (text == "DESC") return GQLDirection::DESC;
  throw std::invalid_argument("'" + std::string(text) + "' is not a valid GQLDirection");
}

GQLIssueOrderBy gql_issue_order_by_from(std::string_view text) {
  if (text == "CREATED_AT") return GQLIssueOrderBy::CREATED_AT;
  if (text == "UPDATED_AT") return GQLIssueOrderBy::UPDATED_AT;
  if (text == "COMMENTS") return GQLIssueOrderBy::COMMENTS;
  throw std::invalid_argument("'" + std::string(text) + "' is not a valid GQLIssueOrderBy");
}

void handle_graphql_error(const json::object& response) {
  const json::value* errors = response.if_contains("errors");
  // A non-empty list throws even if the answer also carries data, so partial results do not reach
  // the caller.
  if (!errors || !errors->is_array() || errors->get_array().empty()) return;
  json::array details;
  for (const json::value& error : errors->get_array()) {
    // An entry that is not an object still yields a detail, with null for both members, so the
    // details match the errors in number and order.
    const json::object* fields = error.if_object();
    const json::value* message = fields ? fields->if_contains("message") : nullptr;
    const json::value* extensions = fields ? fields->if_contains("extensions") : nullptr;
    details.push_back(
        json::object{{"message", message ? *message : json::value(nullptr)},
                     {"extensions", extensions ? *extensions : json::value(nullptr)}});
  }
  throw GraphQLError(QUERY_ERRORS_MESSAGE, json::object{{"details", std::move(details)}});
}

std::string graphql_string(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (const char ch : text) {
    // Through a signed char, UTF-8 bytes from 0x80 up would be negative and pass the control
    // character test below; unsigned, they are copied as they are.
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == 0x7F) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04X", c);
      out += buffer;
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

std::string construct_page_query(bool from_last, long long per_page,
                                 const std::optional<std::string>& cursor) {
  std::string text = (from_last ? ", last: " : ", first: ") + std::to_string(per_page);
  // An empty cursor counts as none, giving the first or last page. With 50 and the cursor abc,
  // going forward, the text is `, first: 50, after: "abc"`.
  if (cursor && !cursor->empty())
    text += (from_last ? ", before: " : ", after: ") + graphql_string(*cursor);
  return text;
}

std::string to_datetime_string(std::string_view date_time) {
  kivo::datetime::DateTime value;
  if (date_time.size() == 10 && date_time[4] == '-' && date_time[7] == '-') {
    // A bare date means midnight UTC: "2024-01-05" gives "2024-01-05T00:00:00Z".
    value = kivo::datetime::parse_iso8601(std::string(date_time) + "T00:00:00");
  } else {
    value = parse_with_trailing_z(date_time);
  }
  // Rounds down to the earlier second, also for instants before 1970, where a plain cast would
  // round towards zero.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(value.instant);
  return kivo::datetime::format_iso8601(
             std::chrono::time_point_cast<std::chrono::microseconds>(seconds)) +
         "Z";
}

}  // namespace kivo::github

void kivo::record::Describe<kivo::github::GQLDirection>::describe(
    kivo::record::EnumBinder<kivo::github::GQLDirection>& b) {
  using kivo::github::GQLDirection;
  b.name("GQLDirection").description("Direction for ordering results.");
  b.value(GQLDirection::ASC, "ASC", "ASC").value(GQLDirection::DESC, "DESC", "DESC");
}

void kivo::record::Describe<kivo::github::GQLIssueOrderBy>::describe(
    kivo::record::EnumBinder<kivo::github::GQLIssueOrderBy>& b) {
  using kivo::github::GQLIssueOrderBy;
  b.name("GQLIssueOrderBy").description("Issue order by model.");
  b.value(GQLIssueOrderBy::CREATED_AT, "CREATED_AT", "CREATED_AT")
      .value(GQLIssueOrderBy::UPDATED_AT, "UPDATED_AT", "UPDATED_AT")
      .value(GQLIssueOrderBy::COMMENTS, "COMMENTS", "COMMENTS");
}
