#include "kivo_server_plugins/github/tasks/register.h"

#include "kivo_server_plugins/github/tasks/get_all_pr_commits_task.h"
#include "kivo_server_plugins/github/tasks/get_list_project_items_task.h"
#include "platform/taskq/task.h"

namespace kivo::github {

void register_github_tasks() {
  kivo::taskq::TaskOptions items;
  items.name = GET_ITEMS_FROM_PROJECT_TASK;
  items.max_retries = 3;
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
}

}  // namespace kivo::github
