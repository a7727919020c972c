// The pull-request commit search, per repository: the commit fields a caller picks, the search
// query, the author match and the commit record builder.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "platform/datetime/iso8601.h"

namespace kivo::taskq {
class TaskContext;
}
namespace kivo::record {
template <class T>
struct Describe;
template <class E>
class EnumBinder;
}  // namespace kivo::record

namespace kivo::github {

enum class CommitFields {
  SHA,
  MESSAGE,
  AUTHOR_NAME,
  AUTHOR_EMAIL,
  AUTHOR_DATE,
  HTML_URL,
  REPOSITORY,
  PR_NUMBER,
  PR_STATE
};
std::string_view to_string(CommitFields value);
// The member of a value text; none for any other text.
std::optional<CommitFields> commit_field_from(std::string_view text);

// Every member in declaration order, as texts.
const std::vector<std::string>& FIELDS();

// The record members the field names ask for whose values are not null, in list order (a name
// met twice keeps its first place). Names without an extractor are skipped; a payload that
// breaks an extractor gives the warning "Could not extract field <name>: <error>".
boost::json::object _extract_commit_data(
    const boost::json::value& commit_raw, const std::string& repository,
    const std::optional<std::vector<std::string>>& fields = {});

// "repo:<repository> is:pr[ author:<author>][ created:...]", dates as YYYY-MM-DD.
std::string _build_pr_search_query(const std::string& repository,
                                   const std::optional<std::string>& author,
                                   const std::optional<kivo::datetime::DateTime>& since_date,
                                   const std::optional<kivo::datetime::DateTime>& until_date);

// True when the linked account's login, the raw author's login or the git author's name equals
// `author` exactly, tested in that order.
bool _is_author_match(const std::optional<std::string>& linked_login,
                      const boost::json::value& commit_raw, const std::string& author);

inline constexpr const char* GET_ALL_PR_COMMITS_TASK =
    "kivo_server_plugins.github.tasks.get_all_pr_commits_task.get_all_pr_commits_task";
inline constexpr const char* HANDLE_CHORD_RESULT_TASK =
    "kivo_server_plugins.github.tasks.get_all_pr_commits_task.handle_chord_result";
inline constexpr double GET_ALL_PR_COMMITS_TIME_LIMIT = 300;  // seconds, hard
inline constexpr double GET_ALL_PR_COMMITS_SOFT_TIME_LIMIT = 280;
inline constexpr double HANDLE_CHORD_RESULT_TIME_LIMIT = 60;  // seconds, hard
inline constexpr double HANDLE_CHORD_RESULT_SOFT_TIME_LIMIT = 50;

// One repository of a commit search: (context_id, repository, filters map, token digest). A
// repository already cached ends at once; otherwise its pull requests' commits are collected
// and cached for GITHUB_PR_COMMITS_CACHE_TTL. A failure deletes the entry and asks for a retry.
boost::json::value get_all_pr_commits_task(kivo::taskq::TaskContext& context,
                                           const boost::json::array& args);

// The chord's body: (header results, resolved repositories, filters map, summarize, timeout,
// token digest). Joins the cached lists, takes the search's callback URLs and posts the result
// to them; "Processing in progress" when every repository is still being collected.
boost::json::value handle_chord_result(kivo::taskq::TaskContext& context,
                                       const boost::json::array& args);

}  // namespace kivo::github

template <>
struct kivo::record::Describe<kivo::github::CommitFields> {
  static void describe(kivo::record::EnumBinder<kivo::github::CommitFields>& b);
};
