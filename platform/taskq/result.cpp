/*
 * Converts task outcomes to and from JSON and waits for them through a ResultSource. A single
 * handle asks its source in slices until an outcome or the deadline comes, and a stored failure is
 * thrown through rethrow_task_error. A group collects its handles in order under one shared
 * deadline.
 */
#include "platform/taskq/result.h"

#include <algorithm>

namespace kivo::taskq {

boost::json::object TaskOutcome::to_json() const {
  if (success) return {{"status", "SUCCESS"}, {"result", result}};
  return {{"status", "FAILURE"}, {"error", error.to_json()}};
}

TaskOutcome TaskOutcome::from_json(const boost::json::object& value) {
  TaskOutcome outcome;
  auto* status = value.if_contains("status");
  // A missing status, or one other than the string SUCCESS, counts as a failure.
  outcome.success = status && status->is_string() && status->as_string() == "SUCCESS";
  if (outcome.success) {
    if (auto* result = value.if_contains("result")) outcome.result = *result;
  } else if (auto* error = value.if_contains("error"); error && error->is_object()) {
    outcome.error = TaskError::from_json(error->as_object());
  } else {
    outcome.error = TaskError{"RuntimeError", 500, "Malformed task result"};
  }
  return outcome;
}

std::optional<TaskOutcome> AsyncResult::outcome() const {
  if (!source_) throw std::logic_error("Empty task result handle");
  return source_->fetch(task_id_);
}

Json AsyncResult::get(std::chrono::milliseconds timeout,
                      std::chrono::milliseconds poll_interval) const {
  if (!source_) throw std::logic_error("Empty task result handle");
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + timeout;
  for (;;) {
    auto wait =
        std::min(poll_interval,
                 std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()));
    // The 1 ms floor matters at the deadline: the Redis source passes the wait to BLMOVE, where 0
    // would block without limit.
    if (auto current = source_->wait_for(task_id_, std::max(wait, std::chrono::milliseconds(1)))) {
      if (!current->success) rethrow_task_error(current->error);
      return current->result;
    }
    // Checked after the read, so even a zero timeout reads once.
    if (clock::now() >= deadline)
      throw ResultTimeout("The task " + task_id_ + " did not finish in time");
  }
}

boost::json::array GroupResult::get(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  boost::json::array out;
  out.reserve(results_.size());
  for (const auto& result : results_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // With 10 s in all and 4 s spent on the first result, the second gets 6 s; past the deadline,
    // finished results are still collected.
    out.push_back(result.get(std::max(left, std::chrono::milliseconds(0))));
  }
  return out;
}

}  // namespace kivo::taskq
