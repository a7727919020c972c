#include "kivo_server_plugins/handler/model.h"

#include <algorithm>
#include <string>

#include <boost/json/parse.hpp>

namespace kivo::handler {

namespace {
constexpr const char* RESPONSE_FIELDS_DESCRIPTION =
    "List of dot-notation field paths to include in the response. This is a post-processing filter "
    "that does "
    "not alter the data request nor the 3rd party response data.\n"
    "\n"
    "**How to use:**\n"
    "Specify field paths using dot notation to include only those fields in the response. Supports "
    "nested "
    "fields (e.g., 'user.name', 'payload.headers'). When filtering lists, each item is filtered "
    "recursively. "
    "If a top-level field is specified without sub-fields, the entire value is included. If nested "
    "fields are "
    "specified, only those nested fields are included.\n"
    "\n"
    "It trims the answer: members not listed are dropped, also those that the answer's "
    "documented schema marks as required.";

constexpr const char* RESPONSE_FILTERS_DESCRIPTION =
    "Filters to apply to response items. This is a post-processing filter that does not alter the "
    "data request "
    "nor the 3rd party response data.\n"
    "\n"
    "**How to use:**\n"
    "- `field_name`: The field to filter on. Supports dot notation for nested fields (e.g., "
    "'creator.age'). "
    "When filtering list items, this filters the items themselves. When using `root`, this filters "
    "elements "
    "within the array at the `root` path.\n"
    "- `root`: Optional path to an array of dictionaries. When set, filters the array elements at "
    "this path "
    "instead of filtering the items themselves. Use dot notation (e.g., 'payload.headers'). "
    "**Important**: The "
    "`root` path must target an array of dictionaries (the last array before filtering by "
    "`field_name` value), "
    "and `field_name` should be a field within those dictionary elements. In nested array "
    "structures, `root` "
    "should point to the final array of dictionaries that contain the `field_name` field. "
    "Otherwise no "
    "filtering will occur.";
// Refuses selections past the bounds before any item is read.
void check_response_fields(boost::json::value& input) {
  const auto* paths = input.if_array();
  if (!paths) return;
  if (paths->size() > MAX_RESPONSE_FIELDS)
    throw kivo::record::ValueError("at most " + std::to_string(MAX_RESPONSE_FIELDS) +
                                   " field paths are accepted, got " +
                                   std::to_string(paths->size()));
  for (std::size_t i = 0; i < paths->size(); ++i) {
    const auto* path = (*paths)[i].if_string();
    if (!path) continue;
    const auto segments = static_cast<std::size_t>(std::count(path->begin(), path->end(), '.')) + 1;
    if (segments > MAX_FIELD_PATH_SEGMENTS)
      throw kivo::record::ValueError(
          "a field path has at most " + std::to_string(MAX_FIELD_PATH_SEGMENTS) +
          " dot-separated parts; path " + std::to_string(i) + " has " + std::to_string(segments));
  }
}

}  // namespace

void BaseRequestModel::describe(kivo::record::Binder<BaseRequestModel>& b) {
  b.name("BaseRequestModel")
      .description("Base model for all requests that enables response field filtering.");
  b.field("response_fields", &BaseRequestModel::response_fields)
      .description(RESPONSE_FIELDS_DESCRIPTION)
      .before(check_response_fields)
      .examples(boost::json::parse(R"([["id", "name", "status"], ["id", "user.name", "user.email"],
          ["payload.headers", "payload.body"], ["items.id", "items.name"]])")
                    .as_array());
  b.field("response_filters", &BaseRequestModel::response_filters)
      .description(RESPONSE_FILTERS_DESCRIPTION)
      .examples(boost::json::parse(R"([
          [{"type": "string_list", "field_name": "status", "values": ["open", "in_progress"]}],
          [{"type": "string_list", "root": "payload.headers", "field_name": "name",
            "values": ["Content-Type", "Authorization"]}],
          [{"type": "date_range", "field_name": "created_at", "from_date": "2024-01-01T00:00:00Z",
            "to_date": "2024-12-31T23:59:59Z"}],
          [{"type": "string_list", "root": "payload.parts.headers", "field_name": "name",
            "values": ["Content-Type"]}]])")
                    .as_array());
}

}  // namespace kivo::handler
