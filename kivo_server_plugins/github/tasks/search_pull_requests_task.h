// The pull-request search: vocabulary, the per-repository fetch task, the filters and the
// joining task.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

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

enum class PrState { OPEN, CLOSED, ALL };
enum class PrOrderBy { CREATED, UPDATED, POPULARITY, LONG_RUNNING };
enum class PullRequestFields {
  REPOSITORY,
  NUMBER,
  TITLE,
  AUTHOR,
  BODY,
  STATE,
  DRAFT,
  URL,
  LABELS,
  MILESTONE,
  ASSIGNEE,
  ASSIGNEES,
  CREATED_AT,
  MERGED_AT,
  UPDATED_AT,
  PROJECT_DETAILS
};

std::string_view to_string(PrState value);
std::string_view to_string(PrOrderBy value);
std::string_view to_string(PullRequestFields value);
// The member of a value text; none for any other text.
std::optional<PrState> pr_state_from(std::string_view text);
std::optional<PrOrderBy> pr_order_by_from(std::string_view text);
std::optional<PullRequestFields> pull_request_field_from(std::string_view text);

class GithubRestClient;

inline constexpr const char* FETCH_REPO_PULL_REQUESTS_DATA_TASK =
    "kivo_server_plugins.github.tasks.search_pull_requests_task.fetch_repo_pull_requests_data";
inline constexpr const char* PROCESS_REPO_PULL_REQUESTS_TASK =
    "kivo_server_plugins.github.tasks.search_pull_requests_task.process_repo_pull_requests";

namespace pull_request_search {

// The cached pull-request record of one raw REST pull request (15 members in table order). A
// null `user` gives author null.
boost::json::object _extract_cacheable_pr_fields(const boost::json::object& raw_pr,
                                                 const std::string& repository);

// {"state" (when set), "sort": "updated" when "merged" is present else "created",
// "direction": "desc"}.
boost::json::object _get_fetch_repo_parameters(const boost::json::object& parameters);
// The digested text: the fetch parameters with members sorted by key.
std::string fetch_parameters_text(const boost::json::object& parameters);

std::string create_search_pull_request_key(const std::string& encrypted_token,
                                           const std::string& repository,
                                           const boost::json::object& parameters);
std::string create_search_pull_request_project_details_key(const std::string& encrypted_token,
                                                           const std::string& repository);

std::pair<boost::json::array, std::optional<std::string>> _get_repository_pull_requests(
    const GithubRestClient& github, kivo_core::CacheService& cache,
    const std::string& encrypted_token, const std::string& repository,
    const boost::json::object& parameters);
std::pair<boost::json::object, std::optional<std::string>> _get_repository_prs_project_details(
    const kivo::auth::AuthenticationScheme& auth_scheme, kivo_core::CacheService& cache,
    const std::string& encrypted_token, const std::string& repository);

// The pull-request result record: requested fields that are PullRequestFields, in request
// order; a member that cannot be built is left out with "Could not extract field ...".
boost::json::object _extract_pr_data(const boost::json::object& pr,
                                     const boost::json::object& project_details,
                                     const std::vector<std::string>& fields);

bool validate_merged_status(const boost::json::object& raw_data,
                            const boost::json::object& filters);
bool validate_draft_status(const boost::json::object& raw_data, const boost::json::object& filters);
bool validate_author(const boost::json::object& raw_data, const boost::json::object& filters);
bool validate_labels(const boost::json::object& raw_data, const boost::json::object& filters);
bool validate_date(const boost::json::object& raw_data, const boost::json::object& filters);
bool _is_pr_valid(const boost::json::object& pr, const boost::json::object* filters = nullptr);

// The result records of the pull requests that pass, in cached order; under "merged" the loop
// stops at the first updated before the since day ("Merged filter requires a 'since' date"
// without one).
boost::json::array _filter_pull_request(const boost::json::array& pulls,
                                        const std::vector<std::string>& fields,
                                        const boost::json::object& project_details,
                                        const boost::json::object& pr_filters);

boost::json::object _create_search_pull_request_return_result(
    const boost::json::array& repositories, const boost::json::array& all_prs,
    const std::vector<std::string>& fields, bool summarize);

}  // namespace pull_request_search

// (auth_key, encrypted_token, repository, parameters, query_project_details), by name or
// position: [repository, records, project details, error].
boost::json::value fetch_repo_pull_requests_data(kivo::taskq::TaskContext& context,
                                                 const boost::json::array& args,
                                                 const boost::json::object& kwargs);
// (results, fields, parameters, summarize, callback_urls): the search result, posted to the
// callback URLs.
boost::json::value process_repo_pull_requests(kivo::taskq::TaskContext& context,
                                              const boost::json::array& args);

}  // namespace kivo::github

template <>
struct kivo::record::Describe<kivo::github::PrState> {
  static void describe(kivo::record::EnumBinder<kivo::github::PrState>& b);
};
template <>
struct kivo::record::Describe<kivo::github::PrOrderBy> {
  static void describe(kivo::record::EnumBinder<kivo::github::PrOrderBy>& b);
};
template <>
struct kivo::record::Describe<kivo::github::PullRequestFields> {
  static void describe(kivo::record::EnumBinder<kivo::github::PullRequestFields>& b);
};
