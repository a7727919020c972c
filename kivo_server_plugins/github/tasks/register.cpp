/*
 * Fills the task table with seven GitHub tasks, each entered as a name, its limits and a small
 * lambda that calls the task body. The lambdas give every body the same outward signature: those
 * for positional tasks drop the keyword arguments, while the two search fetches pass them on.
 * Three tasks fill in their options by hand and ask for three retries. The four search tasks take
 * theirs from two local helpers, one for the fetch limits and one for the join limits.
 */
#include "kivo_server_plugins/github/tasks/register.h"

#include "kivo_server_plugins/github/tasks/get_all_pr_commits_task.h"
#include "kivo_server_plugins/github/tasks/get_list_project_items_task.h"
#include "kivo_server_plugins/github/tasks/search_issues_task.h"
#include "kivo_server_plugins/github/tasks/search_pull_requests_task.h"
#include "platform/taskq/task.h"

namespace kivo::github {

void register_github_tasks() {
  kivo::taskq::TaskOptions items;
  items.name = GET_ITEMS_FROM_PROJECT_TASK;
  items.max_retries = 3;
  // The hard limit is 300 seconds and the soft one 280, which leaves 20 seconds between them; keep
  // the soft value the lower of the two.
  items.time_limit = GET_ITEMS_FROM_PROJECT_TIME_LIMIT;
  items.soft_time_limit = GET_ITEMS_FROM_PROJECT_SOFT_TIME_LIMIT;
  kivo::taskq::TaskOptions commits;
  commits.name = GET_ALL_PR_COMMITS_TASK;
  commits.max_retries = 3;
  commits.time_limit = GET_ALL_PR_COMMITS_TIME_LIMIT;
  commits.soft_time_limit = GET_ALL_PR_COMMITS_SOFT_TIME_LIMIT;
  kivo::taskq::register_task(
      commits, [](kivo::taskq::TaskContext& context, const boost::json::array& args,
                  const boost::json::object&) { return get_all_pr_commits_task(context, args); });
  kivo::taskq::TaskOptions join;
  join.name = HANDLE_CHORD_RESULT_TASK;
  join.max_retries = 3;
  join.time_limit = HANDLE_CHORD_RESULT_TIME_LIMIT;
  join.soft_time_limit = HANDLE_CHORD_RESULT_SOFT_TIME_LIMIT;
  kivo::taskq::register_task(
      join, [](kivo::taskq::TaskContext& context, const boost::json::array& args,
               const boost::json::object&) { return handle_chord_result(context, args); });
  kivo::taskq::register_task(
      items, [](kivo::taskq::TaskContext& context, const boost::json::array& args,
                const boost::json::object&) { return get_items_from_project_task(context, args); });

  // The searches: fetch tasks take their arguments by name, the joins by position.
  const auto fetch_options = [](const char* name) {
    // max_retries is not set here or in join_options, so the searches run with the default that
    // TaskOptions carries.
    kivo::taskq::TaskOptions options;
    options.name = name;
    options.time_limit = SEARCH_FETCH_TIME_LIMIT;
    options.soft_time_limit = SEARCH_FETCH_SOFT_TIME_LIMIT;
    return options;
  };
  const auto join_options = [](const char* name) {
    kivo::taskq::TaskOptions options;
    options.name = name;
    options.time_limit = SEARCH_JOIN_TIME_LIMIT;
    options.soft_time_limit = SEARCH_JOIN_SOFT_TIME_LIMIT;
    return options;
  };
  kivo::taskq::register_task(fetch_options(FETCH_REPO_ISSUES_DATA_TASK),
                             [](kivo::taskq::TaskContext& context, const boost::json::array& args,
                                const boost::json::object& kwargs) {
                               return fetch_repo_issues_data(context, args, kwargs);
                             });
  // The keyword arguments are dropped, so a caller must pass everything by position;
  // process_repo_issues throws unless it gets four or five arguments.
  kivo::taskq::register_task(
      join_options(PROCESS_REPO_ISSUES_TASK),
      [](kivo::taskq::TaskContext& context, const boost::json::array& args,
         const boost::json::object&) { return process_repo_issues(context, args); });
  kivo::taskq::register_task(fetch_options(FETCH_REPO_PULL_REQUESTS_DATA_TASK),
                             [](kivo::taskq::TaskContext& context, const boost::json::array& args,
                                const boost::json::object& kwargs) {
                               return fetch_repo_pull_requests_data(context, args, kwargs);
                             });
  kivo::taskq::register_task(
      join_options(PROCESS_REPO_PULL_REQUESTS_TASK),
      [](kivo::taskq::TaskContext& context, const boost::json::array& args,
         const boost::json::object&) { return process_repo_pull_requests(context, args); });
}

}  // namespace kivo::github
