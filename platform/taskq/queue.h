#pragma once
// The task queue as callers see it: send a task, a group or a chord, run one inline, ping the
// workers. Two backends: Redis Streams (KIVO_BROKER_URL) and inline (no broker, no worker).
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/kivo_core/config.h"
#include "platform/taskq/result.h"
#include "platform/taskq/task.h"

namespace kivo::taskq {

extern const kivo_core::Setting BROKER_URL;  // KIVO_BROKER_URL
extern const kivo_core::Setting PREFIX;      // KIVO_TASKQ_PREFIX
extern const kivo_core::Setting RESULT_TTL;  // KIVO_TASKQ_RESULT_TTL
// The task queue's settings.
kivo_core::SettingList settings();

class TaskQueue {
 public:
  TaskQueue(TaskServices services, TaskDefaults defaults, TaskRegistry& registry)
      : services_(std::move(services)), defaults_(defaults), registry_(registry) {}
  virtual ~TaskQueue() = default;
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // Queues one task for a worker (the inline backend runs it at once).
  virtual AsyncResult send(const Signature& signature) = 0;
  AsyncResult delay(const Task& task, boost::json::array args = {},
                    boost::json::object kwargs = {}) {
    return send(task.s(std::move(args), std::move(kwargs)));
  }
  // Queues every task; results in the same order.
  virtual GroupResult group(const std::vector<Signature>& signatures);
  // Queues the header tasks; once every one has succeeded the body runs once, with the list of
  // header results (in header order) put before its own positional arguments. A header task that
  // fails for good fails the chord: the returned handle (the body's) holds that error.
  virtual AsyncResult chord(const std::vector<Signature>& header, const Signature& body) = 0;
  // One entry per worker that answered within `timeout`.
  virtual std::vector<Json> ping(std::chrono::milliseconds timeout) = 0;

  // Runs the task now, in the calling thread (retries, limits and error kinds as in a worker).
  AsyncResult apply(const Signature& signature);
  AsyncResult apply(const Task& task, boost::json::array args = {},
                    boost::json::object kwargs = {}) {
    return apply(task.s(std::move(args), std::move(kwargs)));
  }

  const TaskServices& services() const { return services_; }
  const TaskDefaults& defaults() const { return defaults_; }
  TaskRegistry& registry() const { return registry_; }

 private:
  TaskServices services_;
  TaskDefaults defaults_;
  TaskRegistry& registry_;
};

// No broker: every send runs inline; ping finds no worker.
class InlineTaskQueue : public TaskQueue {
 public:
  explicit InlineTaskQueue(TaskServices services, TaskDefaults defaults = {},
                           TaskRegistry& registry = TaskRegistry::global())
      : TaskQueue(std::move(services), defaults, registry) {}
  AsyncResult send(const Signature& signature) override { return apply(signature); }
  AsyncResult chord(const std::vector<Signature>& header, const Signature& body) override;
  std::vector<Json> ping(std::chrono::milliseconds) override { return {}; }
};

// Redis when KIVO_BROKER_URL is set and not empty, inline otherwise.
std::shared_ptr<TaskQueue> make_task_queue(const kivo_core::ConfigService& config,
                                           TaskServices services, TaskDefaults defaults = {});

// The queue the process runs with (set by the host at start-up; read by the worker probe).
void set_current_queue(std::shared_ptr<TaskQueue> queue);
// std::runtime_error when none was set.
std::shared_ptr<TaskQueue> current_queue();

}  // namespace kivo::taskq
