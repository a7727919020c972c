/*
 * Chooses the queue backend from the configuration and holds the inline way of running tasks.
 * apply and the inline chord both go through run_inline, which repeats execute_task in the calling
 * thread until there is an outcome; the handle returned wraps that finished outcome. The
 * process-wide queue sits behind a mutex and must be set before current_queue is called.
 */
#include "platform/taskq/queue.h"
#include "platform/log/logger.h"

#include <spdlog/spdlog.h>

#include <mutex>

#include "platform/fiber/fiber.h"
#include "platform/request/context.h"
#include "platform/taskq/executor.h"
#include "platform/taskq/redis_queue.h"

namespace kivo::taskq {

namespace {

// Outcome known at creation (inline runs).
class FixedResult : public ResultSource {
 public:
  explicit FixedResult(TaskOutcome outcome) : outcome_(std::move(outcome)) {}
  std::optional<TaskOutcome> fetch(const std::string&) override { return outcome_; }
  // Returns at once whatever the timeout, as the run ended before the handle was made.
  std::optional<TaskOutcome> wait_for(const std::string&, std::chrono::milliseconds) override {
    return outcome_;
  }

 private:
  const TaskOutcome outcome_;  // immutable
};

AsyncResult fixed(std::string id, TaskOutcome outcome) {
  return AsyncResult(std::move(id), std::make_shared<FixedResult>(std::move(outcome)));
}

std::shared_ptr<spdlog::logger> logger() {
  static const auto instance = kivo::log::named("kivo.taskq");
  return instance;
}

// A task that cannot be looked up gives a failed outcome, as a failing body does, so the caller
// finds both in the handle.
TaskOutcome run_inline(const TaskQueue& queue, const Signature& signature, const std::string& id) {
  std::shared_ptr<const RegisteredTask> task;
  try {
    task = queue.registry().lookup(signature.task);
  } catch (...) {
    return TaskOutcome{false, nullptr, capture_task_error(std::current_exception())};
  }
  const EffectiveOptions options = resolve_options(task->options, queue.defaults());
  // A task run inline is background work: it is not cancelled when the caller of the request
  // that started it goes away, as it would not be on a worker.
  kivo::request::CancelScope not_the_request(nullptr);
  // The loop has no bound of its own: it ends when execute_task returns without retry_after. A
  // task that asks for a retry twice runs with retries 0, 1 and 2, under the same id.
  for (int retries = 0;; ++retries) {
    logger()->info("Task {}[{}] started inline", options.name, id);
    auto run = detail::execute_task(*task, options, queue.services(), id, retries, signature.args,
                                    signature.kwargs);
    if (!run.retry_after) {
      if (run.outcome.success)
        logger()->info("Task {}[{}] succeeded", options.name, id);
      else
        logger()->info("Task {}[{}] failed: {}", options.name, id, run.outcome.error.kind);
      return std::move(run.outcome);
    }
    logger()->info("Task {}[{}] retry {} in {} s", options.name, id, retries + 1, *run.retry_after);
    // A delay of zero or less starts the next attempt at once. Otherwise the caller of apply or
    // send waits here for the whole delay.
    if (*run.retry_after > 0)
      kivo::fiber::sleep_for(std::chrono::duration<double>(*run.retry_after));
  }
}

std::mutex current_mutex;
std::shared_ptr<TaskQueue> current;  // guarded by current_mutex

}  // namespace

// If a send throws, the exception passes to the caller and the tasks before it stay sent.
GroupResult TaskQueue::group(const std::vector<Signature>& signatures) {
  std::vector<AsyncResult> results;
  results.reserve(signatures.size());
  for (const auto& signature : signatures) results.push_back(send(signature));
  return GroupResult(std::move(results));
}

// The id is made before the run so that the task's context, the log lines and the returned handle
// share it.
AsyncResult TaskQueue::apply(const Signature& signature) {
  std::string id = detail::new_task_id();
  TaskOutcome outcome = run_inline(*this, signature, id);
  return fixed(std::move(id), std::move(outcome));
}

// Header tasks run one after another, and the first failure ends the chord: later header tasks and
// the body do not run, and the error is returned under a fresh id. An empty header still runs the
// body, with an empty list.
AsyncResult InlineTaskQueue::chord(const std::vector<Signature>& header, const Signature& body) {
  boost::json::array results;
  results.reserve(header.size());
  for (const auto& signature : header) {
    TaskOutcome outcome = run_inline(*this, signature, detail::new_task_id());
    if (!outcome.success) return fixed(detail::new_task_id(), std::move(outcome));
    results.push_back(std::move(outcome.result));
  }
  Signature joined = body;
  // The list goes in as a single argument: header results 1 and 2 with body arguments ["x"] give
  // [[1, 2], "x"]. The change is made on a copy, as the caller's signature is const.
  joined.args.insert(joined.args.begin(), Json(std::move(results)));
  return apply(joined);
}

const kivo_core::Setting BROKER_URL{"KIVO_BROKER_URL", nullptr,
                                    "task queue broker (unset: tasks run inline)",
                                    kivo_core::setting_form::redis_url};
const kivo_core::Setting PREFIX{"KIVO_TASKQ_PREFIX", "kivo:taskq",
                                "prefix of the task queue's Redis keys"};
// The lower bound is 1 because Redis refuses an expiry of 0. The upper one is 100 years of 365
// days, 3153600000 seconds, which is past 32 bits, so the product starts as a long long.
const kivo_core::Setting RESULT_TTL{"KIVO_TASKQ_RESULT_TTL", "86400",
                                    "lifetime of task results in Redis, in seconds",
                                    kivo_core::setting_form::integer(1, 100LL * 365 * 24 * 3600)};

kivo_core::SettingList settings() {
  static const kivo_core::Setting* const LIST[] = {&BROKER_URL, &PREFIX, &RESULT_TTL};
  return LIST;
}

std::shared_ptr<TaskQueue> make_task_queue(const kivo_core::ConfigService& config,
                                           TaskServices services, TaskDefaults defaults) {
  auto url = config.get_string(BROKER_URL.name);
  if (url && !url->empty())
    return std::make_shared<RedisTaskQueue>(redis_queue_options(config), std::move(services),
                                            defaults);
  return std::make_shared<InlineTaskQueue>(std::move(services), defaults);
}

void set_current_queue(std::shared_ptr<TaskQueue> queue) {
  std::lock_guard lock(current_mutex);
  current = std::move(queue);
}

// Returns a shared pointer copied under the lock, so the queue stays alive for the caller even if
// set_current_queue replaces it meanwhile.
std::shared_ptr<TaskQueue> current_queue() {
  std::lock_guard lock(current_mutex);
  if (!current) throw std::runtime_error("No task queue is set up");
  return current;
}

}  // namespace kivo::taskq
