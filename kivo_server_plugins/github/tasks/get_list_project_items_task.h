// The items of an organisation's Projects V2 board: collected (from the item cache or page by
// page from GitHub), filtered, and answered as one page or a summary, also as a queued task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "kivo_server_plugins/github/entities/project.h"

namespace kivo::auth {
class AuthenticationScheme;
}
namespace kivo_core {
class CacheService;
}
namespace kivo::record {
template <class T>
class Binder;
}
namespace kivo::taskq {
class TaskContext;
}

namespace kivo::github {

inline constexpr const char* GET_ITEMS_FROM_PROJECT_TASK =
    "kivo_server_plugins.github.tasks.get_list_project_items_task.get_items_from_project_task";
inline constexpr double GET_ITEMS_FROM_PROJECT_TIME_LIMIT = 300;  // seconds, hard
inline constexpr double GET_ITEMS_FROM_PROJECT_SOFT_TIME_LIMIT = 280;

// Get items from project parameter.
struct GetItemsFromProjectParameter {
  std::optional<std::string> status;  // "" is a filter too: items without a status
  std::optional<std::string> type_;   // none or "": no type filter
  std::optional<std::string> created_at_from;
  std::optional<std::string> created_at_to;
  std::optional<std::string> updated_at_from;
  std::optional<std::string> updated_at_to;
  bool summarize = false;
  std::optional<std::vector<std::string>> callback_urls;

  static void describe(kivo::record::Binder<GetItemsFromProjectParameter>& b);
  // The eight members under the field names, absent values as null.
  boost::json::object to_map() const;
  // Missing members take their defaults; a member of the wrong kind is refused.
  static GetItemsFromProjectParameter from_map(const boost::json::object& map);
  friend bool operator==(const GetItemsFromProjectParameter&,
                         const GetItemsFromProjectParameter&) = default;
};

// Project summary field.
struct ProjectSummaryField {
  std::string field_name;
  boost::json::object summaries;  // value text -> count, highest count first
  static void describe(kivo::record::Binder<ProjectSummaryField>& b);
  friend bool operator==(const ProjectSummaryField&, const ProjectSummaryField&) = default;
};

// Project summary.
struct ProjectSummary {
  std::int64_t total_items = 0;
  std::vector<ProjectSummaryField> summary_fields;
  static void describe(kivo::record::Binder<ProjectSummary>& b);
  boost::json::object to_json() const;
  friend bool operator==(const ProjectSummary&, const ProjectSummary&) = default;
};

// PROJECT_ITEM_FRAGMENT, then the GetProjectItems query.
const std::string& PROJECT_ITEMS_QUERY();

// Every item of the project: the cached list at `key`, or GitHub's pages of 100, then cached
// for GITHUB_PROJECTS_DEFAULT_TTL_IN_SECONDS. A failure on any page fails the collection and
// caches nothing; a next page without a new cursor is a GithubPayloadError.
std::vector<ProjectItem> get_items_from_project_process(
    const std::string& organization, std::int64_t number,
    const kivo::auth::AuthenticationScheme& auth_scheme, kivo_core::CacheService& cache_service,
    const std::string& key);

// The items whose `date_field` ("created_at" or "updated_at"; another name reads as absent) lies
// within the bounds, inclusive, compared as text.
std::vector<ProjectItem> _filter_items_by_date(std::vector<ProjectItem> items,
                                               std::string_view date_field,
                                               const std::optional<std::string>& start_date = {},
                                               const std::optional<std::string>& end_date = {});

// Per field (excluded names left out), each value text with the number of items carrying it.
ProjectSummary _summarize_items(const std::vector<ProjectItem>& items,
                                const std::vector<std::string>& excluded_fields = {"Title",
                                                                                   "Description"});

// The value text of a summary: integral or near-integral numbers as integers, others in their
// shortest round-trip form.
std::string summary_number_text(double value);

// [page data, page metadata] after the filters; posted to the parameter's callback URLs first.
// `page` and `per_page` are 1 or more.
boost::json::array process_items_from_project_request(std::vector<ProjectItem> items,
                                                      const GetItemsFromProjectParameter& parameter,
                                                      std::int64_t page, std::int64_t per_page);

// The task body: (organization, number, auth_schema_key, item_key, parameter map, page,
// per_page). Parked credentials that are missing or cannot be decrypted fail it as a server
// fault (500).
boost::json::value get_items_from_project_task(kivo::taskq::TaskContext& context,
                                               const boost::json::array& args);

}  // namespace kivo::github
