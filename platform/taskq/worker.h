#pragma once
// `kivo worker`: a supervisor process that forks `concurrency` worker processes against the
// Redis broker, and the processes of each lane beside them. Each worker process runs one task at a
// time (its heartbeat and the reclaiming of dead workers' messages run on a second thread); the
// supervisor kills a worker whose task passes its hard time limit, records the task as failed with
// TimeLimitExceeded and starts a new worker. SIGTERM or SIGINT: workers take no new message, finish
// the running task (still under its hard limit), acknowledge it and exit.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/taskq/redis_queue.h"
#include "platform/taskq/task.h"

namespace kivo::taskq {

struct WorkerOptions {
  int concurrency = 4;  // worker processes
  std::vector<std::string> queues{"default"};
  // A queue with worker processes of its own, started beside the `concurrency` processes that
  // serve `queues`: its tasks never occupy one of those, and run in at most `processes` at once.
  struct Lane {
    std::string queue;
    int processes = 1;
  };
  std::vector<Lane> lanes;
  std::chrono::milliseconds heartbeat_interval{1000};
  // A worker whose last heartbeat is older than this is dead: its pending messages are claimed.
  std::chrono::milliseconds dead_after{10000};
  TaskDefaults defaults;
  // Run in each worker process once it takes no more messages, before it stops its heartbeat
  // and exits (work its tasks left running in the background).
  std::function<void()> on_stop;
};

// Builds the services of one worker process; called in each worker process after the fork, so
// no connection is shared between processes. The process's current queue (set_current_queue),
// for the tasks its tasks send, is the broker's with these services.
using ServicesFactory = std::function<TaskServices()>;

// Blocks until SIGTERM/SIGINT and returns 0; 1 when KIVO_BROKER_URL is unset or Redis cannot be
// reached at start. Call it once every task is registered and before the process starts any
// thread: it forks.
int run_worker(const RedisQueueOptions& broker, WorkerOptions options,
               ServicesFactory make_services, TaskRegistry& registry = TaskRegistry::global());

}  // namespace kivo::taskq
