#include "kivo_server_plugins/github/tasks/register.h"

#include "kivo_server_plugins/github/tasks/get_list_project_items_task.h"
#include "platform/taskq/task.h"

namespace kivo::github {

void register_github_tasks() {
  kivo::taskq::TaskOptions items;
  items.name = GET_ITEMS_FROM_PROJECT_TASK;
  items.max_retries = 3;
  items.time_limit = GET_ITEMS_FROM_PROJECT_TIME_LIMIT;
  items.soft_time_limit = GET_ITEMS_FROM_PROJECT_SOFT_TIME_LIMIT;
  kivo::taskq::register_task(
      items, [](kivo::taskq::TaskContext& context, const boost::json::array& args,
                const boost::json::object&) { return get_items_from_project_task(context, args); });
}

}  // namespace kivo::github
