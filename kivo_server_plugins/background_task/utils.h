#pragma once
// Whether any background worker answers, and the task-queue defaults of this system.
#include "platform/taskq/task.h"

namespace kivo::taskq {
class TaskQueue;
}

namespace kivo::background_task {

// True when at least one worker of the current task queue answered a ping with a 3 s time-out;
// false otherwise and on any failure (logged). Never throws.
bool is_worker_available();
// Same, against a given queue.
bool is_worker_available(kivo::taskq::TaskQueue& queue);

// SOFT_TIME_LIMIT, TIME_LIMIT, MAX_RETRIES, DEFAULT_RETRY_DELAY and ACKS_LATE as queue defaults.
kivo::taskq::TaskDefaults task_defaults();

}  // namespace kivo::background_task
