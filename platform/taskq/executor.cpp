/*
 * Runs a task body once and turns each way it can end into a RunResult: a return value, a retry
 * request or a captured error. It neither repeats nor stores anything; the caller looks at
 * retry_after first and uses the outcome only when that is empty.
 */
#include "platform/taskq/executor.h"

#include <chrono>
#include <cstdio>

#include "platform/codec/codec.h"

namespace kivo::taskq::detail {

// Goes through capture_task_error so that the error has the same form as one thrown by a body. %g
// drops needless zeros: 30.0 prints as 30, 2.5 as 2.5.
TaskError time_limit_error(double seconds) {
  char text[96];
  std::snprintf(text, sizeof text, "Time limit (%g s) exceeded", seconds);
  return capture_task_error(std::make_exception_ptr(TimeLimitExceeded(text)));
}

RunResult execute_task(const RegisteredTask& task, const EffectiveOptions& options,
                       const TaskServices& services, const std::string& task_id, int retries,
                       const boost::json::array& args, const boost::json::object& kwargs,
                       TaskContext::Deferrer deferrer) {
  const auto started = std::chrono::steady_clock::now();
  TaskContext context(task_id, retries, options, services);
  if (deferrer) context.allow_deferral(std::move(deferrer));
  RunResult result;
  try {
    result.outcome = TaskOutcome{true, task.function(context, args, kwargs), {}};
    result.deferred = context.deferred();
  } catch (const RetryRequest& request) {
    result.retry_after = request.countdown.value_or(options.default_retry_delay);
  } catch (...) {
    result.outcome.error = capture_task_error(std::current_exception());
  }
  // The body is not interrupted: the time is checked once it has returned, and a late success is
  // replaced. With a limit of 2, a body that returns after 3 seconds fails.
  if (options.time_limit > 0 && result.outcome.success &&
      std::chrono::steady_clock::now() - started >
          std::chrono::duration<double>(options.time_limit))
    result.outcome = TaskOutcome{false, nullptr, time_limit_error(options.time_limit)};
  return result;
}

std::string new_task_id() {
  std::string bytes = kivo::codec::random_bytes(16);
  bytes[6] = static_cast<char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<char>((bytes[8] & 0x3f) | 0x80);  // variant 1
  std::string id = kivo::codec::hex_encode(bytes);
  // Each position counts the dashes already put in, so the 32 hex digits split 8-4-4-4-12.
  for (const std::size_t dash : {8, 13, 18, 23}) id.insert(dash, 1, '-');
  return id;
}

}  // namespace kivo::taskq::detail
