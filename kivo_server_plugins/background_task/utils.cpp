#include "kivo_server_plugins/background_task/utils.h"
#include "platform/log/logger.h"

#include <spdlog/spdlog.h>

#include "kivo_server_plugins/background_task/constant.h"
#include "platform/taskq/queue.h"

namespace kivo::background_task {

namespace {

constexpr std::chrono::seconds PING_TIMEOUT{3};

std::shared_ptr<spdlog::logger> logger() {
  static const auto instance = kivo::log::named("kivo_server_plugins.background_task.utils");
  return instance;
}

bool probe(kivo::taskq::TaskQueue* queue) {
  try {
    std::shared_ptr<kivo::taskq::TaskQueue> current;
    if (!queue) {
      current = kivo::taskq::current_queue();
      queue = current.get();
    }
    const auto replies = queue->ping(PING_TIMEOUT);
    const bool available = !replies.empty();
    logger()->info("Worker available: {}", available ? "True" : "False");
    return available;
  } catch (const std::exception& e) {
    logger()->error("Failed to check worker availability: {}", e.what());
  } catch (...) {
    logger()->error("Failed to check worker availability: unknown error");
  }
  return false;
}

}  // namespace

bool is_worker_available() { return probe(nullptr); }

bool is_worker_available(kivo::taskq::TaskQueue& queue) { return probe(&queue); }

kivo::taskq::TaskDefaults task_defaults() {
  kivo::taskq::TaskDefaults defaults;
  defaults.soft_time_limit = SOFT_TIME_LIMIT;
  defaults.time_limit = TIME_LIMIT;
  defaults.max_retries = MAX_RETRIES;
  defaults.default_retry_delay = DEFAULT_RETRY_DELAY;
  defaults.acks_late = ACKS_LATE;
  return defaults;
}

}  // namespace kivo::background_task
