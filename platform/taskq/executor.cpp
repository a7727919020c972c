#include "platform/taskq/executor.h"

#include <openssl/rand.h>

#include <chrono>
#include <cstdio>

namespace kivo::taskq::detail {

TaskError time_limit_error(double seconds) {
  char text[96];
  std::snprintf(text, sizeof text, "Time limit (%g s) exceeded", seconds);
  return capture_task_error(std::make_exception_ptr(TimeLimitExceeded(text)));
}

RunResult execute_task(const RegisteredTask& task, const EffectiveOptions& options,
                       const TaskServices& services, const std::string& task_id, int retries,
                       const boost::json::array& args, const boost::json::object& kwargs) {
  const auto started = std::chrono::steady_clock::now();
  TaskContext context(task_id, retries, options, services);
  RunResult result;
  try {
    result.outcome = TaskOutcome{true, task.function(context, args, kwargs), {}};
  } catch (const RetryRequest& request) {
    result.retry_after = request.countdown.value_or(options.default_retry_delay);
  } catch (...) {
    result.outcome.error = capture_task_error(std::current_exception());
  }
  if (options.time_limit > 0 && result.outcome.success &&
      std::chrono::steady_clock::now() - started >
          std::chrono::duration<double>(options.time_limit))
    result.outcome = TaskOutcome{false, nullptr, time_limit_error(options.time_limit)};
  return result;
}

std::string new_task_id() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    throw std::runtime_error("No random bytes for a task id");
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[bytes[i] >> 4]);
    out.push_back(hex[bytes[i] & 0x0f]);
  }
  return out;
}

}  // namespace kivo::taskq::detail
