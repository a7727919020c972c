// Small helpers shared by every GitHub area: page clamps, date readers, repository
// resolution and per-person counts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "kivo_server_plugins/github/helper/rest_client.h"
#include "platform/datetime/iso8601.h"

namespace kivo::github {

// What the GitHub code calls empty: absent, null, false, 0, "", [] and {}.
bool is_empty(const boost::json::value* value);
inline bool is_empty(const boost::json::value& value) { return is_empty(&value); }

// Absent or 0: 1; otherwise at least 1, no upper bound.
long long get_sanitized_page(std::optional<long long> page = std::nullopt);
// Absent or 0: 30; otherwise held between 1 and 100.
long long get_sanitized_per_page(std::optional<long long> per_page = std::nullopt);

// Absent or empty: nothing; otherwise the ISO 8601 date or date-time (std::invalid_argument
// for other texts). A zone in the text is kept; none gives a date-time without zone.
std::optional<kivo::datetime::DateTime> convert_to_datetime(
    const std::optional<std::string>& date_str);

// Lenient: a JSON text in the accepted forms, else `default_value` after a warning; null or
// absent gives `default_value` without one.
std::optional<kivo::datetime::DateTime> parse_date(
    const boost::json::value* date_value,
    std::optional<kivo::datetime::DateTime> default_value = std::nullopt);
inline kivo::datetime::DateTime parse_date(const kivo::datetime::DateTime& date_value) {
  return date_value;
}

// The all-repositories marker: DEFAULT_OWNER + "/*".
std::string all_repositories_marker();

// Full names (owner/name); a name without "/" gets DEFAULT_OWNER. Absent: the marker alone.
std::vector<std::string> resolve_repositories(
    const std::optional<std::vector<std::string>>& repositories = std::nullopt);
// The same for a JSON list whose entries may be of any kind; entries that are not text are
// skipped with an error log.
std::vector<std::string> resolve_repositories(const boost::json::array& repositories);

// Repository objects of the resolved names (the marker alone: every repository of
// DEFAULT_OWNER); names that cannot be fetched are logged and skipped.
std::vector<GithubRepository> get_repository_objects(
    const GithubRestClient& client,
    const std::optional<std::vector<std::string>>& repository_names = std::nullopt);
std::vector<GithubRepository> _get_organization_repositories(const GithubRestClient& client,
                                                             const std::string& organization);

// value -> {"total_items", "repositories" (sorted, distinct)}, highest count first, ties in
// order of first appearance. Values that are not text are keyed by their JSON text.
boost::json::object count_items(const boost::json::array& items, std::string_view key = "author");

}  // namespace kivo::github
