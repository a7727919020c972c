// The issue search's vocabulary: state filter, sort keys, record member names and the default
// field selection.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include "platform/datetime/iso8601.h"

namespace kivo::taskq {
class TaskContext;
}
namespace kivo_core {
class CacheService;
}
namespace kivo::auth {
class AuthenticationScheme;
}
namespace kivo::record {
template <class T>
struct Describe;
template <class E>
class EnumBinder;
}  // namespace kivo::record

namespace kivo::github {

enum class IssueState { OPEN, CLOSED, ALL };
enum class IssueOrderBy { CREATED, UPDATED, COMMENTS };
enum class IssueFields {
  REPOSITORY,
  NUMBER,
  TITLE,
  CREATOR,
  BODY,
  STATE,
  URL,
  LABELS,
  MILESTONE,
  COMMENTS,
  ASSIGNEE,
  ASSIGNEES,
  CREATED_AT,
  UPDATED_AT,
  PROJECT_DETAILS
};

std::string_view to_string(IssueState value);
std::string_view to_string(IssueOrderBy value);
std::string_view to_string(IssueFields value);
// The member of a value text; none for any other text.
std::optional<IssueState> issue_state_from(std::string_view text);
std::optional<IssueOrderBy> issue_order_by_from(std::string_view text);
std::optional<IssueFields> issue_field_from(std::string_view text);

// Every IssueFields member as text, ASSIGNEES before ASSIGNEE.
const std::vector<std::string>& CORE_FIELDS();

class GithubRestClient;

inline constexpr const char* FETCH_REPO_ISSUES_DATA_TASK =
    "kivo_server_plugins.github.tasks.search_issues_task.fetch_repo_issues_data";
inline constexpr const char* PROCESS_REPO_ISSUES_TASK =
    "kivo_server_plugins.github.tasks.search_issues_task.process_repo_issues";
// Seconds. A big repository's full listing may take minutes; the joins only filter and post.
inline constexpr double SEARCH_FETCH_TIME_LIMIT = 300;
inline constexpr double SEARCH_FETCH_SOFT_TIME_LIMIT = 280;
inline constexpr double SEARCH_JOIN_TIME_LIMIT = 60;
inline constexpr double SEARCH_JOIN_SOFT_TIME_LIMIT = 50;

namespace issue_search {

// The cached issue record of one raw REST issue (14 members in table order).
boost::json::object _extract_cacheable_issue_fields(const boost::json::object& raw_issue,
                                                    const std::string& repository);

// The search parameters less "until", sort "created" and direction "asc" (kept in place when
// present, else appended in that order). The argument is not changed.
boost::json::object _get_fetch_repo_parameters(const boost::json::object& parameters);
// The text digested into the issue list key: the fetch parameters in their order.
std::string fetch_parameters_text(const boost::json::object& parameters);

std::string create_search_issue_key(const std::string& encrypted_token,
                                    const std::string& repository,
                                    const boost::json::object& parameters);
std::string create_search_issue_project_details_key(const std::string& encrypted_token,
                                                    const std::string& repository);

// (cached records, error text or none); cached for GITHUB_ISSUES_DEFAULT_TTL on success only.
std::pair<boost::json::array, std::optional<std::string>> _get_repository_issues(
    const GithubRestClient& github, kivo_core::CacheService& cache,
    const std::string& encrypted_token, const std::string& repository,
    const boost::json::object& parameters);
// (number text -> project details or null, error text or none).
std::pair<boost::json::object, std::optional<std::string>> _get_repository_issues_project_details(
    const kivo::auth::AuthenticationScheme& auth_scheme, kivo_core::CacheService& cache,
    const std::string& encrypted_token, const std::string& repository);

// The issue result record: one member per distinct requested field, in request order; names
// outside IssueFields give null.
boost::json::object _extract_issue_data(const boost::json::object& issue,
                                        const boost::json::object& project_details,
                                        const std::vector<std::string>& fields);

// The result records of the issues inside the window, in cached order, stopping at the first
// created after `until`.
boost::json::array _filter_issue(const boost::json::array& issues, const std::string& repository,
                                 const std::vector<std::string>& fields,
                                 const boost::json::object& project_details,
                                 const std::optional<kivo::datetime::DateTime>& since,
                                 const std::optional<kivo::datetime::DateTime>& until,
                                 boost::json::storage_ptr storage = {});

// Stable sort by created_at or updated_at text, descending only for "desc".
boost::json::array& _sort_search_issues(boost::json::array& all_issues,
                                        const std::optional<std::string>& sort,
                                        const std::optional<std::string>& direction);

boost::json::object _create_search_issue_return_result(const boost::json::array& repositories,
                                                       boost::json::array all_issues,
                                                       const std::vector<std::string>& fields,
                                                       bool summarize);

}  // namespace issue_search

// (auth_key, encrypted_token, repository, parameters, query_project_details), by name or
// position: [repository, records, project details, error].
boost::json::value fetch_repo_issues_data(kivo::taskq::TaskContext& context,
                                          const boost::json::array& args,
                                          const boost::json::object& kwargs);
// (results, fields, parameters, summarize, callback_urls): the search result, posted to the
// callback URLs.
boost::json::value process_repo_issues(kivo::taskq::TaskContext& context,
                                       const boost::json::array& args);

}  // namespace kivo::github

template <>
struct kivo::record::Describe<kivo::github::IssueState> {
  static void describe(kivo::record::EnumBinder<kivo::github::IssueState>& b);
};
template <>
struct kivo::record::Describe<kivo::github::IssueOrderBy> {
  static void describe(kivo::record::EnumBinder<kivo::github::IssueOrderBy>& b);
};
template <>
struct kivo::record::Describe<kivo::github::IssueFields> {
  static void describe(kivo::record::EnumBinder<kivo::github::IssueFields>& b);
};
