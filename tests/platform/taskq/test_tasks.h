#pragma once
// Tasks shared by the test worker executable and the in-process tests.
#include "platform/taskq/task.h"

namespace kivo::taskq::testing {

void register_test_tasks(TaskRegistry& registry);

}  // namespace kivo::taskq::testing
