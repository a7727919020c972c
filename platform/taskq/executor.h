#pragma once
// One run of a task body, shared by the inline backend and the workers.
#include <optional>
#include <string>

#include "platform/taskq/result.h"
#include "platform/taskq/task.h"

namespace kivo::taskq::detail {

struct RunResult {
  TaskOutcome outcome;                // unless the run asked for a retry
  std::optional<double> retry_after;  // seconds: the run asked for a retry within max_retries
  bool deferred = false;              // the body handed its work on: the run ends later
};

// Runs the body once: its outcome (error kind captured) or a retry request. A body that outlives
// the hard limit fails with TimeLimitExceeded. With `deferrer`, the body may end the run later
// (TaskContext::defer).
RunResult execute_task(const RegisteredTask& task, const EffectiveOptions& options,
                       const TaskServices& services, const std::string& task_id, int retries,
                       const boost::json::array& args, const boost::json::object& kwargs,
                       TaskContext::Deferrer deferrer = {});

// TimeLimitExceeded for a run that passed a hard limit of `seconds`.
TaskError time_limit_error(double seconds);

// A random id (UUID version 4 text).
std::string new_task_id();

}  // namespace kivo::taskq::detail
