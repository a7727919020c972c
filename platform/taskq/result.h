#pragma once
// Result handles of sent or inline-run tasks.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/taskq/task.h"

namespace kivo::taskq {

// The final state of a run: a value or an error.
struct TaskOutcome {
  bool success = false;
  Json result;
  TaskError error;

  boost::json::object to_json() const;
  static TaskOutcome from_json(const boost::json::object& value);
};

// Where a handle reads its outcome from.
class ResultSource {
 public:
  virtual ~ResultSource() = default;
  // The stored outcome, or nothing while the task has not finished.
  virtual std::optional<TaskOutcome> fetch(const std::string& task_id) = 0;
  // The outcome, waiting at most `wait` for it when it is not stored yet; may return early
  // without one.
  virtual std::optional<TaskOutcome> wait_for(const std::string& task_id,
                                              std::chrono::milliseconds wait) = 0;
};

inline constexpr std::chrono::milliseconds POLL_INTERVAL{500};
inline constexpr std::chrono::seconds DEFAULT_RESULT_TIMEOUT{600};

class AsyncResult {
 public:
  AsyncResult() = default;
  AsyncResult(std::string task_id, std::shared_ptr<ResultSource> source)
      : task_id_(std::move(task_id)), source_(std::move(source)) {}

  const std::string& id() const { return task_id_; }
  // True once the outcome is stored.
  bool ready() const { return outcome().has_value(); }
  // The outcome now, without waiting.
  std::optional<TaskOutcome> outcome() const;
  // Waits (checking every 0.5 s at most, woken early when the worker signals completion) until
  // the outcome is stored or `timeout` has passed: the value, or the task's error raised again as
  // its own kind, or ResultTimeout.
  Json get(std::chrono::milliseconds timeout = DEFAULT_RESULT_TIMEOUT,
           std::chrono::milliseconds poll_interval = POLL_INTERVAL) const;

 private:
  std::string task_id_;
  std::shared_ptr<ResultSource> source_;
};

// Results of a group, in the order the tasks were given.
class GroupResult {
 public:
  GroupResult() = default;
  explicit GroupResult(std::vector<AsyncResult> results) : results_(std::move(results)) {}
  // The values in order; the first failing task's error is raised.
  boost::json::array get(std::chrono::milliseconds timeout = DEFAULT_RESULT_TIMEOUT) const;

 private:
  std::vector<AsyncResult> results_;
};

}  // namespace kivo::taskq
