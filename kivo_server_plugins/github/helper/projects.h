// Projects V2 of an organisation over GitHub's REST API: single items, the project list and
// project fields.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "kivo_server_plugins/github/entities/project.h"
#include "kivo_server_plugins/github/entities/response.h"
#include "kivo_server_plugins/github/helper/search_wait.h"
#include "kivo_server_plugins/github/requests/projects.h"

namespace kivo::auth {
class AuthenticationScheme;
}
namespace kivo_core {
class CacheService;
}

namespace kivo::github {

// The cached JSON at `cache_key`; nothing when absent or empty. A failure of the read or of
// the decoding is logged as a warning and counts as nothing.
std::optional<boost::json::value> _get_cached_data(kivo_core::CacheService& cache_service,
                                                   const std::string& cache_key,
                                                   std::string_view data_type);

// One item; with a cache, served per caller for 900 s unless `force_new`.
boost::json::value get_project_item(const std::string& organization, std::int64_t project_number,
                                    std::int64_t item_id,
                                    const kivo::auth::AuthenticationScheme& auth_scheme,
                                    kivo_core::CacheService* cache_service = nullptr,
                                    bool force_new = false);

// Adds the issue or pull request ("Issue" / "PullRequest") of the organisation's repository.
boost::json::value add_item_to_project(const std::string& organization, std::int64_t project_number,
                                       const std::string& repository, std::int64_t content_number,
                                       const std::string& content_type,
                                       const kivo::auth::AuthenticationScheme& auth_scheme);

// The REST id of the issue or pull request; std::invalid_argument "Invalid content type" or
// "Issue or pull request not found".
std::int64_t _get_issue_or_pull_request_id(const std::string& organization,
                                           const std::string& repository,
                                           std::int64_t content_number,
                                           const std::string& content_type,
                                           const kivo::auth::AuthenticationScheme& auth_scheme);

// One PATCH with every field update, in order.
boost::json::value update_project_item(const std::string& organization, std::int64_t project_number,
                                       std::int64_t item_id, const boost::json::array& fields,
                                       const kivo::auth::AuthenticationScheme& auth_scheme);

struct GetProjectsListOptions {
  kivo_core::CacheService* cache_service = nullptr;
  bool force_new = false;
  std::optional<std::string> query{};
  OrderByField order_by = OrderByField::NUMBER;
  OrderByDirection direction = OrderByDirection::DESC;
  std::optional<long long> per_page{}, page{};
};

// One page of the organisation's projects, sorted and cut from the whole list (cached 900 s
// per organisation, search text and caller).
std::pair<std::vector<Project>, ProjectListMeta> get_projects_list(
    const kivo::auth::AuthenticationScheme& auth_scheme, const std::string& organization,
    const GetProjectsListOptions& options = {});

// Every raw project, 100 per request along the "next" cursor; std::invalid_argument on a
// repeated cursor or after MAX_LIST_REQUESTS requests.
boost::json::array _fetch_all_projects(const kivo::auth::AuthenticationScheme& auth_scheme,
                                       const std::string& organization,
                                       const std::optional<std::string>& query = std::nullopt);

// Stable; number-descending is GitHub's order unchanged. Keys of mixed kinds or null leave the
// list unsorted with a warning.
boost::json::array _sort_projects(const boost::json::array& projects, OrderByField order_by,
                                  OrderByDirection direction);

// Page metadata of a field page, with the cursors of its neighbours (null when none).
struct ProjectFieldsMeta : ProjectListMeta {
  std::optional<std::string> forwards_cursor;
  std::optional<std::string> backwards_cursor;

  static void describe(kivo::record::Binder<ProjectFieldsMeta>& b);
  friend bool operator==(const ProjectFieldsMeta&, const ProjectFieldsMeta&) = default;
};

struct ListProjectFieldsOptions {
  kivo_core::CacheService* cache_service = nullptr;
  long long per_page = 30;
  std::optional<std::string> before{}, after{};
  bool force_new = false;
};

// One page of a project's fields by GitHub's cursors, cached 900 s per page and caller.
std::pair<boost::json::array, ProjectFieldsMeta> list_project_fields(
    const std::string& organization, std::int64_t project_number,
    const kivo::auth::AuthenticationScheme& auth_scheme,
    const ListProjectFieldsOptions& options = {});

struct GetItemsFromProjectOptions {
  bool force_new = false;  // drop the cached item list first
  std::optional<std::string> status{}, type_{};
  std::optional<long long> page{}, per_page{};       // sanitised: page >= 1, per_page 1..100 (30)
  kivo_core::CacheService* cache_service = nullptr;  // required
  std::optional<std::string> created_at_from{}, created_at_to{}, updated_at_from{}, updated_at_to{};
  std::optional<bool> summarize = false;                    // none is refused
  std::optional<std::vector<std::string>> callback_urls{};  // non-empty: no waiting
  std::optional<bool> waiting{};
  std::chrono::milliseconds wait_timeout = SEARCH_WAIT_TIMEOUT;
};

// One page (or the summary) of the project's items, filtered from the whole list that is cached
// 900 s per caller: from the cache, fetched inline when no worker answers, or by a queued task.
// (data, meta); none when the task was queued and the caller does not wait. std::invalid_argument
// "Organization and number must be provided"; a ResultTimeout (504) when a waiting caller's task
// has not finished within `wait_timeout`.
std::optional<std::pair<boost::json::value, boost::json::object>> get_items_from_project(
    const std::string& organization, std::int64_t number,
    const kivo::auth::AuthenticationScheme& auth_scheme,
    const GetItemsFromProjectOptions& options = {});

}  // namespace kivo::github
