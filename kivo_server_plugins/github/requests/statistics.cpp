/*
 * Describes the contribution statistics request, including a rule that spans two fields. Taken
 * alone, username and organization each default to null, so neither field's own binding says that
 * one of them is needed. The schema hook adds that either-or condition to the JSON schema of the
 * whole record. The remaining fields carry defaults, so a body with just a username or an
 * organization is complete.
 */
#include "kivo_server_plugins/github/requests/statistics.h"

#include <boost/json/array.hpp>

namespace kivo::github::requests {
namespace {

namespace json = boost::json;

// What get_user_statistics requires: a username (one or a list, not empty) or an organization.
void username_or_organization_schema(json::object& schema) {
  // The username may be a single string or a list; minLength turns down "" and minItems turns down
  // [].
  json::object username{
      {"anyOf", json::array{json::object{{"type", "string"}, {"minLength", 1}},
                            json::object{{"type", "array"},
                                         {"items", json::object{{"type", "string"}}},
                                         {"minItems", 1}}}}};
  // One matching branch is enough. {"username": "a"} meets the first and {"organization": "x"} the
  // second, while {} and {"username": []} meet neither. Sending both fields is allowed, because
  // anyOf does not demand exactly one match.
  schema["anyOf"] = json::array{
      json::object{{"required", json::array{"username"}},
                   {"properties", json::object{{"username", std::move(username)}}}},
      json::object{{"required", json::array{"organization"}},
                   {"properties", json::object{{"organization", json::object{{"type", "string"},
                                                                             {"minLength", 1}}}}}}};
}

}  // namespace

void StatisticsRequest::describe(kivo::record::Binder<StatisticsRequest>& b) {
  b.inherit<kivo::handler::BaseRequestModel>()
      .name("StatisticsRequest")
      .description("GitHub Statistics Request Model.");
  b.schema_hook(username_or_organization_schema);
  b.field("organization", &StatisticsRequest::organization)
      .default_value(nullptr)
      .description(
          "The GitHub organization to search for contributions of. If not provided, "
          "contributions for all organizations are retrieved.");
  b.field("username", &StatisticsRequest::username)
      .default_value(nullptr)
      .description(
          "GitHub username or list of usernames to filter contributions by. If not provided, "
          "contributions for all users of the organization are retrieved.");
  b.field("since", &StatisticsRequest::since)
      .default_value(nullptr)
      .description(
          "Start date for contribution search in YYYY-MM-DD format. Defaults to 1 week ago from "
          "today.");
  b.field("until", &StatisticsRequest::until)
      .default_value(nullptr)
      .description(
          "End date for contribution search in YYYY-MM-DD format. Defaults to today's date.");
  // The default is written as JSON names rather than FragmentTypes values, so these strings have
  // to stay in step with the names bound for that enum.
  b.field("statistics", &StatisticsRequest::statistics)
      .default_value(boost::json::array{"commit", "issue", "pull_request", "pull_request_review"})
      .description("List of statistics to retrieve. By default, all statistics are retrieved.");
  b.field("exclude_breakdown", &StatisticsRequest::exclude_breakdown)
      .default_value(false)
      .description("Whether to exclude the breakdown of contributions by type");
  // The default is true, the reverse of exclude_breakdown, so a caller has to send false to get
  // the individual numbers.
  b.field("exclude_detailed_breakdown", &StatisticsRequest::exclude_detailed_breakdown)
      .default_value(true)
      .description(
          "Whether to exclude the detailed breakdown of contributions by type. This omits PR "
          "numbers, Issue numbers, etc, leaving only the aggregate counts. True by default.");
}

}  // namespace kivo::github::requests
