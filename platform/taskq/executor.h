#pragma once
// One run of a task body, shared by the inline backend and the workers.
#include <string>

#include "platform/taskq/task.h"

namespace kivo::taskq::detail {

struct RunResult {
  enum class Kind { success, failure, retry };
  Kind kind = Kind::failure;
  Json value;
  TaskError error;
  double countdown = 0;  // seconds, for retry
};

// Runs the body once: success, a failure (error kind captured) or a retry request within
// max_retries. A body that outlives the hard limit fails with TimeLimitExceeded.
RunResult execute_task(const RegisteredTask& task, const EffectiveOptions& options,
                       const TaskServices& services, const std::string& task_id, int retries,
                       const boost::json::array& args, const boost::json::object& kwargs);

std::string time_limit_message(double seconds);

// A random id (UUID version 4 text).
std::string new_task_id();

}  // namespace kivo::taskq::detail
